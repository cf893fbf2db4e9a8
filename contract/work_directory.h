#pragma once

// The contract between the desktop application and the update helper, as names: the files
// of a work directory and of the folder that holds them, the phase words, the failure
// record's members and stages, and the exit codes of each mode. The helper and the client
// both compile against this one header, so that neither can drift from the other.

#include <string_view>

#include "contract/text_table.h"

namespace mirelo::contract {

// Files of a work directory.
inline constexpr std::string_view kLockFile = "active.lock";
inline constexpr std::string_view kRequestFile = "request.json";
inline constexpr std::string_view kClaimFile = "claim.json";
inline constexpr std::string_view kPreparedFile = "prepared.json";
inline constexpr std::string_view kAdoptedFile = "adopted.json";
inline constexpr std::string_view kFailureFile = "failure.json";
inline constexpr std::string_view kInstallRequestFile = "native-install.json";
inline constexpr std::string_view kPhaseFile = "phase";
inline constexpr std::string_view kReadyFile = "ready";
// A session's own staging folder, recorded before anything is extracted into it, and the
// same folder once the swap has put the previous version into it ("claim.json"'s keys).
inline constexpr std::string_view kStagingFile = "staging.json";
inline constexpr std::string_view kPreviousFile = "previous.json";
// The previous version that "previous.json" names was kept on purpose after the new version
// confirmed its start, for the user to go back to (contract::KeptRecord).
inline constexpr std::string_view kKeptFile = "kept.json";
// What the last --discard of a session directory did with the staging folders that the
// session's records named, and what it left and why (a preparation directory gets none):
// {"removed":[path…],"kept":[{"record":name,"staging":path,"reason":text}…]}.
inline constexpr std::string_view kDiscardReportFile = "discarded.json";
inline constexpr std::string_view kDiscardRemoved = "removed";
inline constexpr std::string_view kDiscardKept = "kept";
inline constexpr std::string_view kDiscardKeptRecord = "record";
inline constexpr std::string_view kDiscardKeptStaging = "staging";
inline constexpr std::string_view kDiscardKeptReason = "reason";
// The prefix of a record's temporary file before it is renamed into place.
inline constexpr std::string_view kPendingPrefix = ".pending-";

// Files of the folder that holds the work directories: the helper's event log, and the
// client's two locks ("client.lock" keeps housekeeping apart from operations,
// "session.lock" makes checking for a running session and starting one a single step).
inline constexpr std::string_view kEventLog = "launcher-events.jsonl";
inline constexpr std::string_view kRotatedEventLog = "launcher-events.1.jsonl";
inline constexpr std::string_view kClientLockFile = "client.lock";
inline constexpr std::string_view kSessionLockFile = "session.lock";
// The prefix of a finished work directory that the client has renamed before removing it.
inline constexpr std::string_view kRemovingPrefix = ".removing-";

// The words the application writes into "phase", and the one the session writes on expiry.
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhaseComplete = "complete";
inline constexpr std::string_view kPhaseCancel = "cancel";
inline constexpr std::string_view kPhaseExpired = "expired";
// The words the application writes, as the helper reads them: one table for both directions
// (contract/text_table.h). Any other content, "expired" included, is kOther.
enum class Phase { kInstalling, kComplete, kCancel, kOther };
inline constexpr TextEntry<Phase> kPhaseWords[] = {
    {Phase::kInstalling, kPhaseInstalling},
    {Phase::kComplete, kPhaseComplete},
    {Phase::kCancel, kPhaseCancel},
};
// The content of "ready".
inline constexpr std::string_view kReadyContent = "ready";

// failure.json: its members ("detail" only when the helper has more to say than the reason;
// "code", the reason's code of failure_reasons.h, in every record the helper writes now)
// and the stages that write it.
inline constexpr std::string_view kFailureStage = "stage";
inline constexpr std::string_view kFailureReason = "reason";
inline constexpr std::string_view kFailureCode = "code";
inline constexpr std::string_view kFailureDetail = "detail";
inline constexpr std::string_view kStageBackground = "background";
inline constexpr std::string_view kStagePreparing = "preparing";
inline constexpr std::string_view kStageReplacementOrRelaunch = "replacement-or-relaunch";
inline constexpr std::string_view kStageCleanup = "cleanup";
inline constexpr std::string_view kStageRollBack = "roll-back";
inline constexpr std::string_view kStageGoBack = "go-back";

// The modes of mirelo-update-helper.
inline constexpr std::string_view kModeProbe = "--probe";
inline constexpr std::string_view kModePrepare = "--prepare";
inline constexpr std::string_view kModeDiscard = "--discard";
inline constexpr std::string_view kModeRun = "--run";
// Puts back the previous version that an ended session's exchange left, when its new version
// never confirmed its start: 0 put back, 1 not (failure.json says why), 6 nothing to put
// back (nothing written), 2, 3 as --discard.
inline constexpr std::string_view kModeRollBack = "--roll-back";
// Goes back, on the user's request, to the version that a session whose new version
// confirmed its start kept ("kept.json"): the exit codes of --roll-back, 6 when the
// directory keeps no previous version.
inline constexpr std::string_view kModeGoBack = "--go-back";

// Exit codes. --probe: 0 busy, 1 free, 2 any other failure.
inline constexpr int kProbeBusy = 0;
inline constexpr int kProbeFree = 1;
// --prepare and --discard (and --run for kExitDone and kExitUsageOrLock).
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;        // --prepare: the request was read, the preparation failed
inline constexpr int kExitUsageOrLock = 2;   // bad command line or lock file; --prepare: unusable request
inline constexpr int kExitBusy = 3;          // another process holds the lock
inline constexpr int kExitNoSpace = 4;       // --prepare
inline constexpr int kExitCancelled = 5;     // --prepare, SIGTERM
inline constexpr int kExitNothingToPutBack = 6;  // --roll-back, --go-back: no previous version; nothing written

// The core module the helper loads from its own folder for every mode but --probe.
inline constexpr std::string_view kCoreModule = "mirelo-update-core.so";

}  // namespace mirelo::contract
