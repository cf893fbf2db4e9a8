#pragma once

// The files the application and the update helper exchange, as typed values: the requests
// the application hands to the helper, why the helper failed, what a preparation parked and
// the launcher event log. Everything read here was written by another process and is treated
// as untrusted: a record that is a link, too large, not JSON or of the wrong shape is absent.
//
// Inline over the C interface of <mirelo/update_client_c.h>, like every header of the C++
// interface (see <mirelo/client_error.h>): these types live in the application, never in the
// library, so a member added to one of them in a later version changes nothing for an
// application built before.


// The library's own code throws and catches the internal types of client/internal/: were it
// to use this inline layer, its exceptions would pass the C interface's handlers by.
#ifdef MIRELO_CLIENT_IMPLEMENTATION
#error "the client library's implementation includes client/internal/ headers, not the inline C++ layer"
#endif

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mirelo/client_error.h>
#include <mirelo/update_client_c.h>

namespace mirelo::client {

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
inline std::string_view failureCodeName(FailureCode code) {
  return mirelo_failure_code_name(static_cast<mirelo_failure_code>(code));
}
// The enumerator of a code as failure.json or an event's kind names it ("native-error-13" is
// kNativeError); kUnknown for a code this library does not know.
inline FailureCode failureCodeOf(std::string_view codeName) {
  return static_cast<FailureCode>(mirelo_failure_code_of(std::string(codeName).c_str()));
}

// failure.json: why the last run on a work directory failed, as the helper recorded it.
struct Failure {
  std::string stage;   // "background", "preparing", "replacement-or-relaunch", "cleanup", "roll-back", "go-back"
  std::string reason;  // the helper's fixed English text: show it, never compare it
  std::string detail;  // what to fix: names, expected and found values; empty when not recorded
  std::string codeName;  // failure.json's "code": "invalid-update-archive", "native-error-2"
  FailureCode code = FailureCode::kUnknown;  // what to switch on
  int nativeError = 0;  // with FailureCode::kNativeError: the errno (3840: not JSON; -1: none)

  friend bool operator==(const Failure&, const Failure&) = default;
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

// Where a reader of the event log stopped: readEvents(parent, cursor) gives the events after
// it and moves it past them, so that an application reads each event once. A fresh cursor
// reads the whole log. Its content is the library's (mirelo_event_cursor): keep it as it is.
struct EventCursor {
  mirelo_event_cursor position{};
};

namespace detail {

inline mirelo_failure emptyFailure() {
  mirelo_failure failure{};
  failure.size = sizeof failure;
  return failure;
}

inline std::optional<Failure> failureOf(const mirelo_failure& from) {
  if (!from.recorded) return std::nullopt;
  return Failure{from.stage, from.reason, from.detail, from.code_name, static_cast<FailureCode>(from.code),
                 from.native_error};
}

struct FreeEventList {
  void operator()(mirelo_event_list* list) const { mirelo_event_list_free(list); }
};
using EventList = std::unique_ptr<mirelo_event_list, FreeEventList>;

// The events of a list of the C interface; `cursor`, when given, moves past them.
inline std::vector<LauncherEvent> eventsOf(const EventList& list, EventCursor* cursor) {
  std::vector<LauncherEvent> events;
  const size_t count = mirelo_event_list_count(list.get());
  events.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    mirelo_event from{};
    from.size = sizeof from;
    mirelo_error error;
    check(mirelo_event_list_get(list.get(), i, &from, &error), error);
    LauncherEvent event;
    event.schema = from.schema;
    event.id = from.id;
    event.outcome = from.outcome;
    event.stage = from.stage;
    event.at = from.at;
    if (from.has_version) event.version = from.version;
    if (from.has_kind) event.kind = from.kind;
    event.rotated = from.rotated != 0;
    events.push_back(std::move(event));
  }
  if (cursor != nullptr) mirelo_event_list_cursor(list.get(), &cursor->position);
  return events;
}

}  // namespace detail

// failure.json in `folder`; nothing when absent or unusable.
inline std::optional<Failure> readFailure(const std::filesystem::path& folder) {
  mirelo_failure failure = detail::emptyFailure();
  mirelo_error error;
  detail::check(mirelo_failure_read(folder.c_str(), &failure, &error), error);
  return detail::failureOf(failure);
}

// The update a preparation parked: `path` is the preparation directory or its prepared.json;
// nothing when there is no usable record.
inline std::optional<PreparedRecord> readPrepared(const std::filesystem::path& path) {
  mirelo_prepared* handle = nullptr;
  mirelo_error error;
  detail::check(mirelo_prepared_read(path.c_str(), &handle, &error), error);
  if (handle == nullptr) return std::nullopt;
  const std::unique_ptr<mirelo_prepared, void (*)(mirelo_prepared*)> owned(handle, mirelo_prepared_free);
  PreparedRecord record;
  record.schema = static_cast<int64_t>(mirelo_prepared_number(handle, MIRELO_PREPARED_SCHEMA));
  record.version = mirelo_prepared_text(handle, MIRELO_PREPARED_VERSION);
  record.tag = mirelo_prepared_text(handle, MIRELO_PREPARED_TAG);
  record.target = mirelo_prepared_text(handle, MIRELO_PREPARED_TARGET);
  record.staging = mirelo_prepared_text(handle, MIRELO_PREPARED_STAGING);
  record.bundle = mirelo_prepared_text(handle, MIRELO_PREPARED_BUNDLE);
  record.inventory = mirelo_prepared_text(handle, MIRELO_PREPARED_INVENTORY);
  record.cdhash = mirelo_prepared_text(handle, MIRELO_PREPARED_CDHASH);
  record.stagingDevice = static_cast<int64_t>(mirelo_prepared_number(handle, MIRELO_PREPARED_STAGING_DEVICE));
  record.stagingInode = mirelo_prepared_number(handle, MIRELO_PREPARED_STAGING_INODE);
  record.candidateInode = mirelo_prepared_number(handle, MIRELO_PREPARED_CANDIDATE_INODE);
  return record;
}

// The events of the log in `parent` after `cursor`, oldest first, both generations; lines that
// are not whole JSON objects of the log's shape are skipped. The cursor moves past them.
inline std::vector<LauncherEvent> readEvents(const std::filesystem::path& parent, EventCursor& cursor) {
  mirelo_event_list* list = nullptr;
  mirelo_error error;
  detail::check(mirelo_events_read(parent.c_str(), &cursor.position, &list, &error), error);
  return detail::eventsOf(detail::EventList(list), &cursor);
}

// The whole log of `parent`, oldest first.
inline std::vector<LauncherEvent> readEvents(const std::filesystem::path& parent) {
  EventCursor start;
  return readEvents(parent, start);
}

}  // namespace mirelo::client
