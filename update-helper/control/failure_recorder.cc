/*
 * Turns a failed stage into what the session leaves behind: failure.json, replaced atomically by
 * writeFailureRecord, and an event-log line whose kind is failureReason of the error. The
 * four-argument recordSessionFailure picks the outcome from the stage with outcomeOfStage and
 * passes it to the five-argument form, which writes the file first and the event line second and
 * swallows any exception. fallbackRecorder builds a handler that notes one event per candidate
 * source given up.
 */
#include "update-helper/control/failure_recorder.h"

#include "contract/events.h"
#include "contract/work_directory.h"
#include "platform/fs.h"
#include "update-helper/control/failure_reason.h"
#include "update-helper/eventlog/event_log.h"

namespace mirelo {

std::string_view outcomeOfStage(std::string_view stage) {
  if (stage == contract::kStagePreparing) return contract::kOutcomePreparationFailed;
  if (stage == contract::kStageReplacementOrRelaunch) return contract::kOutcomeRelaunchFailed;
  // Every stage but the two named, cleanup among them, gets the cleanup outcome.
  return contract::kOutcomeCleanupFailed;
}

std::string_view fallbackOutcome(CandidateSource source) {
  return source == CandidateSource::kPrepared ? contract::kOutcomePreparedFallback : contract::kOutcomeDeltaFallback;
}

std::function<void(const SourceFallback&)> fallbackRecorder(const EventLog& events,
                                                            std::optional<std::string> version) {
  // Events is captured by reference, so the EventLog must outlive every call of the returned
  // handler; version is moved in and held by value.
  return [&events, version = std::move(version)](const SourceFallback& fallback) {
    events.note(fallbackOutcome(fallback.source), version, fallback.stage, failureReason(fallback.error));
  };
}

void recordSessionFailure(const HelperContext& context, const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version) noexcept {
  recordSessionFailure(context, error, stage, version, outcomeOfStage(stage));
}

void writeFailureRecord(const HelperContext& context, const std::exception_ptr& error, const std::string& stage) noexcept {
  try {
    const std::string record = failureRecord(stage, error);
    // An empty record is dropped, so no empty failure.json is ever written.
    if (record.empty()) return;
    fs::writeFileAtomically(context.file(contract::kFailureFile), record);
  } catch (...) {
    // A failure record that cannot be written does not change the outcome.
  }
}

void recordSessionFailure(const HelperContext& context, const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version, std::string_view outcome) noexcept {
  try {
    // A failure record that cannot be written leaves the event line to tell.
    writeFailureRecord(context, error, stage);
    context.events.note(outcome, version, stage, failureReason(error));
  } catch (...) {
    // Recording a failure never fails the session that records it.
  }
}

}  // namespace mirelo
