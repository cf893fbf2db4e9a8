#pragma once

// What the foreground session shows while it works: one small window with a headline, a
// second line, a progress bar and, once the session has expired, a "Close" button. The
// session drives the view by naming the state it shows and never depends on whether a window
// exists: with no display the headless view takes every call and shows nothing.
//
// Every call is made on the main thread, from inside the session's one GLib main loop
// (the default main context); a view adds no loop and no thread of its own.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirelo {

// What the window tells the user. Each state has its own headline and second line.
enum class WindowState {
  kPreparing,    // The update is being made ready; the bar is busy.
  kInstalling,   // The application quits for the update; the bar is busy.
  kRollingBack,  // The new version did not start; the previous one is put back, the bar busy.
  kRolledBack,   // The previous version is back and starting; the bar is full.
  kExpired,      // The update gave up; the bar is gone and "Close" ends the session.
};

struct WindowTexts {
  std::string_view headline;
  std::string_view detail;
};

// Marks an English text of the window, which is also the key of its translations: the
// catalogues' template (update-helper/po/) is extracted with xgettext --keyword=translatable.
constexpr std::string_view translatable(std::string_view english) { return english; }

inline constexpr std::string_view kWindowTitle = translatable("Mirelo Update");
inline constexpr std::string_view kCloseTitle = translatable("Close");

// The texts of each state, in English.
constexpr WindowTexts windowTexts(WindowState state) {
  switch (state) {
    case WindowState::kPreparing:
      return {translatable("Preparing update…"), translatable("Mirelo will reopen automatically.")};
    case WindowState::kInstalling:
      return {translatable("Installing…"), translatable("Mirelo will reopen automatically.")};
    case WindowState::kRollingBack:
      return {translatable("The new version did not start"),
              translatable("Putting back the previous version of Mirelo…")};
    case WindowState::kRolledBack:
      return {translatable("The previous version is back"), translatable("Mirelo is opening again.")};
    case WindowState::kExpired:
      return {translatable("Update has not finished"), translatable("Close this window and reopen Mirelo to retry.")};
  }
  return {};
}

class SessionView {
 public:
  virtual ~SessionView() = default;

  // Builds the window and puts it on screen in the state kPreparing. Called once, before any
  // other call.
  virtual void show() = 0;
  // Shows `state`: its texts, its bar and, for kExpired, the "Close" button, which then takes
  // the keyboard focus and is the window's default (Return, Space and Escape press it).
  // Showing the state already shown changes nothing.
  virtual void showState(WindowState state) = 0;
  // `handler` runs on the main thread each time "Close" is pressed.
  virtual void whenClosed(std::function<void()> handler) = 0;
  // Whether a window is on screen for the user to read and close: false for the headless
  // view, and for a window whose display has gone away.
  virtual bool showsWindow() const = 0;
  // `handler` runs once, on the main thread, when the window's display goes away (the X
  // server or the compositor ended, as at a log-out). The view is headless from then on and
  // the process carries on.
  virtual void whenWindowLost(std::function<void()> handler) = 0;
};

// A view that shows nothing and remembers what it was told, for sessions without a display.
class HeadlessView final : public SessionView {
 public:
  void show() override { shown_ = true; }
  void showState(WindowState state) override { state_ = state; }
  void whenClosed(std::function<void()> handler) override { onClose_ = std::move(handler); }
  bool showsWindow() const override { return false; }
  void whenWindowLost(std::function<void()>) override {}

  bool shown() const { return shown_; }
  WindowState state() const { return state_; }
  // Presses the "Close" button, if the state has one.
  void pressCloseForTesting() const {
    if (state_ == WindowState::kExpired && onClose_) onClose_();
  }

 private:
  bool shown_ = false;
  WindowState state_ = WindowState::kPreparing;
  std::function<void()> onClose_;
};

// The window when a display can be opened (the toolkit is loaded only now, from a module
// installed beside the helper), otherwise a HeadlessView.
std::unique_ptr<SessionView> makeSessionView();

// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY, not empty): only then
// does makeSessionView() try the window.
bool displayNamed();

}  // namespace mirelo
