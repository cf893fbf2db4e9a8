/*
 * Starts and stops the private display servers and buses the window tests run against, and gives
 * the tests small helpers to look at them. XServer launches Xvfb, learns its display number
 * through an inherited pipe, connects with Xlib and can start a window manager, waiting until it
 * announces itself on the root window. WaylandCompositor runs weston in a private runtime folder
 * and waits until a screenshot succeeds. AccessibilityBus runs its own D-Bus session daemon and
 * the AT-SPI launcher and asks the launcher for the accessibility bus address. Each of these
 * constructors either returns with its processes ready or stops what it started, removes its
 * folder and throws. The free functions read X properties, read text from screenshots and find a
 * client's window, and ConversingProcess exchanges lines with a child over pipes.
 */
#include "testing/x_server.h"

#include "testing/test_support.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

// mergedEnvironment copies this process's environment from here.
extern char** environ;

namespace mirelo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline on the steady clock, so changes to the wall clock neither shorten nor stretch a wait;
// after(0.5) is now plus 500 ms converted to the clock's own ticks.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Folds a waitpid status into one number: the exit code for a normal exit, 128 plus the signal
// number for a child ended by a signal (SIGKILL, 9, gives 137), and -1 for anything else.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The pointers point into `strings`, so that vector must outlive the returned array and must not
// change size meanwhile; the trailing null ends the list as exec-style calls expect.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Every variable named in `changes` is dropped from the copy, then each change that has a value is
// appended, so a change of nullopt removes a variable. With {"DISPLAY": ":5", "WAYLAND_DISPLAY":
// nullopt}, any inherited DISPLAY becomes ":5" and WAYLAND_DISPLAY is gone.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name is the text before the first '='; an entry without one is compared as a whole.
    if (changes.count(text.substr(0, text.find('='))) == 0) out.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// argv and env are taken by value so the char pointers made from them stay valid until
// posix_spawnp returns; argv[0] is looked up on PATH. A failed start throws system_error carrying
// the spawn error code.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, posix_spawn_file_actions_t* actions) {
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), actions, nullptr, args.data(), envp.data());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
  return pid;
}

// A pid of zero or less means nothing runs, and kill() would then signal a whole process group, so
// it returns. Otherwise SIGTERM is sent and the child reaped, polling every 10 ms; after 5 seconds
// SIGKILL follows and the wait has no limit.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = after(5);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Empty PATH entries are skipped rather than read as the current folder: for "/a::/b" it checks
// /a/name, skips the empty entry, then checks /b/name. Without PATH, /usr/bin and /bin are
// searched.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= rest.size();) {
    const size_t end = rest.find(':', start);
    const std::string folder = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// A window that went away while being read is a finding of the test, not a reason for Xlib's
// default handler to end the test program.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The message for the first program not found, so a test can be skipped with a reason; none when
// all are present.
std::optional<std::string> missingOf(const std::vector<const char*>& names) {
  for (const char* name : names) {
    if (!onPath(name)) return std::string(name) + " is not installed (tools/install-deps.sh installs it)";
  }
  return std::nullopt;
}

// mkdtemp replaces the six X's and creates the folder with only the owner's access, so two test
// runs never share one; it throws when that fails.
std::filesystem::path privateFolder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

// Standard streams on /dev/null, for servers whose messages are of no interest.
struct QuietStreams {
  // The opens run in the child, so this process's own streams stay as they are. Callers may add
  // actions such as a dup2 after these; the object must outlive the spawn call that uses
  // `actions`.
  QuietStreams() {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ~QuietStreams() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

// The standard output of a program run to its end, with `changes` to this process's
// environment; none when it could not be started or did not exit with 0.
std::optional<std::string> outputOf(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::optional<std::string>>& changes) {
  int out[2];
  // Close-on-exec keeps the pipe's ends out of the child except for the copy the dup2 below makes
  // its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  QuietStreams quiet;
  // Actions run in order, so this dup2 replaces the /dev/null stdout opened by QuietStreams.
  posix_spawn_file_actions_adddup2(&quiet.actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  // A program that cannot start is not an error here: pid stays -1, the pipe is still drained and
  // closed, and the result is none.
  try {
    pid = spawn(argv, mergedEnvironment(changes), &quiet.actions);
  } catch (...) {
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // All output is read before waiting, so a child writing more than a pipe holds is never stuck on
  // a full pipe while this process waits for it.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(out[0]);
  if (pid <= 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failing exit code counts as no answer; showsWindow relies on this to poll xdotool until it
  // succeeds.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

// The server and its two tools are always needed; the window manager's program only when one is
// asked for.
std::optional<std::string> XServer::missingProgram(WindowManager windowManager) {
  std::vector<const char*> names = {"Xvfb", "xdotool", "import"};
  if (windowManager == WindowManager::kIceWM) names.push_back("icewm");
  if (windowManager == WindowManager::kOpenbox) names.push_back("openbox");
  return missingOf(names);
}

XServer::XServer(WindowManager windowManager) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With -displayfd 3, Xvfb picks a free display and writes its number to descriptor 3, which this
  // dup2 makes the pipe's write end.
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  try {
    // The screen is 1280 by 800 at 24 bits; -noreset keeps the server from resetting when its last
    // client disconnects, and -nolisten tcp allows only local connections.
    server_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                    mergedEnvironment({}), &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[0]);
    ::close(pipe[1]);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);

  // Xvfb writes its display number once it accepts connections.
  std::string number;
  pollfd ready{pipe[0], POLLIN, 0};
  const auto deadline = after(20);
  // poll waits at most 100 ms at a time so the 20 second deadline is still checked; the loop stops
  // at the first newline, on end of file, or at the deadline.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipe[0]);
  if (number.find('\n') == std::string::npos) {
    stop(server_);
    throw std::runtime_error("Xvfb did not start");
  }
  // A reply of "5\n" gives ":5".
  display_ = ":" + number.substr(0, number.find('\n'));
  // Xlib's handler is process-wide, so it covers every connection this process opens, including
  // the property reads done later through connection_.
  XSetErrorHandler(&ignoreXError);
  connection_ = XOpenDisplay(display_.c_str());
  if (connection_ == nullptr) {
    stop(server_);
    throw std::runtime_error("cannot connect to " + display_);
  }
  // kNone leaves a bare server with no window manager.
  if (windowManager == WindowManager::kNone) return;

  // A private, empty configuration folder: the window manager behaves as installed, whatever
  // the user running the tests has configured.
  configFolder_ = privateFolder("mirelo-wm");
  // Each window manager is pointed at the empty folder through the variables it reads for its
  // configuration; openbox also gets HOME and is kept out of session management.
  QuietStreams quiet;
  if (windowManager == WindowManager::kIceWM) {
    windowManager_ = spawn({"icewm"}, mergedEnvironment({{"DISPLAY", display_}, {"ICEWM_PRIVCFG", configFolder_.string()}}),
                           &quiet.actions);
  } else {
    windowManager_ = spawn({"openbox", "--sm-disable"},
                           mergedEnvironment({{"DISPLAY", display_}, {"XDG_CONFIG_HOME", configFolder_.string()},
                                              {"HOME", configFolder_.string()}}),
                           &quiet.actions);
  }
  // An EWMH window manager sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the
  // screen; it is polled every 20 ms for up to 20 seconds.
  const Window root = DefaultRootWindow(connection_);
  for (const auto end = after(20); Clock::now() < end;) {
    if (!cardinalProperty(connection_, root, "_NET_SUPPORTING_WM_CHECK", "WINDOW").empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A constructor that throws gets no destructor call, so everything started so far is undone
  // here, the connection before the processes.
  XCloseDisplay(connection_);
  stop(windowManager_);
  stop(server_);
  std::error_code ignored;
  std::filesystem::remove_all(configFolder_, ignored);
  throw std::runtime_error("the window manager did not start");
}

// The window manager is stopped before the server it is a client of.
XServer::~XServer() {
  // (After kill() there is no connection and no server left to stop.)
  if (connection_ != nullptr) XCloseDisplay(connection_);
  stop(windowManager_);
  stop(server_);
  std::error_code ignored;
  if (!configFolder_.empty()) std::filesystem::remove_all(configFolder_, ignored);
}

// Ends the server at once with SIGKILL and reaps it; the null connection and server_ of -1 make
// the destructor skip both, while the window manager and folder are still cleaned up there.
void XServer::kill() {
  if (connection_ != nullptr) XCloseDisplay(connection_);
  connection_ = nullptr;
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    int status = 0;
    ::waitpid(server_, &status, 0);
  }
  server_ = -1;
}

// Runs xdotool every 50 ms for a visible window of that pid whose name matches the title between ^
// and $, so "Update" does not match "Update failed"; true as soon as xdotool exits with 0.
bool XServer::showsWindow(pid_t pid, const std::string& title, double seconds) const {
  for (const auto end = after(seconds); Clock::now() < end;) {
    if (outputOf({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^" + title + "$"},
                 {{"DISPLAY", display_}})) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

WaylandCompositor::WaylandCompositor(const std::string& xDisplay) {
  runtimeFolder_ = privateFolder("mirelo-wayland");
  // No fading or zooming: a screenshot shows what is there at once.
  if (FILE* ini = std::fopen((runtimeFolder_ / "weston.ini").c_str(), "w")) {
    // XDG_CONFIG_HOME is set to this folder below, which is where weston looks for weston.ini.
    std::fputs("[shell]\nstartup-animation=none\nanimation=none\nclose-animation=none\nfocus-animation=none\n", ini);
    std::fclose(ini);
  }
  QuietStreams quiet;
  // Given an X display, weston runs inside it as an X client; without one it draws to no screen at
  // all.
  const std::string backend = xDisplay.empty() ? "--backend=headless-backend.so" : "--backend=x11-backend.so";
  // The fixed socket name is created in XDG_RUNTIME_DIR, which is why the readiness check looks
  // for runtimeFolder_/wayland-mirelo; pixman renders in software and --idle-time=0 turns the idle
  // timeout off.
  compositor_ = spawn({"weston", backend, "--socket=wayland-mirelo", "--width=1280",
                       "--height=800", "--use-pixman", "--idle-time=0", "--shell=desktop-shell.so",
                       // Lets the screenshot client in.
                       "--debug"},
                      mergedEnvironment({{"XDG_RUNTIME_DIR", runtimeFolder_.string()},
                                         {"DISPLAY", xDisplay.empty() ? std::nullopt : std::optional<std::string>(xDisplay)},
                                         {"WAYLAND_DISPLAY", std::nullopt},
                                         {"XDG_CONFIG_HOME", runtimeFolder_.string()}}),
                      &quiet.actions);
  // The desktop shell client is up once the panel has been drawn; a first screenshot that
  // succeeds tells.
  for (const auto end = after(20); Clock::now() < end;) {
    // The socket appears first, so the screenshot is only tried once clients can connect.
    if (std::filesystem::exists(runtimeFolder_ / "wayland-mirelo") && screenshot(runtimeFolder_ / "probe.png")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop(compositor_);
  std::error_code ignored;
  std::filesystem::remove_all(runtimeFolder_, ignored);
  throw std::runtime_error("weston did not start");
}

// As XServer::kill: SIGKILL and reap now, so the destructor's stop() sees -1 and skips it, yet
// still removes the folder.
void WaylandCompositor::kill() {
  if (compositor_ > 0) {
    ::kill(compositor_, SIGKILL);
    int status = 0;
    ::waitpid(compositor_, &status, 0);
  }
  compositor_ = -1;
}

WaylandCompositor::~WaylandCompositor() {
  stop(compositor_);
  std::error_code ignored;
  std::filesystem::remove_all(runtimeFolder_, ignored);
}

std::optional<std::string> WaylandCompositor::missingProgram() {
  return missingOf({"weston", "weston-screenshooter", "weston-debug"});
}

bool WaylandCompositor::showsWindow(pid_t pid, const std::string& title, double seconds) const {
  // The compositor's own description of what it shows: one line per view, with the client's
  // pid and the title of a top-level window.
  const std::string wanted = "PID " + std::to_string(pid) + ",";
  for (const auto end = after(seconds); Clock::now() < end;) {
    if (const auto scene = outputOf({"weston-debug", "scene-graph"}, clientEnvironment())) {
      // Each pass takes one line; a last line without a newline ends at the end of the text. For
      // pid 4321 and title Updating, a line must hold both "PID 4321," and "'Updating'".
      for (size_t start = 0, stop; start < scene->size(); start = stop + 1) {
        stop = scene->find('\n', start);
        if (stop == std::string::npos) stop = scene->size();
        const std::string line = scene->substr(start, stop - start);
        if (line.find(wanted) != std::string::npos && line.find("'" + title + "'") != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// DISPLAY is removed, so the private Wayland socket is the only display a client started with this
// environment is given.
std::map<std::string, std::optional<std::string>> WaylandCompositor::clientEnvironment() const {
  return {{"XDG_RUNTIME_DIR", runtimeFolder_.string()}, {"WAYLAND_DISPLAY", "wayland-mirelo"}, {"DISPLAY", std::nullopt}};
}

bool WaylandCompositor::screenshot(const std::filesystem::path& png) const {
  // The client writes wayland-screenshot-<time>.png into its working folder: give it one of
  // its own.
  const std::filesystem::path folder = runtimeFolder_ / "shots";
  std::error_code error;
  // Emptied first, so the only .png found after the run is the new one.
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directories(folder, error);
  // The shell is needed to change the working folder before weston-screenshooter runs; exec lets
  // the shell's pid be the screenshooter's.
  std::string command = "cd '" + folder.string() + "' && exec weston-screenshooter";
  QuietStreams quiet;
  pid_t pid = -1;
  try {
    std::map<std::string, std::optional<std::string>> environment = clientEnvironment();
    pid = spawn({"/bin/sh", "-c", command}, mergedEnvironment(environment), &quiet.actions);
  } catch (...) {
    return false;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failing run or missing file gives false; the first .png found is moved to `png` and true
  // means the move succeeded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".png") {
      std::filesystem::rename(entry.path(), png, error);
      return !error;
    }
  }
  return false;
}

AccessibilityBus::AccessibilityBus(const std::string& display) {
  runtimeFolder_ = privateFolder("mirelo-a11y");
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  {
    QuietStreams quiet;
    // --print-address=3 makes the daemon write its address, ended by a newline, to this pipe.
    posix_spawn_file_actions_adddup2(&quiet.actions, pipe[1], 3);
    try {
      // --nofork keeps the daemon itself as the spawned child, so stop() signals the daemon and
      // not a parent that already left.
      daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                       "--address=unix:path=" + (runtimeFolder_ / "bus").string()},
                      mergedEnvironment({}), &quiet.actions);
    } catch (...) {
      ::close(pipe[0]);
      ::close(pipe[1]);
      throw;
    }
  }
  ::close(pipe[1]);
  std::string address;
  pollfd ready{pipe[0], POLLIN, 0};
  for (const auto deadline = after(20); address.find('\n') == std::string::npos && Clock::now() < deadline;) {
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    address.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipe[0]);
  if (address.find('\n') == std::string::npos) {
    stop(daemon_);
    throw std::runtime_error("dbus-daemon did not start");
  }
  // The address without its newline, for DBUS_SESSION_BUS_ADDRESS in clientEnvironment().
  sessionBus_ = address.substr(0, address.find('\n'));

  std::map<std::string, std::optional<std::string>> environment = clientEnvironment();
  // A DISPLAY only when an X display is given; WAYLAND_DISPLAY removed either way.
  environment["DISPLAY"] = display.empty() ? std::nullopt : std::optional<std::string>(display);
  environment["WAYLAND_DISPLAY"] = std::nullopt;
  {
    QuietStreams quiet;
    // The launcher is run from its fixed path, not PATH, matching missingProgram();
    // --launch-immediately starts the accessibility bus without waiting for a first request.
    launcher_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, mergedEnvironment(environment),
                      &quiet.actions);
  }
  // The launcher answers with the accessibility bus's address once that bus runs.
  for (const auto end = after(20); Clock::now() < end;) {
    // The question goes over the private session bus set in `environment`; a failed or empty reply
    // is retried every 50 ms for up to 20 seconds.
    const auto reply = outputOf({"dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                 "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                environment);
    const auto start = reply ? reply->find_first_not_of(" \t\n") : std::string::npos;
    if (start != std::string::npos) {
      // Trims blanks on both sides: a reply of "  abc\n" has start 2 and last non-blank 4, so 4 +
      // 1 - 2 = 3 characters, "abc".
      accessibilityBus_ = reply->substr(start, reply->find_last_not_of(" \t\n") + 1 - start);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop(launcher_);
  stop(daemon_);
  std::error_code ignored;
  std::filesystem::remove_all(runtimeFolder_, ignored);
  throw std::runtime_error("the accessibility bus did not start");
}

// The launcher goes before the daemon whose session bus it uses.
AccessibilityBus::~AccessibilityBus() {
  // The launcher takes its bus, and with it the registry, down.
  stop(launcher_);
  stop(daemon_);
  std::error_code ignored;
  std::filesystem::remove_all(runtimeFolder_, ignored);
}

std::optional<std::string> AccessibilityBus::missingProgram() {
  // The launcher lives outside PATH, so it is checked at the fixed path the constructor runs.
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) {
    return std::string("at-spi-bus-launcher is not installed (tools/install-deps.sh installs at-spi2-core)");
  }
  return missingOf({"dbus-daemon", "dbus-send"});
}

std::map<std::string, std::optional<std::string>> AccessibilityBus::clientEnvironment() const {
  // AT_SPI_BUS_ADDRESS is removed so a value inherited from the test's own environment never
  // reaches the clients.
  return {{"DBUS_SESSION_BUS_ADDRESS", sessionBus_}, {"XDG_RUNTIME_DIR", runtimeFolder_.string()},
          {"AT_SPI_BUS_ADDRESS", std::nullopt}};
}

// Both read the default screen through connection_, so they must not be called after kill().
int XServer::screenWidth() const { return DisplayWidth(connection_, DefaultScreen(connection_)); }
int XServer::screenHeight() const { return DisplayHeight(connection_, DefaultScreen(connection_)); }

// With only_if_exists False the atom is created when the server does not know it yet.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string atomName(Display* display, Atom value) {
  // An empty string when Xlib returns no name; the Xlib-owned text is freed after copying.
  char* name = XGetAtomName(display, value);
  std::string out = name != nullptr ? name : "";
  if (name != nullptr) XFree(name);
  return out;
}

namespace {

// The items of a property of the given type and 32-bit format, as longs (Xlib's form).
std::vector<long> longItems(Display* display, Window window, const char* property, Atom type) {
  // Reads at most 1024 items in one request; nothing is returned for a missing property, another
  // type or a format other than 32.
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(display, window, atom(display, property), 0, 1024, False, type, &actualType, &format,
                         &count, &remaining, &data) == Success &&
      data != nullptr) {
    if (actualType == type && format == 32) {
      // Xlib hands format-32 data back as an array of long whatever long's size, so items are read
      // as long.
      const long* items = reinterpret_cast<const long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

}  // namespace

std::vector<std::string> atomListProperty(Display* display, Window window, const char* property) {
  std::vector<std::string> out;
  // Each item is an atom turned into its name, e.g. the names in a _NET_WM_STATE list.
  for (long item : longItems(display, window, property, XA_ATOM)) out.push_back(atomName(display, static_cast<Atom>(item)));
  return out;
}

std::vector<long> cardinalProperty(Display* display, Window window, const char* property, const char* type) {
  // `type` is an atom name such as "WINDOW" or "CARDINAL", as in the callers in this file.
  return longItems(display, window, property, atom(display, type));
}

std::optional<std::string> textProperty(Display* display, Window window, const char* property) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  // Any type is accepted, and up to 4096 32-bit units, that is 16384 bytes, are read.
  if (XGetWindowProperty(display, window, atom(display, property), 0, 4096, False, AnyPropertyType, &actualType,
                         &format, &count, &remaining, &data) == Success &&
      data != nullptr) {
    // For format 8, count is a byte count; a property in another format gives none.
    if (format == 8) out = std::string(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return out;
}

// The picture is enlarged by `enlargement` and turned gray for tesseract, whose --psm 6 reads it
// as one block of text. Newlines and tabs become spaces and runs of spaces shrink to one with none
// at the start: "Up\n\n  date\t" becomes "Up date ".
std::string readText(const std::filesystem::path& png, const std::string& enlargement, const std::string& language) {
  const std::filesystem::path enlarged = png.parent_path() / (png.stem().string() + ".ocr.png");
  runProcess({"/usr/bin/convert", png.string(), "-resize", enlargement, "-colorspace", "Gray", enlarged.string()});
  const auto result = runProcess({"/usr/bin/tesseract", enlarged.string(), "stdout", "--psm", "6", "-l", language});
  std::error_code ignored;
  std::filesystem::remove(enlarged, ignored);
  std::string text;
  for (char c : result.out) {
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && (text.empty() || text.back() == ' ')) continue;
    text += c;
  }
  return text;
}

std::optional<Window> waitForClientWindow(Display* display, pid_t pid, double seconds) {
  const Window root = DefaultRootWindow(display);
  for (const auto end = after(seconds); Clock::now() < end;) {
    // The list exists only while an EWMH window manager runs; without one the wait always lasts
    // the full time.
    for (long client : cardinalProperty(display, root, "_NET_CLIENT_LIST", "WINDOW")) {
      const auto window = static_cast<Window>(client);
      const auto owner = cardinalProperty(display, window, "_NET_WM_PID", "CARDINAL");
      XWindowAttributes attributes;
      // Viewable means mapped with every ancestor mapped; a window destroyed meanwhile makes
      // XGetWindowAttributes fail instead of matching.
      if (owner.size() == 1 && owner[0] == pid && XGetWindowAttributes(display, window, &attributes) &&
          attributes.map_state == IsViewable) {
        return window;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

ConversingProcess::ConversingProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& environment) {
  int in[2];
  int out[2];
  // Both pipes are close-on-exec, so the child gets only the copies dup2'd to its stdin and
  // stdout.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  char name[] = "/tmp/mirelo-stderr-XXXXXX";
  // The child's stderr goes to this file for errorOutput(); if mkstemp fails, the child keeps this
  // process's stderr.
  const int errorFd = ::mkstemp(name);
  errorFile_ = name;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (errorFd >= 0) posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
  try {
    pid_ = spawn(argv, mergedEnvironment(environment), &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in[0], in[1], out[0], out[1], errorFd}) ::close(fd);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  // This process keeps only the write end of the child's stdin and the read end of its stdout;
  // closing out[1] lets readLine see end of file once the child exits.
  for (int fd : {in[0], out[1], errorFd}) ::close(fd);
  input_ = in[1];
  output_ = out[0];
}

ConversingProcess::~ConversingProcess() {
  // A child not yet reaped by waitFor is killed and reaped here, so none outlives the object.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  std::error_code ignored;
  std::filesystem::remove(errorFile_, ignored);
}

void ConversingProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  // A child that already ended must not end the test with SIGPIPE.
  struct sigaction ignore {};
  struct sigaction previous {};
  // SIGPIPE is ignored only around the write and the previous action restored, so writing to a
  // child that ended fails with EPIPE instead of ending the test.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  [[maybe_unused]] const ssize_t written = ::write(input_, text.data(), text.size());
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// Returns the next line without its newline and keeps anything after it in buffered_ for later
// calls; none on timeout or end of output. With "a\nb" buffered it returns "a" and keeps "b".
std::optional<std::string> ConversingProcess::readLine(double seconds) {
  const auto end = after(seconds);
  while (buffered_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    // The time left is recomputed on each pass, so a poll that times out or is interrupted ends
    // the loop at the deadline.
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    buffered_.append(buffer, static_cast<size_t>(got));
  }
  const size_t end_of_line = buffered_.find('\n');
  std::string line = buffered_.substr(0, end_of_line);
  buffered_.erase(0, end_of_line + 1);
  return line;
}

std::optional<int> ConversingProcess::waitFor(double seconds) {
  // Once reaped, status_ keeps the decoded status and later calls return it without waiting; none
  // means the child still ran when the time was up.
  for (const auto end = after(seconds); !status_;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = decode(status);
      break;
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string ConversingProcess::errorOutput() const {
  // Everything the child has written to stderr so far; empty when the file cannot be opened.
  std::string text;
  if (FILE* file = std::fopen(errorFile_.c_str(), "r")) {
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
  }
  return text;
}

}  // namespace mirelo::testing
