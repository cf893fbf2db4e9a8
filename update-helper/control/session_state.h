#pragma once

// The states of the foreground update session and every transition between them, in one
// table. The session (foreground_session.h) feeds each event it sees through nextSessionState();
// an event that the table does not list for the current state is refused and has no effect,
// which is how phases read after the end, a second "installing", a second exit of the
// application or a late hand-back are ignored.

#include <optional>
#include <string_view>

namespace mirelo {

enum class SessionState {
  kLaunching,      // The window is shown and the watches are being installed.
  kPreparing,      // The worker builds the install transaction.
  kStopping,       // Asked to end while preparing: the worker is cancelled, the hand-back ends the session.
  kReady,          // Transaction built (or no request at all); "ready" written, the deadline runs.
  kInstalling,     // "installing" read with a transaction: waiting for the application's exit.
  kRelaunched,     // Swapped and relaunched: waiting for "complete".
  kRelaunchEnded,  // Every process of the relaunched version (its session, the helper's
                   // other descendants) ended without "complete": a short grace for a late
                   // confirmation, then the rollback.
  kRollingBack,    // The previous version is being put back and relaunched.
  kRolledBack,     // The previous version is back and started: the window says so for a
                   // moment, then the session ends.
  kExpired,        // Gave up: the lock is released, the window shows the failure until "Close".
  kFinished,       // Cleaned up; the process ends.
};

enum class SessionEvent {
  kRequestFound,     // At start-up: "native-install.json" exists.
  kNoRequest,        // At start-up: it does not.
  kWatchFailed,      // At start-up: the work directory cannot be watched.
  kWorkSucceeded,    // The worker handed back a transaction.
  kWorkFailed,       // The worker handed back a failure (already recorded), or could not start.
  kInstalling,       // Phase "installing" read while a transaction exists.
  kRelaunchStarted,  // The application's exit was seen: the swap and relaunch succeeded.
  kRelaunchFailed,   // The swap or the relaunch failed (already recorded).
  kInstalledAtQuit,  // The swap succeeded for a request without relaunch: the new version
                     // confirms at its next start.
  kComplete,         // Phase "complete".
  kCancel,           // Phase "cancel".
  kSignal,           // SIGTERM or SIGHUP.
  kClose,            // "Close" pressed, or no window is left to press it on.
  kDeadline,         // The deadline, 300 seconds after readiness, passed.
  kRelaunchedEnded,  // Every process of the relaunched version has ended.
  kGracePassed,      // Still no "complete", 10 seconds after that.
  kRolledBack,       // The previous version is back and relaunched (or recorded as failed).
  kRollbackRefused,  // The previous version could not be put back; nothing was changed.
  kNoticeEnded,      // The window has said long enough that the previous version is back.
};

struct SessionTransition {
  SessionState from;
  SessionEvent event;
  SessionState to;
};

// Every legal transition. What the session does on entering each state is in
// foreground_session.cc (ForegroundSession::enter).
inline constexpr SessionTransition kSessionTransitions[] = {
    {SessionState::kLaunching, SessionEvent::kRequestFound, SessionState::kPreparing},
    {SessionState::kLaunching, SessionEvent::kNoRequest, SessionState::kReady},
    {SessionState::kLaunching, SessionEvent::kWatchFailed, SessionState::kFinished},

    {SessionState::kPreparing, SessionEvent::kWorkSucceeded, SessionState::kReady},
    {SessionState::kPreparing, SessionEvent::kWorkFailed, SessionState::kFinished},
    {SessionState::kPreparing, SessionEvent::kComplete, SessionState::kStopping},
    {SessionState::kPreparing, SessionEvent::kCancel, SessionState::kStopping},
    {SessionState::kPreparing, SessionEvent::kSignal, SessionState::kStopping},

    // The new transaction's staging folder is cleaned up as the session finishes.
    {SessionState::kStopping, SessionEvent::kWorkSucceeded, SessionState::kFinished},
    {SessionState::kStopping, SessionEvent::kWorkFailed, SessionState::kFinished},

    {SessionState::kReady, SessionEvent::kInstalling, SessionState::kInstalling},
    {SessionState::kReady, SessionEvent::kComplete, SessionState::kFinished},
    {SessionState::kReady, SessionEvent::kCancel, SessionState::kFinished},
    {SessionState::kReady, SessionEvent::kSignal, SessionState::kFinished},
    {SessionState::kReady, SessionEvent::kDeadline, SessionState::kExpired},

    {SessionState::kInstalling, SessionEvent::kRelaunchStarted, SessionState::kRelaunched},
    {SessionState::kInstalling, SessionEvent::kRelaunchFailed, SessionState::kExpired},
    // Nothing is relaunched, so nothing is watched: the session ends with the previous
    // version kept, as after a swap whose start was not confirmed.
    {SessionState::kInstalling, SessionEvent::kInstalledAtQuit, SessionState::kFinished},
    {SessionState::kInstalling, SessionEvent::kComplete, SessionState::kFinished},
    {SessionState::kInstalling, SessionEvent::kCancel, SessionState::kFinished},
    {SessionState::kInstalling, SessionEvent::kSignal, SessionState::kFinished},
    {SessionState::kInstalling, SessionEvent::kDeadline, SessionState::kExpired},

    {SessionState::kRelaunched, SessionEvent::kComplete, SessionState::kFinished},
    {SessionState::kRelaunched, SessionEvent::kCancel, SessionState::kFinished},
    {SessionState::kRelaunched, SessionEvent::kSignal, SessionState::kFinished},
    {SessionState::kRelaunched, SessionEvent::kDeadline, SessionState::kExpired},
    {SessionState::kRelaunched, SessionEvent::kRelaunchedEnded, SessionState::kRelaunchEnded},

    // A version that confirmed and then quit is not rolled back; one that never confirms is,
    // also when the deadline passes first.
    {SessionState::kRelaunchEnded, SessionEvent::kComplete, SessionState::kFinished},
    {SessionState::kRelaunchEnded, SessionEvent::kCancel, SessionState::kFinished},
    {SessionState::kRelaunchEnded, SessionEvent::kSignal, SessionState::kFinished},
    {SessionState::kRelaunchEnded, SessionEvent::kGracePassed, SessionState::kRollingBack},
    {SessionState::kRelaunchEnded, SessionEvent::kDeadline, SessionState::kRollingBack},

    {SessionState::kRollingBack, SessionEvent::kRolledBack, SessionState::kRolledBack},
    {SessionState::kRollingBack, SessionEvent::kRollbackRefused, SessionState::kExpired},

    // Nothing is left to do but to let the user read that the previous version is back;
    // phases and the deadline are ignored meanwhile.
    {SessionState::kRolledBack, SessionEvent::kNoticeEnded, SessionState::kFinished},
    {SessionState::kRolledBack, SessionEvent::kClose, SessionState::kFinished},
    {SessionState::kRolledBack, SessionEvent::kSignal, SessionState::kFinished},

    {SessionState::kExpired, SessionEvent::kClose, SessionState::kFinished},
    {SessionState::kExpired, SessionEvent::kSignal, SessionState::kFinished},
};

// The state that `event` leads to from `from`, or nothing when the transition is illegal.
constexpr std::optional<SessionState> nextSessionState(SessionState from, SessionEvent event) {
  for (const SessionTransition& transition : kSessionTransitions) {
    if (transition.from == from && transition.event == event) return transition.to;
  }
  return std::nullopt;
}

// Whether `event` would move the session from `state`: the table's answer, so that a step
// taken outside handle() (an exit seen, a poll come back) is taken exactly when the event it
// ends with would be accepted.
constexpr bool acceptsEvent(SessionState state, SessionEvent event) {
  return nextSessionState(state, event).has_value();
}

// The states in which the window shows the update's progress, and may change its headline.
constexpr bool showsProgress(SessionState state) {
  return state == SessionState::kPreparing || state == SessionState::kReady || state == SessionState::kInstalling ||
         state == SessionState::kRelaunched;
}

// Whether the session still works towards an update: it has neither given up nor ended.
constexpr bool isLive(SessionState state) {
  return state != SessionState::kRolledBack && state != SessionState::kExpired && state != SessionState::kFinished;
}

std::string_view sessionStateName(SessionState state);
std::string_view sessionEventName(SessionEvent event);

}  // namespace mirelo
