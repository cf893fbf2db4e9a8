/*
 * Decodes, encodes, reads and writes the work-directory records. Each decodeRecord specialisation
 * checks the object's shape through small helpers that throw RecordError through notRecord at the
 * first missing or wrong-typed member, and encodeRecord builds the matching object. readRecord
 * gets the bytes, parses them with parseDocument, turns a parse error into a RecordError naming
 * the path, then decodes. writeRecordFile hands bytes to the platform's atomic write with the
 * pending prefix and mode 0600.
 */
#include "contract/records.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>

#include "contract/json_number.h"
#include "contract/work_directory.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/unique_fd.h"

namespace mirelo::contract {
namespace {

using Json = nlohmann::json;

// Being [[noreturn]], notRecord lets the helpers below skip returning a value after it, and lets
// the switch cases in readSmallRecordBytes omit break.
[[noreturn]] void notRecord(const std::string& what) { throw RecordError(what); }

// The default message serves every record but InstallRequest, whose decoder passes its own
// wording.
void requireObject(const Json& json, const char* what = "the record is not a JSON object") {
  if (!json.is_object()) notRecord(what);
}

std::string stringAt(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A member that is present with another type, such as a number or null, gets the same message as
  // a missing one.
  if (it == object.end() || !it->is_string()) notRecord(std::string("\"") + key + "\" is missing or not a string");
  return it->get<std::string>();
}

// An optional member: its value when it is a string, nothing when it is absent or anything
// else.
std::optional<std::string> optionalStringAt(const Json& object, const char* key) {
  const auto it = object.find(key);
  // Unlike stringAt, a wrong-typed value is dropped silently, so an odd optional member never
  // makes a record unreadable.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const Json& memberAt(const Json& object, const char* key) {
  const auto it = object.find(key);
  // Number members get "is missing" from here before any range message, keeping an absent member
  // apart from a bad value.
  if (it == object.end()) notRecord(std::string("\"") + key + "\" is missing");
  return *it;
}

int64_t wholeAt(const Json& object, const char* key, int64_t min, int64_t max, const char* range) {
  // Example: a "pid" of 2147483648 with the int32 range gives nullopt, so the message reads
  // "\"pid\" is not a whole number in the range of a process id".
  const auto value = wholeNumber(memberAt(object, key), min, max);
  if (!value) notRecord(std::string("\"") + key + "\" is not a whole number in the range of " + range);
  return *value;
}

int64_t int64At(const Json& object, const char* key) {
  return wholeAt(object, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                 "a signed 64-bit integer");
}

uint64_t uint64At(const Json& object, const char* key) {
  // A negative number, a fraction, a double at or above 2^53, or a non-number all refuse here.
  const auto value = wholeUnsigned(memberAt(object, key));
  if (!value) notRecord(std::string("\"") + key + "\" is not a whole number in the range of an unsigned 64-bit integer");
  return *value;
}

// The "delta" member of a request (kDeltaMember), its path checked here or left to the
// caller's value step.
std::optional<std::string> deltaAt(const Json& object, DeltaPathCheck check) {
  // Absent means no delta. A present member that is null or not a string is refused by stringAt
  // rather than treated as absent.
  if (!object.contains(kDeltaMember)) return std::nullopt;
  std::string delta = stringAt(object, kDeltaMember.data());
  // With kByValueStep a relative path is returned as is, and the caller's value step must refuse
  // it.
  if (check == DeltaPathCheck::kWhenDecoding && !isDeltaPath(delta)) notRecord("\"delta\" is not an absolute path");
  return delta;
}

// The bytes of a small record file. The reader's own refusals (a final link, anything but a
// regular file, a file too large) say that what is there is not a record; every other
// failure is the system's and keeps its errno.
std::string readSmallRecordBytes(const std::filesystem::path& path, size_t limit) {
  try {
    return fs::readSmallFile(path.string(), limit);
  } catch (const std::system_error& error) {
    // Only these three errnos become RecordError. Each case ends in notRecord, which throws, so
    // none falls into the next.
    switch (error.code().value()) {
      case ELOOP:
        notRecord(path.string() + " is a symbolic link");
      case EINVAL:
        notRecord(path.string() + " is not a regular file");
      case EFBIG:
        notRecord(path.string() + " is larger than " + std::to_string(limit) + " bytes");
      default:
        // Any other system error, such as ENOENT or EACCES, is rethrown unchanged with its errno.
        throw;
    }
  }
}

}  // namespace

// The bundle is derived from "executable" on each call, and nothing about it is stored in the
// record.
std::filesystem::path InstallRequest::target() const { return path_text::bundleOfExecutable(executable); }

template <>
PrepareRequest decodeRecord<PrepareRequest>(const Json& json) {
  requireObject(json);
  PrepareRequest record;
  record.archive = stringAt(json, "archive");
  record.executable = stringAt(json, "executable");
  record.version = stringAt(json, "version");
  record.tag = stringAt(json, "tag");
  // Only the shape of "delta" is checked here, and its path is left to the helper's value step.
  record.delta = deltaAt(json, DeltaPathCheck::kByValueStep);
  return record;
}

template <>
InstallRequest decodeRecord<InstallRequest>(const Json& json) {
  requireObject(json, "the request is not a JSON object");
  InstallRequest record;
  record.archive = stringAt(json, "archive");
  record.executable = stringAt(json, "executable");
  record.version = stringAt(json, "version");
  // wholeAt is given the int32 range, so the static_cast to int32_t cannot change the value.
  record.pid = static_cast<int32_t>(wholeAt(json, "pid", std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max(), "a process id"));
  record.prepared = optionalStringAt(json, "prepared");
  record.delta = deltaAt(json, DeltaPathCheck::kWhenDecoding);
  // An absent "relaunch" keeps the default true. A present value that is not a JSON boolean is
  // refused rather than coerced.
  if (const auto relaunch = json.find(kRelaunchMember); relaunch != json.end()) {
    if (!relaunch->is_boolean()) notRecord("\"" + std::string(kRelaunchMember) + "\" is not true or false");
    record.relaunch = relaunch->get<bool>();
  }
  if (const auto keep = json.find(kKeepPreviousMember); keep != json.end()) {
    if (!keep->is_boolean()) notRecord("\"keep-previous\" is not a boolean");
    record.keepPrevious = keep->get<bool>();
  }
  return record;
}

template <>
KeptRecord decodeRecord<KeptRecord>(const Json& json) {
  requireObject(json);
  KeptRecord record;
  record.target = stringAt(json, "target");
  // The device is taken as a signed number and the inode as an unsigned one, each by the number
  // rule.
  record.targetDevice = int64At(json, "targetDevice");
  record.targetInode = uint64At(json, "targetInode");
  record.version = stringAt(json, "version");
  return record;
}

template <>
StagingClaim decodeRecord<StagingClaim>(const Json& json) {
  requireObject(json);
  StagingClaim record;
  record.staging = stringAt(json, "staging");
  record.stagingDevice = int64At(json, "stagingDevice");
  record.stagingInode = uint64At(json, "stagingInode");
  return record;
}

template <>
PreparedRecord decodeRecord<PreparedRecord>(const Json& json) {
  requireObject(json);
  PreparedRecord record;
  // "schema" is accepted as any int64; this decoder does not require a particular value.
  record.schema = int64At(json, "schema");
  record.version = stringAt(json, "version");
  record.tag = stringAt(json, "tag");
  record.target = stringAt(json, "target");
  record.staging = stringAt(json, "staging");
  record.stagingDevice = int64At(json, "stagingDevice");
  record.stagingInode = uint64At(json, "stagingInode");
  record.bundle = stringAt(json, "bundle");
  record.candidateInode = uint64At(json, "candidateInode");
  record.inventory = stringAt(json, "inventory");
  record.cdhash = stringAt(json, "cdhash");
  return record;
}

template <>
FailureRecord decodeRecord<FailureRecord>(const Json& json) {
  requireObject(json);
  FailureRecord record;
  record.stage = stringAt(json, kFailureStage.data());
  record.reason = stringAt(json, kFailureReason.data());
  // A "detail" or "code" that is absent or not a string leaves the field empty instead of failing
  // the record.
  record.detail = optionalStringAt(json, kFailureDetail.data());
  record.code = optionalStringAt(json, kFailureCode.data());
  return record;
}

template <>
DiscardRecord decodeRecord<DiscardRecord>(const Json& json) {
  requireObject(json);
  // Both arrays are checked before any entry is read, with "removed" first, so its message wins
  // when both are wrong.
  const auto removed = json.find(kDiscardRemoved);
  if (removed == json.end() || !removed->is_array()) {
    notRecord("\"" + std::string(kDiscardRemoved) + "\" is missing or not an array");
  }
  const auto kept = json.find(kDiscardKept);
  if (kept == json.end() || !kept->is_array()) {
    notRecord("\"" + std::string(kDiscardKept) + "\" is missing or not an array");
  }
  DiscardRecord record;
  for (const Json& path : *removed) {
    if (!path.is_string()) notRecord("an entry of \"" + std::string(kDiscardRemoved) + "\" is not a string");
    record.removed.push_back(path.get<std::string>());
  }
  for (const Json& entry : *kept) {
    if (!entry.is_object()) notRecord("an entry of \"" + std::string(kDiscardKept) + "\" is not a JSON object");
    // The braced order matches Kept's fields (record, staging, reason). Only "staging" is
    // required, and the other two fall back to "" when absent or not strings.
    record.kept.push_back({optionalStringAt(entry, kDiscardKeptRecord.data()).value_or(""),
                           stringAt(entry, kDiscardKeptStaging.data()),
                           optionalStringAt(entry, kDiscardKeptReason.data()).value_or("")});
  }
  return record;
}

template <>
EventRecord decodeRecord<EventRecord>(const Json& json) {
  requireObject(json);
  EventRecord record;
  // As with PreparedRecord, the schema number is taken by the number rule without checking its
  // value.
  record.schema = int64At(json, "schema");
  record.id = stringAt(json, "id");
  record.outcome = stringAt(json, "outcome");
  record.stage = stringAt(json, "stage");
  record.at = stringAt(json, "at");
  record.version = optionalStringAt(json, "version");
  record.kind = optionalStringAt(json, "kind");
  return record;
}

Json encodeRecord(const PrepareRequest& record) {
  Json json = Json::object();
  json["archive"] = record.archive;
  json["executable"] = record.executable;
  json["version"] = record.version;
  json["tag"] = record.tag;
  // An optional member is written only when set, so decoding the result gives back an equal
  // record.
  if (record.delta) json[std::string(kDeltaMember)] = *record.delta;
  return json;
}

Json encodeRecord(const InstallRequest& record) {
  Json json = Json::object();
  json["archive"] = record.archive;
  json["executable"] = record.executable;
  json["version"] = record.version;
  json["pid"] = record.pid;
  if (record.prepared) json["prepared"] = *record.prepared;
  if (record.delta) json[std::string(kDeltaMember)] = *record.delta;
  // Each flag is written only when it differs from its default, so a default request encodes
  // without either member and decodes to the same defaults.
  if (!record.relaunch) json[std::string(kRelaunchMember)] = false;
  if (record.keepPrevious) json[std::string(kKeepPreviousMember)] = true;
  return json;
}

Json encodeRecord(const KeptRecord& record) {
  Json json = Json::object();
  json["target"] = record.target;
  json["targetDevice"] = record.targetDevice;
  // The inode goes in as an unsigned JSON number, so a value above the int64 maximum still reads
  // back through wholeUnsigned.
  json["targetInode"] = record.targetInode;
  json["version"] = record.version;
  return json;
}

Json encodeRecord(const StagingClaim& record) {
  Json json = Json::object();
  json["staging"] = record.staging;
  json["stagingDevice"] = record.stagingDevice;
  json["stagingInode"] = record.stagingInode;
  return json;
}

Json encodeRecord(const PreparedRecord& record) {
  Json json = Json::object();
  json["schema"] = record.schema;
  json["version"] = record.version;
  json["tag"] = record.tag;
  json["target"] = record.target;
  json["staging"] = record.staging;
  json["stagingDevice"] = record.stagingDevice;
  json["stagingInode"] = record.stagingInode;
  json["bundle"] = record.bundle;
  json["candidateInode"] = record.candidateInode;
  json["inventory"] = record.inventory;
  json["cdhash"] = record.cdhash;
  return json;
}

Json encodeRecord(const FailureRecord& record) {
  Json json = Json::object();
  json[std::string(kFailureStage)] = record.stage;
  json[std::string(kFailureReason)] = record.reason;
  if (record.detail) json[std::string(kFailureDetail)] = *record.detail;
  if (record.code) json[std::string(kFailureCode)] = *record.code;
  return json;
}

Json encodeRecord(const DiscardRecord& record) {
  Json kept = Json::array();
  for (const DiscardRecord::Kept& entry : record.kept) {
    // All three members are always written, empty strings included. The decoder reads "" back as
    // "", so the round trip holds.
    kept.push_back({{std::string(kDiscardKeptRecord), entry.record},
                    {std::string(kDiscardKeptStaging), entry.staging},
                    {std::string(kDiscardKeptReason), entry.reason}});
  }
  Json json = Json::object();
  // The vector of strings converts to a JSON array of strings.
  json[std::string(kDiscardRemoved)] = record.removed;
  json[std::string(kDiscardKept)] = std::move(kept);
  return json;
}

Json encodeRecord(const EventRecord& record) {
  Json json = Json::object();
  json["schema"] = record.schema;
  json["id"] = record.id;
  json["outcome"] = record.outcome;
  json["stage"] = record.stage;
  json["at"] = record.at;
  if (record.version) json["version"] = *record.version;
  if (record.kind) json["kind"] = *record.kind;
  return json;
}

Json parseDocument(std::string_view bytes) {
  // Text that is not JSON makes Json::parse throw parse_error, the same type the check below
  // throws.
  Json document = Json::parse(bytes.begin(), bytes.end());
  // A lone number, string or literal is not a document: it fails like any other text that
  // is not one, not as a document of the wrong shape.
  if (!document.is_object() && !document.is_array()) {
    // The error reports the whole input length as its position. It reuses parse_error so that
    // readRecord's handler turns it into a RecordError like other non-JSON text.
    throw Json::parse_error::create(101, bytes.size(), "the top level is neither an object nor an array", nullptr);
  }
  return document;
}

template <class Record>
Record readRecord(const std::filesystem::path& path) {
  std::string bytes;
  // if constexpr picks the reader at compile time: only InstallRequest goes through the path that
  // follows links and reads named pipes.
  if constexpr (std::is_same_v<Record, InstallRequest>) {
    bytes = readInstallRequestBytes(path.string());
  } else {
    bytes = readSmallRecordBytes(path, kRecordSizeLimit);
  }
  Json document;
  try {
    // decodeRecord stays outside the try, whose handler catches only parse_error, so decode
    // failures propagate as their own RecordError.
    document = parseDocument(bytes);
  } catch (const Json::parse_error& error) {
    notRecord(path.string() + " is not JSON: " + error.what());
  }
  return decodeRecord<Record>(document);
}

std::string readInstallRequestBytes(const std::string& path) {
  // A named pipe opened without a writer, or one that has nothing yet, reads as empty.
  std::string bytes = fs::readAtMost(path, kInstallRequestSizeLimit, /*wouldBlockEnds=*/true);
  // An oversize request becomes a system error with EFBIG through throwErrno, not a RecordError,
  // so readRecord passes it on as is.
  if (bytes.size() > kInstallRequestSizeLimit) throwErrno(EFBIG, "read");
  return bytes;
}

void writeRecordFile(const std::filesystem::path& destination, std::string_view bytes,
                     fs::AtomicWriteStep* failedStep) {
  fs::AtomicWriteOptions options;
  // The pending prefix names the temporary file, and exactMode applies 0600 whatever the umask.
  options.temporaryPrefix = std::string(kPendingPrefix);
  options.mode = 0600;
  options.exactMode = true;
  options.failedStep = failedStep;
  fs::writeFileAtomically(destination.string(), bytes, options);
}

// These explicit instantiations match the header's extern declarations, so other units link
// against these definitions instead of instantiating readRecord themselves.
template PrepareRequest readRecord<PrepareRequest>(const std::filesystem::path&);
template InstallRequest readRecord<InstallRequest>(const std::filesystem::path&);
template StagingClaim readRecord<StagingClaim>(const std::filesystem::path&);
template KeptRecord readRecord<KeptRecord>(const std::filesystem::path&);
template PreparedRecord readRecord<PreparedRecord>(const std::filesystem::path&);
template FailureRecord readRecord<FailureRecord>(const std::filesystem::path&);

}  // namespace mirelo::contract
