#pragma once

// The "phase" file of a session directory, which the desktop application writes: one of a
// few short words, compared exactly (no trimming, no case folding).

#include <cstddef>
#include <optional>
#include <string>

#include "contract/work_directory.h"

namespace mirelo {

// The phase file holds one of a few short words; anything longer is none of them.
inline constexpr size_t kPhaseReadLimit = 64;

// kInstalling: the application is about to quit so that the update can be installed;
// kComplete: the relaunched version confirms that it started; kCancel: the application
// abandons the update; kOther: anything else, "expired" (the session's own word) included,
// which is ignored.
using contract::Phase;

// The content of the file at `path`, or nothing when it cannot be read. A named pipe or a
// folder in its place reads as nothing instead of blocking the session; more than a few
// dozen bytes are none of the words, and reading stops there.
std::optional<std::string> readPhaseFile(const std::string& path);

// The phase that the file at `path` names, or nothing when it cannot be read.
std::optional<Phase> phaseIn(const std::string& path);

// The same for a reader that must tell an absent file from a failure: nothing when there is
// no file at `path`, and any other error reading it thrown.
std::optional<Phase> presentPhaseIn(const std::string& path);

}  // namespace mirelo
