#pragma once

// Whether the other end of a connection has gone. Inline, on the C library alone, so that a
// module that links nothing of the tree (the progress window's) can ask.

#include <poll.h>

namespace mirelo {

// Whether `fd` reports a hang-up or an error right now (poll without waiting): the peer of a
// socket or pipe closed its end, or the descriptor is not open.
inline bool isHungUp(int fd) noexcept {
  pollfd connection{fd, POLLIN, 0};
  return ::poll(&connection, 1, 0) == 1 && (connection.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace mirelo
