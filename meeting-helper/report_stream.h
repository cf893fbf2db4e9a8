#pragma once

// The helper's standard streams: JSON lines out, and standard input read only to learn
// when the desktop application wants the helper gone. Both are sources of the helper's one
// loop, which neither ever holds up.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "meeting-helper/audio/pulse_main_loop.h"

namespace mirelo {

// Receives the bytes of the report stream. `emit` calls it twice per line: once with the
// JSON text and once with the line feed.
using StreamWriter = std::function<void(std::string_view bytes)>;

// Serialises `object` compactly with its keys sorted and writes it as one line. Text that
// is not valid UTF-8 is written with U+FFFD in its place, so one bad string cannot
// silence a whole line. Nothing is written if serialisation fails.
void emit(const nlohmann::json& object, const StreamWriter& write);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes. A failed write is
// dropped: whoever reads the stream has gone away and will close standard input.
void writeAll(int fd, std::string_view bytes);

// A writer for standard output that waits for as long as the reader takes: for the one
// line written before the loop runs.
StreamWriter standardOutputWriter();

// The report stream's end of a descriptor, for a loop that must never wait on the reader.
// A line goes out at once when the descriptor takes it without waiting (on a pipe, the
// way the desktop application connects the helper, a write of at most PIPE_BUF bytes
// after the pipe was seen writable never waits); otherwise it waits, and the loop writes
// it when the descriptor becomes writable. Each line is a whole report, so a newer line
// replaces one that still waits: a reader that stalls gets the newest report when it reads
// again, never a backlog, and never the same line twice in a row. A failed write (the
// reader has gone) drops what waits. The descriptor stays the caller's.
class OutputLines {
 public:
  OutputLines(pa_mainloop_api* api, int fd);
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  // Takes bytes of the stream, as `emit` hands them over; a line is complete at its line feed.
  void write(std::string_view bytes);
  StreamWriter writer() {
    return [this](std::string_view bytes) { write(bytes); };
  }

  // Whether every complete line has been written or dropped.
  bool idle() const { return current_.empty(); }

 private:
  void take(std::string line);
  void push();

  pa_mainloop_api* api_;
  int fd_;
  std::string partial_;               // a line without its line feed yet
  std::string current_;               // the line being written, with its line feed
  size_t written_ = 0;                // of current_
  std::optional<std::string> next_;   // the newest line waiting behind it
  std::unique_ptr<IoWatch> writable_; // while a line waits for the descriptor
};

// Reads and discards whatever arrives on `fd` and calls `onEnd` at its end of file (or at
// a read error, which means the same: no more input will come). A descriptor in
// non-blocking mode without data has not ended. `onEnd` runs once; the descriptor stays
// the caller's.
class InputEndWatch {
 public:
  InputEndWatch(pa_mainloop_api* api, int fd, std::function<void()> onEnd);

 private:
  int fd_;
  std::function<void()> onEnd_;
  std::unique_ptr<IoWatch> readable_;  // until the end
};

}  // namespace mirelo
