/*
 * Works on raw descriptors and keeps no state of its own: missing standard streams are filled from
 * /dev/null, a write either waits through fs::writeAll or is tried once after a zero-timeout poll,
 * and the end of an input is found by one read whose bytes are dropped.
 */
#include "platform/stream_io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.h"

namespace mirelo {

void reopenClosedStandardStreams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // Lower streams were filled in earlier rounds, so open usually returns fd itself and nothing
      // has to be moved.
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

bool isTerminal(int fd) noexcept { return ::isatty(fd) == 1; }

int writeAllTo(int fd, std::string_view bytes) noexcept { return fs::writeAll(fd, bytes); }

WriteAttempt writeWithoutWaiting(int fd, std::string_view bytes) noexcept {
  for (;;) {
    pollfd writable = {fd, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return {WriteAttempt::Kind::kWouldBlock, 0};
    // POLLNVAL means fd is not open; a hang-up or error still reaches write, and its failure falls
    // through to kFailed.
    if (ready > 0 && (writable.revents & POLLNVAL) == 0) {
      // With 10000 bytes and a PIPE_BUF of 4096, one call writes at most 4096; the caller comes
      // back for the rest.
      const size_t size = std::min(bytes.size(), static_cast<size_t>(PIPE_BUF));
      const ssize_t got = ::write(fd, bytes.data(), size);
      if (got < 0 && errno == EINTR) continue;
      // Inherited in non-blocking mode, and filled since the poll by someone else.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {WriteAttempt::Kind::kWouldBlock, 0};
      if (got >= 0) return {WriteAttempt::Kind::kWritten, static_cast<size_t>(got)};
    }
    return {WriteAttempt::Kind::kFailed, 0};
  }
}

bool inputEndedAfterRead(int fd) noexcept {
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  return !(got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)));
}

}  // namespace mirelo
