#pragma once

// What a session leaves for the desktop application when a stage fails: "failure.json" in
// its work directory and one line in the event log beside it.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo {

// The event outcome of a failure at `stage`: "preparing" -> "update-preparation-failed",
// "replacement-or-relaunch" -> "update-relaunch-failed", any other -> "update-cleanup-failed".
std::string_view outcomeOfStage(std::string_view stage);

// Writes "failure.json" (stage, reason and detail of `error`) into the work directory,
// replacing it in one rename, and the event line for `stage` with the reason as kind.
// Touches nothing but those two files, so any thread may call it. Never fails: a record
// that cannot be written is dropped.
void recordSessionFailure(const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version) noexcept;

// The same with the given outcome instead of the stage's own.
void recordSessionFailure(const std::exception_ptr& error, const std::string& stage,
                          const std::optional<std::string>& version, std::string_view outcome) noexcept;

}  // namespace mirelo
