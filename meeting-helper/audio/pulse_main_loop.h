#pragma once

// The meeting helper's one loop: libpulse's own main loop (pa_mainloop), run by one thread.
// The connection to the sound server, standard input and output and the poll timer are all
// sources of it, so every callback runs on that thread, one at a time, and nothing that the
// callbacks share needs a lock. A callback must not wait: whatever it waits for has to be
// another source of the loop.
//
// Each type here owns its libpulse event (and its descriptor, where it has one) and is made,
// used and destroyed on the loop's thread, before the loop itself goes.

#include <pulse/mainloop.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/timer_fd.h"
#include "platform/unique_fd.h"

namespace mirelo {

class PulseMainLoop {
 public:
  // Throws std::runtime_error when libpulse cannot make a loop.
  PulseMainLoop();
  ~PulseMainLoop();
  PulseMainLoop(const PulseMainLoop&) = delete;
  PulseMainLoop& operator=(const PulseMainLoop&) = delete;

  pa_mainloop_api* api() const { return api_; }

  // Runs callbacks until quit() and returns the code given to it. Throws
  // std::runtime_error when the loop cannot go on (poll() itself failed).
  int run();

  // Runs callbacks until `done` holds (asked before every wait) or `limit` has passed
  // (never, when not given). Returns whether `done` holds. For start-up, before run(), and
  // for tests.
  bool runUntil(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> limit = {});

  // Makes run() return `code` once the running callback has returned. The loop is then
  // done: run() and runUntil() return at once.
  void quit(int code);

 private:
  pa_mainloop* loop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
};

// Calls `callback` with what happened whenever `fd` is ready for `events`. A descriptor that
// has hung up or is in error counts as ready whatever was asked for, so a watch that is not
// wanted must be destroyed rather than left idle. The descriptor stays the caller's and must
// outlive the watch. A callback may destroy its own watch.
class IoWatch {
 public:
  using Callback = std::function<void(pa_io_event_flags_t happened)>;

  IoWatch(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, Callback callback);
  ~IoWatch();
  IoWatch(const IoWatch&) = delete;
  IoWatch& operator=(const IoWatch&) = delete;

 private:
  static void onEvent(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t happened, void* self);

  pa_mainloop_api* api_;
  pa_io_event* event_ = nullptr;
  Callback callback_;
};

// A timer on the monotonic clock: a timerfd watched by the loop. It fires without leeway;
// fires that fall due while the loop is busy elsewhere are merged into one call, and a
// repeating timer stays on the grid of its first deadline. The callback may stop or start
// the timer again, but not destroy it.
class LoopTimer {
 public:
  // Throws std::system_error when the kernel gives no timer.
  LoopTimer(pa_mainloop_api* api, std::function<void()> callback);
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Fires `first` from now and then, when `interval` is not zero, every `interval`.
  // Replaces an earlier setting.
  void start(std::chrono::nanoseconds first, std::chrono::nanoseconds interval = {});
  void stop();

 private:
  void onReadable();

  TimerFd timer_;
  std::function<void()> callback_;
  IoWatch watch_;
};

// Runs `callback` once, on the loop, after the callback that schedules it has returned:
// for work that must not happen inside a callback of libpulse itself (such as dropping the
// connection that is calling back).
class DeferredCall {
 public:
  DeferredCall(pa_mainloop_api* api, std::function<void()> callback);
  ~DeferredCall();
  DeferredCall(const DeferredCall&) = delete;
  DeferredCall& operator=(const DeferredCall&) = delete;

  // Schedules the call; scheduling it again before it has run still runs it once.
  void schedule();
  void cancel();

 private:
  static void onDefer(pa_mainloop_api* api, pa_defer_event* event, void* self);

  pa_mainloop_api* api_;
  pa_defer_event* event_ = nullptr;
  std::function<void()> callback_;
};

}  // namespace mirelo
