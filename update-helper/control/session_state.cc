#include "update-helper/control/session_state.h"

namespace mirelo {

std::string_view sessionStateName(SessionState state) {
  switch (state) {
    case SessionState::kLaunching: return "launching";
    case SessionState::kPreparing: return "preparing";
    case SessionState::kStopping: return "stopping";
    case SessionState::kReady: return "ready";
    case SessionState::kInstalling: return "installing";
    case SessionState::kRelaunched: return "relaunched";
    case SessionState::kRelaunchEnded: return "relaunch-ended";
    case SessionState::kRollingBack: return "rolling-back";
    case SessionState::kExpired: return "expired";
    case SessionState::kFinished: return "finished";
  }
  return "unknown";
}

std::string_view sessionEventName(SessionEvent event) {
  switch (event) {
    case SessionEvent::kRequestFound: return "request-found";
    case SessionEvent::kNoRequest: return "no-request";
    case SessionEvent::kWatchFailed: return "watch-failed";
    case SessionEvent::kWorkSucceeded: return "work-succeeded";
    case SessionEvent::kWorkFailed: return "work-failed";
    case SessionEvent::kInstalling: return "installing";
    case SessionEvent::kRelaunchStarted: return "relaunch-started";
    case SessionEvent::kRelaunchFailed: return "relaunch-failed";
    case SessionEvent::kComplete: return "complete";
    case SessionEvent::kCancel: return "cancel";
    case SessionEvent::kSignal: return "signal";
    case SessionEvent::kClose: return "close";
    case SessionEvent::kDeadline: return "deadline";
    case SessionEvent::kRelaunchedEnded: return "relaunched-ended";
    case SessionEvent::kGracePassed: return "grace-passed";
    case SessionEvent::kRolledBack: return "rolled-back";
    case SessionEvent::kRollbackRefused: return "rollback-refused";
  }
  return "unknown";
}

}  // namespace mirelo
