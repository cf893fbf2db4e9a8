#pragma once

// Real display servers for window tests: Xvfb on a display number of its own, optionally
// with a real window manager (icewm or openbox, both of which honour the Motif hints of a
// window); a headless Wayland compositor (weston); a private accessibility bus; and a child
// process that the test converses with line by line.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirelo::testing {

enum class WindowManager { kNone, kIceWM, kOpenbox };

class XServer {
 public:
  // Starts Xvfb with one 1280x800 screen and the window manager, and waits until the window
  // manager has taken over the root window. Throws when either fails.
  explicit XServer(WindowManager windowManager = WindowManager::kIceWM);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Whether the programs needed are installed; tests skip with the reason otherwise.
  static std::optional<std::string> missingProgram(WindowManager windowManager = WindowManager::kIceWM);

  const std::string& display() const { return display_; }
  // The test's own connection; none once the server was killed.
  Display* connection() const { return connection_; }
  int screenWidth() const;
  int screenHeight() const;
  // Ends the X server at once (SIGKILL), as a crash or a log-out would; the test's own
  // connection is closed first.
  void kill();
  // Whether a viewable window titled `title` of process `pid` (_NET_WM_PID) is on this
  // server within `seconds`, with or without a window manager.
  bool showsWindow(pid_t pid, const std::string& title, double seconds) const;

 private:
  pid_t server_ = -1;
  pid_t windowManager_ = -1;
  std::string display_;
  std::filesystem::path configFolder_;
  Display* connection_ = nullptr;
};

// A weston with the desktop shell on a private runtime folder, screen 1280x800: headless, with
// no seat (no keyboard or pointer at all), or, given an X display, as a window on that X
// server, whose keyboard and pointer are then the compositor's seat (xdotool types into it).
class WaylandCompositor {
 public:
  explicit WaylandCompositor(const std::string& xDisplay = "");  // throws when weston does not come up
  ~WaylandCompositor();
  WaylandCompositor(const WaylandCompositor&) = delete;
  WaylandCompositor& operator=(const WaylandCompositor&) = delete;

  static std::optional<std::string> missingProgram();

  // The environment under which a client finds this compositor and only it.
  std::map<std::string, std::optional<std::string>> clientEnvironment() const;
  // Writes the whole screen to `png`; false when that failed.
  bool screenshot(const std::filesystem::path& png) const;
  // Ends the compositor at once (SIGKILL), as a crash or a log-out would.
  void kill();
  // Whether the compositor shows a top-level window titled `title` of process `pid`, within
  // `seconds`.
  bool showsWindow(pid_t pid, const std::string& title, double seconds) const;

 private:
  pid_t compositor_ = -1;
  std::filesystem::path runtimeFolder_;
};

// A private D-Bus session bus with the accessibility bus launcher on it, as a desktop
// session has them: toolkits find the accessibility bus through it (or through the X
// display the launcher was given), and an assistive tool reads the accessibility tree on it.
class AccessibilityBus {
 public:
  // `display`: the X display whose root window advertises the bus; empty for none.
  explicit AccessibilityBus(const std::string& display);  // throws when a bus does not come up
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  static std::optional<std::string> missingProgram();

  const std::string& sessionBusAddress() const { return sessionBus_; }
  const std::string& accessibilityBusAddress() const { return accessibilityBus_; }
  // DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR of this bus, for a client.
  std::map<std::string, std::optional<std::string>> clientEnvironment() const;

 private:
  pid_t daemon_ = -1;
  pid_t launcher_ = -1;
  std::filesystem::path runtimeFolder_;
  std::string sessionBus_;
  std::string accessibilityBus_;
};

// Reads of a window's properties, as the window manager and pagers see them.
Atom atom(Display* display, const char* name);
std::string atomName(Display* display, Atom atom);
std::vector<std::string> atomListProperty(Display* display, Window window, const char* property);
std::vector<long> cardinalProperty(Display* display, Window window, const char* property, const char* type);
std::optional<std::string> textProperty(Display* display, Window window, const char* property);

// The client window of the top-level whose _NET_WM_PID is `pid`, once the window manager
// manages it (it is listed in _NET_CLIENT_LIST) and it is viewable; none after `seconds`.
std::optional<Window> waitForClientWindow(Display* display, pid_t pid, double seconds);

// The text of an image as OCR (tesseract) reads it with the models `language` ("eng",
// "jpn+eng"), in one line of words whatever the layout: OCR may break or join lines
// differently. The image is enlarged by `enlargement` first: a window's text is small for it
// (a whole screen needs less, and would take long at three times its size).
std::string readText(const std::filesystem::path& png, const std::string& enlargement = "300%",
                     const std::string& language = "eng");

// A child process with pipes on its standard input and output; its standard error goes to
// a file. `environment` overrides (a value) or removes (none) variables of this process's.
class ConversingProcess {
 public:
  ConversingProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& environment);
  ~ConversingProcess();  // SIGKILL and reap, if still running
  ConversingProcess(const ConversingProcess&) = delete;
  ConversingProcess& operator=(const ConversingProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& line);
  // The next line of standard output without its line feed; none at the end of the output
  // or after `seconds`.
  std::optional<std::string> readLine(double seconds = 10);
  std::optional<int> waitFor(double seconds);  // exit status or 128 + signal
  std::string errorOutput() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::filesystem::path errorFile_;
  std::optional<int> status_;
};

}  // namespace mirelo::testing
