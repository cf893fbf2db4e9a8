/*
 * Turns each session state and event into the text that the session's trace writes, by looking it
 * up in one of two constant tables through contract::textOf. A value with no row reads "unknown",
 * so a state or event added to session_state.h also needs a row here.
 */
#include "update-helper/control/session_state.h"

#include "contract/text_table.h"

namespace mirelo {
namespace {

// The names of the states and events, as the session's trace writes them.
constexpr contract::TextEntry<SessionState> kStateNames[] = {
    {SessionState::kLaunching, "launching"},
    {SessionState::kPreparing, "preparing"},
    {SessionState::kStopping, "stopping"},
    {SessionState::kReady, "ready"},
    {SessionState::kInstalling, "installing"},
    {SessionState::kRelaunched, "relaunched"},
    {SessionState::kRelaunchEnded, "relaunch-ended"},
    {SessionState::kRollingBack, "rolling-back"},
    {SessionState::kRolledBack, "rolled-back"},
    {SessionState::kExpired, "expired"},
    {SessionState::kFinished, "finished"},
};

// "installing" and "rolled-back" name both a state and an event, so a trace line tells them apart
// only by which of the two it names.
constexpr contract::TextEntry<SessionEvent> kEventNames[] = {
    {SessionEvent::kRequestFound, "request-found"},
    {SessionEvent::kNoRequest, "no-request"},
    {SessionEvent::kWatchFailed, "watch-failed"},
    {SessionEvent::kWorkSucceeded, "work-succeeded"},
    {SessionEvent::kWorkFailed, "work-failed"},
    {SessionEvent::kInstalling, "installing"},
    {SessionEvent::kRelaunchStarted, "relaunch-started"},
    {SessionEvent::kRelaunchFailed, "relaunch-failed"},
    {SessionEvent::kInstalledAtQuit, "installed-at-quit"},
    {SessionEvent::kComplete, "complete"},
    {SessionEvent::kCancel, "cancel"},
    {SessionEvent::kSignal, "signal"},
    {SessionEvent::kClose, "close"},
    {SessionEvent::kDeadline, "deadline"},
    {SessionEvent::kRelaunchedEnded, "relaunched-ended"},
    {SessionEvent::kGracePassed, "grace-passed"},
    {SessionEvent::kRolledBack, "rolled-back"},
    {SessionEvent::kRollbackRefused, "rollback-refused"},
    {SessionEvent::kNoticeEnded, "notice-ended"},
};

}  // namespace

// For example, kRelaunchEnded gives "relaunch-ended"; a value without a row falls back to
// "unknown".
std::string_view sessionStateName(SessionState state) { return contract::textOf(kStateNames, state, "unknown"); }

// Looked up the same way, in kEventNames.
std::string_view sessionEventName(SessionEvent event) { return contract::textOf(kEventNames, event, "unknown"); }

}  // namespace mirelo
