// mirelo-sample-app: writes sample application bundles and their update archives, for the
// demo, the end-to-end tests and the benchmarks.
//
//   mirelo-sample-app bundle --identifier ID --version V [--name NAME] [--files N]
//                            [--bytes TOTAL] [--key KEY.pem [--lineage FILE]] [--fails-to-start] OUTDIR
//       Writes OUTDIR/NAME.app (NAME defaults to "Mirelo"): an Info.plist, a main executable,
//       a nested framework with its own Info.plist, resources spread over nested folders,
//       and symbolic links, like a real desktop application. N regular files in all, holding
//       about TOTAL bytes of content that depends on the version. With --key the bundle is
//       signed with mirelo-codesign (found beside this program), nested framework included;
//       with --lineage too, it carries that key lineage (mirelo-codesign sign --lineage).
//       With --fails-to-start the main executable notes its start and then ends at once with
//       status 127, as a program whose shared library is missing does, never confirming.
//
//   The main executable, when started: appends its version to $MIRELO_SAMPLE_STARTED, copies
//   its environment to $MIRELO_SAMPLE_ENVIRONMENT, confirms its start to the session folder
//   $MIRELO_SAMPLE_CONFIRM, leaves a process of its session running for
//   $MIRELO_SAMPLE_CHILD_FOR seconds, starts a daemon (a fork that starts a session of its
//   own with setsid and forks again, its parent ending at once) that lives for
//   $MIRELO_SAMPLE_DAEMON_FOR seconds and then confirms to $MIRELO_SAMPLE_DAEMON_CONFIRM, and
//   itself keeps running for $MIRELO_SAMPLE_RUN_FOR seconds; each only when the variable is
//   set.
//   mirelo-sample-app archive BUNDLE ARCHIVE.zip
//       Zips BUNDLE with `zip -qry` from its parent folder, so the archive's one top-level
//       folder is the bundle, links stored as links.
//
// Exit status 0 on success; a message on standard error and 1 otherwise.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/own_executable.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string identifier;
  std::string version;
  std::string name = "Mirelo";
  uint64_t files = 40;
  uint64_t bytes = 1 << 20;
  std::string key;
  std::string lineage;
  bool failsToStart = false;
  fs::path out;
};

constexpr char kUsage[] =
    "usage: mirelo-sample-app bundle --identifier ID --version V [--name NAME] [--files N] [--bytes TOTAL] "
    "[--key KEY.pem [--lineage FILE]] [--fails-to-start] OUTDIR\n       mirelo-sample-app archive BUNDLE ARCHIVE.zip";

// Far more than a sample needs, and small enough that no count or size overflows.
constexpr uint64_t kMostFiles = 1000000;
constexpr uint64_t kMostBytes = uint64_t{1} << 40;

std::string plist(const std::map<std::string, std::string>& values) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : values) {
    text += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
  }
  return text + "</dict>\n</plist>\n";
}

void writeText(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << text;
  if (!stream) throw std::runtime_error("cannot write " + path.string());
  stream.close();
  fs::permissions(path, mode);
}

// Content that is cheap to make, not compressible to nothing, and different per version.
void writeContent(const fs::path& path, uint64_t size, uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(64 * 1024);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  while (size > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, block.size()));
    for (size_t i = 0; i < n; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(block.data() + i, &state, std::min<size_t>(8, n - i));
    }
    stream.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
  if (!stream) throw std::runtime_error("cannot write " + path.string());
}

uint64_t hashText(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

int runTool(const std::vector<std::string>& argv, const fs::path& workingDirectory = {}) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // Only an interruption is worth another wait: with SIGCHLD ignored the child is reaped
  // by the kernel and waitpid fails with ECHILD for good.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waiting for ") + argv[0] + " failed: " + std::strerror(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path selfDirectory() { return mirelo::ownExecutableFolder(); }

void makeBundle(const Options& options) {
  const fs::path bundle = options.out / (options.name + ".app");
  if (fs::exists(fs::symlink_status(bundle))) throw std::runtime_error(bundle.string() + " already exists");
  const fs::path contents = bundle / "Contents";
  const uint64_t seed = hashText(options.identifier + "/" + options.version);

  writeText(contents / "Info.plist", plist({{"CFBundleIdentifier", options.identifier},
                                            {"CFBundleShortVersionString", options.version},
                                            {"CFBundleVersion", options.version},
                                            {"CFBundleName", options.name},
                                            {"CFBundleExecutable", options.name},
                                            {"CFBundlePackageType", "APPL"}}));
  writeText(contents / "MacOS" / options.name,
            std::string("#!/bin/sh\n# ") + options.name + " " + options.version + "\n"
            "# Confirms the start to the session folder $1, renaming the phase into place, flushed\n"
            "# before and after so that a power cut leaves one whole phase or the other.\n"
            "confirm() {\n"
            "  printf complete > \"$1/.phase.$$\" && sync \"$1/.phase.$$\" &&\n"
            "    mv -f \"$1/.phase.$$\" \"$1/phase\" && sync \"$1\"\n"
            "}\n"
            "# The daemon's second fork, in the session that setsid made: this process ends at once.\n"
            "if [ \"$1\" = --daemon ]; then\n"
            "  { sleep \"$MIRELO_SAMPLE_DAEMON_FOR\"\n"
            "    [ -n \"$MIRELO_SAMPLE_DAEMON_CONFIRM\" ] && confirm \"$MIRELO_SAMPLE_DAEMON_CONFIRM\"; } &\n"
            "  exit 0\n"
            "fi\n"
            "[ -n \"$MIRELO_SAMPLE_STARTED\" ] && echo \"" + options.version + "\" >> \"$MIRELO_SAMPLE_STARTED\"\n"
            "# The environment this program was started with, exactly as it came.\n"
            "[ -n \"$MIRELO_SAMPLE_ENVIRONMENT\" ] && cat /proc/$$/environ > \"$MIRELO_SAMPLE_ENVIRONMENT\"\n" +
            (options.failsToStart ? "# A broken build: it cannot start.\n"
                                    "echo \"" + options.name + ": error while loading shared libraries\" >&2\nexit 127\n"
                                  : "") +
            "# Started by an update: confirm it to the session.\n"
            "[ -n \"$MIRELO_SAMPLE_CONFIRM\" ] && confirm \"$MIRELO_SAMPLE_CONFIRM\"\n"
            "# A process of this program's session that outlives it, a daemon, and the program\n"
            "# running on.\n"
            "[ -n \"$MIRELO_SAMPLE_CHILD_FOR\" ] && { sleep \"$MIRELO_SAMPLE_CHILD_FOR\" & }\n"
            "[ -n \"$MIRELO_SAMPLE_DAEMON_FOR\" ] && setsid -f /bin/sh \"$0\" --daemon\n"
            "[ -n \"$MIRELO_SAMPLE_RUN_FOR\" ] && exec sleep \"$MIRELO_SAMPLE_RUN_FOR\"\n"
            "exit 0\n",
            fs::perms(0755));

  const fs::path framework = contents / "Frameworks" / "MireloKit.framework";
  writeText(framework / "Contents" / "Info.plist", plist({{"CFBundleIdentifier", options.identifier + ".kit"},
                                                          {"CFBundleShortVersionString", options.version},
                                                          {"CFBundleExecutable", "MireloKit"},
                                                          {"CFBundlePackageType", "FMWK"}}));
  writeText(framework / "Contents" / "MacOS" / "MireloKit", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  fs::create_symlink("Contents/MacOS/MireloKit", framework / "MireloKit");
  fs::create_symlink("MireloKit.framework/Contents/MacOS/MireloKit", contents / "Frameworks" / "libMireloKit");

  // Five regular files are fixed (two Info.plists, two executables, one strings file); the
  // rest are resources in nested folders.
  const uint64_t fixedFiles = 5;
  const uint64_t resources = options.files > fixedFiles ? options.files - fixedFiles : 0;
  const uint64_t perFile = resources == 0 ? 0 : options.bytes / resources;
  uint64_t remainder = resources == 0 ? 0 : options.bytes % resources;
  for (uint64_t i = 0; i < resources; ++i) {
    const bool inFramework = i % 10 == 9;
    const fs::path base = inFramework ? framework / "Contents" / "Resources" : contents / "Resources";
    char relative[96];
    std::snprintf(relative, sizeof relative, "group-%02llu/set-%02llu/resource-%05llu.dat",
                  static_cast<unsigned long long>(i % 16), static_cast<unsigned long long>((i / 16) % 8),
                  static_cast<unsigned long long>(i));
    uint64_t size = perFile + (remainder > 0 ? 1 : 0);
    if (remainder > 0) --remainder;
    writeContent(base / relative, size, seed + i);
  }
  fs::create_directories(contents / "Resources" / "en.lproj");
  writeText(contents / "Resources" / "en.lproj" / "Localizable.strings", "\"title\" = \"" + options.name + "\";\n");
  fs::create_symlink("en.lproj", contents / "Resources" / "Base.lproj");

  if (!options.key.empty()) {
    const fs::path codesign = selfDirectory() / "mirelo-codesign";
    std::vector<std::string> argv = {codesign.string(), "sign", "--key", options.key};
    if (!options.lineage.empty()) argv.insert(argv.end(), {"--lineage", options.lineage});
    argv.push_back(bundle.string());
    if (runTool(argv) != 0) {
      throw std::runtime_error("signing " + bundle.string() + " failed");
    }
  }
  std::cout << bundle.string() << "\n";
}

void makeArchive(const fs::path& bundle, const fs::path& archive) {
  const fs::path absoluteArchive = fs::absolute(archive);
  const fs::path absoluteBundle = fs::absolute(bundle);
  fs::remove(absoluteArchive);
  if (runTool({"/usr/bin/zip", "-qry", absoluteArchive.string(), absoluteBundle.filename().string()},
              absoluteBundle.parent_path()) != 0) {
    throw std::runtime_error("zip failed for " + bundle.string());
  }
  std::cout << absoluteArchive.string() << "\n";
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw mirelo::InstallFailure::usage("no command");
  if (args[0] == "archive") {
    if (args.size() != 3) throw mirelo::InstallFailure::usage("archive needs BUNDLE and ARCHIVE.zip");
    makeArchive(args[1], args[2]);
    return 0;
  }
  if (args[0] != "bundle") throw mirelo::InstallFailure::usage("unknown command " + args[0]);
  Options options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw mirelo::InstallFailure::usage(word + " needs a value");
      return args[++i];
    };
    if (word == "--identifier") {
      options.identifier = value();
    } else if (word == "--version") {
      options.version = value();
    } else if (word == "--name") {
      options.name = value();
    } else if (word == "--files") {
      options.files = mirelo::parseWholeNumber(value(), word, kMostFiles);
    } else if (word == "--bytes") {
      options.bytes = mirelo::parseWholeNumber(value(), word, kMostBytes);
    } else if (word == "--key") {
      options.key = value();
    } else if (word == "--lineage") {
      options.lineage = value();
    } else if (word == "--fails-to-start") {
      options.failsToStart = true;
    } else if (word.rfind("-", 0) == 0) {
      throw mirelo::InstallFailure::usage("unknown option " + word);
    } else if (options.out.empty()) {
      options.out = word;
    } else {
      throw mirelo::InstallFailure::usage("bundle takes one OUTDIR, not also " + word);
    }
  }
  if (options.identifier.empty()) throw mirelo::InstallFailure::usage("bundle needs --identifier ID");
  if (options.version.empty()) throw mirelo::InstallFailure::usage("bundle needs --version V");
  if (options.out.empty()) throw mirelo::InstallFailure::usage("bundle needs an OUTDIR");
  if (!options.lineage.empty() && options.key.empty()) throw mirelo::InstallFailure::usage("--lineage needs --key KEY.pem");
  makeBundle(options);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return mirelo::runTool({"mirelo-sample-app", MIRELO_VERSION, kUsage}, argc, argv,
                         [](const std::vector<std::string>& args) {
                           try {
                             return run(args);
                           } catch (const std::exception& error) {
                             mirelo::rethrowUsage(error);
                             std::cerr << "mirelo-sample-app: " << error.what() << "\n";
                             return 1;
                           }
                         });
}
