#include "update-helper/control/roll_back.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/work_directory.h"
#include "platform/process_session.h"
#include "platform/resolve_path.h"
#include "update-helper/common/helper_process.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/control/failure_recorder.h"
#include "update-helper/control/install_request.h"
#include "update-helper/control/phase_file.h"
#include "update-helper/control/session_staging.h"
#include "update-helper/eventlog/event_log.h"
#include "update-helper/install/atomic_install.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/records.h"

namespace mirelo {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kStage = contract::kStageRollBack;
constexpr char kNothingToPutBack[] = "No previous version to put back";
constexpr char kStillRunning[] = "Application is still running";

void putBack(const stdfs::path& directory, const std::optional<std::string>& version) {
  const InstallRequest request = decodeInstallRequest(
      readWholeFile((directory / contract::kInstallRequestFile).string()));
  if (phaseIn((directory / contract::kPhaseFile).string()) == Phase::kComplete) {
    throw InstallFailure::invalid(kNothingToPutBack).withDetail("the new version confirmed its start");
  }
  const stdfs::path previousRecord = directory / contract::kPreviousFile;
  std::optional<StagingClaim> previous;
  try {
    previous = readRecord<StagingClaim>(previousRecord);
  } catch (const std::exception& error) {
    throw InstallFailure::invalid(kNothingToPutBack).because(error);
  }
  const stdfs::path target = resolveLinks(request.target());
  // The version that would be taken out must not be running, nor anything it started from
  // its bundle.
  if (anyProcessRunsFrom(target.string())) {
    throw InstallFailure::invalid(kStillRunning).withDetail("a program of " + target.string() + " runs");
  }
  std::unique_ptr<AtomicInstall> transaction =
      AtomicInstall::restoring(previous->staging, previous->stagingDevice, previous->stagingInode, target);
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
  noteOutcome("update-rolled-back", version ? std::optional<std::string_view>(*version) : std::nullopt, kStage);
}

}  // namespace

int32_t runRollBack() {
  const stdfs::path directory = helperProcess().directory;
  std::optional<std::string> version;
  try {
    decodeInstallRequest(readWholeFile((directory / contract::kInstallRequestFile).string()), &version);
  } catch (...) {
    // The failure below says why.
  }
  try {
    putBack(directory, version);
    return contract::kExitDone;
  } catch (...) {
    recordSessionFailure(std::current_exception(), std::string(kStage), version, "update-rollback-failed");
    return contract::kExitFailed;
  }
}

}  // namespace mirelo
