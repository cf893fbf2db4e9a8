#pragma once

// A timer that a loop watches as a descriptor (timerfd on the monotonic clock): the
// descriptor turns readable when the timer fires.

#include <chrono>
#include <cstdint>

#include "platform/unique_fd.h"

namespace mirelo {

class TimerFd {
 public:
  // A stopped timer, non-blocking and close-on-exec. Throws the errno of timerfd_create.
  TimerFd();

  int fd() const noexcept { return fd_.get(); }

  // Fires first after `first` (at once for zero or less), then every `interval` (once only for
  // zero). Throws the errno of timerfd_settime.
  void start(std::chrono::nanoseconds first, std::chrono::nanoseconds interval);
  // Stops it and drops a fire that was due but not yet taken.
  void stop() noexcept;
  // How many times it fired since the last take; 0 when none (or the read failed).
  std::uint64_t takeFires() noexcept;

 private:
  UniqueFd fd_;
};

}  // namespace mirelo
