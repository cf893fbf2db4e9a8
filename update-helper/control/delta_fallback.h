#pragma once

// The control side of delta updates: the event line of a delta that could not be used, and
// the session's transaction built from a delta.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "update-helper/install/delta/delta_build.h"

namespace mirelo {

class AtomicInstall;

inline constexpr char kDeltaFallbackOutcome[] = "update-delta-fallback";

// A handler that appends one event line per fallback: outcome "update-delta-fallback", the
// stage the delta reached, the failure reason as the kind, and `version`.
delta::FallbackHandler deltaFallbackLogger(std::optional<std::string> version);

// The session's transaction from the delta at `delta`, or nothing when the delta could not
// be used (the fallback is logged and its staging folder removed): the caller goes on with
// the full archive. A cancellation and a failed flush are thrown. `created`, when given, runs
// once the staging folder exists and before anything is built into it (to record it).
std::unique_ptr<AtomicInstall> installFromDelta(const std::filesystem::path& delta, const std::filesystem::path& target,
                                                const std::string& version, pid_t parentPID,
                                                const std::function<void(const UpdateStaging&)>& created = {});

}  // namespace mirelo
