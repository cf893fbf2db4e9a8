// The session's transition table, held against every (state, event) pair: each legal
// transition leads where the session's life says, and every other pair is refused.

#include "update-helper/control/session_state.h"

#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo {
namespace {

using S = SessionState;
using E = SessionEvent;

constexpr S kStates[] = {S::kLaunching, S::kPreparing,     S::kStopping,    S::kReady,   S::kInstalling,
                         S::kRelaunched, S::kRelaunchEnded, S::kRollingBack, S::kRolledBack, S::kExpired, S::kFinished};
constexpr E kEvents[] = {E::kRequestFound,  E::kNoRequest,      E::kWatchFailed, E::kWorkSucceeded,
                         E::kWorkFailed,    E::kInstalling,     E::kRelaunchStarted, E::kRelaunchFailed,
                         E::kInstalledAtQuit,
                         E::kComplete,      E::kCancel,         E::kSignal,      E::kClose,
                         E::kDeadline,      E::kRelaunchedEnded, E::kGracePassed, E::kRolledBack,
                         E::kRollbackRefused, E::kNoticeEnded};

// Each state with the events it accepts and where they lead; every pair not named here is
// illegal and must be refused.
const std::map<S, std::vector<std::pair<E, S>>>& legalTransitions() {
  static const std::map<S, std::vector<std::pair<E, S>>> table = {
      {S::kLaunching, {{E::kRequestFound, S::kPreparing}, {E::kNoRequest, S::kReady}, {E::kWatchFailed, S::kFinished}}},
      // Told to end while preparing, the session stops the work and waits for its hand-back.
      {S::kPreparing,
       {{E::kWorkSucceeded, S::kReady},
        {E::kWorkFailed, S::kFinished},
        {E::kComplete, S::kStopping},
        {E::kCancel, S::kStopping},
        {E::kSignal, S::kStopping}}},
      {S::kStopping, {{E::kWorkSucceeded, S::kFinished}, {E::kWorkFailed, S::kFinished}}},
      {S::kReady,
       {{E::kInstalling, S::kInstalling},
        {E::kComplete, S::kFinished},
        {E::kCancel, S::kFinished},
        {E::kSignal, S::kFinished},
        {E::kDeadline, S::kExpired}}},
      {S::kInstalling,
       {{E::kRelaunchStarted, S::kRelaunched},
        {E::kRelaunchFailed, S::kExpired},
        // Installed at quit: nothing to relaunch or watch.
        {E::kInstalledAtQuit, S::kFinished},
        {E::kComplete, S::kFinished},
        {E::kCancel, S::kFinished},
        {E::kSignal, S::kFinished},
        {E::kDeadline, S::kExpired}}},
      {S::kRelaunched,
       {{E::kComplete, S::kFinished},
        {E::kCancel, S::kFinished},
        {E::kSignal, S::kFinished},
        {E::kDeadline, S::kExpired},
        {E::kRelaunchedEnded, S::kRelaunchEnded}}},
      // A late "complete" still counts; without it the previous version comes back, also
      // when the deadline passes during the grace.
      {S::kRelaunchEnded,
       {{E::kComplete, S::kFinished},
        {E::kCancel, S::kFinished},
        {E::kSignal, S::kFinished},
        {E::kGracePassed, S::kRollingBack},
        {E::kDeadline, S::kRollingBack}}},
      {S::kRollingBack, {{E::kRolledBack, S::kRolledBack}, {E::kRollbackRefused, S::kExpired}}},
      // The window says that the previous version is back, then the session ends; a phase
      // or the deadline changes nothing any more.
      {S::kRolledBack, {{E::kNoticeEnded, S::kFinished}, {E::kClose, S::kFinished}, {E::kSignal, S::kFinished}}},
      // Phases and the deadline are ignored once expired; only "Close" or a signal end it.
      {S::kExpired, {{E::kClose, S::kFinished}, {E::kSignal, S::kFinished}}},
      {S::kFinished, {}},
  };
  return table;
}

TEST(SessionStates, EveryStateAndEventPair) {
  size_t legal = 0;
  for (const S state : kStates) {
    for (const E event : kEvents) {
      SCOPED_TRACE(std::string(sessionStateName(state)) + " + " + std::string(sessionEventName(event)));
      std::optional<S> expected;
      for (const auto& [accepted, to] : legalTransitions().at(state)) {
        if (accepted == event) expected = to;
      }
      const std::optional<S> actual = nextSessionState(state, event);
      if (expected) {
        ++legal;
        ASSERT_TRUE(actual.has_value()) << "refused";
        EXPECT_EQ(sessionStateName(*actual), sessionStateName(*expected));
      } else {
        EXPECT_FALSE(actual.has_value()) << "accepted, leading to " << sessionStateName(*actual);
      }
    }
  }
  // The implementation's table holds no row beyond those checked above (a duplicate row for
  // one pair would be shadowed by the first).
  EXPECT_EQ(std::size(kSessionTransitions), legal);
}

TEST(SessionStates, EveryStateAndEventHasAName) {
  for (const S state : kStates) EXPECT_NE(sessionStateName(state), "unknown");
  for (const E event : kEvents) EXPECT_NE(sessionEventName(event), "unknown");
}

}  // namespace
}  // namespace mirelo
