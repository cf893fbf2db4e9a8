#include "contract/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace mirelo::contract {
namespace {

using ::mirelo::testing::TempDir;
using ::mirelo::testing::writeFile;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

PreparedRecord sampleCandidate() {
  PreparedRecord c;
  c.schema = 1;
  c.version = "3.2.0";
  c.tag = "stable-3.2.0";
  c.target = "/home/u/Applications/Mirelo.app";
  c.staging = "/home/u/Applications/.mirelo-update-6F1C2A9E-3B7D-4E58-A0C4-95D2E8B17F30";
  c.stagingDevice = 16777232;
  c.stagingInode = 18446744073709551615ull;  // 2^64 - 1
  c.bundle = "Mirelo.app";
  c.candidateInode = 9007199254740993ull;  // 2^53 + 1
  c.inventory = std::string(64, 'a');
  c.cdhash = std::string(40, 'b');
  return c;
}

// A prepared record in JSON text with one member's value text replaced (or the member
// dropped when `value` is empty).
std::string candidateWith(const std::string& key, const std::string& value) {
  const Json json = encodeRecord(sampleCandidate());
  std::string text = "{";
  bool first = true;
  for (auto it = json.begin(); it != json.end(); ++it) {
    std::string member = it.value().dump();
    if (it.key() == key) {
      if (value.empty()) continue;
      member = value;
    }
    if (!first) text += ",";
    first = false;
    text += "\"" + it.key() + "\":" + member;
  }
  return text + "}";
}

// The record in `text`, or nothing when the text is no JSON document or the decoder
// refuses it as not the record.
template <class Record>
std::optional<Record> decoded(const std::string& text) {
  try {
    return decodeRecord<Record>(parseDocument(text));
  } catch (const RecordError&) {
    return std::nullopt;
  } catch (const Json::parse_error&) {
    return std::nullopt;
  }
}

// What decoding `text` as a Record throws: "" when it decodes, else the RecordError's text.
template <class Record>
std::string refusal(const std::string& text) {
  try {
    decodeRecord<Record>(Json::parse(text));
    return "";
  } catch (const RecordError& error) {
    return error.what();
  }
}

TEST(RecordCodec, NumbersMustBeWholeValuesInRange) {
  struct Case {
    const char* key;
    std::string value;  // JSON text; empty: the key is missing
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"schema", "1", true},
      {"schema", "1.0", true},
      {"schema", "1e0", true},
      {"schema", "-3", true},
      {"schema", "1.5", false},
      {"schema", "\"1\"", false},
      {"schema", "null", false},
      {"schema", "true", false},
      {"schema", "[1]", false},
      {"schema", "", false},
      {"schema", "9223372036854775807", true},
      {"schema", "9223372036854775808", false},
      {"schema", "-9223372036854775808", true},
      {"schema", "-9223372036854775809", false},
      {"stagingDevice", "-1", true},
      {"stagingDevice", "4294967296", true},
      {"stagingDevice", "\"16777232\"", false},
      {"stagingInode", "18446744073709551615", true},
      {"stagingInode", "18446744073709551616", false},
      {"stagingInode", "-1", false},
      {"stagingInode", "0", true},
      {"stagingInode", "9007199254740991.0", true},
      // Written with a fraction from 2^53 on, the value may already be rounded.
      {"stagingInode", "9007199254740992.0", false},
      {"stagingInode", "9007199254740993.0", false},
      {"stagingInode", "9007199254740993", true},
      {"stagingInode", "1e300", false},
      {"candidateInode", "2.5", false},
      {"candidateInode", "-0.0", true},
      {"tag", "", false},
      {"tag", "null", false},
      {"tag", "7", false},
      {"tag", "\"\"", true},
      {"cdhash", "{}", false},
      {"unknownKey", "\"ignored\"", true},
  };
  for (const Case& c : cases) {
    std::string text = candidateWith(c.key, c.value);
    if (std::string(c.key) == "unknownKey") text = candidateWith("", "").insert(1, "\"unknownKey\":" + c.value + ",");
    SCOPED_TRACE(text);
    EXPECT_EQ(decoded<PreparedRecord>(text).has_value(), c.decodes);
  }
}

TEST(RecordCodec, DocumentsThatAreNotRecordObjects) {
  const char* documents[] = {"", "[]", "\"text\"", "1", "null", "{", "{} {}", "{\"staging\":\"/a\"}"};
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    EXPECT_FALSE(decoded<PreparedRecord>(document).has_value());
    EXPECT_FALSE(decoded<StagingClaim>(document).has_value());
    EXPECT_FALSE(decoded<PrepareRequest>(document).has_value());
    EXPECT_FALSE(decoded<InstallRequest>(document).has_value());
    EXPECT_FALSE(decoded<FailureRecord>(document).has_value());
  }
  // A lone value is no document at all; an array is one, just not a record.
  for (const char* text : {"5", "\"x\"", "true", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseDocument(text), Json::parse_error);
  }
  EXPECT_TRUE(parseDocument("[]").is_array());
}

TEST(RecordCodec, KeysAndSubsets) {
  const Json candidate = encodeRecord(sampleCandidate());
  std::vector<std::string> keys;
  for (auto it = candidate.begin(); it != candidate.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"bundle", "candidateInode", "cdhash", "inventory", "schema", "staging",
                                            "stagingDevice", "stagingInode", "tag", "target", "version"}));
  EXPECT_EQ(decodeRecord<PreparedRecord>(candidate), sampleCandidate());
  // A prepared record is also a claim; a claim is not a prepared record.
  EXPECT_EQ(decodeRecord<StagingClaim>(candidate),
            (StagingClaim{sampleCandidate().staging, 16777232, 18446744073709551615ull}));
  EXPECT_THROW(decodeRecord<PreparedRecord>(encodeRecord(decodeRecord<StagingClaim>(candidate))), RecordError);
  const PrepareRequest request{"/u/Mirelo-3.2.0.zip", "/home/u/Applications/Mirelo.app/Contents/MacOS/Mirelo", "3.2.0",
                               "s"};
  EXPECT_EQ(decodeRecord<PrepareRequest>(encodeRecord(request)), request);
  Json noTag = encodeRecord(request);
  noTag.erase("tag");
  EXPECT_THROW(decodeRecord<PrepareRequest>(noTag), RecordError);
}

// The texts name the first member that is wrong; the session's failure carries them as its
// detail.
TEST(RecordCodec, AnInstallRequestThatIsNotOneNamesItsFirstFault) {
  const struct {
    const char* text;
    const char* refusal;
  } cases[] = {
      {R"({"archive":"/a.zip","executable":"/A/M.app/Contents/MacOS/M","version":"2","pid":7})", ""},
      {R"([])", "the request is not a JSON object"},
      {R"({"executable":"/e","version":"2","pid":7})", "\"archive\" is missing or not a string"},
      {R"({"archive":1,"executable":"/e","version":"2","pid":7})", "\"archive\" is missing or not a string"},
      {R"({"archive":"/a.zip","executable":null,"version":"2","pid":7})", "\"executable\" is missing or not a string"},
      {R"({"archive":"/a.zip","executable":"/e","pid":7})", "\"version\" is missing or not a string"},
      {R"({"archive":"/a.zip","executable":"/e","version":"2"})", "\"pid\" is missing"},
      {R"({"archive":"/a.zip","executable":"/e","version":"2","pid":2147483648})",
       "\"pid\" is not a whole number in the range of a process id"},
      {R"({"archive":"/a.zip","executable":"/e","version":"2","pid":"7"})",
       "\"pid\" is not a whole number in the range of a process id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal<InstallRequest>(c.text), c.refusal);
  }
  const auto request = decodeRecord<InstallRequest>(Json::parse(cases[0].text));
  EXPECT_EQ(request.target(), "/A/M.app");
  EXPECT_EQ(request.prepared, std::nullopt);
  EXPECT_EQ(decodeRecord<InstallRequest>(encodeRecord(request)), request);
}

// "delta" keeps one rule in both requests: absent, or a string naming an absolute path. The
// install request refuses a relative path as it is decoded; the preparation request leaves
// the path to the helper's value step, which checks it with isDeltaPath.
TEST(RecordCodec, TheDeltaMemberHasOneRuleInBothRequests) {
  const std::string install = R"({"archive":"/a.zip","executable":"/A/M.app/Contents/MacOS/M","version":"2","pid":7)";
  const std::string prepare = R"({"archive":"/a.zip","executable":"/e","version":"2","tag":"t")";
  const struct {
    const char* member;  // appended to both requests
    const char* installRefusal;
    const char* prepareRefusal;
    bool path;  // what isDeltaPath says of a string value
  } cases[] = {
      {"", "", "", false},
      {R"(,"delta":"/d.zip")", "", "", true},
      {R"(,"delta":"d.zip")", "\"delta\" is not an absolute path", "", false},
      {R"(,"delta":"")", "\"delta\" is not an absolute path", "", false},
      {R"(,"delta":null)", "\"delta\" is missing or not a string", "\"delta\" is missing or not a string", false},
      {R"(,"delta":7)", "\"delta\" is missing or not a string", "\"delta\" is missing or not a string", false},
      {R"(,"delta":["/d.zip"])", "\"delta\" is missing or not a string", "\"delta\" is missing or not a string",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(refusal<InstallRequest>(install + c.member + "}"), c.installRefusal);
    EXPECT_EQ(refusal<PrepareRequest>(prepare + c.member + "}"), c.prepareRefusal);
    if (std::string(c.prepareRefusal).empty() && std::string(c.member).size() > 0) {
      const auto request = decodeRecord<PrepareRequest>(Json::parse(prepare + c.member + "}"));
      ASSERT_TRUE(request.delta);
      EXPECT_EQ(isDeltaPath(*request.delta), c.path);
      EXPECT_EQ(decodeRecord<PrepareRequest>(encodeRecord(request)), request);
    }
  }
}

// "keep-previous" is optional and boolean; anything else names the member. A request without
// it is written byte for byte as before, and one that asks to keep is written with it.
TEST(RecordCodec, KeepPreviousIsAnOptionalBoolean) {
  const std::string request = R"({"archive":"/a.zip","executable":"/A/M.app/Contents/MacOS/M","version":"2","pid":7)";
  const struct {
    const char* member;
    const char* refusal;
    bool keep;
  } cases[] = {
      {"", "", false},
      {R"(,"keep-previous":true)", "", true},
      {R"(,"keep-previous":false)", "", false},
      {R"(,"keep-previous":1)", "\"keep-previous\" is not a boolean", false},
      {R"(,"keep-previous":"true")", "\"keep-previous\" is not a boolean", false},
      {R"(,"keep-previous":null)", "\"keep-previous\" is not a boolean", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string text = request + c.member + "}";
    EXPECT_EQ(refusal<InstallRequest>(text), c.refusal);
    if (!std::string(c.refusal).empty()) continue;
    const auto decoded = decodeRecord<InstallRequest>(Json::parse(text));
    EXPECT_EQ(decoded.keepPrevious, c.keep);
    EXPECT_EQ(decodeRecord<InstallRequest>(encodeRecord(decoded)), decoded);
  }
  InstallRequest plain{"/a.zip", "/A/M.app/Contents/MacOS/M", "2", 7, std::nullopt};
  EXPECT_EQ(recordText(plain), R"({"archive":"/a.zip","executable":"/A/M.app/Contents/MacOS/M","pid":7,"version":"2"})");
  plain.keepPrevious = true;
  EXPECT_EQ(recordText(plain),
            R"({"archive":"/a.zip","executable":"/A/M.app/Contents/MacOS/M","keep-previous":true,"pid":7,"version":"2"})");
}

// "kept.json" needs all four members; device and inode by the one number rule.
TEST(RecordCodec, TheKeptRecordRoundTripsAndNamesWhatIsMissing) {
  const KeptRecord kept{"/home/u/Applications/Mirelo.app", -5, 18446744073709551615ull, "2.0.0"};
  EXPECT_EQ(decodeRecord<KeptRecord>(encodeRecord(kept)), kept);
  EXPECT_EQ(refusal<KeptRecord>(R"({"target":"/A.app","targetDevice":1,"targetInode":2})"),
            "\"version\" is missing or not a string");
  EXPECT_EQ(refusal<KeptRecord>(R"({"target":"/A.app","targetDevice":1.5,"targetInode":2,"version":"2"})"),
            "\"targetDevice\" is not a whole number in the range of a signed 64-bit integer");
  EXPECT_EQ(refusal<KeptRecord>(R"({"target":"/A.app","targetDevice":1,"targetInode":-2,"version":"2"})"),
            "\"targetInode\" is not a whole number in the range of an unsigned 64-bit integer");
}

// "relaunch": absent means true, true and false are taken, anything else is refused by name.
// A request that relaunches encodes to exactly the bytes it had before the member existed;
// one that does not carries "relaunch":false and reads back as it was.
TEST(RecordCodec, TheRelaunchMemberIsABooleanThatDefaultsToTrue) {
  const std::string install = R"({"archive":"/a.zip","executable":"/A/M.app/Contents/MacOS/M","version":"2","pid":7)";
  const struct {
    const char* member;
    const char* refusal;
    bool relaunch;
  } cases[] = {
      {"", "", true},
      {R"(,"relaunch":true)", "", true},
      {R"(,"relaunch":false)", "", false},
      {R"(,"relaunch":0)", "\"relaunch\" is not true or false", true},
      {R"(,"relaunch":1)", "\"relaunch\" is not true or false", true},
      {R"(,"relaunch":"false")", "\"relaunch\" is not true or false", true},
      {R"(,"relaunch":null)", "\"relaunch\" is not true or false", true},
      {R"(,"relaunch":[false])", "\"relaunch\" is not true or false", true},
      {R"(,"relaunch":{})", "\"relaunch\" is not true or false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string text = install + c.member + "}";
    EXPECT_EQ(refusal<InstallRequest>(text), c.refusal);
    if (std::string(c.refusal).empty()) {
      const auto request = decodeRecord<InstallRequest>(Json::parse(text));
      EXPECT_EQ(request.relaunch, c.relaunch);
      EXPECT_EQ(decodeRecord<InstallRequest>(encodeRecord(request)), request);
    }
  }
  InstallRequest request;
  request.archive = "/a.zip";
  request.executable = "/A/M.app/Contents/MacOS/M";
  request.version = "2";
  request.pid = 7;
  request.prepared = "/jobs/prepare-1";
  EXPECT_EQ(recordText(request),
            R"({"archive":"/a.zip","executable":"/A/M.app/Contents/MacOS/M","pid":7,"prepared":"/jobs/prepare-1","version":"2"})");
  request.relaunch = false;
  EXPECT_EQ(recordText(request),
            R"({"archive":"/a.zip","executable":"/A/M.app/Contents/MacOS/M","pid":7,"prepared":"/jobs/prepare-1","relaunch":false,"version":"2"})");
}

// "discarded.json": written by the helper, read by the client, through one codec.
TEST(RecordCodec, TheDiscardReportRoundTripsAndIsReadLeniently) {
  const DiscardRecord report{{"/A/.mirelo-update-1"}, {{"previous.json", "/A/.mirelo-update-2", "Update start not confirmed"}}};
  EXPECT_EQ(recordText(report),
            R"({"kept":[{"reason":"Update start not confirmed","record":"previous.json","staging":"/A/.mirelo-update-2"}],)"
            R"("removed":["/A/.mirelo-update-1"]})");
  EXPECT_EQ(decodeRecord<DiscardRecord>(encodeRecord(report)), report);
  EXPECT_EQ(recordText(DiscardRecord{}), R"({"kept":[],"removed":[]})");
  const struct {
    const char* text;
    std::optional<DiscardRecord> record;
  } cases[] = {
      {R"({"removed":[],"kept":[{"staging":"/s"}]})", DiscardRecord{{}, {{"", "/s", ""}}}},
      {R"({"removed":[],"kept":[{"staging":"/s","record":1,"reason":null}],"more":0})", DiscardRecord{{}, {{"", "/s", ""}}}},
      {R"({"removed":["/r"],"kept":[]})", DiscardRecord{{"/r"}, {}}},
      {R"({"removed":[1],"kept":[]})", std::nullopt},
      {R"({"removed":"/r","kept":[]})", std::nullopt},
      {R"({"kept":[]})", std::nullopt},
      {R"({"removed":[]})", std::nullopt},
      {R"({"removed":[],"kept":["/s"]})", std::nullopt},
      {R"({"removed":[],"kept":[{"record":"staging.json"}]})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decoded<DiscardRecord>(c.text), c.record);
  }
}

// The optional members of the failure record and of an event line are taken only as
// strings: one of another type is left out, never the whole record.
TEST(RecordCodec, OptionalMembersAreTakenOnlyAsStrings) {
  const struct {
    const char* text;
    std::optional<FailureRecord> failure;
  } failures[] = {
      {R"({"stage":"preparing","reason":"Invalid update request","detail":"\"pid\" is missing"})",
       FailureRecord{"preparing", "Invalid update request", "\"pid\" is missing"}},
      {R"({"stage":"background","reason":"Not enough disk space"})",
       FailureRecord{"background", "Not enough disk space", std::nullopt}},
      {R"({"stage":"background","reason":"Not enough disk space","detail":7})",
       FailureRecord{"background", "Not enough disk space", std::nullopt}},
      {R"({"stage":"background","reason":3})", std::nullopt},
      {R"({"reason":"x"})", std::nullopt},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decoded<FailureRecord>(c.text), c.failure);
  }
  const std::string event = R"({"schema":1,"id":"e1","outcome":"installed","stage":"replacement-or-relaunch",)"
                            R"("at":"2026-12-13T10:00:00.000Z")";
  EXPECT_EQ(decoded<EventRecord>(event + "}")->version, std::nullopt);
  EXPECT_EQ(decoded<EventRecord>(event + R"(,"version":"2.0","kind":"update"})")->kind, "update");
  EXPECT_EQ(decoded<EventRecord>(event + R"(,"version":2,"kind":null})")->version, std::nullopt);
  EXPECT_FALSE(decoded<EventRecord>(R"({"schema":"1","id":"e1","outcome":"o","stage":"s","at":"t"})"));
  // Encoded, the optional members appear only when set.
  EXPECT_FALSE(encodeRecord(FailureRecord{"cleanup", "r", std::nullopt}).contains("detail"));
  EXPECT_EQ(recordText(FailureRecord{"cleanup", "r", "d"}), R"({"detail":"d","reason":"r","stage":"cleanup"})");
}

// A record file that is there but cannot be read keeps the errno of the failed call; one
// that is not a record (a link, not a regular file, too large, not JSON, the wrong shape)
// is a RecordError.
TEST(RecordFiles, ReadingSaysWhyThereIsNoRecord) {
  TempDir dir;
  const std::string record = encodeRecord(StagingClaim{"/s", 1, 2}).dump();
  auto padded = [&](size_t size) { return record + std::string(size - record.size(), ' '); };
  writeFile(dir / "exact", padded(kRecordSizeLimit));
  writeFile(dir / "over", padded(kRecordSizeLimit + 1));
  writeFile(dir / "target", record);
  stdfs::create_symlink(dir / "target", dir / "link");
  stdfs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  writeFile(dir / "garbage", "not json");
  writeFile(dir / "empty", "");
  writeFile(dir / "wrong shape", R"({"staging":"/s"})");
  writeFile(dir / "unreadable", record);
  ::chmod((dir / "unreadable").c_str(), 0);
  const bool root = ::geteuid() == 0;  // root reads a file of mode 000 anyway
  // The outcome: "record", "not a record", or the errno's name.
  const struct {
    const char* name;
    const char* outcome;
  } cases[] = {
      {"exact", "record"},        {"over", "not a record"},    {"target", "record"},
      {"link", "not a record"},   {"folder", "not a record"},  {"pipe", "not a record"},
      {"garbage", "not a record"}, {"empty", "not a record"},  {"wrong shape", "not a record"},
      {"absent", "ENOENT"},       {"unreadable", root ? "record" : "EACCES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome;
    try {
      EXPECT_EQ(readRecord<StagingClaim>(dir / c.name), (StagingClaim{"/s", 1, 2}));
      outcome = "record";
    } catch (const RecordError&) {
      outcome = "not a record";
    } catch (const std::system_error& error) {
      outcome = error.code().value() == ENOENT ? "ENOENT" : error.code().value() == EACCES ? "EACCES" : error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// The session's request is read as the session reads it: through a link, a named pipe
// without a writer as empty (so not JSON), and far beyond the size of the other records.
TEST(RecordFiles, TheInstallRequestIsReadAsTheSessionReadsIt) {
  TempDir dir;
  InstallRequest request;
  request.archive = "/u/Mirelo-2.0.zip";
  request.executable = "/home/u/Applications/Mirelo.app/Contents/MacOS/Mirelo";
  request.version = "2.0";
  request.pid = 412;
  request.prepared = "/home/u/.jobs/prepare-1";
  Json large = encodeRecord(request);
  large["padding"] = std::string(2 * kRecordSizeLimit, 'x');
  writeFile(dir / "large.json", large.dump());
  stdfs::create_symlink(dir / "large.json", dir / "link.json");
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(readRecord<InstallRequest>(dir / "large.json"), request);
  EXPECT_EQ(readRecord<InstallRequest>(dir / "link.json"), request);
  EXPECT_THROW(readRecord<InstallRequest>(dir / "pipe.json"), RecordError);
  try {
    readRecord<InstallRequest>(dir / "absent.json");
    ADD_FAILURE() << "an absent request was read";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace mirelo::contract
