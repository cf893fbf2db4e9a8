#include "update-helper/control/session_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "contract/work_directory.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/resolve_path.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "update-helper/control/failure_reason.h"
#include "update-helper/control/install_request.h"
#include "update-helper/eventlog/event_log.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/records.h"

namespace mirelo {
namespace {

namespace stdfs = std::filesystem;

constexpr char kUnreadableRecord[] = "Unreadable update record";
constexpr char kUnexpectedFolder[] = "Unexpected update folder";
constexpr char kCannotInspect[] = "Cannot inspect update folder";
constexpr char kIdentityChanged[] = "Update folder identity changed";

StagingClaim claimOf(const UpdateStaging& staging) {
  return StagingClaim{staging.directory().string(), static_cast<int64_t>(staging.device()), staging.inode()};
}

void syncFolder(const stdfs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throwErrno("open", folder.string());
  if (::fsync(fd.get()) != 0) throwErrno("fsync", folder.string());
}

// The folder beside which the request's application is installed, links resolved as the
// session resolved them; nothing when there is no readable request.
struct RequestFacts {
  std::optional<std::string> version;
  std::optional<stdfs::path> applicationFolder;
};

RequestFacts requestFacts(const stdfs::path& directory) noexcept {
  RequestFacts facts;
  try {
    const InstallRequest request =
        decodeInstallRequest(readWholeFile((directory / contract::kInstallRequestFile).string()), &facts.version);
    facts.applicationFolder = resolveLinks(request.target()).parent_path();
  } catch (...) {
  }
  return facts;
}

// The reason a recorded folder stays, or nothing once it is gone (removed now or before).
std::optional<std::string> removeRecorded(const StagingClaim& claim, const RequestFacts& facts, bool* removed) {
  if (path_text::hasNul(claim.staging)) return kUnexpectedFolder;
  const stdfs::path folder = path_text::withoutTrailingSeparator(claim.staging);
  if (!UpdateStaging::isStagingName(folder.filename().string())) return kUnexpectedFolder;
  if (facts.applicationFolder && folder.parent_path() != *facts.applicationFolder) return kUnexpectedFolder;
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return kCannotInspect;
  }
  if (claim.stagingDevice < std::numeric_limits<int32_t>::min() ||
      claim.stagingDevice > std::numeric_limits<int32_t>::max()) {
    return kIdentityChanged;
  }
  try {
    // Name, type, identity, owner and mode are proven here; cleanup checks the identity again
    // before every removal attempt.
    UpdateStaging staging(folder, static_cast<int32_t>(claim.stagingDevice), claim.stagingInode);
    staging.cleanup(false);
  } catch (...) {
    return failureReason(std::current_exception());
  }
  *removed = true;
  return std::nullopt;
}

}  // namespace

void recordSessionStaging(const stdfs::path& session, const UpdateStaging& staging) {
  writeRecord(claimOf(staging), session / contract::kStagingFile);
}

void recordPreviousVersion(const stdfs::path& session, const UpdateStaging& staging) {
  writeRecord(claimOf(staging), session / contract::kPreviousFile);
}

void forgetPreviousVersion(const stdfs::path& session) {
  const stdfs::path record = session / contract::kPreviousFile;
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    throwErrno("unlink", record.string());
  }
  syncFolder(session);
}

void forgetSessionStaging(const stdfs::path& session, const stdfs::path& removed) noexcept {
  // The removal is made durable first: a power cut must not keep the records' removal and
  // undo the folder's.
  try {
    syncFolder(removed.parent_path());
  } catch (...) {
    return;
  }
  for (const std::string_view name : {contract::kPreviousFile, contract::kStagingFile}) {
    ::unlink((session / name).c_str());
  }
  try {
    syncFolder(session);
  } catch (...) {
  }
}

DiscardReport discardSessionStaging(const stdfs::path& directory) noexcept {
  DiscardReport report;
  try {
    const RequestFacts facts = requestFacts(directory);
    const auto keep = [&](std::string_view record, const std::string& staging, const std::string& reason) {
      report.kept.push_back({std::string(record), staging, reason});
      noteOutcome("update-staging-kept", facts.version, "discard", reason);
    };
    for (const std::string_view name : {contract::kStagingFile, contract::kPreviousFile, contract::kAdoptedFile}) {
      const stdfs::path record = directory / name;
      struct stat status {};
      if (::lstat(record.c_str(), &status) != 0) {
        if (errno != ENOENT) keep(name, "", kUnreadableRecord);
        continue;
      }
      std::optional<StagingClaim> claim;
      try {
        claim = readRecord<StagingClaim>(record);
      } catch (...) {
        // Not a record, or one that cannot be read now: either way it stays with its folder.
        keep(name, "", kUnreadableRecord);
        continue;
      }
      bool removed = false;
      if (const std::optional<std::string> reason = removeRecorded(*claim, facts, &removed)) {
        keep(name, claim->staging, *reason);
        continue;
      }
      const stdfs::path folder = path_text::withoutTrailingSeparator(claim->staging);
      if (removed) report.removed.push_back(folder.string());
      // "adopted.json" is the application's to remove, as it always is. The others go once
      // the folder's removal is durable.
      if (name != contract::kAdoptedFile) {
        try {
          syncFolder(folder.parent_path());
          ::unlink(record.c_str());
        } catch (...) {
        }
      }
    }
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
    nlohmann::json kept = nlohmann::json::array();
    for (const DiscardReport::Kept& entry : report.kept) {
      kept.push_back({{"record", entry.record}, {"staging", entry.staging}, {"reason", entry.reason}});
    }
    const nlohmann::json text = {{std::string(contract::kDiscardRemoved), report.removed},
                                 {std::string(contract::kDiscardKept), kept}};
    const std::string bytes = text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const stdfs::path destination = directory / contract::kDiscardReportFile;
    const stdfs::path temporary = directory / (std::string(contract::kPendingPrefix) + randomUuidText());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    fd.reset();
    if (written != bytes.size() || ::rename(temporary.c_str(), destination.c_str()) != 0) ::unlink(temporary.c_str());
  } catch (...) {
  }
}

}  // namespace mirelo
