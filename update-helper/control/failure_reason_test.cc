#include "update-helper/control/failure_reason.h"

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "contract/failure_reasons.h"
#include "platform/errno_error.h"
#include "testing/test_support.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/eventlog/event_log.h"

namespace mirelo {
namespace {

std::exception_ptr parseError() {
  try {
    auto parsed = nlohmann::json::parse("{not json");
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(FailureReason, EveryKindOfError) {
  const struct {
    const char* name;
    std::exception_ptr error;
    const char* reason;
  } cases[] = {
      {"invalid", std::make_exception_ptr(InstallFailure::invalid("Update signature mismatch")),
       "Update signature mismatch"},
      {"noSpace", std::make_exception_ptr(InstallFailure::noSpace()), "Not enough disk space"},
      {"errno", std::make_exception_ptr(errnoError(ENOENT, "open")), "native-error-2"},
      {"errno EACCES", std::make_exception_ptr(errnoError(EACCES, "open")), "native-error-13"},
      {"negative code", std::make_exception_ptr(std::system_error(-7, std::generic_category())),
       "native-error--7"},
      {"malformed JSON", parseError(), "native-error-3840"},
      {"no code at all", std::make_exception_ptr(std::runtime_error("x")), "native-error--1"},
      {"a file-system error of the library",
       std::make_exception_ptr(std::filesystem::filesystem_error("absolute", std::make_error_code(std::errc::not_a_directory))),
       "native-error-20"},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), "native-error-12"},
      // The reason of a fixed message stays the message, whatever code it keeps.
      {"invalid with a code", std::make_exception_ptr(InstallFailure::invalid("Invalid update request")
                                                          .because(errnoError(ENOENT, "open", "/w/request.json"))),
       "Invalid update request"},
      {"not an exception", std::make_exception_ptr(42), "native-error--1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureReason(c.error), c.reason);
  }
}

// The record keeps stage and reason as they are and adds the detail only when there is one.
TEST(FailureRecord, ReasonUnchangedAndDetailBeside) {
  const struct {
    const char* name;
    std::exception_ptr error;
    const char* record;
  } cases[] = {
      {"invalid without detail", std::make_exception_ptr(InstallFailure::invalid("Update signature mismatch")),
       R"({"code":"update-signature-mismatch","reason":"Update signature mismatch","stage":"background"})"},
      {"invalid with detail",
       std::make_exception_ptr(InstallFailure::invalid("Update identity mismatch").withDetail("expected \"2.0\"")),
       R"({"code":"update-identity-mismatch","detail":"expected \"2.0\"","reason":"Update identity mismatch","stage":"background"})"},
      {"noSpace", std::make_exception_ptr(InstallFailure::noSpace().withDetail("5 bytes needed")),
       R"({"code":"not-enough-disk-space","detail":"5 bytes needed","reason":"Not enough disk space","stage":"background"})"},
      {"errno", std::make_exception_ptr(errnoError(ENOENT, "open")),
       R"({"code":"native-error-2","detail":"open: No such file or directory","reason":"native-error-2","stage":"background"})"},
      {"errno with its object", std::make_exception_ptr(errnoError(EIO, "statfs", "/opt/Mirelo")),
       R"({"code":"native-error-5","detail":"statfs /opt/Mirelo: Input/output error","reason":"native-error-5","stage":"background"})"},
      // A fixed message keeps what caused it: the errno's text, the call and its path, after
      // any detail of its own; a rejection as cause brings its message and detail.
      {"cause kept", std::make_exception_ptr(InstallFailure::invalid("Atomic replacement failed")
                                                 .because(errnoError(EBUSY, "renameat2", "/a and /b"))),
       R"({"code":"atomic-replacement-failed","detail":"renameat2 /a and /b: Device or resource busy","reason":"Atomic replacement failed",)"
       R"("stage":"background"})"},
      {"cause after a detail", std::make_exception_ptr(InstallFailure::invalid("Atomic replacement failed")
                                                           .withDetail("/b was replaced")
                                                           .because(errnoError(EXDEV, "renameat2", "/a and /b"))),
       R"({"code":"atomic-replacement-failed","detail":"/b was replaced: renameat2 /a and /b: Invalid cross-device link",)"
       R"("reason":"Atomic replacement failed","stage":"background"})"},
      {"rejection as cause", std::make_exception_ptr(InstallFailure::invalid("Cannot inspect update folder")
                                                         .because(InstallFailure::invalid("sealed resource is missing")
                                                                      .withDetail("Contents/a"))),
       R"({"code":"cannot-inspect-update-folder","detail":"sealed resource is missing: Contents/a","reason":"Cannot inspect update folder",)"
       R"("stage":"background"})"},
      {"not an exception", std::make_exception_ptr(42), R"({"code":"native-error--1","reason":"native-error--1","stage":"background"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nlohmann::json::parse(failureRecord("background", c.error)), nlohmann::json::parse(c.record));
  }
}

// Each fixed reason has one code of its own, which is its kind in the event log and which
// failure.json carries beside it; a reason added to the list of messages without a code is
// caught here, read from the header's own text.
TEST(FailureRecord, EveryFixedReasonCarriesItsEventKindAsItsCode) {
  std::set<std::string_view> codes, messages;
  for (const contract::ReasonCode& entry : contract::kReasonCodes) {
    SCOPED_TRACE(std::string(entry.message));
    EXPECT_EQ(eventKind(entry.message), entry.code);
    EXPECT_TRUE(codes.insert(entry.code).second) << "a second reason with this code";
    EXPECT_TRUE(messages.insert(entry.message).second) << "listed twice";
    EXPECT_EQ(contract::reasonCode(entry.message), entry.code);
    const auto record = nlohmann::json::parse(
        failureRecord("background", std::make_exception_ptr(InstallFailure::invalid(std::string(entry.message)))));
    EXPECT_EQ(record.value("code", ""), entry.code);
  }
  const std::string header = testing::readFile(testing::sourceDir() / "contract/failure_reasons.h");
  // Every `inline constexpr char k…Message[] = "…";` of the header.
  size_t declared = 0;
  std::istringstream lines(header);
  for (std::string line; std::getline(lines, line);) {
    const std::string start = "inline constexpr char k", middle = "Message[] = \"";
    const size_t at = line.find(middle);
    if (line.rfind(start, 0) != 0 || at == std::string::npos || line.size() < at + middle.size() + 2 ||
        line.compare(line.size() - 2, 2, "\";") != 0) {
      continue;
    }
    const std::string text = line.substr(at + middle.size(), line.size() - 2 - at - middle.size());
    ++declared;
    EXPECT_TRUE(messages.count(text)) << text << " has no code";
  }
  EXPECT_GT(declared, 40u);
  for (const char* base : {kNoSpaceMessage, kCancelledMessage}) EXPECT_TRUE(messages.count(base)) << base;

  // An error of the system is its own code; other texts have none.
  EXPECT_EQ(contract::reasonCode("native-error-24"), "native-error-24");
  EXPECT_EQ(contract::reasonCode("native-error-"), "");
  EXPECT_EQ(contract::reasonCode("Update signature mismatch "), "");
}

// The bytes of failure.json exactly: members sorted by name, no spaces, JSON escapes for
// quotes, backslashes and the replaced control characters, UTF-8 kept as it is, and no
// trailing newline.
TEST(FailureRecord, TheFileHoldsExactlyTheseBytes) {
  const std::exception_ptr error =
      std::make_exception_ptr(InstallFailure::invalid("Invalid update request").withDetail("\"tag\" \\ caf\xC3\xA9\t"));
  EXPECT_EQ(failureRecord("preparing", error),
            "{\"code\":\"invalid-update-request\",\"detail\":\"\\\"tag\\\" \\\\ caf\xC3\xA9\xEF\xBF\xBD\",\"reason\":\"Invalid update request\",\"stage\":\"preparing\"}");
  EXPECT_EQ(failureRecord("cleanup", std::make_exception_ptr(errnoError(ENOENT, "open"))),
            R"({"code":"native-error-2","detail":"open: No such file or directory","reason":"native-error-2","stage":"cleanup"})");
}

// Detail text comes from archives and requests: whatever it holds, what is written is valid
// UTF-8 without control characters, and bounded.
TEST(FailureRecord, DetailFromHostileNamesIsCleaned) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string input;
    std::string clean;
  } cases[] = {
      {"plain text and accents", "Caf\xC3\xA9.app: expected \"1\"", "Caf\xC3\xA9.app: expected \"1\""},
      {"newline and escape", "a\nb\x1B[31mc", "a" + replacement + "b" + replacement + "[31mc"},
      {"C1 control and DEL", "a\xC2\x85" "b\x7F", "a" + replacement + "b" + replacement},
      {"bidirectional override", "evil\xE2\x80\xAEppa.zip", "evil" + replacement + "ppa.zip"},
      {"invalid UTF-8", "a\xFF\xC3(b\xED\xA0\x80", "a" + replacement + replacement + "(b" + replacement + replacement + replacement},
      {"overlong encoding", "\xC0\xAF", replacement + replacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanDetail(c.input), c.clean);
  }

  // A long name is cut at a character boundary, with an ellipsis, within the limit.
  std::string longName;
  for (int i = 0; i < 2000; ++i) longName += "\xC3\xA9";
  const std::string cut = cleanDetail(longName);
  EXPECT_LE(cut.size(), kDetailLimit);
  EXPECT_GT(cut.size(), kDetailLimit - 8);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  EXPECT_EQ(cleanDetail(cut.substr(0, cut.size() - 3)), cut.substr(0, cut.size() - 3)) << "cut inside a character";
  // Exactly at the limit nothing is cut.
  const std::string exact(kDetailLimit, 'x');
  EXPECT_EQ(cleanDetail(exact), exact);
}

}  // namespace
}  // namespace mirelo
