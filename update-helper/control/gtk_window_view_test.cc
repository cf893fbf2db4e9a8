// The progress window on a real X server (Xvfb) under a real window manager, shown through
// makeSessionView() by the session-view driver and read back through the window system:
// its properties, its pixels, and a real click. Screenshots of both states land in
// test-artifacts/ of the build folder.

// GoogleTest before Xlib, whose macros (None, Bool, Status) would rename GoogleTest's own.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "testing/test_support.h"
#include "testing/x_server.h"
#include "update-helper/control/gtk_window_view.h"

// After Xlib for the same reason; its D-Bus headers bring nothing that clashes.
#include <atspi/atspi.h>

namespace mirelo {
namespace {

using nlohmann::json;
using testing::AccessibilityBus;
using testing::ConversingProcess;
using testing::WaylandCompositor;
using testing::WindowManager;
using testing::XServer;

// Motif hint bits (the window manager's view of which controls a window allows).
constexpr long kMwmHintsFunctions = 1L << 0;
constexpr long kMwmHintsDecorations = 1L << 1;
constexpr long kMwmFuncAll = 1L << 0;
constexpr long kMwmFuncResize = 1L << 1;
constexpr long kMwmFuncMove = 1L << 2;
constexpr long kMwmFuncMinimize = 1L << 3;
constexpr long kMwmFuncMaximize = 1L << 4;
constexpr long kMwmFuncClose = 1L << 5;
constexpr long kMwmDecorAll = 1L << 0;
constexpr long kMwmDecorTitle = 1L << 3;
constexpr long kMwmDecorMenu = 1L << 4;
constexpr long kMwmDecorMinimize = 1L << 5;
constexpr long kMwmDecorMaximize = 1L << 6;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::filesystem::path artefact(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(MIRELO_BUILD_DIR) / "test-artifacts";
  std::filesystem::create_directories(folder);
  return folder / name;
}

bool mapsToolkit(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libgtk-3") != std::string::npos;
}

struct Rect {
  int x, y, width, height;
};

// The text of an image as OCR reads it (testing/x_server.h).
std::string ocr(const std::filesystem::path& png, const char* enlargement = "300%", const std::string& language = "eng") {
  return testing::readText(png, enlargement, language);
}

// What the driver's view shows now, as the window module describes it; {} when headless.
json describeView(ConversingProcess& driver) {
  driver.send("describe");
  const auto line = driver.readLine();
  return line ? json::parse(*line) : json();
}

std::optional<std::string> missingOcr() {
  if (::access("/usr/bin/tesseract", X_OK) != 0) return "tesseract is not installed (tools/install-deps.sh installs it)";
  return std::nullopt;
}

// The code points of `text` without white space and with the marks that OCR reads in
// several ways (ellipses, full stops, apostrophes) left out, so that a text compares with what
// OCR made of it whatever the spacing: Japanese and Chinese have no spaces, which OCR adds.
std::u32string comparable(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
    char32_t point = length == 1 ? byte : byte & (0x3f >> (length - 1));
    for (int k = 1; k < length && i + k < text.size(); ++k) point = (point << 6) | (text[i + k] & 0x3f);
    i += length;
    if (point == U' ' || point == U'\n' || point == U'\t' || point == U'.' || point == U'\u2026' || point == U'\u3002' ||
        point == U'\'' || point == U'\u2019' || point == U'\u2018' || point == U',' || point == U'\u3001') {
      continue;
    }
    out.push_back(point);
  }
  return out;
}

// Whether OCR's reading holds `expected` with at most one character read wrong, left out or
// added, or one in twelve of a longer text (the least edit distance of `expected` to any
// stretch of the reading). That a text is whole in its frame the layout tells.
// Tesseract reads the Latin texts exactly; with Japanese and Chinese glyphs at window size it
// misreads one now and then.
bool ocrFinds(const std::string& reading, const std::string& expected) {
  const std::u32string text = comparable(reading);
  const std::u32string wanted = comparable(expected);
  std::vector<size_t> previous(text.size() + 1, 0);
  std::vector<size_t> current(text.size() + 1, 0);
  for (size_t i = 1; i <= wanted.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= text.size(); ++j) {
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (wanted[i - 1] == text[j - 1] ? 0 : 1)});
    }
    std::swap(previous, current);
  }
  const size_t best = *std::min_element(previous.begin(), previous.end());
  return best <= std::max<size_t>(1, wanted.size() / 12);
}

class WindowTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (auto missing = XServer::missingProgram()) GTEST_SKIP() << *missing;
    // One X server with icewm for the whole suite.
    if (!server_) server_ = std::make_unique<XServer>(testing::WindowManager::kIceWM);
    current_ = server_.get();
    display_ = current_->connection();
  }

  std::map<std::string, std::optional<std::string>> withDisplay() const {
    return {{"DISPLAY", current_->display()}, {"WAYLAND_DISPLAY", std::nullopt}};
  }

  // The driver with its window on screen and laid out, and the window's client id.
  // `environment` adds to (or removes from) the display's.
  std::unique_ptr<ConversingProcess> startWindow(Window& window,
                                                 const std::map<std::string, std::optional<std::string>>& environment = {}) {
    auto merged = withDisplay();
    for (const auto& [name, value] : environment) merged[name] = value;
    auto driver = std::make_unique<ConversingProcess>(
        std::vector<std::string>{testing::programPath("mirelo-session-view-driver")}, merged);
    EXPECT_EQ(driver->readLine(), "window");
    EXPECT_EQ(driver->readLine(), "shown");
    auto found = testing::waitForClientWindow(display_, driver->pid(), 10);
    EXPECT_TRUE(found) << "no managed, viewable window of the driver";
    window = found.value_or(None);
    // The layout follows the mapping within a frame or two: the window's size first, then
    // the allocation of what it holds.
    const auto laidOut = [](const json& shown) {
      return shown.contains("content") && shown["content"][0] >= 420 && shown["headline"]["frame"][2] > 1 &&
             shown["detail"]["frame"][2] > 1 && shown["bar"]["frame"][2] > 1;
    };
    for (int i = 0; i < 500 && !laidOut(describe(*driver)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return driver;
  }

  // The driver's window in the expired state, laid out with its button.
  json expire(ConversingProcess& driver) {
    driver.send("expire");
    EXPECT_EQ(driver.readLine(), "ok");
    json shown;
    for (int i = 0; i < 200; ++i) {
      shown = describe(driver);
      if (shown.contains("close") && shown["close"]["mapped"] == true && shown["close"]["frame"][2] > 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return shown;
  }

  void xdotool(const std::string& arguments) const {
    const auto result = testing::runProcess(
        {"/bin/sh", "-c", "DISPLAY=" + current_->display() + " xdotool " + arguments});
    EXPECT_EQ(result.exitCode, 0) << arguments << ": " << result.err;
  }

  static json describe(ConversingProcess& driver) { return describeView(driver); }

  // The window's content area on the screen.
  Rect contentOnScreen(Window window) const {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0;
    int y = 0;
    Window child = None;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
  }
  // The whole window with the window manager's frame, from _NET_FRAME_EXTENTS.
  Rect frameOnScreen(Window window) const {
    const Rect content = contentOnScreen(window);
    auto extents = testing::cardinalProperty(display_, window, "_NET_FRAME_EXTENTS", "CARDINAL");
    if (extents.size() != 4) return content;
    const int left = static_cast<int>(extents[0]);
    const int right = static_cast<int>(extents[1]);
    const int top = static_cast<int>(extents[2]);
    const int bottom = static_cast<int>(extents[3]);
    return {content.x - left, content.y - top, content.width + left + right, content.height + top + bottom};
  }

  void screenshot(Window window, const std::string& name) const {
    const Rect frame = frameOnScreen(window);
    const std::string crop = std::to_string(frame.width) + "x" + std::to_string(frame.height) + "+" +
                             std::to_string(frame.x) + "+" + std::to_string(frame.y);
    const auto result = testing::runProcess({"/usr/bin/import", "-display", current_->display(), "-window", "root",
                                             "-crop", crop, "+repage", artefact(name).string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
  }

  // The distinct pixel values inside a rectangle of the window's content.
  std::set<unsigned long> pixels(Window window, const Rect& area) const {
    std::set<unsigned long> out;
    XImage* image = XGetImage(display_, window, area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) out.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return out;
  }
  std::vector<unsigned long> snapshot(Window window, const Rect& area) const {
    std::vector<unsigned long> out;
    XImage* image = XGetImage(display_, window, area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) out.push_back(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return out;
  }

  // Whether the pixels of `area` change within two seconds, as a moving bar's do.
  bool moves(Window window, const Rect& area) const {
    const auto before = snapshot(window, area);
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (snapshot(window, area) != before) return true;
    }
    return false;
  }

  static std::unique_ptr<XServer> server_;
  XServer* current_ = nullptr;
  Display* display_ = nullptr;
};

std::unique_ptr<XServer> WindowTest::server_;

// The bar's frame, top-left based, as the layout places it.
constexpr Rect kBarArea{24, 118, 372, 12};

TEST_F(WindowTest, ShowsTheProgressWindowAsTheWindowSystemSeesIt) {
  Window window = None;
  auto driver = startWindow(window);
  ASSERT_NE(window, None);

  EXPECT_EQ(testing::textProperty(display_, window, "_NET_WM_NAME"), "Mirelo Update");
  EXPECT_EQ(testing::textProperty(display_, window, "WM_NAME"), "Mirelo Update");

  // Size fixed at the content area, and centred with its frame on the screen.
  const Rect content = contentOnScreen(window);
  EXPECT_EQ(content.width, 420);
  EXPECT_EQ(content.height, 160);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display_, window, &hints, &supplied));
  ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(std::vector<int>({hints.min_width, hints.min_height, hints.max_width, hints.max_height}),
            std::vector<int>({420, 160, 420, 160}));
  const Rect frame = frameOnScreen(window);
  EXPECT_NEAR(frame.x + frame.width / 2.0, current_->screenWidth() / 2.0, 3);
  EXPECT_NEAR(frame.y + frame.height / 2.0, current_->screenHeight() / 2.0, 3);

  // A title bar that offers moving only.
  const auto motif = testing::cardinalProperty(display_, window, "_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  ASSERT_TRUE((motif[0] & kMwmHintsFunctions) && (motif[0] & kMwmHintsDecorations));
  EXPECT_EQ(motif[1] & (kMwmFuncAll | kMwmFuncResize | kMwmFuncMinimize | kMwmFuncMaximize | kMwmFuncClose), 0);
  EXPECT_TRUE(motif[1] & kMwmFuncMove);
  EXPECT_EQ(motif[2] & (kMwmDecorAll | kMwmDecorMenu | kMwmDecorMinimize | kMwmDecorMaximize), 0);
  EXPECT_TRUE(motif[2] & kMwmDecorTitle);
  // ...and the window manager took it so: none of these actions is offered.
  const auto allowed = testing::atomListProperty(display_, window, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_TRUE(contains(allowed, "_NET_WM_ACTION_MOVE"));
  for (const char* action : {"_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                             "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}) {
    EXPECT_FALSE(contains(allowed, action)) << action;
  }

  const auto state = testing::atomListProperty(display_, window, "_NET_WM_STATE");
  for (const char* item : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_TRUE(contains(state, item)) << item;
  }
  EXPECT_EQ(testing::atomListProperty(display_, window, "_NET_WM_WINDOW_TYPE"),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_DIALOG"});

  // Focused at start.
  const Window root = DefaultRootWindow(display_);
  for (int i = 0; i < 200; ++i) {
    if (testing::cardinalProperty(display_, root, "_NET_ACTIVE_WINDOW", "WINDOW") == std::vector<long>{long(window)}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::cardinalProperty(display_, root, "_NET_ACTIVE_WINDOW", "WINDOW"), std::vector<long>{long(window)});

  // What it shows, where: texts, fonts and frames as laid out.
  const json shown = describe(*driver);
  EXPECT_EQ(shown["title"], "Mirelo Update");
  EXPECT_EQ(shown["resizable"], false);
  EXPECT_EQ(shown["headline"]["text"], "Preparing update…");
  EXPECT_EQ(shown["headline"]["frame"], json({24, 38, 372, 28}));
  EXPECT_EQ(shown["headline"]["font"]["weight"], 600);  // semibold
  EXPECT_DOUBLE_EQ(shown["headline"]["font"]["pixels"].get<double>(), 18.0);  // at 96 dots per inch
  EXPECT_EQ(shown["detail"]["text"], "Mirelo will reopen automatically.");
  EXPECT_EQ(shown["detail"]["frame"], json({24, 70, 372, 24}));
  EXPECT_EQ(shown["detail"]["font"]["weight"], 400);
  EXPECT_EQ(shown["bar"]["frame"], json({24, 118, 372, 12}));
  EXPECT_EQ(shown["bar"]["mapped"], true);
  EXPECT_EQ(shown["bar"]["animating"], true);
  EXPECT_FALSE(shown.contains("close"));

  // The bar is drawn and moves.
  EXPECT_GT(pixels(window, kBarArea).size(), 1u);
  EXPECT_TRUE(moves(window, kBarArea)) << "the progress bar does not animate";
  screenshot(window, "window-normal.png");

  driver->send("installing");
  EXPECT_EQ(driver->readLine(), "ok");
  EXPECT_EQ(describe(*driver)["headline"]["text"], "Installing…");

  // An ordinary window opened later stays below it.
  const Window other = XCreateSimpleWindow(display_, root, 0, 0, 800, 600, 0, 0, 0xffffff);
  XStoreName(display_, other, "Ordinary window");
  XMapRaised(display_, other);
  XFlush(display_);
  std::vector<long> stacking;
  for (int i = 0; i < 200; ++i) {
    stacking = testing::cardinalProperty(display_, root, "_NET_CLIENT_LIST_STACKING", "WINDOW");
    if (std::count(stacking.begin(), stacking.end(), long(other)) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XRaiseWindow(display_, other);
  XSync(display_, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stacking = testing::cardinalProperty(display_, root, "_NET_CLIENT_LIST_STACKING", "WINDOW");
  const auto ours = std::find(stacking.begin(), stacking.end(), long(window));
  const auto theirs = std::find(stacking.begin(), stacking.end(), long(other));
  ASSERT_TRUE(ours != stacking.end() && theirs != stacking.end());
  EXPECT_GT(ours, theirs) << "the progress window went below an ordinary window";
  XDestroyWindow(display_, other);
  XSync(display_, False);

  driver->send("quit");
  EXPECT_EQ(driver->waitFor(10), 3);
  // The helper writes nothing to its streams, and neither may the toolkit inside it.
  EXPECT_EQ(driver->errorOutput(), "");
}

TEST_F(WindowTest, CloseRequestsOfTheWindowManagerAreIgnored) {
  Window window = None;
  auto driver = startWindow(window);
  ASSERT_NE(window, None);
  const Window root = DefaultRootWindow(display_);

  const struct {
    const char* name;
    std::function<void()> request;
  } cases[] = {
      {"WM_DELETE_WINDOW sent to the window",
       [&] {
         XEvent event{};
         event.xclient.type = ClientMessage;
         event.xclient.window = window;
         event.xclient.message_type = testing::atom(display_, "WM_PROTOCOLS");
         event.xclient.format = 32;
         event.xclient.data.l[0] = static_cast<long>(testing::atom(display_, "WM_DELETE_WINDOW"));
         event.xclient.data.l[1] = CurrentTime;
         XSendEvent(display_, window, False, NoEventMask, &event);
         XSync(display_, False);
       }},
      {"_NET_CLOSE_WINDOW asked of the window manager",
       [&] {
         XEvent event{};
         event.xclient.type = ClientMessage;
         event.xclient.window = window;
         event.xclient.message_type = testing::atom(display_, "_NET_CLOSE_WINDOW");
         event.xclient.format = 32;
         event.xclient.data.l[0] = CurrentTime;
         event.xclient.data.l[1] = 2;  // a pager or taskbar asks
         XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
         XSync(display_, False);
       }},
      {"Alt+F4 typed on the focused window",
       [&] {
         const auto result = testing::runProcess(
             {"/bin/sh", "-c",
              "DISPLAY=" + current_->display() + " xdotool windowactivate --sync " + std::to_string(window) +
                  " key alt+F4"});
         EXPECT_EQ(result.exitCode, 0) << result.err;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.request();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(driver->waitFor(0)) << "the process ended";
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display_, window, &attributes)) << "the window is gone";
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(describe(*driver)["headline"]["text"], "Preparing update…");
  }
  driver->send("quit");
  EXPECT_EQ(driver->waitFor(10), 3);
}

TEST_F(WindowTest, ExpiredStateOffersCloseWhichARealClickPresses) {
  Window window = None;
  auto driver = startWindow(window);
  ASSERT_NE(window, None);

  const json shown = expire(*driver);
  EXPECT_EQ(shown["headline"]["text"], "Update has not finished");
  EXPECT_EQ(shown["detail"]["text"], "Close this window and reopen Mirelo to retry.");
  EXPECT_EQ(shown["bar"]["visible"], false);
  EXPECT_EQ(shown["bar"]["animating"], false);
  EXPECT_EQ(shown["close"]["label"], "Close");
  EXPECT_EQ(shown["close"]["frame"], json({306, 108, 90, 32}));
  EXPECT_EQ(shown["content"], json({420, 160}));

  // Where the bar was there is only the window's background now (the button covers the
  // bar's right end).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pixels(window, {kBarArea.x, kBarArea.y, 306 - 6 - kBarArea.x, kBarArea.height}).size(), 1u);
  EXPECT_GT(pixels(window, {306, 108, 90, 32}).size(), 1u) << "no button drawn at its frame";
  screenshot(window, "window-expired.png");

  // A click beside the button does nothing; one on it runs the session's action.
  const auto click = [&](int x, int y) {
    const auto result = testing::runProcess(
        {"/bin/sh", "-c",
         "DISPLAY=" + current_->display() + " xdotool mousemove --sync --window " + std::to_string(window) + " " +
             std::to_string(x) + " " + std::to_string(y) + " click 1"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
  };
  click(200, 124);
  EXPECT_EQ(driver->readLine(0.5), std::nullopt);
  EXPECT_FALSE(driver->waitFor(0));
  click(306 + 45, 108 + 16);
  EXPECT_EQ(driver->readLine(), "close");
  EXPECT_EQ(driver->waitFor(10), 0);
}

TEST_F(WindowTest, HeadlessWithoutADisplayOrWithoutTheModule) {
  testing::TempDir elsewhere;
  const std::filesystem::path lonely = elsewhere / "mirelo-session-view-driver";
  std::filesystem::copy_file(testing::programPath("mirelo-session-view-driver"), lonely);

  const struct {
    const char* name;
    std::filesystem::path program;
    std::map<std::string, std::optional<std::string>> environment;
    const char* view;
    std::optional<bool> toolkitMapped;
  } cases[] = {
      {"no display named", testing::programPath("mirelo-session-view-driver"),
       {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, "headless", false},
      {"a display that cannot be opened", testing::programPath("mirelo-session-view-driver"),
       {{"DISPLAY", ":4093"}, {"WAYLAND_DISPLAY", std::nullopt}}, "headless", std::nullopt},
      {"no module beside the program", lonely, withDisplay(), "headless", false},
      {"a display and the module", testing::programPath("mirelo-session-view-driver"), withDisplay(), "window", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversingProcess driver({c.program.string()}, c.environment);
    EXPECT_EQ(driver.readLine(), c.view);
    EXPECT_EQ(driver.readLine(), "shown");
    if (c.toolkitMapped) {
      EXPECT_EQ(mapsToolkit(driver.pid()), *c.toolkitMapped);
    }
    // The session drives a headless view exactly as a window.
    for (const char* command : {"installing", "expire"}) {
      driver.send(command);
      EXPECT_EQ(driver.readLine(), "ok") << command;
    }
    driver.send("quit");
    EXPECT_EQ(driver.waitFor(10), 3);
  }
}

// Settings that the toolkit reads from the environment and the user's configuration, broken
// in every way that comes to mind: the window still shows (or the view is headless), nothing
// crashes and nothing reaches standard error.
TEST_F(WindowTest, BrokenToolkitSettingsNeitherCrashNorPrint) {
  testing::TempDir configuration;
  std::filesystem::create_directories(configuration / "gtk-3.0");
  testing::writeFile(configuration / "gtk-3.0/gtk.css", "@@@ garbage { color: ; }\nwindow { font-size: -5px; }\n");
  testing::writeFile(configuration / "gtk-3.0/settings.ini",
                     "[Settings]\ngtk-font-name = Nonexistent Font 0\ngtk-theme-name = \xff\xfe\ngtk-xft-dpi = -7\n");
  const struct {
    const char* name;
    const char* value;
    const char* view;
  } cases[] = {
      {"GTK_THEME", "Nonexistent", "window"},
      {"GTK_THEME", "../../../../etc/passwd", "window"},
      {"XDG_CONFIG_HOME", configuration.path().c_str(), "window"},
      {"GDK_DPI_SCALE", "abc", "window"},
      {"GDK_DPI_SCALE", "-2", "window"},
      {"GDK_DPI_SCALE", "1e9", "window"},
      {"GDK_SCALE", "1000", "window"},
      {"GTK_MODULES", "nonexistent-module", "window"},
      {"GDK_BACKEND", "nonsense", "headless"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto environment = withDisplay();
    environment[c.name] = c.value;
    ConversingProcess driver({testing::programPath("mirelo-session-view-driver").string()}, environment);
    EXPECT_EQ(driver.readLine(), c.view);
    EXPECT_EQ(driver.readLine(), "shown");
    for (const char* command : {"installing", "expire"}) {
      driver.send(command);
      EXPECT_EQ(driver.readLine(), "ok") << command;
    }
    EXPECT_TRUE(describe(driver).is_object());
    driver.send("quit");
    EXPECT_EQ(driver.waitFor(10), 3);
    EXPECT_EQ(driver.errorOutput(), "");
  }
}

// LD_DEBUG=files makes the dynamic loader name every object it maps, dlopen()ed ones
// included, so a mode that ends at once can still be checked.
TEST_F(WindowTest, OnlyTheWindowLoadsTheToolkit) {
  testing::TempDir free;
  testing::TempDir busy;
  UniqueFd held(::open((busy / "active.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const std::string helper = testing::programPath("mirelo-update-helper");

  const struct {
    const char* name;
    std::vector<std::string> argv;
    int exitCode;
    bool toolkit;
  } cases[] = {
      {"--probe, lock free", {helper, "--probe", free.path()}, 1, false},
      {"--probe, lock held", {helper, "--probe", busy.path()}, 0, false},
      {"--prepare without a request", {helper, "--prepare", free.path()}, 2, false},
      {"--discard", {helper, "--discard", free.path()}, 0, false},
      {"the window", {testing::programPath("mirelo-session-view-driver")}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = withDisplay();
    environment["LD_DEBUG"] = "files";
    ConversingProcess process(c.argv, environment);
    process.send("quit");
    EXPECT_EQ(process.waitFor(30), c.exitCode);
    const std::string loaded = process.errorOutput();
    ASSERT_NE(loaded.find("file=libc.so.6"), std::string::npos) << "the loader reported nothing";
    for (const std::string& library : {std::string("libgtk-3.so"), std::string("libgdk-3.so"), std::string(kWindowModuleName)}) {
      EXPECT_EQ(loaded.find("file=" + library) != std::string::npos ||
                    loaded.find("/" + library) != std::string::npos,
                c.toolkit)
          << library;
    }
  }
}

// The shipped module's functions are its entry point and nothing else: what the tests read of
// the window comes from a module of their own (testing/window_description.cc).
TEST(WindowModule, ExportsOnlyItsEntryPoint) {
  const std::filesystem::path module = testing::programPath(kWindowModuleName);
  const testing::ProcessResult listed = testing::runShell("nm -D --defined-only --format=posix '" + module.string() + "'");
  if (listed.exitCode == 127) GTEST_SKIP() << "nm is not installed";
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::set<std::string> functions;
  std::istringstream lines(listed.out);
  std::string name;
  std::string type;
  std::string rest;
  while (lines >> name >> type && std::getline(lines, rest)) {
    if (type == "T" || type == "W" || type == "i") functions.insert(name);
  }
  EXPECT_EQ(functions, std::set<std::string>{kMakeWindowViewSymbol});
}

// Return, Space and Escape press "Close" once it is there, without a Tab first; before
// that, no key closes the window.
TEST_F(WindowTest, TheKeyboardPressesCloseInTheExpiredStateOnly) {
  for (const char* key : {"Return", "space", "Escape"}) {
    SCOPED_TRACE(key);
    Window window = None;
    auto driver = startWindow(window);
    ASSERT_NE(window, None);
    const std::string id = std::to_string(window);
    xdotool("windowactivate --sync " + id + " key Tab " + key + " Escape Return space");
    EXPECT_EQ(driver->readLine(0.5), std::nullopt);
    EXPECT_FALSE(driver->waitFor(0)) << "the process ended";

    const json shown = expire(*driver);
    EXPECT_EQ(shown["close"]["focused"], true);
    EXPECT_EQ(shown["close"]["default"], true);
    xdotool("windowactivate --sync " + id + " key " + key);
    EXPECT_EQ(driver->readLine(), "close");
    EXPECT_EQ(driver->waitFor(10), 0);
  }
}

// The desktop's large-text setting (GDK_DPI_SCALE) grows the text, and the layout and the
// window grow with it: every text is whole on screen, as OCR reads it, in both states, and
// the headline stays larger than the second line.
TEST_F(WindowTest, LargerTextGrowsTheWindowAndNothingIsCut) {
  if (auto missing = missingOcr()) GTEST_SKIP() << *missing;
  const struct {
    const char* scale;
    double value;
  } cases[] = {{"1", 1.0}, {"1.25", 1.25}, {"1.6", 1.6}};
  const auto scaled = [](double scale, std::vector<int> frame) {
    for (int& length : frame) length = static_cast<int>(std::lround(length * scale));
    return json(frame);
  };
  const auto expectWhole = [](const json& shown, const char* element) {
    SCOPED_TRACE(element);
    const json& label = shown[element];
    EXPECT_LE(label["textSize"][0], label["frame"][2]) << label.dump();
    EXPECT_LE(label["textSize"][1], label["frame"][3]) << label.dump();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("scale ") + c.scale);
    Window window = None;
    auto driver = startWindow(window, {{"GDK_DPI_SCALE", c.scale}});
    ASSERT_NE(window, None);
    json shown = describe(*driver);
    EXPECT_NEAR(shown["scale"].get<double>(), c.value, 0.01);
    EXPECT_EQ(shown["content"], scaled(c.value, {420, 160}));
    EXPECT_EQ(shown["headline"]["frame"], scaled(c.value, {24, 38, 372, 28}));
    EXPECT_EQ(shown["detail"]["frame"], scaled(c.value, {24, 70, 372, 24}));
    EXPECT_EQ(shown["bar"]["frame"], scaled(c.value, {24, 118, 372, 12}));
    EXPECT_NEAR(shown["headline"]["font"]["pixels"].get<double>(), 18.0 * c.value, 0.1);
    EXPECT_GT(shown["headline"]["font"]["pixels"].get<double>(), shown["detail"]["font"]["pixels"].get<double>());
    expectWhole(shown, "headline");
    expectWhole(shown, "detail");
    const Rect frame = frameOnScreen(window);
    EXPECT_GE(frame.x, 0);
    EXPECT_LE(frame.x + frame.width, current_->screenWidth());
    const std::string prefix = std::string("window-scale-") + c.scale;
    screenshot(window, prefix + "-normal.png");
    std::string text = ocr(artefact(prefix + "-normal.png"));
    for (const char* expected : {"Mirelo Update", "Preparing update", "Mirelo will reopen automatically."}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in: " << text;
    }

    shown = expire(*driver);
    EXPECT_EQ(shown["close"]["frame"], scaled(c.value, {306, 108, 90, 32}));
    expectWhole(shown, "headline");
    expectWhole(shown, "detail");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    screenshot(window, prefix + "-expired.png");
    text = ocr(artefact(prefix + "-expired.png"));
    for (const char* expected : {"Update has not finished", "Close this window and reopen Mirelo to retry.", "Close"}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in: " << text;
    }
    driver->send("quit");
    EXPECT_EQ(driver->waitFor(10), 3);
  }
}

// The window's states in the order a session may show them, as the driver names them.
constexpr const char* kStateCommands[] = {"preparing", "installing", "rolling-back", "rolled-back", "expire"};

// What the user reads in each language: the title, the headline and second line of each state
// (in the order of kStateCommands) and the button.
struct Language {
  const char* name;      // of the screenshots
  const char* language;  // LANGUAGE, with LANG=C.UTF-8; none for the English of the "C" locale
  const char* ocr;       // tesseract's models
  const char* title;
  const char* texts[5][2];
  const char* close;
};

const Language kLanguages[] = {
    {"en", nullptr, "eng", "Mirelo Update",
     {{"Preparing update…", "Mirelo will reopen automatically."},
      {"Installing…", "Mirelo will reopen automatically."},
      {"The new version did not start", "Putting back the previous version of Mirelo…"},
      {"The previous version is back", "Mirelo is opening again."},
      {"Update has not finished", "Close this window and reopen Mirelo to retry."}},
     "Close"},
    {"de", "de", "deu", "Mirelo-Update",
     {{"Update wird vorbereitet…", "Mirelo wird automatisch wieder geöffnet."},
      {"Wird installiert…", "Mirelo wird automatisch wieder geöffnet."},
      {"Die neue Version ist nicht gestartet", "Die vorherige Version von Mirelo wird wiederhergestellt…"},
      {"Die vorherige Version ist zurück", "Mirelo wird wieder geöffnet."},
      {"Update wurde nicht abgeschlossen", "Schließen Sie dieses Fenster und öffnen Sie Mirelo erneut."}},
     "Schließen"},
    {"fr", "fr", "fra", "Mise à jour de Mirelo",
     {{"Préparation de la mise à jour…", "Mirelo se rouvrira automatiquement."},
      {"Installation…", "Mirelo se rouvrira automatiquement."},
      {"La nouvelle version n’a pas démarré", "Restauration de la version précédente de Mirelo…"},
      {"La version précédente est rétablie", "Mirelo s’ouvre à nouveau."},
      {"La mise à jour n’est pas terminée", "Fermez cette fenêtre et rouvrez Mirelo pour réessayer."}},
     "Fermer"},
    {"es", "es", "spa", "Actualización de Mirelo",
     {{"Preparando la actualización…", "Mirelo se volverá a abrir automáticamente."},
      {"Instalando…", "Mirelo se volverá a abrir automáticamente."},
      {"La nueva versión no se inició", "Restaurando la versión anterior de Mirelo…"},
      {"Se ha restaurado la versión anterior", "Mirelo se está abriendo de nuevo."},
      {"La actualización no ha terminado", "Cierre esta ventana y vuelva a abrir Mirelo para reintentarlo."}},
     "Cerrar"},
    {"ja", "ja", "jpn+eng", "Mirelo アップデート",
     {{"アップデートを準備しています…", "Mirelo は自動的に再起動します。"},
      {"インストールしています…", "Mirelo は自動的に再起動します。"},
      {"新しいバージョンを起動できませんでした", "Mirelo を以前のバージョンに戻しています…"},
      {"以前のバージョンに戻しました", "Mirelo を再起動しています。"},
      {"アップデートが完了していません", "このウインドウを閉じ、Mirelo を開き直して再試行してください。"}},
     "閉じる"},
    {"zh_CN", "zh_CN", "chi_sim+eng", "Mirelo 更新",
     {{"正在准备更新…", "Mirelo 将自动重新打开。"},
      {"正在安装…", "Mirelo 将自动重新打开。"},
      {"新版本未能启动", "正在恢复 Mirelo 的先前版本…"},
      {"已恢复先前版本", "Mirelo 正在重新打开。"},
      {"更新尚未完成", "请关闭此窗口并重新打开 Mirelo 以重试。"}},
     "关闭"},
};

// Whether the text of `element` ("headline", "detail") fits its frame.
bool isWhole(const json& shown, const char* element) {
  const json& label = shown[element];
  return label["textSize"][0] <= label["frame"][2] && label["textSize"][1] <= label["frame"][3];
}

// Moves the driver's window to the state kStateCommands[state] (the first is the one it
// starts in) and returns its description once it shows `headline` with both texts laid out
// whole, and its button when expired.
json showState(ConversingProcess& driver, size_t state, const std::string& headline) {
  const std::string command = kStateCommands[state];
  if (state > 0) {
    driver.send(command);
    EXPECT_EQ(driver.readLine(), "ok") << command;
  }
  json shown;
  for (int i = 0; i < 200; ++i) {
    shown = describeView(driver);
    if (shown["headline"]["text"] == headline && isWhole(shown, "headline") && isWhole(shown, "detail") &&
        (command != "expire" || (shown.contains("close") && shown["close"]["mapped"] == true))) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return shown;
}

std::map<std::string, std::optional<std::string>> localeOf(const Language& language) {
  if (language.language == nullptr) {
    return {{"LANG", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANGUAGE", std::nullopt}};
  }
  return {{"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANGUAGE", language.language}};
}

// The rollback's two states: the failure and that the previous version is being put back with
// the bar busy and moving, then that it is back with the bar full and still; neither offers a
// button, and no key closes the window.
TEST_F(WindowTest, TheRollbackSaysWhatFailedAndThatThePreviousVersionIsBack) {
  Window window = None;
  auto driver = startWindow(window);
  ASSERT_NE(window, None);
  driver->send("installing");
  EXPECT_EQ(driver->readLine(), "ok");
  driver->send("rolling-back");
  EXPECT_EQ(driver->readLine(), "ok");
  json shown = describe(*driver);
  EXPECT_EQ(shown["headline"]["text"], "The new version did not start");
  EXPECT_EQ(shown["detail"]["text"], "Putting back the previous version of Mirelo…");
  EXPECT_EQ(shown["bar"]["mapped"], true);
  EXPECT_EQ(shown["bar"]["animating"], true);
  EXPECT_EQ(shown["bar"]["busy"], true);
  EXPECT_EQ(shown["bar"]["indeterminate"], true);
  EXPECT_FALSE(shown.contains("close"));
  EXPECT_EQ(shown["content"], json({420, 160}));
  EXPECT_TRUE(moves(window, kBarArea)) << "the progress bar does not move while the previous version is put back";
  screenshot(window, "window-rolling-back.png");

  driver->send("rolled-back");
  EXPECT_EQ(driver->readLine(), "ok");
  shown = describe(*driver);
  EXPECT_EQ(shown["headline"]["text"], "The previous version is back");
  EXPECT_EQ(shown["detail"]["text"], "Mirelo is opening again.");
  EXPECT_EQ(shown["bar"]["mapped"], true);
  EXPECT_EQ(shown["bar"]["animating"], false);
  EXPECT_EQ(shown["bar"]["busy"], false);
  EXPECT_EQ(shown["bar"]["indeterminate"], false);
  EXPECT_DOUBLE_EQ(shown["bar"]["fraction"].get<double>(), 1.0);
  EXPECT_FALSE(shown.contains("close"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto full = snapshot(window, kBarArea);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(snapshot(window, kBarArea), full) << "the full bar still moves";
  // Full: its left and right ends are drawn alike.
  EXPECT_EQ(pixels(window, {kBarArea.x + 20, kBarArea.y + kBarArea.height / 2, 1, 1}),
            pixels(window, {kBarArea.x + kBarArea.width - 20, kBarArea.y + kBarArea.height / 2, 1, 1}));
  screenshot(window, "window-rolled-back.png");

  xdotool("windowactivate --sync " + std::to_string(window) + " key Return space Escape");
  EXPECT_EQ(driver->readLine(0.5), std::nullopt);
  EXPECT_FALSE(driver->waitFor(0)) << "a key closed the window";
  driver->send("quit");
  EXPECT_EQ(driver->waitFor(10), 3);
  EXPECT_EQ(driver->errorOutput(), "");
}

// The user's locale chooses the language as it does for desktop programs: LANGUAGE's list
// first, but only under a locale other than "C"; LC_ALL before LC_MESSAGES before LANG; a
// language without a catalogue, or a locale that is not installed, leaves the texts English.
TEST_F(WindowTest, TheUsersLocaleChoosesTheLanguage) {
  using Environment = std::map<std::string, std::optional<std::string>>;
  const Environment none = {{"LANG", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                            {"LANGUAGE", std::nullopt}};
  const auto with = [&](const Environment& changes) {
    Environment out = none;
    for (const auto& [name, value] : changes) out[name] = value;
    return out;
  };
  const struct {
    const char* name;
    Environment environment;
    const char* title;
  } cases[] = {
      {"no locale at all", none, "Mirelo Update"},
      {"LANGUAGE under C.UTF-8", with({{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}), "Mirelo-Update"},
      {"LANGUAGE under the \"C\" locale is ignored", with({{"LANG", "C"}, {"LANGUAGE", "de"}}), "Mirelo Update"},
      {"LANGUAGE without a locale is ignored", with({{"LANGUAGE", "fr"}}), "Mirelo Update"},
      {"the first language of the list with a catalogue", with({{"LANG", "C.UTF-8"}, {"LANGUAGE", "pt_BR:pt:es:fr"}}),
       "Actualización de Mirelo"},
      {"a country's variant falls back to the language", with({{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr_CA"}}),
       "Mise à jour de Mirelo"},
      {"simplified Chinese by its country", with({{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}}), "Mirelo 更新"},
      {"traditional Chinese has no catalogue", with({{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_TW"}}), "Mirelo Update"},
      {"LC_ALL=C wins over LC_MESSAGES and LANGUAGE",
       with({{"LC_ALL", "C"}, {"LC_MESSAGES", "C.UTF-8"}, {"LANGUAGE", "ja"}}), "Mirelo Update"},
      {"LC_MESSAGES over LANG", with({{"LANG", "C"}, {"LC_MESSAGES", "C.UTF-8"}, {"LANGUAGE", "ja"}}),
       "Mirelo アップデート"},
      {"a locale that is not installed", with({{"LANG", "xx_YY.UTF-8"}, {"LANGUAGE", "de"}}), "Mirelo Update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window window = None;
    auto driver = startWindow(window, c.environment);
    ASSERT_NE(window, None);
    EXPECT_EQ(describe(*driver)["title"], c.title);
    EXPECT_EQ(testing::textProperty(display_, window, "_NET_WM_NAME"), c.title);
    driver->send("quit");
    EXPECT_EQ(driver->waitFor(10), 3);
    EXPECT_EQ(driver->errorOutput(), "");
  }
}

// Every state in every language, at the default text scale and at 1.6: the texts are the
// catalogue's, whole in their frames (a longer one widens the window), and on screen as OCR
// reads them with the language's own models. The screenshots are
// window-<language>-scale-<scale>-<state>.png.
TEST_F(WindowTest, EveryStateInEveryLanguageIsWholeOnScreen) {
  if (auto missing = missingOcr()) GTEST_SKIP() << *missing;
  for (const Language& language : kLanguages) {
    const std::string models = language.ocr;
    const auto have = testing::runProcess({"/usr/bin/tesseract", "--list-langs"});
    bool installed = true;
    for (size_t start = 0; start <= models.size();) {
      size_t end = models.find('+', start);
      if (end == std::string::npos) end = models.size();
      installed = installed && have.out.find("\n" + models.substr(start, end - start) + "\n") != std::string::npos;
      start = end + 1;
    }
    if (!installed) {
      ADD_FAILURE() << "tesseract has no " << models << " (tools/install-deps.sh installs it)";
      continue;
    }
    for (const char* scale : {"1", "1.6"}) {
      SCOPED_TRACE(std::string(language.name) + " at scale " + scale);
      auto environment = localeOf(language);
      environment["GDK_DPI_SCALE"] = scale;
      Window window = None;
      auto driver = startWindow(window, environment);
      ASSERT_NE(window, None);
      for (size_t state = 0; state < std::size(kStateCommands); ++state) {
        const std::string command = kStateCommands[state];
        SCOPED_TRACE(command);
        const char* headline = language.texts[state][0];
        const char* detail = language.texts[state][1];
        const bool expired = command == "expire";
        const json shown = showState(*driver, state, headline);
        EXPECT_EQ(shown["title"], language.title);
        EXPECT_EQ(shown["headline"]["text"], headline);
        EXPECT_EQ(shown["detail"]["text"], detail);
        EXPECT_TRUE(isWhole(shown, "headline")) << shown["headline"].dump();
        EXPECT_TRUE(isWhole(shown, "detail")) << shown["detail"].dump();
        EXPECT_GT(shown["headline"]["font"]["pixels"].get<double>(), shown["detail"]["font"]["pixels"].get<double>());
        if (expired) {
          EXPECT_EQ(shown["close"]["label"], language.close);
        }
        const Rect frame = frameOnScreen(window);
        EXPECT_GE(frame.x, 0);
        EXPECT_LE(frame.x + frame.width, current_->screenWidth());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const std::string png =
            "window-" + std::string(language.name) + "-scale-" + scale + "-" + command + ".png";
        screenshot(window, png);
        const std::string text = ocr(artefact(png), "300%", models);
        std::vector<std::string> expected = {headline, detail};
        if (expired) expected.push_back(language.close);
        for (const std::string& wanted : expected) {
          EXPECT_TRUE(ocrFinds(text, wanted)) << wanted << " not in: " << text;
        }
      }
      driver->send("quit");
      EXPECT_EQ(driver->waitFor(10), 3);
      EXPECT_EQ(driver->errorOutput(), "");
    }
  }
}

// What an assistive tool finds of a process on the accessibility bus, and the handful of
// states that matter here. The tool library keeps what it read up to date through the
// application's events, which it handles while it waits for its own calls; clearing its
// cache instead would make it ask the application from inside that event handling, which
// deadlocks the library. So a test reads again until the tree shows the change it waits for.
struct AccessibleNode {
  AtspiAccessible* object;  // owned by the tree below
  std::string role;
  std::string name;
  std::optional<std::string> text;
  std::set<std::string> states;
  std::vector<std::string> actions;
  std::string description;
  std::optional<double> value;
};

class AccessibleTree {
 public:
  AccessibleTree(AtspiAccessible* application) { collect(application); }
  ~AccessibleTree() {
    for (auto& node : nodes_) g_object_unref(node.object);
  }
  AccessibleTree(const AccessibleTree&) = delete;
  AccessibleTree& operator=(const AccessibleTree&) = delete;

  // The nodes of `role`, in tree order.
  std::vector<const AccessibleNode*> withRole(const std::string& role) const {
    std::vector<const AccessibleNode*> out;
    for (const auto& node : nodes_) {
      if (node.role == role) out.push_back(&node);
    }
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const auto& node : nodes_) out += node.role + " '" + node.name + "' " + node.text.value_or("") + "\n";
    return out;
  }

 private:
  static std::string take(gchar* text) {
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  }

  void collect(AtspiAccessible* object) {
    g_object_ref(object);
    AccessibleNode node{object, take(atspi_accessible_get_role_name(object, nullptr)),
                        take(atspi_accessible_get_name(object, nullptr)), std::nullopt, {}, {},
                        take(atspi_accessible_get_description(object, nullptr)), std::nullopt};
    if (AtspiValue* value = atspi_accessible_get_value_iface(object)) {
      node.value = atspi_value_get_current_value(value, nullptr);
      g_object_unref(value);
    }
    if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
      node.text = take(atspi_text_get_text(text, 0, -1, nullptr));
      g_object_unref(text);
    }
    if (AtspiStateSet* states = atspi_accessible_get_state_set(object)) {
      const struct {
        AtspiStateType state;
        const char* name;
      } interesting[] = {{ATSPI_STATE_SHOWING, "showing"}, {ATSPI_STATE_FOCUSED, "focused"},
                         {ATSPI_STATE_IS_DEFAULT, "default"}, {ATSPI_STATE_ACTIVE, "active"},
                         {ATSPI_STATE_BUSY, "busy"}, {ATSPI_STATE_INDETERMINATE, "indeterminate"}};
      for (const auto& state : interesting) {
        if (atspi_state_set_contains(states, state.state)) node.states.insert(state.name);
      }
      g_object_unref(states);
    }
    if (AtspiAction* action = atspi_accessible_get_action_iface(object)) {
      const gint count = atspi_action_get_n_actions(action, nullptr);
      for (gint i = 0; i < count; ++i) node.actions.push_back(take(atspi_action_get_action_name(action, i, nullptr)));
      g_object_unref(action);
    }
    nodes_.push_back(std::move(node));
    const gint children = atspi_accessible_get_child_count(object, nullptr);
    for (gint i = 0; i < children; ++i) {
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr)) {
        collect(child);
        g_object_unref(child);
      }
    }
  }

  std::vector<AccessibleNode> nodes_;
};

// The application on the accessibility bus whose process is `pid`; null after `seconds`.
AtspiAccessible* findApplication(pid_t pid, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    atspi_accessible_clear_cache(desktop);
    const gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (application == nullptr) continue;
      if (atspi_accessible_get_process_id(application, nullptr) == static_cast<guint>(pid)) {
        g_object_unref(desktop);
        return application;
      }
      g_object_unref(application);
    }
    g_object_unref(desktop);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// What an assistive tool's event listener hears of the window. The library hands events over
// while it waits for its own calls or while this process's main context runs; they are kept as
// they come and read only outside the handler, where asking the application is safe.
class Listener {
 public:
  struct Heard {
    std::string type;
    AtspiAccessible* source;  // owned
    int detail;
    std::string text;  // a new name, for a change of name
  };

  explicit Listener(const std::vector<const char*>& events) {
    listener_ = atspi_event_listener_new(&Listener::heard, this, nullptr);
    for (const char* event : events) {
      registered_.push_back(event);
      EXPECT_TRUE(atspi_event_listener_register(listener_, event, nullptr)) << event;
    }
  }
  ~Listener() {
    for (const char* event : registered_) atspi_event_listener_deregister(listener_, event, nullptr);
    g_object_unref(listener_);
    for (auto& event : events_) g_object_unref(event.source);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Runs this process's main context until `done` holds, for at most `seconds`.
  bool hearUntil(const std::function<bool()>& done, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // What was heard from objects of `role`: each event as "type detail" or "type: text".
  std::vector<std::string> from(const std::string& role) {
    std::vector<std::string> out;
    for (const auto& event : events_) {
      gchar* name = atspi_accessible_get_role_name(event.source, nullptr);
      const bool wanted = name != nullptr && role == name;
      g_free(name);
      if (!wanted) continue;
      out.push_back(event.text.empty() ? event.type + " " + std::to_string(event.detail) : event.type + ": " + event.text);
    }
    return out;
  }
  // The texts that objects of the notification role appeared with: what a screen reader reads out.
  std::vector<std::string> announcements() {
    std::vector<std::string> out;
    std::string name;
    for (const std::string& heard : from("notification")) {
      const std::string renamed = "object:property-change:accessible-name: ";
      if (heard.rfind(renamed, 0) == 0) name = heard.substr(renamed.size());
      if (heard == "object:state-changed:showing 1") out.push_back(name);
    }
    return out;
  }
  void forget() {
    for (auto& event : events_) g_object_unref(event.source);
    events_.clear();
  }

 private:
  static void heard(AtspiEvent* event, void* self) {
    auto* listener = static_cast<Listener*>(self);
    Heard kept{event->type != nullptr ? event->type : "", event->source, event->detail1, ""};
    if (kept.source != nullptr) g_object_ref(kept.source);
    if (G_VALUE_HOLDS_STRING(&event->any_data) && g_value_get_string(&event->any_data) != nullptr) {
      kept.text = g_value_get_string(&event->any_data);
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
    if (kept.source != nullptr) listener->events_.push_back(std::move(kept));
  }

  AtspiEventListener* listener_ = nullptr;
  std::vector<const char*> registered_;
  std::vector<Heard> events_;
};

// A screen reader's view, through a real accessibility bus and the AT-SPI client library: the
// application named after the window's title, the window, both texts, the bar by name and
// busy while it pulses, each change of state announced as a notification with both texts,
// in the expired state a focused default "Close" button described by the reason and the
// advice, which the tool's own action presses; and the rollback's two states, the bar busy
// and then full.
TEST_F(WindowTest, AssistiveToolsReadBothStatesAndPressClose) {
  if (auto missing = AccessibilityBus::missingProgram()) GTEST_SKIP() << *missing;
  AccessibilityBus bus(current_->display());
  // This process is the assistive tool; the library reads its bus from the environment once.
  ::setenv("AT_SPI_BUS_ADDRESS", bus.accessibilityBusAddress().c_str(), 1);
  ASSERT_EQ(atspi_init(), 0) << "this test must be the first to connect the tool library";
  Listener listener({"object:state-changed:showing", "object:state-changed:busy",
                     "object:property-change:accessible-name"});

  Window window = None;
  auto environment = bus.clientEnvironment();
  auto driver = startWindow(window, environment);
  ASSERT_NE(window, None);
  AtspiAccessible* application = findApplication(driver->pid(), 10);
  ASSERT_NE(application, nullptr) << "the window's process is not on the accessibility bus";
  {
    gchar* name = atspi_accessible_get_name(application, nullptr);
    EXPECT_STREQ(name, "Mirelo Update");
    g_free(name);
  }

  const auto texts = [](const AccessibleTree& tree) {
    std::vector<std::string> out;
    for (const auto* label : tree.withRole("label")) out.push_back(label->text.value_or("(no text)"));
    return out;
  };
  // The tree once `done` holds of it, or the last one read after ten seconds.
  const auto readUntil = [&](const std::function<bool(const AccessibleTree&)>& done) {
    auto tree = std::make_unique<AccessibleTree>(application);
    for (int i = 0; i < 200 && !done(*tree); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      tree = std::make_unique<AccessibleTree>(application);
    }
    return tree;
  };
  const auto barNamed = [](const std::string& name) {
    return [name](const AccessibleTree& tree) {
      const auto bars = tree.withRole("progress bar");
      return bars.size() == 1 && bars[0]->name == name && !tree.withRole("dialog").empty();
    };
  };
  // Sends a state to the driver and waits until the listener has heard it announced.
  const auto change = [&](ConversingProcess& process, const std::string& command, size_t announcements) {
    process.send(command);
    EXPECT_EQ(process.readLine(), "ok") << command;
    EXPECT_TRUE(listener.hearUntil([&] { return listener.announcements().size() >= announcements; }))
        << command << " was not announced";
  };
  {
    SCOPED_TRACE("working");
    const auto read = readUntil(barNamed("Preparing update…"));
    const AccessibleTree& tree = *read;
    SCOPED_TRACE(tree.dump());
    const auto frames = tree.withRole("dialog");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->name, "Mirelo Update");
    EXPECT_TRUE(frames[0]->states.count("showing"));
    EXPECT_EQ(texts(tree), (std::vector<std::string>{"Preparing update…", "Mirelo will reopen automatically."}));
    const auto bars = tree.withRole("progress bar");
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0]->name, "Preparing update…");
    EXPECT_TRUE(bars[0]->states.count("showing"));
    EXPECT_TRUE(bars[0]->states.count("busy"));
    EXPECT_TRUE(bars[0]->states.count("indeterminate"));
    EXPECT_TRUE(tree.withRole("push button").empty());
    // The window as it appears is read out by the tool itself; nothing is announced yet.
    EXPECT_TRUE(listener.announcements().empty());
  }
  change(*driver, "installing", 1);
  {
    const auto read = readUntil(barNamed("Installing…"));
    const AccessibleTree& tree = *read;
    const auto bars = tree.withRole("progress bar");
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0]->name, "Installing…");
    EXPECT_TRUE(bars[0]->states.count("busy"));
    EXPECT_EQ(texts(tree), (std::vector<std::string>{"Installing…", "Mirelo will reopen automatically."}));
  }
  // The same state once more is no change, and is not announced again.
  driver->send("installing");
  EXPECT_EQ(driver->readLine(), "ok");
  change(*driver, "expire", 2);
  {
    SCOPED_TRACE("expired");
    const auto read = readUntil([](const AccessibleTree& tree) {
      const auto buttons = tree.withRole("push button");
      return buttons.size() == 1 && buttons[0]->states.count("showing") && buttons[0]->states.count("focused");
    });
    const AccessibleTree& tree = *read;
    SCOPED_TRACE(tree.dump());
    EXPECT_EQ(texts(tree),
              (std::vector<std::string>{"Update has not finished", "Close this window and reopen Mirelo to retry."}));
    const auto bars = tree.withRole("progress bar");
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_FALSE(bars[0]->states.count("showing"));
    EXPECT_FALSE(bars[0]->states.count("busy"));
    const auto buttons = tree.withRole("push button");
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0]->name, "Close");
    EXPECT_EQ(buttons[0]->description, "Update has not finished. Close this window and reopen Mirelo to retry.");
    EXPECT_TRUE(buttons[0]->states.count("showing"));
    EXPECT_TRUE(buttons[0]->states.count("focused"));
    EXPECT_TRUE(buttons[0]->states.count("default"));
    ASSERT_EQ(buttons[0]->actions, std::vector<std::string>{"click"});
    listener.hearUntil([&] { return !listener.from("progress bar").empty(); });
    // Every change heard, in order: the announcements, and the bar no longer busy.
    EXPECT_EQ(listener.announcements(),
              (std::vector<std::string>{"Installing…. Mirelo will reopen automatically.",
                                        "Update has not finished. Close this window and reopen Mirelo to retry."}));
    const auto bar = listener.from("progress bar");
    EXPECT_NE(std::find(bar.begin(), bar.end(), "object:state-changed:busy 0"), bar.end()) << bar.size() << " bar events";
    AtspiAction* action = atspi_accessible_get_action_iface(buttons[0]->object);
    ASSERT_NE(action, nullptr);
    GError* error = nullptr;
    EXPECT_TRUE(atspi_action_do_action(action, 0, &error)) << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_object_unref(action);
  }
  EXPECT_EQ(driver->readLine(), "close");
  EXPECT_EQ(driver->waitFor(10), 0);
  EXPECT_EQ(driver->errorOutput(), "");
  g_object_unref(application);

  SCOPED_TRACE("rollback");
  listener.forget();
  auto rollback = startWindow(window, environment);
  application = findApplication(rollback->pid(), 10);
  ASSERT_NE(application, nullptr);
  change(*rollback, "rolling-back", 1);
  {
    const auto read = readUntil(barNamed("The new version did not start"));
    const AccessibleTree& tree = *read;
    EXPECT_EQ(texts(tree), (std::vector<std::string>{"The new version did not start",
                                                     "Putting back the previous version of Mirelo…"}));
    const auto bars = tree.withRole("progress bar");
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_TRUE(bars[0]->states.count("showing"));
    EXPECT_TRUE(bars[0]->states.count("busy"));
    EXPECT_TRUE(tree.withRole("push button").empty());
  }
  change(*rollback, "rolled-back", 2);
  {
    const auto read = readUntil(barNamed("The previous version is back"));
    const AccessibleTree& tree = *read;
    EXPECT_EQ(texts(tree), (std::vector<std::string>{"The previous version is back", "Mirelo is opening again."}));
    const auto bars = tree.withRole("progress bar");
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_TRUE(bars[0]->states.count("showing"));
    EXPECT_FALSE(bars[0]->states.count("busy"));
    EXPECT_FALSE(bars[0]->states.count("indeterminate"));
    EXPECT_DOUBLE_EQ(bars[0]->value.value_or(-1), 1.0);
    EXPECT_TRUE(tree.withRole("push button").empty());
  }
  EXPECT_EQ(listener.announcements(),
            (std::vector<std::string>{"The new version did not start. Putting back the previous version of Mirelo…",
                                      "The previous version is back. Mirelo is opening again."}));
  rollback->send("quit");
  EXPECT_EQ(rollback->waitFor(10), 3);
  EXPECT_EQ(rollback->errorOutput(), "");
  g_object_unref(application);
}

// The window under each window manager that honours Motif hints: nothing on its frame
// minimises, maximises or closes it (icewm draws a title bar with no button and offers none
// of these actions; openbox, which draws all its buttons on any title bar, draws none), a
// minimise request of a pager or a key binding does not hide it for good, and it is centred
// and kept above.
class WindowManagerTest : public WindowTest, public ::testing::WithParamInterface<WindowManager> {
 protected:
  void SetUp() override {
    if (auto missing = XServer::missingProgram(GetParam())) GTEST_SKIP() << *missing;
    own_ = std::make_unique<XServer>(GetParam());
    current_ = own_.get();
    display_ = own_->connection();
  }
  static std::string name(WindowManager manager) { return manager == WindowManager::kIceWM ? "icewm" : "openbox"; }

  std::unique_ptr<XServer> own_;
};

TEST_P(WindowManagerTest, TheWindowCannotBeLost) {
  Window window = None;
  auto driver = startWindow(window);
  ASSERT_NE(window, None);
  const auto allowed = testing::atomListProperty(display_, window, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_TRUE(contains(allowed, "_NET_WM_ACTION_MOVE"));
  if (GetParam() == WindowManager::kOpenbox) {
    // Openbox offers every action, which the window's own handling refuses or undoes; what
    // matters is that no button is drawn: there is no title bar, only the border.
    const auto extents = testing::cardinalProperty(display_, window, "_NET_FRAME_EXTENTS", "CARDINAL");
    ASSERT_EQ(extents.size(), 4u);
    EXPECT_EQ(extents[2], extents[0]) << "a title bar above the window";
    EXPECT_LE(extents[2], 4);
  } else {
    for (const char* action : {"_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                               "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}) {
      EXPECT_FALSE(contains(allowed, action)) << action;
    }
  }
  EXPECT_TRUE(contains(testing::atomListProperty(display_, window, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
  const Rect frame = frameOnScreen(window);
  EXPECT_NEAR(frame.x + frame.width / 2.0, current_->screenWidth() / 2.0, 3);
  EXPECT_NEAR(frame.y + frame.height / 2.0, current_->screenHeight() / 2.0, 3);
  screenshot(window, "window-" + name(GetParam()) + "-normal.png");

  // A minimise request (ICCCM WM_CHANGE_STATE, as a pager or a key binding sends it).
  xdotool("windowminimize " + std::to_string(window));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool shown = false;
  for (int i = 0; i < 500 && !shown; ++i) {
    XWindowAttributes attributes;
    shown = XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable &&
            !contains(testing::atomListProperty(display_, window, "_NET_WM_STATE"), "_NET_WM_STATE_HIDDEN");
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(shown) << "the window stayed minimised";

  expire(*driver);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  screenshot(window, "window-" + name(GetParam()) + "-expired.png");
  driver->send("quit");
  EXPECT_EQ(driver->waitFor(10), 3);
  EXPECT_EQ(driver->errorOutput(), "");
}

// Every state in every language under this window manager, left as screenshots
// window-<manager>-<language>-<state>.png; the texts are the catalogue's and whole.
TEST_P(WindowManagerTest, EveryStateInEveryLanguage) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.name);
    Window window = None;
    auto driver = startWindow(window, localeOf(language));
    ASSERT_NE(window, None);
    for (size_t state = 0; state < std::size(kStateCommands); ++state) {
      const std::string command = kStateCommands[state];
      SCOPED_TRACE(command);
      const json shown = showState(*driver, state, language.texts[state][0]);
      EXPECT_EQ(shown["headline"]["text"], language.texts[state][0]);
      EXPECT_EQ(shown["detail"]["text"], language.texts[state][1]);
      EXPECT_TRUE(isWhole(shown, "headline") && isWhole(shown, "detail"));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      screenshot(window, "window-" + name(GetParam()) + "-" + language.name + "-" + command + ".png");
    }
    driver->send("quit");
    EXPECT_EQ(driver->waitFor(10), 3);
    EXPECT_EQ(driver->errorOutput(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Honouring, WindowManagerTest, ::testing::Values(WindowManager::kIceWM, WindowManager::kOpenbox),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                           return info.param == WindowManager::kIceWM ? std::string("IceWM") : std::string("Openbox");
                         });

// With only a Wayland display named (a headless weston), the window is shown in both states,
// as the compositor's own screenshot and OCR of it show. When the compositor goes away the
// view becomes headless and the process carries on.
TEST(WaylandWindow, ShowsWithOnlyAWaylandDisplay) {
  if (auto missing = WaylandCompositor::missingProgram()) GTEST_SKIP() << *missing;
  if (auto missing = missingOcr()) GTEST_SKIP() << *missing;
  WaylandCompositor compositor;
  ConversingProcess driver({testing::programPath("mirelo-session-view-driver")}, compositor.clientEnvironment());
  ASSERT_EQ(driver.readLine(), "window");
  ASSERT_EQ(driver.readLine(), "shown");

  const auto shows = [&](const std::string& png, const std::vector<std::string>& texts) {
    std::string text;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (compositor.screenshot(artefact(png))) {
        text = ocr(artefact(png), "200%");
        if (std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return text.find(t) != std::string::npos; })) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "not all of the texts are on screen; OCR read: " << text;
  };
  shows("window-wayland-normal.png", {"Mirelo Update", "Preparing update", "Mirelo will reopen automatically."});
  EXPECT_EQ(describeView(driver)["content"], json({420, 160}));

  driver.send("expire");
  EXPECT_EQ(driver.readLine(), "ok");
  shows("window-wayland-expired.png",
        {"Update has not finished", "Close this window and reopen Mirelo to retry.", "Close"});

  compositor.kill();
  EXPECT_EQ(driver.readLine(), "lost");
  EXPECT_EQ(describeView(driver), json::object());
  for (const char* command : {"installing", "expire"}) {
    driver.send(command);
    EXPECT_EQ(driver.readLine(), "ok") << command;
  }
  driver.send("quit");
  EXPECT_EQ(driver.waitFor(10), 3);
  EXPECT_EQ(driver.errorOutput(), "");
}

// Every state in every language on Wayland (a headless weston): the compositor's own
// screenshot, window-wayland-<language>-<state>.png, shows the state's headline as OCR reads
// it with the language's models.
TEST(WaylandWindow, EveryStateInEveryLanguage) {
  if (auto missing = WaylandCompositor::missingProgram()) GTEST_SKIP() << *missing;
  if (auto missing = missingOcr()) GTEST_SKIP() << *missing;
  WaylandCompositor compositor;
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.name);
    auto environment = compositor.clientEnvironment();
    for (const auto& [name, value] : localeOf(language)) environment[name] = value;
    ConversingProcess driver({testing::programPath("mirelo-session-view-driver")}, environment);
    ASSERT_EQ(driver.readLine(), "window");
    ASSERT_EQ(driver.readLine(), "shown");
    for (size_t state = 0; state < std::size(kStateCommands); ++state) {
      const std::string command = kStateCommands[state];
      SCOPED_TRACE(command);
      if (state > 0) {
        driver.send(command);
        EXPECT_EQ(driver.readLine(), "ok");
      }
      const std::string png = "window-wayland-" + std::string(language.name) + "-" + command + ".png";
      std::string text;
      bool found = false;
      for (int attempt = 0; attempt < 12 && !found; ++attempt) {
        if (compositor.screenshot(artefact(png))) {
          text = ocr(artefact(png), "200%", language.ocr);
          found = ocrFinds(text, language.texts[state][0]);
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      EXPECT_TRUE(found) << language.texts[state][0] << " not on screen; OCR read: " << text;
    }
    driver.send("quit");
    EXPECT_EQ(driver.waitFor(10), 3);
    EXPECT_EQ(driver.errorOutput(), "");
  }
}

// On weston with a keyboard (its seat is the X server it runs on) the window opens with the
// keyboard focus, which the compositor gives a new window, and the keyboard reaches "Close" in
// the expired state without a click first; before that no key closes it. (A headless weston
// has no seat, so no window there ever has the focus.)
TEST(WaylandWindow, OpensFocusedOnWestonWithAKeyboard) {
  if (auto missing = WaylandCompositor::missingProgram()) GTEST_SKIP() << *missing;
  if (auto missing = XServer::missingProgram(WindowManager::kNone)) GTEST_SKIP() << *missing;
  XServer server(WindowManager::kNone);
  WaylandCompositor compositor(server.display());
  ConversingProcess driver({testing::programPath("mirelo-session-view-driver")}, compositor.clientEnvironment());
  ASSERT_EQ(driver.readLine(), "window");
  ASSERT_EQ(driver.readLine(), "shown");
  ASSERT_TRUE(compositor.showsWindow(driver.pid(), "Mirelo Update", 10));
  json shown;
  for (int i = 0; i < 300 && shown["active"] != true; ++i) {
    shown = describeView(driver);
    if (shown["active"] != true) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(shown["active"], true) << "the window opened without the keyboard focus";
  EXPECT_TRUE(compositor.screenshot(artefact("window-wayland-seat-normal.png")));

  const auto type = [&](const std::string& keys) {
    const auto result = testing::runProcess({"/bin/sh", "-c", "DISPLAY=" + server.display() + " xdotool key " + keys});
    EXPECT_EQ(result.exitCode, 0) << result.err;
  };
  type("Return");
  EXPECT_EQ(driver.readLine(0.5), std::nullopt);
  EXPECT_FALSE(driver.waitFor(0)) << "a key closed the window";
  driver.send("expire");
  EXPECT_EQ(driver.readLine(), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(compositor.screenshot(artefact("window-wayland-seat-expired.png")));
  EXPECT_EQ(describeView(driver)["active"], true);
  type("Return");
  EXPECT_EQ(driver.readLine(), "close");
  EXPECT_EQ(driver.waitFor(10), 0);
  EXPECT_EQ(driver.errorOutput(), "");
}

}  // namespace
}  // namespace mirelo
