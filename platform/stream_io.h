#pragma once

// The standard streams and the pipes a program talks through: writes that never wait, a
// read that only watches for the end of the input, and streams that were closed at start.

#include <cstddef>
#include <string_view>

namespace mirelo {

inline constexpr int kStandardInputFd = 0;
inline constexpr int kStandardOutputFd = 1;
inline constexpr int kStandardErrorFd = 2;

// Opens /dev/null in place of each standard stream that is not open (read-only for standard
// input, write-only for the others), so that no descriptor opened later becomes one of
// them. A stream that cannot be replaced stays closed.
void reopenClosedStandardStreams() noexcept;

// Whether `fd` is a terminal (isatty).
bool isTerminal(int fd) noexcept;

// Writes all of `bytes` to `fd`, waiting as a blocking descriptor waits; interruptions are
// repeated. 0, or the errno of the write that failed (what came before it stays written).
// (fs::writeAll is the same; this name is the one a stream's reader knows.)
int writeAllTo(int fd, std::string_view bytes) noexcept;

// One attempt to write to `fd` without waiting: at most PIPE_BUF bytes of `bytes`, so that a
// pipe takes them whole. Asked with poll first, so that a descriptor inherited in blocking
// mode never blocks; both calls are repeated when interrupted.
struct WriteAttempt {
  enum class Kind {
    kWritten,     // `bytes` were written
    kWouldBlock,  // nothing can be written now
    kFailed,      // the descriptor is not open, or its reader has gone
  };
  Kind kind = Kind::kWouldBlock;
  size_t bytes = 0;
};
WriteAttempt writeWithoutWaiting(int fd, std::string_view bytes) noexcept;

// Reads once from `fd` (which poll reported readable) and drops what came. True when the
// input has ended: end of file, or an error other than an interruption or "nothing yet".
bool inputEndedAfterRead(int fd) noexcept;

}  // namespace mirelo
