/*
 * Starts real programs and handles real files for the tests. runToCompletion spawns a child with
 * its output and error, and its input when given, on pipes, drains them concurrently, then reaps
 * it; runProcess, runShell, mustRun and the TempDir, LoopVolume and Immutable helpers build on it.
 * BackgroundProcess spawns without waiting and remembers whether and how its child was reaped, so
 * wait, waitFor and the destructor reap it at most once. Statuses are decoded one way throughout:
 * the exit code, or 128 plus the signal number.
 */
#include "testing/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace mirelo::testing {
namespace {

// A normal exit 3 gives 3, death by SIGKILL (9) gives 137, and any other status gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The pointers point into the strings of `argv`, which must outlive the result; the trailing null
// ends the list as exec expects.
std::vector<char*> makeArgv(const std::vector<std::string>& argv) {
  std::vector<char*> result;
  for (const auto& a : argv) result.push_back(const_cast<char*>(a.c_str()));
  result.push_back(nullptr);
  return result;
}

// Reads to end of file and retries reads interrupted by a signal; any other error ends quietly
// with what was read so far.
void readAll(int fd, std::string* into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
}

// A null-terminated array of pointers into `entries`, which must outlive it.
std::vector<char*> makeEnvironment(const std::optional<std::vector<std::string>>& entries) {
  // With no entries the result is empty, and the callers then pass environ instead of its data().
  if (!entries) return {};
  return makeArgv(*entries);
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mirelo-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of pattern in place, so pattern names the created folder
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only or immutable-free folders; make them writable first.
  try {
    // Errors are swallowed because a destructor must not throw; a failed chmod just leaves
    // remove_all to remove what it can.
    runProcess({"/bin/chmod", "-R", "u+rwx", path_.string()});
  } catch (...) {
  }
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path programPath(const std::string& name) {
  return std::filesystem::path(MIRELO_BUILD_DIR) / "bin" / name;
}

std::filesystem::path sourceDir() { return MIRELO_SOURCE_DIR; }

namespace {

// A given environment is the child's whole environment and also switches to posix_spawnp, which
// looks argv[0] up in PATH; without one, argv[0] must be a path and the child gets environ.
ProcessResult runToCompletion(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                              const std::optional<std::vector<std::string>>& environment) {
  int out[2], err[2], in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of every child; the dup2 file actions give the child its
  // own copies without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  auto args = makeArgv(argv);
  auto vars = makeEnvironment(environment);
  pid_t pid = -1;
  int rc = environment ? posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), vars.data())
                       : posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent closes its copies of the child's ends right away, because the reads below reach end
  // of file only once every write end is closed.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (input) ::close(in[0]);
  // After a failed spawn the parent's remaining ends are closed as well and posix_spawn's error
  // number is thrown.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    if (input) ::close(in[1]);
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
  }

  ProcessResult result;
  std::thread writer;
  if (input) {
    // Input is fed on its own thread and closed when done, so a child that fills its output pipe
    // before reading all of its input does not block against this process.
    writer = std::thread([fd = in[1], data = *input] {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  // Standard error drains on a second thread while this one drains standard output, so neither
  // pipe fills up and stalls the child.
  std::thread errReader([&] { readAll(err[0], &result.err); });
  readAll(out[0], &result.out);
  errReader.join();
  if (writer.joinable()) writer.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // Reaped only after both pipes reached end of file; waitpid is retried while interrupted by a
  // signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = decodeStatus(status);
  return result;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::optional<std::string>& input) {
  return runToCompletion(argv, input, std::nullopt);
}

ProcessResult runProcessWithEnvironment(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& environment) {
  return runToCompletion(argv, std::nullopt, environment);
}

// Keeps each inherited NAME=value whose name has no override, then appends the overrides in key
// order: {HOME: "/x", LANG: ""} drops both inherited entries and adds only HOME=/x.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (!overrides.contains(name)) result.push_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (!value.empty()) result.push_back(name + "=" + value);
  }
  return result;
}

ProcessResult runShell(const std::string& command) { return runProcess({"/bin/sh", "-c", command}); }

std::string tool(const std::string& name) { return programPath(name).string(); }

void mustRun(const std::vector<std::string>& argv) {
  const ProcessResult result = runProcess(argv);
  if (result.exitCode == 0) return;
  // The message names at most the program and its first argument, such as ".../mirelo-sample-app
  // bundle failed (1): " and then the child's standard error.
  std::string command = argv.empty() ? std::string("(nothing)") : argv[0];
  if (argv.size() > 1) command += " " + argv[1];
  throw std::runtime_error(command + " failed (" + std::to_string(result.exitCode) + "): " + result.err);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked at least once, even with a zero limit, and then every 5 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// sa_mask stays empty, and SA_RESTART resumes slow calls that the handler interrupts; the old
// disposition goes to previous_ for the destructor.
SigchldDisposition::SigchldDisposition(void (*handler)(int)) {
  struct sigaction wanted {};
  wanted.sa_handler = handler;
  wanted.sa_flags = SA_RESTART;
  ::sigaction(SIGCHLD, &wanted, &previous_);
}

SigchldDisposition::~SigchldDisposition() { ::sigaction(SIGCHLD, &previous_, nullptr); }

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  if (!stream) throw std::runtime_error("cannot write " + path.string());
  stream << content;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // directory_iterator yields entries in no set order, hence the sort.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

void rewriteFile(const std::filesystem::path& path, const std::function<void(std::string&)>& edit) {
  std::string content = readFile(path);
  edit(content);
  // The mode is taken before the remove; removing first gives the new file a fresh inode, and its
  // mode is then set back.
  const std::filesystem::perms mode = std::filesystem::status(path).permissions();
  std::filesystem::remove(path);
  writeFile(path, content);
  std::filesystem::permissions(path, mode);
}

void replaceInFile(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  rewriteFile(path, [&](std::string& text) {
    // The search resumes after the inserted text, so replacing "a" by "aa" in "aa" gives "aaaa"
    // and does not loop.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  });
}

bool present(const std::filesystem::path& path) {
  // symlink_status does not follow a final link, so a link whose target is gone still counts.
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

std::vector<std::filesystem::path> stagingFolders(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(parent)) {
    // Names are matched by prefix only, and returned in listing order, not sorted.
    if (entry.path().filename().string().starts_with(".mirelo-update-")) found.push_back(entry.path());
  }
  return found;
}

// A text search, not a plist parser: the first <string> after the key is taken, and with no
// closing tag the rest of the file is returned.
std::string versionOf(const std::filesystem::path& bundle) {
  const std::string plist = readFile(bundle / "Contents/Info.plist");
  const auto at = plist.find("<key>CFBundleShortVersionString</key>");
  if (at == std::string::npos) return "";
  const auto open = plist.find("<string>", at);
  if (open == std::string::npos) return "";
  const auto begin = open + std::strlen("<string>");
  return plist.substr(begin, plist.find("</string>", begin) - begin);
}

TmpfsMount::TmpfsMount(std::filesystem::path folder, const std::string& size) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  const std::string options = "size=" + size;
  // Calls mount(2) itself; errno is turned into text right after the call, before another call can
  // change it.
  mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) error_ = std::strerror(errno);
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH unmounts lazily, so a file still open inside does not keep the unmount from
  // happening.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

LoopVolume::LoopVolume(const std::filesystem::path& folder, const std::string& type, const std::string& size)
    : image_(folder / (type + ".img")), mount_(folder / type) {
  std::filesystem::create_directories(mount_);
  // Each step stops at its first failure, leaving mounted_ false and error_ saying which step
  // failed.
  if (runProcess({"/usr/bin/truncate", "-s", size, image_.string()}).exitCode != 0) {
    error_ = "cannot make the image";
    return;
  }
  // Any type other than "ext4" or "btrfs" falls to mkfs.xfs.
  std::vector<std::string> make = type == "ext4"    ? std::vector<std::string>{"/usr/sbin/mkfs.ext4", "-q", "-F"}
                                  : type == "btrfs" ? std::vector<std::string>{"/usr/sbin/mkfs.btrfs", "-q", "-f"}
                                                    : std::vector<std::string>{"/usr/sbin/mkfs.xfs", "-q", "-f"};
  make.push_back(image_.string());
  if (const ProcessResult made = runProcess(make); made.exitCode != 0) {
    error_ = "mkfs." + type + " failed: " + made.err;
    return;
  }
  const ProcessResult mount = runProcess({"/usr/bin/mount", "-o", "loop", image_.string(), mount_.string()});
  mounted_ = mount.exitCode == 0;
  if (!mounted_) error_ = "cannot loop-mount " + type + ": " + mount.err;
}

LoopVolume::~LoopVolume() {
  if (mounted_) runProcess({"/usr/bin/umount", mount_.string()});
  std::error_code ignored;
  // The image is removed whether or not it was ever mounted.
  std::filesystem::remove(image_, ignored);
}

Immutable::Immutable(std::filesystem::path path) : path_(std::move(path)) {
  // The path is quoted for the shell and chattr's messages are hidden; only the exit status sets
  // applied_.
  applied_ = runShell("chattr +i '" + path_.string() + "' 2>/dev/null").exitCode == 0;
}

Immutable::~Immutable() {
  if (applied_) runShell("chattr -i '" + path_.string() + "'");
}

std::string runInChild(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // The forked copy holds every change that body makes to the process, and its result comes back
  // through the close-on-exec pipe.
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  // The child leaves with _exit, so the exit handlers and static destructors copied from the
  // parent do not run, and exits 1 when it cannot write its whole result.
  if (child == 0) {
    ::close(ends[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& error) {
      text = std::string("exception: ") + error.what();
    } catch (...) {
      text = "exception";
    }
    for (size_t written = 0; written < text.size();) {
      const ssize_t n = ::write(ends[1], text.data() + written, text.size() - written);
      if (n <= 0) ::_exit(1);
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that failed to write or died is reported by its status rather than its text: SIGSEGV
  // (11) gives "ended with status 139".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return text;
}

// Standard output and error are inherited from this process; argv[0] must be a path, since
// posix_spawn does no PATH lookup.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto args = makeArgv(argv);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Targets 0, 1 and 2 take input, output and error in that order; a missing one is /dev/null,
  // opened read-only for input and write-only for the others.
  const int descriptors[3] = {options.input, options.output, options.error};
  for (int target = 0; target < 3; ++target) {
    if (descriptors[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, descriptors[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.newProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the child's pid its group id, so -pid_ names the group in signalGroup.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  auto args = makeArgv(argv);
  auto vars = makeEnvironment(options.environment);
  int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attributes, args.data(),
                        options.environment ? vars.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
}

// A child already reaped by wait or waitFor is left alone; any other child is killed, then reaped
// so that no zombie remains.
BackgroundProcess::~BackgroundProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void BackgroundProcess::signal(int signal) const {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!reaped_) ::kill(pid_, signal);
}

void BackgroundProcess::signalGroup(int signal) const {
  // The group outlives its leader when the leader has been reaped, so this is not limited
  // to a running child.
  ::kill(-pid_, signal);
}

int BackgroundProcess::wait() {
  // The cached status keeps later calls, and the destructor, from waiting on a reaped pid again.
  if (reaped_) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = decodeStatus(status);
  return status_;
}

std::optional<int> BackgroundProcess::waitFor(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!reaped_) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs; polling then goes on every 5 ms until the
    // deadline, checked once even for a zero `seconds`.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decodeStatus(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

}  // namespace mirelo::testing
