#include "platform/timer_fd.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/errno_error.h"

namespace mirelo {
namespace {

timespec timespecOf(std::chrono::nanoseconds duration) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
}

}  // namespace

TimerFd::TimerFd() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (!fd_) throwErrno("timerfd_create");
}

void TimerFd::start(std::chrono::nanoseconds first, std::chrono::nanoseconds interval) {
  // A first deadline of zero would disarm the timer instead of firing it at once.
  itimerspec setting{timespecOf(interval), timespecOf(std::max(first, std::chrono::nanoseconds(1)))};
  if (::timerfd_settime(fd_.get(), 0, &setting, nullptr) != 0) throwErrno("timerfd_settime");
}

void TimerFd::stop() noexcept {
  itimerspec off{};
  ::timerfd_settime(fd_.get(), 0, &off, nullptr);
  // A fire that was due but not yet read must not count after the stop.
  std::uint64_t fires;
  while (::read(fd_.get(), &fires, sizeof fires) < 0 && errno == EINTR) {
  }
}

std::uint64_t TimerFd::takeFires() noexcept {
  std::uint64_t fires = 0;
  ssize_t got;
  do {
    got = ::read(fd_.get(), &fires, sizeof fires);
  } while (got < 0 && errno == EINTR);
  return got == sizeof fires ? fires : 0;
}

}  // namespace mirelo
