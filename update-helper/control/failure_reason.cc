#include "update-helper/control/failure_reason.h"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "contract/failure_reasons.h"
#include "contract/records.h"
#include "update-helper/eventlog/event_log.h"
#include "update-helper/common/install_failure.h"

namespace mirelo {
namespace {

// The platform code for a document that is not valid JSON; other errors of the JSON
// library have no code of their own and share it.
constexpr int kMalformedDocumentCode = 3840;
// An error that carries no numeric code at all.
constexpr int kUnknownErrorCode = -1;

std::string nativeError(int code) { return contract::kNativeErrorPrefix + std::to_string(code); }

}  // namespace

std::string failureReason(const std::exception& error) noexcept {
  try {
    if (const auto* failure = dynamic_cast<const InstallFailure*>(&error)) {
      return failure->message();
    }
    if (dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr) {
      return nativeError(kMalformedDocumentCode);
    }
    // Which code an error stands for is decided in one place (errorCodeOf); a
    // std::system_error is its code even when that is 0.
    if (const std::error_code code = errorCodeOf(error); code || dynamic_cast<const std::system_error*>(&error)) {
      return nativeError(code.value());
    }
    return nativeError(kUnknownErrorCode);
  } catch (...) {
    // to_string or the concatenation ran out of memory: the reason of an error without a code.
    return contract::kNativeErrorPrefix + std::to_string(kUnknownErrorCode);
  }
}

std::string failureReason(const std::exception_ptr& error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return failureReason(e);
  } catch (...) {
    // A thrown value that is no std::exception carries no code.
  }
  return nativeError(kUnknownErrorCode);
}

}  // namespace mirelo

namespace mirelo {
namespace {

// The code point of the UTF-8 sequence at `text[at]` and its length, or length 0 for a
// sequence that is not valid UTF-8 (overlong, a surrogate, beyond U+10FFFF, cut short).
std::pair<char32_t, size_t> decodeOne(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  char32_t value = 0, least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (at + length > text.size()) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, length};
}

bool isControl(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string cleanDetail(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026
  std::string clean;
  for (size_t at = 0; at < text.size() && clean.size() <= kDetailLimit;) {
    const auto [value, length] = decodeOne(text, at);
    clean += length == 0 || isControl(value) ? kReplacement : text.substr(at, length);
    at += length == 0 ? 1 : length;
  }
  if (clean.size() <= kDetailLimit) return clean;
  // The cleaned text is valid UTF-8: stepping back over continuation bytes finds the start
  // of a character.
  size_t cut = kDetailLimit - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
  clean.resize(cut);
  clean += kEllipsis;
  return clean;
}

std::string failureDetail(const std::exception_ptr& error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const InstallFailure& failure) {
    return cleanDetail(failure.detail());
  } catch (const std::exception& e) {
    try {
      return cleanDetail(e.what());
    } catch (...) {
      // Not even the text could be copied: no detail.
    }
  } catch (...) {
    // A thrown value that is no std::exception has no text.
  }
  return "";
}

std::string failureRecord(const std::string& stage, const std::exception_ptr& error) noexcept {
  try {
    contract::FailureRecord record{stage, failureReason(error), std::nullopt};
    if (std::string detail = failureDetail(error); !detail.empty()) record.detail = std::move(detail);
    // The code is the reason by the event log's kind rule, so that it is the kind of the
    // failure's event line too.
    record.code = eventKind(record.reason);
    return contract::recordText(record);
  } catch (...) {
    // The record cannot be made (out of memory): nothing is written.
    return "";
  }
}

}  // namespace mirelo
