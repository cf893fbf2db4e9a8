#include "meeting-helper/report_stream.h"

#include <string>
#include <utility>

#include "platform/stream_io.h"

namespace mirelo {

void emit(const nlohmann::json& object, const StreamWriter& write) {
  std::string text;
  try {
    text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  write(text);
  write("\n");
}

void writeAll(int fd, std::string_view bytes) { (void)writeAllTo(fd, bytes); }

StreamWriter standardOutputWriter() {
  return [](std::string_view bytes) { writeAll(kStandardOutputFd, bytes); };
}

OutputLines::OutputLines(pa_mainloop_api* api, int fd) : api_(api), fd_(fd) {}

void OutputLines::write(std::string_view bytes) {
  for (;;) {
    size_t end = bytes.find('\n');
    if (end == std::string_view::npos) break;
    partial_.append(bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
    take(std::exchange(partial_, {}));
  }
  partial_.append(bytes);
}

void OutputLines::take(std::string line) {
  if (current_.empty()) {
    current_ = std::move(line);
    written_ = 0;
  } else if (line == current_) {
    // The reader gets this line anyway; what waited between would only flicker.
    next_.reset();
  } else {
    next_ = std::move(line);
  }
  push();
}

void OutputLines::push() {
  while (!current_.empty()) {
    const WriteAttempt attempt = writeWithoutWaiting(fd_, std::string_view(current_).substr(written_));
    if (attempt.kind == WriteAttempt::Kind::kWouldBlock) break;
    if (attempt.kind == WriteAttempt::Kind::kFailed) {
      // Whoever read the stream has gone; the helper hears of that through its input.
      current_.clear();
      next_.reset();
      break;
    }
    written_ += attempt.bytes;
    if (written_ == current_.size()) {
      current_ = next_ ? std::move(*next_) : std::string();
      next_.reset();
      written_ = 0;
    }
  }
  if (current_.empty()) {
    // Not left idle: a descriptor whose reader has gone would count as ready for ever.
    writable_.reset();
  } else if (!writable_) {
    writable_ = std::make_unique<IoWatch>(api_, fd_, PA_IO_EVENT_OUTPUT, [this](pa_io_event_flags_t) { push(); });
  }
}

InputEndWatch::InputEndWatch(pa_mainloop_api* api, int fd, std::function<void()> onEnd)
    : fd_(fd), onEnd_(std::move(onEnd)) {
  readable_ = std::make_unique<IoWatch>(api, fd, PA_IO_EVENT_INPUT, [this](pa_io_event_flags_t) {
    // One read per wake-up: a second one could wait on a descriptor in blocking mode.
    if (!inputEndedAfterRead(fd_)) return;
    readable_.reset();
    onEnd_();
  });
}

}  // namespace mirelo
