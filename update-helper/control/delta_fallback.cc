/*
 * Builds the session's install from a delta and reports each unusable delta as one event line.
 * installFromDelta inspects the installed application and lets AtomicInstall::building create the
 * staging folder and run delta::buildFromDelta in it. Any failure that is not passed on becomes a
 * logged fallback and nullptr.
 */
#include "update-helper/control/delta_fallback.h"

#include <exception>

#include "update-helper/control/failure_reason.h"
#include "update-helper/eventlog/event_log.h"
#include "update-helper/install/atomic_install.h"
#include "update-helper/install/identity.h"

namespace mirelo {

delta::FallbackHandler deltaFallbackLogger(std::optional<std::string> version) {
  // version is moved into the closure, so the handler keeps its own copy after the caller's
  // optional is gone.
  return [version = std::move(version)](const delta::Fallback& fallback) {
    noteOutcome(kDeltaFallbackOutcome, version, delta::stageName(fallback.stage), failureReason(fallback.error));
  };
}

std::unique_ptr<AtomicInstall> installFromDelta(const std::filesystem::path& delta, const std::filesystem::path& target,
                                                const std::string& version, pid_t parentPID,
                                                const std::function<void(const UpdateStaging&)>& created) {
  // buildFromDelta takes stage by reference and advances it, so the catch reports the furthest
  // stage reached. It starts at inspection so that a failure inside inspectInstalled is logged as
  // inspection.
  delta::Stage stage = delta::Stage::kInspection;
  try {
    const InstalledApplication installed = install::inspectInstalled(target);
    return AtomicInstall::building(installed, parentPID, [&](UpdateStaging& staging) {
      if (created) created(staging);
      return delta::buildFromDelta(delta, staging, installed, version, stage);
    });
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Errors that isPassedOn accepts are rethrown with no event logged and no fallback.
    if (delta::isPassedOn(error)) throw;
    deltaFallbackLogger(version)(delta::Fallback{stage, error});
    return nullptr;
  }
}

}  // namespace mirelo
