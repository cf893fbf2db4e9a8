#include "update-helper/control/failure_recorder.h"

#include "platform/fs.h"
#include "update-helper/control/failure_reason.h"
#include "update-helper/eventlog/event_log.h"

namespace mirelo {

std::string_view outcomeOfStage(std::string_view stage) {
  if (stage == "preparing") return "update-preparation-failed";
  if (stage == "replacement-or-relaunch") return "update-relaunch-failed";
  return "update-cleanup-failed";
}

std::string_view fallbackOutcome(CandidateSource source) {
  return source == CandidateSource::kPrepared ? "update-prepared-fallback" : "update-delta-fallback";
}

std::function<void(const SourceFallback&)> fallbackRecorder(const EventLog& events,
                                                            std::optional<std::string> version) {
  return [&events, version = std::move(version)](const SourceFallback& fallback) {
    events.note(fallbackOutcome(fallback.source), version, fallback.stage, failureReason(fallback.error));
  };
}

void recordSessionFailure(const HelperContext& context, const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version) noexcept {
  recordSessionFailure(context, error, stage, version, outcomeOfStage(stage));
}

void recordSessionFailure(const HelperContext& context, const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version, std::string_view outcome) noexcept {
  try {
    const std::string reason = failureReason(error);
    try {
      fs::writeFileAtomically(context.directory + "/failure.json", failureRecord(stage, error));
    } catch (...) {
      // A failure record that cannot be written leaves the event line to tell.
    }
    context.events.note(outcome, version, stage, reason);
  } catch (...) {
    // Recording a failure never fails the session that records it.
  }
}

}  // namespace mirelo
