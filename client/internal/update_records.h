#pragma once

// The files the application and the update helper exchange, as typed values. Everything
// read here was written by another process and is treated as untrusted: a record that is a
// link, too large, not JSON or of the wrong shape is absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>


namespace mirelo::client::internal {

// request.json: what a background preparation should prepare.
struct PrepareRequest {
  std::filesystem::path archive;     // absolute, ends in ".zip"
  std::filesystem::path executable;  // the installed bundle's Contents/MacOS/<name>
  std::string version;
  std::string tag;
  // A delta archive (made by mirelo-delta) from the installed version; the helper builds
  // from it when it can and from "archive" otherwise.
  std::optional<std::filesystem::path> delta = std::nullopt;
};

// native-install.json: what a foreground session should install.
struct InstallRequest {
  std::filesystem::path archive;
  std::filesystem::path executable;
  std::string version;
  pid_t pid = 0;  // the running application, whose exit allows the swap
  std::optional<std::filesystem::path> prepared;  // a preparation directory to adopt from
  std::optional<std::filesystem::path> delta = std::nullopt;  // a delta archive, tried before "archive"
  // Once the new version confirms its start, keep the version it replaced so that the user
  // can go back to it (UpdateClient::goBack); false removes it then, as before.
  bool keepPrevious = false;
  // Install as the application quits for good: no window, no relaunch; the session ends once
  // the new version is in place, and the new version calls confirmStartup() at its next
  // start, which removes the previous version kept until then (rollBack() can still put it
  // back before). The request's "relaunch": false.
  bool atQuit = false;
};

// Why the helper failed, as a value to switch on: failure.json's "code" (the same identifier
// as the event log's "kind"). The numbers, equal to those of mirelo_failure_code in the C
// interface, and the codes never change; a later helper may add codes, which this library
// reports as kUnknown with their name. What each means and what to do: the integration guide.
enum class FailureCode : int {
  kUnknown = 0,  // a code this library does not know (a newer helper's): see Failure::codeName
  kNativeError = 1,
  kNoSpace = 2,
  kCancelled = 3,
  kInvalidRequest = 10,
  kUnreadableRecord = 11,
  kCannotRecord = 12,
  kUnexpectedFolder = 20,
  kCannotInspectFolder = 21,
  kCannotRemoveFolder = 22,
  kFolderIdentityChanged = 23,
  kFolderNotWritable = 24,
  kStartNotConfirmed = 25,
  kCannotOpenVolume = 30,
  kCannotInspectVolume = 31,
  kNotLocalVolume = 32,
  kInvalidArchive = 40,
  kUnsafeEntry = 41,
  kNotOneApplication = 42,
  kCannotInspectLink = 43,
  kAmbiguousLink = 44,
  kDuplicateLink = 45,
  kUnsafePath = 46,
  kUnsafeLink = 47,
  kLinkEscapes = 48,
  kEscapes = 49,
  kPreparationFailed = 50,
  kCannotOpenFile = 60,
  kCannotFlushFile = 61,
  kCannotFlushVolume = 62,
  kIdentityMismatch = 63,
  kNotNewer = 64,
  kCannotVerifyInstalled = 65,
  kSignatureMismatch = 66,
  kCannotReadSignature = 67,
  kCannotInspectUpdate = 68,
  kUnexpectedEntry = 69,
  kCannotPark = 70,
  kPreparedChanged = 71,
  kSignatureChanged = 72,
  kPreparedMismatch = 73,
  kInvalidDelta = 80,
  kOtherDeltaBase = 81,
  kDeltaTargetMismatch = 82,
  kStillRunning = 90,
  kReplacementFailed = 91,
  kPreviousChanged = 92,
  kDidNotStart = 93,
  kInstalledChanged = 94,
};

// The code of `code` as failure.json names it, "invalid-update-archive"; empty for kUnknown
// and kNativeError, whose codes vary.
std::string_view failureCodeName(FailureCode code);
// The enumerator of a code as failure.json or an event's kind names it ("native-error-13" is
// kNativeError); kUnknown for a code this library does not know.
FailureCode failureCodeOf(std::string_view codeName);

// failure.json: why the last run on a work directory failed, as the helper recorded it.
struct Failure {
  std::string stage;   // "background", "preparing", "replacement-or-relaunch", "cleanup"
  std::string reason;  // the helper's fixed English text: show it, never compare it
  std::string detail;  // what to fix: names, expected and found values; empty when not recorded
  std::string codeName;  // failure.json's "code": "invalid-update-archive", "native-error-2"
  FailureCode code = FailureCode::kUnknown;  // what to switch on
  int nativeError = 0;  // with FailureCode::kNativeError: the errno (3840: not JSON; -1: none)
};

// prepared.json: the candidate a successful preparation parked.
struct PreparedRecord {
  int64_t schema = 0;
  std::string version, tag, target, staging, bundle, inventory, cdhash;
  int64_t stagingDevice = 0;
  uint64_t stagingInode = 0, candidateInode = 0;
};

// One line of the launcher event log.
struct LauncherEvent {
  int64_t schema = 0;
  std::string id, outcome, stage, at;
  std::optional<std::string> version;
  std::optional<std::string> kind;
  bool rotated = false;  // read from launcher-events.1.jsonl
};

std::string encodeRequest(const PrepareRequest& request);
std::string encodeRequest(const InstallRequest& request);

// Records are read from `folder`; nothing when absent or unusable. native-install.json is
// read as the helper's session reads it (through a link, and larger than the other records).
std::optional<Failure> readFailure(const std::filesystem::path& folder);
// `path` is prepared.json, or the preparation directory that holds it.
std::optional<PreparedRecord> readPrepared(const std::filesystem::path& path);
std::optional<InstallRequest> readInstallRequest(const std::filesystem::path& folder);

// Where a reader of the event log stopped: the log file it read last (its device and inode,
// which a rotation keeps when it renames the file to the older generation) and the offset
// after the last whole line it took. All zero: nothing read yet.
struct EventPosition {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t offset = 0;
  friend bool operator==(const EventPosition&, const EventPosition&) = default;
};

struct EventBatch {
  std::vector<LauncherEvent> events;
  EventPosition next;  // where the next read goes on from
};

// The events of `parent`'s log after `since`, oldest first: from the older generation when
// `since` is in it (the log rotated since), then the current one. A position in neither
// generation (rotated away twice, or not of this log) or at no line's end reads both from
// their start. A line still being appended is left for the next read.
EventBatch readEventsSince(const std::filesystem::path& parent, const EventPosition& since);

// Both generations of the event log in `parent`, oldest first. Lines that are not whole JSON
// objects of the log's shape are skipped.
std::vector<LauncherEvent> readEvents(const std::filesystem::path& parent);

}  // namespace mirelo::client::internal
