#include "update-helper/control/roll_back.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/events.h"
#include "contract/work_directory.h"
#include "platform/process_session.h"
#include "platform/resolve_path.h"
#include "platform/text.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/control/failure_recorder.h"
#include "update-helper/control/install_request.h"
#include "update-helper/control/phase_file.h"
#include "update-helper/control/session_staging.h"
#include "update-helper/eventlog/event_log.h"
#include "update-helper/install/atomic_install.h"
#include "contract/failure_reasons.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/records.h"

namespace mirelo {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kStage = contract::kStageRollBack;

// There is nothing to put back: no record names a folder, the new version confirmed, or the
// folder holds no previous version (no exchange happened, or a rollback happened since).
struct NothingToPutBack {};

// The staging folder that holds the previous version, by the record that names it:
// "previous.json", written once the exchange was durable, or else the record that named the
// folder before (a session killed between the exchange and "previous.json").
StagingClaim recordedFolder(const stdfs::path& directory) {
  for (const std::string_view name : {contract::kPreviousFile, contract::kStagingFile, contract::kAdoptedFile}) {
    const stdfs::path record = directory / name;
    if (!stdfs::exists(stdfs::symlink_status(record))) continue;
    try {
      return readRecord<StagingClaim>(record);
    } catch (const std::exception& error) {
      throw InstallFailure::invalid(contract::kUnreadableRecordMessage).because(error);
    }
  }
  throw NothingToPutBack{};
}

void putBack(const HelperContext& context, const InstallRequest& request) {
  const stdfs::path directory = context.directory;
  if (phaseIn((directory / contract::kPhaseFile).string()) == Phase::kComplete) {
    throw NothingToPutBack{};
  }
  const StagingClaim previous = recordedFolder(directory);
  const stdfs::path target = resolveLinks(request.target());
  // The exchange put the requested version in place and the version it replaced into the
  // folder; a rollback since, or no exchange at all, leaves the requested version in the
  // folder (or nothing there).
  const std::optional<std::string> installedVersion = bundleVersion(target);
  if (!installedVersion || !text::canonicallyEqual(*installedVersion, request.version)) {
    throw NothingToPutBack{};
  }
  const std::optional<std::string> folderVersion = bundleVersion(stdfs::path(previous.staging) / target.filename());
  if (!folderVersion || text::canonicallyEqual(*folderVersion, request.version)) {
    throw NothingToPutBack{};
  }
  // The version that would be taken out must not be running, nor anything it started from
  // its bundle.
  if (anyProcessRunsFrom(target.string())) {
    throw InstallFailure::invalid(contract::kStillRunningMessage)
        .withDetail("a program of " + target.string() + " runs");
  }
  auto transaction = std::make_unique<AtomicInstall>(
      install::stagePrevious(previous.staging, previous.stagingDevice, previous.stagingInode, target), 0);
  transaction->commit(true);
  // The previous version is installed again: its record goes first, then the folder, which
  // now holds the version that was taken out, with the records that name it.
  try {
    forgetPreviousVersion(directory);
    transaction->stagingOwner().cleanup(true);
    forgetSessionStaging(directory, transaction->staging());
  } catch (...) {
    // What is left is named by its record, or unnamed and empty of anything installed; a
    // discard of the directory removes it.
  }
  context.events.note(contract::kOutcomeRolledBack, request.version, kStage);
}

}  // namespace

int32_t runRollBack(const HelperContext& context) {
  const stdfs::path directory = context.directory;
  std::optional<std::string> version;
  try {
    putBack(context,
            decodeInstallRequest(readWholeFile((directory / contract::kInstallRequestFile).string()), &version));
    return contract::kExitDone;
  } catch (const NothingToPutBack&) {
    return contract::kExitNothingToPutBack;
  } catch (...) {
    recordSessionFailure(context, std::current_exception(), std::string(kStage), version,
                         contract::kOutcomeRollbackFailed);
    return contract::kExitFailed;
  }
}

}  // namespace mirelo
