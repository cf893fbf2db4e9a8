#pragma once

#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace mirelo {

// The system's own rejections, as opposed to errors of the operating system. In the update
// helper `invalid` carries one fixed English sentence (the messages are part of what the
// desktop application reads back); the code-signing library (codesign/codesign.h) rejects with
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
//
// A failure that stands for an error of the system keeps that error's code (its errno):
// turning a failed call into a fixed message adds words around the error, never loses its
// code. Wrapping a failure in another keeps the first code; nothing replaces it.
inline constexpr char kNoSpaceMessage[] = "Not enough disk space";
inline constexpr char kCancelledMessage[] = "Update preparation was cancelled";

class InstallFailure : public std::exception {
 public:
  enum class Kind { kInvalid, kNoSpace, kCancelled, kUsage };

  static InstallFailure invalid(std::string message) { return InstallFailure(Kind::kInvalid, std::move(message)); }
  static InstallFailure noSpace() { return InstallFailure(Kind::kNoSpace, kNoSpaceMessage); }
  static InstallFailure cancelled() { return InstallFailure(Kind::kCancelled, kCancelledMessage); }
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
  // The error of the system behind this failure; empty (false) when there is none.
  const std::error_code& code() const noexcept { return code_; }

  // Adds the detail: `throw InstallFailure::invalid(kMessage).withDetail("…")`. The code
  // stays.
  InstallFailure&& withDetail(std::string detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

  // Keeps `code` as the error behind this failure, unless it already has one.
  InstallFailure&& withCode(std::error_code code) && {
    if (!code_) code_ = code;
    return std::move(*this);
  }
  // Keeps the code that `cause` carries (errorCodeOf), unless this failure already has one,
  // without adding its text: for the places that name the cause in a detail of their own.
  InstallFailure&& withCodeOf(const std::exception& cause) && { return std::move(*this).withCode(errorCodeOf(cause)); }

  // Keeps what caused this failure: its code (withCodeOf) and, in the detail after any
  // detail already there, its text: an error of the system as "<operation> <object>: <errno
  // text>", another rejection as its message and detail. For the places that turn a failed
  // call into one of the fixed messages:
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
    return std::move(*this).withCodeOf(cause);
  }

  // The code of the system's error that `error` carries: a std::system_error's (a
  // std::filesystem::filesystem_error's among them), the one an InstallFailure kept, ENOMEM
  // for std::bad_alloc; empty for every other error. The one place that decides which code
  // an error value stands for.
  static std::error_code errorCodeOf(const std::exception& error) noexcept {
    if (const auto* failure = dynamic_cast<const InstallFailure*>(&error)) return failure->code_;
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code();
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
    return {};
  }

  friend bool operator==(const InstallFailure& a, const InstallFailure& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  InstallFailure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string detail_;
  std::error_code code_;
};

// See InstallFailure::errorCodeOf.
inline std::error_code errorCodeOf(const std::exception& error) noexcept { return InstallFailure::errorCodeOf(error); }
// The same for a thrown value of any type; empty for one that is no std::exception.
inline std::error_code errorCodeOf(const std::exception_ptr& error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorCodeOf(e);
  } catch (...) {
    // A thrown value that is no std::exception carries no code.
  }
  return {};
}

}  // namespace mirelo
