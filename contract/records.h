#pragma once

// The records of a work directory and of the event log, as typed values, with the one
// decoder and the one encoder of each. The helper and the client both read and write them
// through this module only, so the two sides cannot disagree on a record's shape.
//
// Decoding is strict about what a record needs and lenient about the rest: the document
// must be a JSON object with every member of the record, strings as strings and numbers
// by the one number rule (contract/json_number.h); members a record does not know are
// ignored. What the helper checks beyond the shape (path text, version text, tag
// characters) is its own second step, not part of the decoding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/install_failure.h"

namespace mirelo::fs {
enum class AtomicWriteStep;  // platform/fs.h
}  // namespace mirelo::fs

namespace mirelo::contract {

// "request.json": what a background preparation prepares, written by the application.
struct PrepareRequest {
  std::string archive;
  std::string executable;
  std::string version;
  std::string tag;
  // A delta archive to build the candidate from, when its base is the installed
  // application; "archive" is used when it is absent or cannot be used. Its rule is
  // kDeltaMember's, the path checked by the helper's value step.
  std::optional<std::string> delta = std::nullopt;

  friend bool operator==(const PrepareRequest&, const PrepareRequest&) = default;
};

// The "delta" member, one rule for both requests: optional; when present, a string
// (RecordError "\"delta\" is missing or not a string" otherwise) that names an absolute path,
// which is text that begins with "/" (isDeltaPath). Where the path is checked is the one
// difference, the parameter of the rule: an InstallRequest has no step after its decoding,
// so its decoder refuses a relative path (RecordError "\"delta\" is not an absolute path");
// a PrepareRequest's decoder checks only the shape, and the helper's value step checks the
// path with isDeltaPath in its order with the request's other values and in its own words.
enum class DeltaPathCheck { kWhenDecoding, kByValueStep };
inline constexpr std::string_view kDeltaMember = "delta";
constexpr bool isDeltaPath(std::string_view delta) { return delta.starts_with("/"); }

// The "relaunch" member of an install request: optional, true or false when present
// (RecordError "\"relaunch\" is not true or false" otherwise); written only when false, so
// that a request which relaunches is the same bytes as one written before the member existed.
inline constexpr std::string_view kRelaunchMember = "relaunch";

// "native-install.json": what a foreground session installs, written by the application.
struct InstallRequest {
  std::string archive;
  std::string executable;
  std::string version;
  // The running application, whose exit allows the swap: a whole number in the range of a
  // signed 32-bit integer.
  int32_t pid = 0;
  // A preparation directory whose candidate is adopted first; used when it is a string.
  std::optional<std::string> prepared;
  // A delta archive to build from before "archive". Its rule is kDeltaMember's, the path
  // checked as the request is decoded.
  std::optional<std::string> delta = std::nullopt;
  // Whether the session, once the new version confirms its start, keeps the version it
  // replaced so that the user can go back to it (kKeepPreviousMember). Written only when
  // true, so that a request without it reads and writes as before.
  bool keepPrevious = false;
  // Whether the session relaunches the application after the swap (kRelaunchMember): true
  // when the member is absent. False installs at quit: no window, no relaunch, and the new
  // version confirms at its next start.
  bool relaunch = true;

  // The installed bundle: "executable" with its last three path components removed.
  std::filesystem::path target() const;

  friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

// The "keep-previous" member of an install request: optional; when present, a JSON boolean
// (RecordError "\"keep-previous\" is not a boolean" otherwise).
inline constexpr std::string_view kKeepPreviousMember = "keep-previous";

// "kept.json": a session whose new version confirmed its start kept the version it replaced,
// in the staging folder that "previous.json" names. It names the application that the
// session installed as the exchange left it (its path, links resolved, and its identity),
// so that going back is refused once anything else has been installed there since.
struct KeptRecord {
  std::string target;
  int64_t targetDevice = 0;
  uint64_t targetInode = 0;
  std::string version;

  friend bool operator==(const KeptRecord&, const KeptRecord&) = default;
};

// "claim.json": the staging folder of a preparation that has not been recorded as prepared.
// Its members are a subset of PreparedRecord's, so every prepared record also reads as one.
struct StagingClaim {
  std::string staging;
  int64_t stagingDevice = 0;
  uint64_t stagingInode = 0;

  friend bool operator==(const StagingClaim&, const StagingClaim&) = default;
};

// "prepared.json" (later "adopted.json"): a verified candidate parked in its staging folder,
// and what proves later that nothing about it changed.
struct PreparedRecord {
  int64_t schema = 1;
  std::string version;
  std::string tag;
  std::string target;
  std::string staging;
  int64_t stagingDevice = 0;
  uint64_t stagingInode = 0;
  std::string bundle;
  uint64_t candidateInode = 0;
  std::string inventory;
  std::string cdhash;

  friend bool operator==(const PreparedRecord&, const PreparedRecord&) = default;
};

// "failure.json": why the last run on a work directory failed. "detail" is optional: the
// helper writes it only when it has more to say than the reason, and a detail that is not
// a string is left out rather than making the whole record unreadable.
struct FailureRecord {
  std::string stage;
  std::string reason;
  std::optional<std::string> detail;
  // The reason's code (failure_reasons.h); absent in a record written without one.
  std::optional<std::string> code = std::nullopt;

  friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};

// "discarded.json": what the last --discard of a session directory did with the staging
// folders that the session's records named. Decoding needs "removed" as an array of strings
// and "kept" as an array of objects with "staging" as a string; a kept entry's "record" and
// "reason" are taken when they are strings and are empty otherwise.
struct DiscardRecord {
  struct Kept {
    std::string record;   // the record's file name
    std::string staging;  // the folder it names, or "" when the record cannot be read
    std::string reason;   // why nothing was removed

    friend bool operator==(const Kept&, const Kept&) = default;
  };
  std::vector<std::string> removed;
  std::vector<Kept> kept;

  friend bool operator==(const DiscardRecord&, const DiscardRecord&) = default;
};

// One line of the launcher event log. "version" and "kind" are optional and taken only as
// strings.
struct EventRecord {
  int64_t schema = 1;
  std::string id;
  std::string outcome;
  std::string stage;
  std::string at;
  std::optional<std::string> version;
  std::optional<std::string> kind;

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// A document or a file that is not the record asked for: not an object, a member missing or
// of the wrong type, and for files also a link, anything but a regular file, a file too
// large, or bytes that are not JSON. It is one of the system's own rejections (an `invalid`
// InstallFailure), whose message names what is wrong; callers that need to tell a record that
// is not one from other rejections catch it by this type.
class RecordError : public InstallFailure {
 public:
  explicit RecordError(std::string what) : InstallFailure(InstallFailure::invalid(std::move(what))) {}
};

// The largest record file that is read, and the largest event log generation.
inline constexpr size_t kRecordSizeLimit = 16384;
inline constexpr size_t kEventLogSizeLimit = 1 << 20;
// The largest "native-install.json" the session reads.
inline constexpr size_t kInstallRequestSizeLimit = 16u << 20;

// The record in `json`. Throws RecordError naming the first member that is missing or of
// the wrong type (for InstallRequest: "\"archive\" is missing or not a string",
// "\"pid\" is missing", "\"pid\" is not a whole number in the range of a process id",
// "\"relaunch\" is not true or false", or "the request is not a JSON object").
template <class Record>
Record decodeRecord(const nlohmann::json& json);
template <>
PrepareRequest decodeRecord<PrepareRequest>(const nlohmann::json& json);
template <>
InstallRequest decodeRecord<InstallRequest>(const nlohmann::json& json);
template <>
StagingClaim decodeRecord<StagingClaim>(const nlohmann::json& json);
template <>
KeptRecord decodeRecord<KeptRecord>(const nlohmann::json& json);
template <>
PreparedRecord decodeRecord<PreparedRecord>(const nlohmann::json& json);
template <>
FailureRecord decodeRecord<FailureRecord>(const nlohmann::json& json);
template <>
DiscardRecord decodeRecord<DiscardRecord>(const nlohmann::json& json);
template <>
EventRecord decodeRecord<EventRecord>(const nlohmann::json& json);

// The record as a JSON object with exactly its members (the optional ones only when set).
nlohmann::json encodeRecord(const PrepareRequest& record);
nlohmann::json encodeRecord(const InstallRequest& record);
nlohmann::json encodeRecord(const StagingClaim& record);
nlohmann::json encodeRecord(const KeptRecord& record);
nlohmann::json encodeRecord(const PreparedRecord& record);
nlohmann::json encodeRecord(const FailureRecord& record);
nlohmann::json encodeRecord(const DiscardRecord& record);
nlohmann::json encodeRecord(const EventRecord& record);

// The compact text of a record as it goes to disk: no spaces, no trailing newline. Throws
// the JSON library's type_error for text that is not UTF-8.
template <class Record>
std::string recordText(const Record& record) {
  return encodeRecord(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The JSON document in `bytes`. A document is an object or an array: bytes that are not
// JSON, and a lone number, string or literal, throw the JSON library's parse_error.
nlohmann::json parseDocument(std::string_view bytes);

// Reads and decodes the record file at `path`. Every record but InstallRequest is read only
// from a regular file of at most kRecordSizeLimit bytes, never through a final link;
// "native-install.json" is read as the session reads it (readInstallRequestBytes).
// Throws std::system_error with the errno when the file cannot be read (ENOENT when it is
// missing, EACCES, EIO, EMFILE...), and RecordError when what is there is not the record.
// Never changes the disk.
template <class Record>
Record readRecord(const std::filesystem::path& path);

// The bytes of "native-install.json" at `path` as the session reads them: links followed, a
// named pipe without a writer read as empty instead of blocking. Throws the errno of open or
// read; EFBIG past kInstallRequestSizeLimit.
std::string readInstallRequestBytes(const std::string& path);

// Replaces the file `destination` with `bytes` crash-safely, as every record and the phase
// file are written: the bytes go to ".pending-<UUID>" (mode 0600 whatever the umask)
// beside it, which is flushed, renamed over `destination`, and the folder is flushed.
// Throws std::system_error with the errno, the call and the file; `failedStep`, when given,
// receives the step at which the write stopped (platform/fs.h).
void writeRecordFile(const std::filesystem::path& destination, std::string_view bytes,
                     fs::AtomicWriteStep* failedStep = nullptr);

extern template PrepareRequest readRecord<PrepareRequest>(const std::filesystem::path&);
extern template InstallRequest readRecord<InstallRequest>(const std::filesystem::path&);
extern template StagingClaim readRecord<StagingClaim>(const std::filesystem::path&);
extern template KeptRecord readRecord<KeptRecord>(const std::filesystem::path&);
extern template PreparedRecord readRecord<PreparedRecord>(const std::filesystem::path&);
extern template FailureRecord readRecord<FailureRecord>(const std::filesystem::path&);

}  // namespace mirelo::contract
