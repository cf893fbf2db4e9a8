#include "mirelo/update_records.h"

#include <sstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/files.h"
#include "contract/failure_reasons.h"
#include "contract/records.h"
#include "contract/work_directory.h"

namespace mirelo::client {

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

std::optional<PreparedRecord> readPrepared(const fs::path& file) {
  const auto record = recordAt<contract::PreparedRecord>(file);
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

std::vector<LauncherEvent> readEvents(const fs::path& parent) {
  std::vector<LauncherEvent> events;
  for (const std::string_view name : {contract::kRotatedEventLog, contract::kEventLog}) {
    const auto text = readSmallFile(parent / name, contract::kEventLogSizeLimit);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      // A line still being appended by another process has no line feed yet.
      if (lines.eof()) break;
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
      event.rotated = name == contract::kRotatedEventLog;
      events.push_back(std::move(event));
    }
  }
  return events;
}

}  // namespace mirelo::client
