#include "meeting-helper/audio/pulse_main_loop.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "platform/errno_error.h"

namespace mirelo {

PulseMainLoop::PulseMainLoop() : loop_(pa_mainloop_new()) {
  if (loop_ == nullptr) throw std::runtime_error("pa_mainloop_new failed");
  api_ = pa_mainloop_get_api(loop_);
}

PulseMainLoop::~PulseMainLoop() { pa_mainloop_free(loop_); }

int PulseMainLoop::run() {
  int code = 0;
  // Anything but quit() ends it only when poll() itself fails.
  if (pa_mainloop_run(loop_, &code) < 0) throw std::runtime_error("the main loop failed");
  return code;
}

bool PulseMainLoop::runUntil(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  while (!done()) {
    int timeout = -1;  // microseconds; -1 waits for as long as it takes
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
    }
    // Each step returns -2 once quit() has been called; the loop is then done for good.
    if (pa_mainloop_prepare(loop_, timeout) < 0) return done();
    int polled = pa_mainloop_poll(loop_);
    if (polled == -2) return done();
    // Any other failure is one of poll() itself, which libpulse has logged; it leaves the
    // loop ready for the next round.
    if (polled < 0) continue;
    if (pa_mainloop_dispatch(loop_) < 0) return done();
  }
  return true;
}

void PulseMainLoop::quit(int code) { pa_mainloop_quit(loop_, code); }

IoWatch::IoWatch(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, Callback callback)
    : api_(api), callback_(std::move(callback)) {
  event_ = api_->io_new(api_, fd, events, &IoWatch::onEvent, this);
  if (event_ == nullptr) throw std::runtime_error("io_new failed");
}

IoWatch::~IoWatch() { api_->io_free(event_); }

void IoWatch::onEvent(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t happened, void* self) {
  // A copy: the callback may destroy the watch, and with it the original.
  Callback callback = static_cast<IoWatch*>(self)->callback_;
  callback(happened);
}

LoopTimer::LoopTimer(pa_mainloop_api* api, std::function<void()> callback)
    : callback_(std::move(callback)),
      watch_(api, timer_.fd(), PA_IO_EVENT_INPUT, [this](pa_io_event_flags_t) { onReadable(); }) {}

void LoopTimer::start(std::chrono::nanoseconds first, std::chrono::nanoseconds interval) {
  timer_.start(first, interval);
}

void LoopTimer::stop() { timer_.stop(); }

void LoopTimer::onReadable() {
  // The count of fires since the last read: however many fell due, the callback runs once.
  if (timer_.takeFires() > 0) callback_();
}

DeferredCall::DeferredCall(pa_mainloop_api* api, std::function<void()> callback)
    : api_(api), callback_(std::move(callback)) {
  event_ = api_->defer_new(api_, &DeferredCall::onDefer, this);
  if (event_ == nullptr) throw std::runtime_error("defer_new failed");
  api_->defer_enable(event_, 0);
}

DeferredCall::~DeferredCall() { api_->defer_free(event_); }

void DeferredCall::schedule() { api_->defer_enable(event_, 1); }

void DeferredCall::cancel() { api_->defer_enable(event_, 0); }

void DeferredCall::onDefer(pa_mainloop_api* api, pa_defer_event* event, void* data) {
  api->defer_enable(event, 0);
  static_cast<DeferredCall*>(data)->callback_();
}

}  // namespace mirelo
