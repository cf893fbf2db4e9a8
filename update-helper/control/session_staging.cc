#include "update-helper/control/session_staging.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "contract/events.h"
#include "contract/failure_reasons.h"
#include "contract/work_directory.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/property_list.h"
#include "platform/resolve_path.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "update-helper/control/failure_reason.h"
#include "update-helper/control/install_request.h"
#include "update-helper/control/phase_file.h"
#include "update-helper/eventlog/event_log.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/records.h"

namespace mirelo {
namespace {

namespace stdfs = std::filesystem;


StagingClaim claimOf(const UpdateStaging& staging) {
  return StagingClaim{staging.directory().string(), static_cast<int64_t>(staging.device()), staging.inode()};
}

void syncFolder(const stdfs::path& folder) { fs::flushFolder(folder.string()); }

// What the session's request says: the version it installs and the application it installs
// it over (links resolved as the session resolved them); nothing when there is no readable
// request.
struct RequestFacts {
  std::optional<std::string> version;
  std::optional<stdfs::path> installed;
  std::optional<stdfs::path> applicationFolder;
};

RequestFacts requestFacts(const stdfs::path& directory) noexcept {
  RequestFacts facts;
  try {
    const InstallRequest request =
        decodeInstallRequest(readWholeFile((directory / contract::kInstallRequestFile).string()), &facts.version);
    facts.installed = resolveLinks(request.target());
    facts.applicationFolder = facts.installed->parent_path();
  } catch (...) {
    // An unreadable request leaves the facts unknown; the folders then count as possibly holding the previous version.
  }
  return facts;
}

// Whether an entry is there; one that cannot be looked at counts as there.
bool present(const stdfs::path& path) {
  try {
    (void)fs::lstatPath(path.string());
    return true;
  } catch (const std::system_error& error) {
    return error.code().value() != ENOENT;
  }
}

// Whether the folder that the record `name` of a session names may hold the application that
// the session's exchange swapped out. Only a folder proven not to is removed before the new
// version confirms its start: the exchange needs "ready" and "phase" in the directory; an
// adopted candidate is known by its inode, which stays with it in the folder until the
// exchange takes it away (and comes back with a rollback); a candidate made from the archive
// has the version the session installs and the application installed now has not, while
// after the exchange the installed application is that candidate.
bool mayHoldPrevious(std::string_view name, const stdfs::path& directory, const stdfs::path& folder,
                     const RequestFacts& facts) {
  const stdfs::path previous = directory / contract::kPreviousFile;
  if (present(previous)) {
    try {
      if (path_text::withoutTrailingSeparator(readRecord<StagingClaim>(previous).staging) == folder) return true;
    } catch (...) {
      // A record that cannot be read may name this very folder.
      return true;
    }
  }
  if (!present(directory / contract::kReadyFile) || !present(directory / contract::kPhaseFile)) return false;
  if (name == contract::kAdoptedFile) {
    PreparedCandidate adopted;
    try {
      adopted = readRecord<PreparedCandidate>(directory / name);
    } catch (...) {
      // Not a whole prepared record: nothing was adopted from it, so nothing was exchanged.
      return false;
    }
    if (adopted.bundle.empty() || adopted.bundle.find('/') != std::string::npos || adopted.bundle == "." ||
        adopted.bundle == ".." || path_text::hasNul(adopted.bundle)) {
      return true;
    }
    struct stat status {};
    try {
      status = fs::lstatPath((folder / adopted.bundle).string());
    } catch (const std::system_error& error) {
      return error.code().value() != ENOENT;
    }
    return !S_ISDIR(status.st_mode) || static_cast<uint64_t>(status.st_ino) != adopted.candidateInode;
  }
  if (!facts.version || !facts.installed) return true;
  const std::optional<std::string> installed = bundleVersion(*facts.installed);
  if (!installed || text::canonicallyEqual(*installed, *facts.version)) return true;
  try {
    for (const stdfs::directory_entry& entry : stdfs::directory_iterator(folder)) {
      if (!entry.is_directory() || entry.is_symlink()) continue;
      const std::optional<std::string> version = bundleVersion(entry.path());
      if (!version || !text::canonicallyEqual(*version, *facts.version)) return true;
    }
  } catch (...) {
    // A folder that cannot be listed may hold the previous version, unless it is gone.
    return !stdfs::exists(stdfs::symlink_status(folder));
  }
  return false;
}

// The reason a recorded folder stays, or nothing once it is gone (removed now or before).
std::optional<std::string> removeRecorded(const StagingClaim& claim, const RequestFacts& facts, bool* removed) {
  if (path_text::hasNul(claim.staging)) return contract::kUnexpectedFolderMessage;
  const stdfs::path folder = path_text::withoutTrailingSeparator(claim.staging);
  if (!UpdateStaging::isStagingName(folder.filename().string())) return contract::kUnexpectedFolderMessage;
  if (facts.applicationFolder && folder.parent_path() != *facts.applicationFolder) {
    return contract::kUnexpectedFolderMessage;
  }
  struct stat status {};
  try {
    status = fs::lstatPath(folder.string());
  } catch (const std::system_error& error) {
    if (error.code().value() == ENOENT) return std::nullopt;
    return contract::kCannotInspectFolderMessage;
  }
  if (claim.stagingDevice < std::numeric_limits<int32_t>::min() ||
      claim.stagingDevice > std::numeric_limits<int32_t>::max()) {
    return contract::kIdentityChangedMessage;
  }
  try {
    // Name, type, identity, owner and mode are proven here; cleanup checks the identity again
    // before every removal attempt.
    UpdateStaging staging(folder, static_cast<int32_t>(claim.stagingDevice), claim.stagingInode);
    staging.cleanup(false);
  } catch (...) {
    // Whatever stopped the removal becomes the reason the folder is kept.
    return failureReason(std::current_exception());
  }
  *removed = true;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> bundleVersion(const stdfs::path& bundle) {
  const std::optional<PropertyListDictionary> info = PropertyListDictionary::readBundleInfo(bundle);
  return info ? info->string("CFBundleShortVersionString") : std::nullopt;
}

void recordSessionStaging(const stdfs::path& session, const UpdateStaging& staging) {
  writeRecord(claimOf(staging), session / contract::kStagingFile);
}

void recordPreviousVersion(const stdfs::path& session, const UpdateStaging& staging) {
  writeRecord(claimOf(staging), session / contract::kPreviousFile);
}

void forgetPreviousVersion(const stdfs::path& session) {
  const stdfs::path record = session / contract::kPreviousFile;
  if (const int error = fs::removeFile(record.string()); error != 0 && error != ENOENT) {
    throwErrno(error, "unlink", record.string());
  }
  syncFolder(session);
}

void recordKeptVersion(const stdfs::path& session, const contract::KeptRecord& record) {
  writeRecord(record, session / contract::kKeptFile);
}

void forgetKeptVersion(const stdfs::path& session) {
  const stdfs::path record = session / contract::kKeptFile;
  if (const int error = fs::removeFile(record.string()); error != 0 && error != ENOENT) {
    throwErrno(error, "unlink", record.string());
  }
  syncFolder(session);
}

void forgetSessionStaging(const stdfs::path& session, const stdfs::path& removed) noexcept {
  // The removal is made durable first: a power cut must not keep the records' removal and
  // undo the folder's.
  try {
    syncFolder(removed.parent_path());
  } catch (...) {
    // Not durable yet: the records stay and keep naming the folder for a later discard.
    return;
  }
  for (const std::string_view name : {contract::kKeptFile, contract::kPreviousFile, contract::kStagingFile}) {
    (void)fs::removeFile((session / name).string());
  }
  try {
    syncFolder(session);
  } catch (...) {
    // The records are gone; the folder's next flush makes that durable.
  }
}

DiscardReport discardSessionStaging(const stdfs::path& directory, const EventLog& events) noexcept {
  DiscardReport report;
  try {
    const RequestFacts facts = requestFacts(directory);
    const auto keep = [&](std::string_view record, const std::string& staging, const std::string& reason) {
      report.kept.push_back({std::string(record), staging, reason});
      // A previous version kept for its session is what the session left on purpose.
      if (reason != contract::kStartNotConfirmedMessage) {
        events.note(contract::kOutcomeStagingKept, facts.version, contract::kStageDiscard, reason);
      }
    };
    // "complete" is written by the new version once it started, or by the client when it
    // started after its session had ended: only then may the previous version go.
    const bool confirmed = phaseIn((directory / contract::kPhaseFile).string()) == Phase::kComplete;
    for (const std::string_view name : {contract::kStagingFile, contract::kPreviousFile, contract::kAdoptedFile}) {
      const stdfs::path record = directory / name;
      try {
        (void)fs::lstatPath(record.string());
      } catch (const std::system_error& error) {
        if (error.code().value() != ENOENT) keep(name, "", contract::kUnreadableRecordMessage);
        continue;
      }
      std::optional<StagingClaim> claim;
      try {
        claim = readRecord<StagingClaim>(record);
      } catch (...) {
        // Not a record, or one that cannot be read now: either way it stays with its folder.
        keep(name, "", contract::kUnreadableRecordMessage);
        continue;
      }
      const stdfs::path folder = path_text::withoutTrailingSeparator(claim->staging);
      if (!confirmed && !path_text::hasNul(claim->staging) &&
          (name == contract::kPreviousFile || mayHoldPrevious(name, directory, folder, facts))) {
        keep(name, claim->staging, contract::kStartNotConfirmedMessage);
        continue;
      }
      bool removed = false;
      if (const std::optional<std::string> reason = removeRecorded(*claim, facts, &removed)) {
        keep(name, claim->staging, *reason);
        continue;
      }
      if (removed) report.removed.push_back(folder.string());
      // "adopted.json" is the application's to remove, as it always is. The others go once
      // the folder's removal is durable.
      if (name != contract::kAdoptedFile) {
        try {
          syncFolder(folder.parent_path());
          (void)fs::removeFile(record.string());
        } catch (...) {
          // The record stays with a removed folder; a later discard forgets it.
        }
      }
    }
    // A previous version kept for going back is gone with its record: so is the note that kept it.
    if (!present(directory / contract::kPreviousFile)) (void)fs::removeFile((directory / contract::kKeptFile).string());
  } catch (...) {
    // Housekeeping reports through what it returns and what remains on disk.
  }
  return report;
}

void writeDiscardReport(const stdfs::path& directory, const DiscardReport& report) noexcept {
  // Renamed into place whole, but not flushed: a flush of the work directory here would make
  // the removal of a preparation's record durable before the removal of its folder is (the
  // store's discard flushes neither), and a power cut could then leave the folder's content
  // named by no record. A report lost in a cut is harmless; the next discard writes one.
  try {
    // A path read from a record need not be UTF-8: what is not is replaced, not refused.
    const std::string bytes =
        contract::encodeRecord(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    fs::AtomicWriteOptions options;
    options.temporaryPrefix = std::string(contract::kPendingPrefix);
    options.mode = 0600;
    options.flush = false;
    fs::writeFileAtomically((directory / contract::kDiscardReportFile).string(), bytes, options);
  } catch (...) {
    // A report that cannot be written is harmless; the next discard writes one.
  }
}

}  // namespace mirelo
