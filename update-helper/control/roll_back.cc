#include "update-helper/control/roll_back.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/events.h"
#include "contract/work_directory.h"
#include "platform/fs.h"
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

// There is nothing to put back: no record names a folder, the new version confirmed, or the
// folder holds no previous version (no exchange happened, or a rollback happened since).
struct NothingToPutBack {};

// A record of the session directory; one that cannot be read is "Unreadable update record".
template <class Record>
Record readSessionRecord(const stdfs::path& record) {
  try {
    return readRecord<Record>(record);
  } catch (const std::exception& error) {
    throw InstallFailure::invalid(contract::kUnreadableRecordMessage).because(error);
  }
}

// The staging folder that holds the previous version, by the record that names it:
// "previous.json", written once the exchange was durable, or else the record that named the
// folder before (a session killed between the exchange and "previous.json").
StagingClaim recordedFolder(const stdfs::path& directory) {
  for (const std::string_view name : {contract::kPreviousFile, contract::kStagingFile, contract::kAdoptedFile}) {
    const stdfs::path record = directory / name;
    if (!stdfs::exists(stdfs::symlink_status(record))) continue;
    return readSessionRecord<StagingClaim>(record);
  }
  throw NothingToPutBack{};
}

// Puts the previous version that the staging folder `previous` holds back in place of the
// application at `target`, in one exchange with every check of a commit, once no program of
// the application runs and the previous version holds in full (install::stagePrevious).
// `requireInstalled`, when given, judges the application as that proof inspected it, before
// anything moves. The version taken out is then removed with the records that name it.
void exchangeBack(const stdfs::path& directory, const StagingClaim& previous, const stdfs::path& target,
                  const std::function<void(const InstalledApplication&)>& requireInstalled = {}) {
  // The version that would be taken out must not be running, nor anything it started from
  // its bundle.
  if (anyProcessRunsFrom(target.string())) {
    throw InstallFailure::invalid(contract::kStillRunningMessage)
        .withDetail("a program of " + target.string() + " runs");
  }
  StagedCandidate staged = install::stagePrevious(previous.staging, previous.stagingDevice, previous.stagingInode, target);
  if (requireInstalled) requireInstalled(staged.installed);
  auto transaction = std::make_unique<AtomicInstall>(std::move(staged), 0);
  transaction->commit(true);
  // The previous version is installed again: its records go first, then the folder, which
  // now holds the version that was taken out, with the records that name it.
  try {
    forgetKeptVersion(directory);
    forgetPreviousVersion(directory);
    transaction->stagingOwner().cleanup(true);
    forgetSessionStaging(directory, transaction->staging());
  } catch (...) {
    // What is left is named by its record, or unnamed and empty of anything installed; a
    // discard of the directory removes it.
  }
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
  exchangeBack(directory, previous, target);
  context.events.note(contract::kOutcomeRolledBack, request.version, contract::kStageRollBack);
}

[[noreturn]] void installedChanged(std::string detail) {
  throw InstallFailure::invalid(contract::kInstalledChangedMessage).withDetail(std::move(detail));
}

void goBack(const HelperContext& context, const InstallRequest& request) {
  const stdfs::path directory = context.directory;
  // Only a session whose new version confirmed its start keeps its previous version on
  // purpose; before that, --roll-back is the way back. A phase file that cannot be read is a
  // failure, not an answer.
  if (presentPhaseIn((directory / contract::kPhaseFile).string()) != Phase::kComplete || !stdfs::exists(stdfs::symlink_status(directory / contract::kKeptFile))) {
    throw NothingToPutBack{};
  }
  const contract::KeptRecord kept = readSessionRecord<contract::KeptRecord>(directory / contract::kKeptFile);
  const StagingClaim previous = readSessionRecord<StagingClaim>(directory / contract::kPreviousFile);
  const stdfs::path target = resolveLinks(request.target());
  if (!text::canonicallyEqual(kept.target, target.string())) {
    installedChanged("the session installed " + kept.target + ", the request names " + target.string());
  }
  const std::optional<std::string> installedVersion = bundleVersion(target);
  const std::optional<std::string> folderVersion = bundleVersion(stdfs::path(previous.staging) / target.filename());
  // An earlier going back that was cut short after its exchange: the kept version is
  // installed again and the folder holds the version it replaced. Nothing is left to do here;
  // that folder goes with the session directory (a discard, or the next confirmed start).
  if (installedVersion && folderVersion && !text::canonicallyEqual(*installedVersion, kept.version) &&
      text::canonicallyEqual(*folderVersion, kept.version) && text::canonicallyEqual(kept.version, request.version)) {
    throw NothingToPutBack{};
  }
  if (!installedVersion || !text::canonicallyEqual(*installedVersion, kept.version) ||
      !text::canonicallyEqual(kept.version, request.version)) {
    installedChanged(target.string() + " is version " + installedVersion.value_or("(none)") +
                     "; the session that kept the previous version installed " + kept.version +
                     ": go back only to the version installed right before the last update");
  }
  if (folderVersion && text::canonicallyEqual(*folderVersion, kept.version)) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage)
        .withDetail(previous.staging + " holds version " + *folderVersion + ", the version installed now");
  }
  exchangeBack(directory, previous, target, [&](const InstalledApplication& installed) {
    const fs::FileIdentity expected{static_cast<dev_t>(kept.targetDevice), static_cast<ino_t>(kept.targetInode)};
    if (installed.identity != expected) {
      installedChanged(target.string() + " is no longer the bundle that the session installed: another copy "
                       "was put there since");
    }
  });
  context.events.note(contract::kOutcomeWentBack, request.version, contract::kStageGoBack);
}

// Runs `body` on the request of the session directory: 0 when it put a version back, 6 when
// there was nothing to put back, 1 after recording why it failed.
int32_t runPuttingBack(const HelperContext& context, std::string_view stage, std::string_view failedOutcome,
                       void (*body)(const HelperContext&, const InstallRequest&)) {
  const stdfs::path directory = context.directory;
  std::optional<std::string> version;
  try {
    body(context, decodeInstallRequest(readWholeFile((directory / contract::kInstallRequestFile).string()), &version));
    return contract::kExitDone;
  } catch (const NothingToPutBack&) {
    return contract::kExitNothingToPutBack;
  } catch (...) {
    recordSessionFailure(context, std::current_exception(), std::string(stage), version, failedOutcome);
    return contract::kExitFailed;
  }
}

}  // namespace

int32_t runRollBack(const HelperContext& context) {
  return runPuttingBack(context, contract::kStageRollBack, contract::kOutcomeRollbackFailed, putBack);
}

int32_t runGoBack(const HelperContext& context) {
  return runPuttingBack(context, contract::kStageGoBack, contract::kOutcomeGoBackFailed, goBack);
}

}  // namespace mirelo
