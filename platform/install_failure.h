#pragma once

#include <exception>
#include <string>

namespace mirelo {

// The system's own rejections, as opposed to errors of the operating system. In the update
// helper `invalid` carries one fixed English sentence (the messages are part of what the
// desktop application reads back); the code-signing layer (platform/codesign.h) rejects with
// `invalid` and a text of its own that names the file, which the helper turns into one of its
// fixed sentences, keeping the text as the detail. `noSpace` says that the volume lacks
// room; `usage` that a tool was given a command line it does not understand (the tools exit
// 2 for it, platform/command_line.h); `cancelled` says that the work stopped because it was
// cancelled (SIGTERM or a deadline). Callers decide on the kind, never on the text. Errors of
// the operating system are not InstallFailures: they travel as std::system_error with their
// errno, the call and its object (platform/errno_error.h). These two are the whole error
// model: every other failure is turned into one of them where it happens.
//
// Beside the fixed message a failure may carry a detail: what was expected and what was
// found, named (a file, a version, a number of bytes, a tool and its status), so that the
// reader of failure.json learns what to fix. The message stays the contract; the detail is
// free text, often built from untrusted input, and is cleaned where it is written.
class InstallFailure : public std::exception {
 public:
  enum class Kind { kInvalid, kNoSpace, kCancelled, kUsage };

  static InstallFailure invalid(std::string message) { return InstallFailure(Kind::kInvalid, std::move(message)); }
  static InstallFailure noSpace() { return InstallFailure(Kind::kNoSpace, "Not enough disk space"); }
  static InstallFailure cancelled() { return InstallFailure(Kind::kCancelled, "Update preparation was cancelled"); }
  // What is wrong with a tool's command line, named ("unknown option --x").
  static InstallFailure usage(std::string message) { return InstallFailure(Kind::kUsage, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  bool isNoSpace() const noexcept { return kind_ == Kind::kNoSpace; }
  bool isCancelled() const noexcept { return kind_ == Kind::kCancelled; }
  bool isUsage() const noexcept { return kind_ == Kind::kUsage; }
  // The fixed message of an `invalid` failure; "Not enough disk space" for `noSpace`;
  // "Update preparation was cancelled" for `cancelled`.
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& detail() const noexcept { return detail_; }
  // Adds the detail: `throw InstallFailure::invalid(kMessage).withDetail("…")`.
  InstallFailure&& withDetail(std::string detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

  // Keeps what caused this failure in its detail, after any detail already there: an error
  // of the system as "<operation> <object>: <errno text>", another rejection as its message
  // and detail. For the places that turn a failed call into one of the fixed messages:
  //   catch (const std::system_error& error) { throw InstallFailure::invalid(kMessage).because(error); }
  InstallFailure&& because(const std::exception& cause) && {
    std::string text;
    if (const auto* failure = dynamic_cast<const InstallFailure*>(&cause)) {
      text = failure->message_;
      if (!failure->detail_.empty()) text += ": " + failure->detail_;
    } else {
      text = cause.what();
    }
    detail_ = detail_.empty() ? std::move(text) : detail_ + ": " + text;
    return std::move(*this);
  }

  friend bool operator==(const InstallFailure& a, const InstallFailure& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  InstallFailure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string detail_;
};

}  // namespace mirelo
