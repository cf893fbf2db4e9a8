#include "client/internal/update_records.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/files.h"
#include "contract/failure_reasons.h"
#include "contract/records.h"
#include "contract/work_directory.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace mirelo::client::internal {

namespace fs = std::filesystem;

namespace {

// The record at `path` by the contract's reader and decoder; nothing when the file cannot
// be read or is not the record.
template <class Record>
std::optional<Record> recordAt(const fs::path& path) {
  try {
    return contract::readRecord<Record>(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const contract::RecordError&) {
    return std::nullopt;
  }
}

contract::PrepareRequest toContract(const PrepareRequest& request) {
  contract::PrepareRequest record{request.archive.string(), request.executable.string(), request.version, request.tag};
  if (request.delta) record.delta = request.delta->string();
  return record;
}

contract::InstallRequest toContract(const InstallRequest& request) {
  contract::InstallRequest record;
  record.archive = request.archive.string();
  record.executable = request.executable.string();
  record.version = request.version;
  record.pid = request.pid;
  if (request.prepared) record.prepared = request.prepared->string();
  if (request.delta) record.delta = request.delta->string();
  record.keepPrevious = request.keepPrevious;
  record.relaunch = !request.atQuit;
  return record;
}

// The public enumerators and the helper's codes, both directions from one table.
struct CodeName {
  FailureCode code;
  std::string_view name;
};
constexpr CodeName kCodeNames[] = {
    {FailureCode::kNoSpace, "not-enough-disk-space"},
    {FailureCode::kCancelled, "update-preparation-was-cancelled"},
    {FailureCode::kInvalidRequest, "invalid-update-request"},
    {FailureCode::kUnreadableRecord, "unreadable-update-record"},
    {FailureCode::kCannotRecord, "cannot-record-prepared-update"},
    {FailureCode::kUnexpectedFolder, "unexpected-update-folder"},
    {FailureCode::kCannotInspectFolder, "cannot-inspect-update-folder"},
    {FailureCode::kCannotRemoveFolder, "cannot-remove-update-folder"},
    {FailureCode::kFolderIdentityChanged, "update-folder-identity-changed"},
    {FailureCode::kFolderNotWritable, "update-folder-is-not-writable"},
    {FailureCode::kStartNotConfirmed, "update-start-not-confirmed"},
    {FailureCode::kCannotOpenVolume, "cannot-open-update-volume"},
    {FailureCode::kCannotInspectVolume, "cannot-inspect-update-volume"},
    {FailureCode::kNotLocalVolume, "atomic-updates-require-a-local-apfs-volume"},
    {FailureCode::kInvalidArchive, "invalid-update-archive"},
    {FailureCode::kUnsafeEntry, "unsafe-archive-entry"},
    {FailureCode::kNotOneApplication, "archive-must-contain-one-application"},
    {FailureCode::kCannotInspectLink, "cannot-inspect-archive-link"},
    {FailureCode::kAmbiguousLink, "ambiguous-archive-link-name"},
    {FailureCode::kDuplicateLink, "duplicate-archive-link"},
    {FailureCode::kUnsafePath, "unsafe-archive-path"},
    {FailureCode::kUnsafeLink, "unsafe-archive-link"},
    {FailureCode::kLinkEscapes, "archive-link-escapes-bundle"},
    {FailureCode::kEscapes, "archive-escapes-bundle"},
    {FailureCode::kPreparationFailed, "update-preparation-failed"},
    {FailureCode::kCannotOpenFile, "cannot-open-update-file"},
    {FailureCode::kCannotFlushFile, "cannot-flush-update-file"},
    {FailureCode::kCannotFlushVolume, "cannot-durably-flush-update"},
    {FailureCode::kIdentityMismatch, "update-identity-mismatch"},
    {FailureCode::kNotNewer, "update-is-not-newer-than-the-installed-version"},
    {FailureCode::kCannotVerifyInstalled, "cannot-verify-installed-application-identity"},
    {FailureCode::kSignatureMismatch, "update-signature-mismatch"},
    {FailureCode::kCannotReadSignature, "cannot-read-update-signature"},
    {FailureCode::kCannotInspectUpdate, "cannot-inspect-update"},
    {FailureCode::kUnexpectedEntry, "unexpected-update-entry"},
    {FailureCode::kCannotPark, "cannot-park-prepared-update"},
    {FailureCode::kPreparedChanged, "prepared-update-changed"},
    {FailureCode::kSignatureChanged, "prepared-update-signature-changed"},
    {FailureCode::kPreparedMismatch, "prepared-update-does-not-match"},
    {FailureCode::kInvalidDelta, "invalid-update-delta"},
    {FailureCode::kOtherDeltaBase, "delta-base-is-not-the-installed-application"},
    {FailureCode::kDeltaTargetMismatch, "delta-target-mismatch"},
    {FailureCode::kStillRunning, "application-is-still-running"},
    {FailureCode::kReplacementFailed, "atomic-replacement-failed"},
    {FailureCode::kPreviousChanged, "previous-version-changed"},
    {FailureCode::kDidNotStart, "updated-application-did-not-start"},
    {FailureCode::kInstalledChanged, "installed-version-changed"},
};

// The errno of "native-error-<code>" (a decimal number that may be negative), or nothing.
std::optional<int> nativeErrorOf(std::string_view name) {
  if (!name.starts_with(contract::kNativeErrorPrefix)) return std::nullopt;
  std::string_view digits = name.substr(std::string_view(contract::kNativeErrorPrefix).size());
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::string_view failureCodeName(FailureCode code) {
  for (const CodeName& entry : kCodeNames) {
    if (entry.code == code) return entry.name;
  }
  return {};
}

FailureCode failureCodeOf(std::string_view codeName) {
  for (const CodeName& entry : kCodeNames) {
    if (entry.name == codeName) return entry.code;
  }
  return nativeErrorOf(codeName) ? FailureCode::kNativeError : FailureCode::kUnknown;
}

std::string encodeRequest(const PrepareRequest& request) { return contract::recordText(toContract(request)); }

std::string encodeRequest(const InstallRequest& request) { return contract::recordText(toContract(request)); }

std::optional<Failure> readFailure(const fs::path& folder) {
  const auto record = recordAt<contract::FailureRecord>(folder / contract::kFailureFile);
  if (!record) return std::nullopt;
  // Helpers before the detail member wrote none; a detail of the wrong type is left out. A
  // record without a code gets the one its reason has.
  Failure failure;
  failure.stage = record->stage;
  failure.reason = record->reason;
  failure.detail = record->detail.value_or("");
  failure.codeName = record->code ? *record->code : std::string(contract::reasonCode(record->reason));
  failure.code = failureCodeOf(failure.codeName);
  if (failure.code == FailureCode::kNativeError) failure.nativeError = *nativeErrorOf(failure.codeName);
  return failure;
}

std::optional<PreparedRecord> readPrepared(const fs::path& path) {
  const auto record =
      recordAt<contract::PreparedRecord>(isRealFolder(path) ? path / contract::kPreparedFile : path);
  if (!record) return std::nullopt;
  PreparedRecord r;
  r.schema = record->schema;
  r.version = record->version;
  r.tag = record->tag;
  r.target = record->target;
  r.staging = record->staging;
  r.bundle = record->bundle;
  r.inventory = record->inventory;
  r.cdhash = record->cdhash;
  r.stagingDevice = record->stagingDevice;
  r.stagingInode = record->stagingInode;
  r.candidateInode = record->candidateInode;
  return r;
}

std::optional<InstallRequest> readInstallRequest(const fs::path& folder) {
  const auto record = recordAt<contract::InstallRequest>(folder / contract::kInstallRequestFile);
  if (!record) return std::nullopt;
  InstallRequest request;
  request.archive = record->archive;
  request.executable = record->executable;
  request.version = record->version;
  request.pid = static_cast<pid_t>(record->pid);
  if (record->prepared) request.prepared = fs::path(*record->prepared);
  if (record->delta) request.delta = fs::path(*record->delta);
  request.keepPrevious = record->keepPrevious;
  request.atQuit = !record->relaunch;
  return request;
}

namespace {

// One generation of the log, open: what it is and how large it was when opened.
struct LogFile {
  UniqueFd fd;
  EventPosition at;  // its identity, offset 0
  uint64_t size = 0;
  bool rotated = false;
};

// The regular file `name` of the log, opened without following a link; nothing when it is
// missing, not a regular file, or larger than a generation may grow.
std::optional<LogFile> openLog(const fs::path& parent, std::string_view name) {
  LogFile log;
  try {
    log.fd = mirelo::fs::openNoFollow((parent / name).string());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const auto info = mirelo::fs::tryStatOf(log.fd.get());
  if (!info || !S_ISREG(info->st_mode) || static_cast<uint64_t>(info->st_size) > contract::kEventLogSizeLimit) {
    return std::nullopt;
  }
  log.at = {static_cast<uint64_t>(info->st_dev), static_cast<uint64_t>(info->st_ino), 0};
  log.size = static_cast<uint64_t>(info->st_size);
  log.rotated = name == contract::kRotatedEventLog;
  return log;
}

bool sameFile(const EventPosition& a, const EventPosition& b) { return a.device == b.device && a.inode == b.inode; }

// The bytes of `log` from `offset` to the size it had when opened (less when it is shorter
// now); nothing when a read fails.
std::optional<std::string> readFrom(const LogFile& log, uint64_t offset) {
  std::string text(log.size > offset ? log.size - offset : 0, '\0');
  size_t done = 0;
  try {
    while (done < text.size()) {
      const size_t got = mirelo::fs::readSomeAt(log.fd.get(), text.data() + done, text.size() - done, offset + done);
      if (got == 0) break;
      done += got;
    }
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  text.resize(done);
  return text;
}

// Whether `offset` of `log` is the end of a line (or its start): a position that is not was
// not made by a reader of this log, and the log is read from its start instead.
bool atLineEnd(const LogFile& log, uint64_t offset) {
  if (offset == 0) return true;
  if (offset > log.size) return false;
  char before = 0;
  try {
    return mirelo::fs::readSomeAt(log.fd.get(), &before, 1, offset - 1) == 1 && before == '\n';
  } catch (const std::system_error&) {
    return false;
  }
}

// Appends the events of the whole lines of `log` from `offset`; the offset after the last
// whole line.
uint64_t readLines(const LogFile& log, uint64_t offset, std::vector<LauncherEvent>& events) {
  const auto text = readFrom(log, offset);
  if (!text) return offset;
  // A line still being appended by another process has no line feed yet.
  const size_t end = text->rfind('\n');
  if (end == std::string::npos) return offset;
  std::istringstream lines(text->substr(0, end + 1));
  std::string line;
  while (std::getline(lines, line)) {
    contract::EventRecord record;
    try {
      record = contract::decodeRecord<contract::EventRecord>(
          nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
    } catch (const contract::RecordError&) {
      continue;
    }
    LauncherEvent event;
    event.schema = record.schema;
    event.id = std::move(record.id);
    event.outcome = std::move(record.outcome);
    event.stage = std::move(record.stage);
    event.at = std::move(record.at);
    event.version = std::move(record.version);
    event.kind = std::move(record.kind);
    event.rotated = log.rotated;
    events.push_back(std::move(event));
  }
  return offset + end + 1;
}

}  // namespace

EventBatch readEventsSince(const fs::path& parent, const EventPosition& since) {
  EventBatch batch;
  batch.next = since;
  // The current generation first: a rotation between the two opens then shows as both names
  // leading to the same file, which is read once, as the current one. The lines appended to
  // the fresh log meanwhile wait for the next read, which finds this file rotated.
  std::optional<LogFile> current = openLog(parent, contract::kEventLog);
  std::optional<LogFile> rotated = openLog(parent, contract::kRotatedEventLog);
  if (current && rotated && sameFile(current->at, rotated->at)) rotated.reset();

  const bool inCurrent = current && sameFile(since, current->at) && atLineEnd(*current, since.offset);
  const bool inRotated = !inCurrent && rotated && sameFile(since, rotated->at) && atLineEnd(*rotated, since.offset);
  if (rotated && !inCurrent) {
    const uint64_t end = readLines(*rotated, inRotated ? since.offset : 0, batch.events);
    batch.next = rotated->at;
    batch.next.offset = end;
  }
  if (current) {
    const uint64_t end = readLines(*current, inCurrent ? since.offset : 0, batch.events);
    batch.next = current->at;
    batch.next.offset = end;
  }
  return batch;
}

std::vector<LauncherEvent> readEvents(const fs::path& parent) { return readEventsSince(parent, {}).events; }

}  // namespace mirelo::client::internal
