#include "update-helper/control/failure_recorder.h"

#include "platform/fs.h"
#include "update-helper/common/helper_process.h"
#include "update-helper/control/failure_reason.h"
#include "update-helper/eventlog/event_log.h"

namespace mirelo {

std::string_view outcomeOfStage(std::string_view stage) {
  if (stage == "preparing") return "update-preparation-failed";
  if (stage == "replacement-or-relaunch") return "update-relaunch-failed";
  return "update-cleanup-failed";
}

void recordSessionFailure(const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version) noexcept {
  recordSessionFailure(error, stage, version, outcomeOfStage(stage));
}

void recordSessionFailure(const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version, std::string_view outcome) noexcept {
  try {
    const std::string reason = failureReason(error);
    try {
      fs::writeFileAtomically(helperProcess().directory + "/failure.json", failureRecord(stage, error));
    } catch (...) {
    }
    noteOutcome(outcome, version, stage, reason);
  } catch (...) {
  }
}

}  // namespace mirelo
