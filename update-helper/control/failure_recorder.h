#pragma once

// What a session leaves for the desktop application when a stage fails: "failure.json" in
// its work directory and one line in the event log beside it.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update-helper/control/helper_context.h"
#include "update-helper/store/candidate_pipeline.h"

namespace mirelo {

// The event outcome of a failure at `stage`: "preparing" -> "update-preparation-failed",
// "replacement-or-relaunch" -> "update-relaunch-failed", any other -> "update-cleanup-failed".
std::string_view outcomeOfStage(std::string_view stage);

// Writes "failure.json" (stage, reason and detail of `error`) into the work directory,
// replacing it in one rename, and the event line for `stage` with the reason as kind.
// Touches nothing but those two files, so any thread may call it. Never fails: a record
// that cannot be written is dropped.
void recordSessionFailure(const HelperContext& context, const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version) noexcept;

// Writes "failure.json" alone (stage, reason and detail of `error`), replacing it in one
// rename. A record that cannot be made or written is dropped: no file then, never an empty
// one. Never fails.
void writeFailureRecord(const HelperContext& context, const std::exception_ptr& error, const std::string& stage) noexcept;

// The same with the given outcome instead of the stage's own.
void recordSessionFailure(const HelperContext& context, const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version, std::string_view outcome) noexcept;

// The event outcome of a candidate source that was given up: "update-prepared-fallback" for
// a parked preparation, "update-delta-fallback" for a delta.
std::string_view fallbackOutcome(CandidateSource source);

// A handler that appends one event line to `events` per source given up: its outcome
// (fallbackOutcome), the stage the source reached, the failure reason as the kind, and
// `version`.
std::function<void(const SourceFallback&)> fallbackRecorder(const EventLog& events,
                                                            std::optional<std::string> version);

}  // namespace mirelo
