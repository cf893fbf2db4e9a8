#pragma once

#include <exception>
#include <cstddef>
#include <string>
#include <string_view>

namespace mirelo {

// The short reason text of an error, as "failure.json" and the event log carry it:
// the message of InstallFailure::invalid, "Not enough disk space" for noSpace, and
// "native-error-<code>" for every other error. Total: never throws.
std::string failureReason(const std::exception_ptr& error) noexcept;
std::string failureReason(const std::exception& error) noexcept;

// What to fix, beside the reason: the detail an InstallFailure carries, or the operation
// and the errno text of an error of the system, cleaned by cleanDetail. Empty when the
// error says nothing more than its reason. Total: never throws.
std::string failureDetail(const std::exception_ptr& error) noexcept;

// Detail text is built from untrusted input (names from an archive, values from a request):
// invalid UTF-8 and control characters (C0, DEL, C1, and the bidirectional overrides and
// isolates that could make a name read as another) each become U+FFFD, and the text is cut
// at a character boundary to at most kDetailLimit bytes, "…" included.
inline constexpr size_t kDetailLimit = 1000;
std::string cleanDetail(std::string_view text);

// The record failure.json holds: {"stage":…,"reason":…,"code":…} and "detail" when there
// is one. The code is the reason's event kind (eventKind): the code that failure_reasons.h
// gives each fixed reason, and the reason itself for "native-error-<code>".
std::string failureRecord(const std::string& stage, const std::exception_ptr& error) noexcept;

}  // namespace mirelo
