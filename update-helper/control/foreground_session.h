#pragma once

// The foreground update session of `--run`: one object per process, made and held by
// runForegroundSession for as long as the main loop runs, driven by that loop on the main
// thread.
//
// Its states and every legal transition are in session_state.h; this class wires the
// events (signals, the watch on the work directory, the worker's hand-back, the
// application's exit, the deadline) into that table and does what entering each state
// requires. Its jobs live in units of their own: the phase file (phase_file.h), the
// background work and its hand-back (session_work.h), failure.json and the event line
// (failure_recorder.h), the relaunch tool (relaunch.h) and the window (session_view.h).
// Every callback of the loop refers to the session weakly.

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/folder_watch.h"
#include "platform/main_loop.h"
#include "platform/process_exit_watch.h"
#include "update-helper/control/helper_context.h"
#include "update-helper/control/session_state.h"
#include "update-helper/control/session_view.h"
#include "update-helper/control/session_work.h"

namespace mirelo {

class AtomicInstall;

class ForegroundSession : public std::enable_shared_from_this<ForegroundSession> {
 public:
  // The session of the process that `context` describes; the context outlives it.
  explicit ForegroundSession(HelperContext& context);
  ~ForegroundSession();
  ForegroundSession(const ForegroundSession&) = delete;
  ForegroundSession& operator=(const ForegroundSession&) = delete;

  // The session's start, run once from the main loop: the SIGTERM and SIGHUP watches, the
  // window, the inotify watch on the work directory, then the worker when
  // "native-install.json" exists, or readiness at once.
  void applicationDidFinishLaunching();
  // Whether the process may end now: only once the session has finished.
  bool applicationShouldTerminate() const { return state_ == SessionState::kFinished; }
  // The "Close" button of the expired window.
  void closeAfterFailure() { handle(SessionEvent::kClose); }

  SessionState state() const { return state_; }

  // Writes "failure.json" with `stage` and the error's reason and the matching event line
  // (failure_recorder.h). Touches nothing of the session but its context, so the worker
  // thread may call it. Never fails.
  void recordFailure(const std::exception_ptr& error, const std::string& stage,
                     const std::optional<std::string>& version) const noexcept;

  // The time from readiness to expiry: 300 seconds.
  static std::chrono::milliseconds deadlineDuration();
  // How long a relaunched version that has ended may still confirm before it is rolled
  // back: 10 seconds.
  static std::chrono::milliseconds graceDuration();

 private:
  // Feeds `event` through the transition table; a refused event does nothing, an accepted
  // one moves the session and runs what entering the new state requires.
  void handle(SessionEvent event);
  void enter(SessionState from, SessionEvent event);

  // Reads the phase file and turns what it names into an event; on every change of the work
  // directory and once at readiness.
  void readPhase();
  // Entering Ready: starts the deadline, catches up with the phase and writes "ready".
  void ready();
  // Entering Finished: cancels the watches and timers, removes the staging folder unless it
  // holds the previous version of an unconfirmed start, releases the lock with flock and
  // quits the main loop. Entering Stopping: cancels the worker's tools and waits for its
  // hand-back instead. Harmless when run again.
  void finish();
  // Entering Expired: cleans up, writes the phase "expired", releases the work-directory lock
  // and shows the failure; the process stays until "Close" or SIGTERM. A session without a
  // window ends at once: no "Close" could come.
  void expire();
  // On the application's exit while installing: commits the transaction (one renameat2
  // exchange) and relaunches the application through mirelo-open, at most once. A request
  // without relaunch ends the session after the exchange instead, keeping the previous
  // version for the new one's confirmation at its next start.
  void replaceAndRelaunch();

  // Entering Relaunched: watches the relaunched program's session (its pid, from
  // mirelo-open) and every other descendant of this process but its tools, until each of
  // them has ended.
  void watchRelaunched();
  void relaunchedPolled();
  // Entering RelaunchEnded: the window says that the previous version is being put back,
  // and a late "complete" has graceDuration() to come.
  void awaitLateConfirmation();
  // Entering RollingBack: the previous version swapped back in one exchange (its identity
  // proven first, and that it holds what its signature check read before the swap), "failure.json" and the event "update-rolled-back" written,
  // the previous version relaunched and the failed one removed.
  void rollBack();
  // Entering RolledBack: the window says that the previous version is back for a moment,
  // then the session finishes; at once when no window shows it.
  void showRolledBack();

  void startBackgroundWork();
  void backgroundWorkSucceeded(BuiltTransaction built);
  void backgroundWorkFailed();
  // Entering Installing: waits for the application's exit through its pidfd; swaps at once
  // when it has exited already.
  void watchParentExit();
  // The application's exit, once seen: the commit then needs no other proof of it.
  bool parentExitSeen();
  void cleanupStep();
  // With the request's "keep-previous" and a confirmed start: records in "kept.json" that the
  // folder "previous.json" names stays for going back. False when there is nothing to keep
  // (no exchange, a rollback, another application at the path now, no "previous.json" for
  // the folder) or the record cannot be written; the folder is then removed as usual.
  bool keepPreviousVersion() noexcept;
  // Forgets "staging.json" and "previous.json" once the transaction's folder is gone.
  void forgetStagingIfGone();
  // "previous.json" after the swap; a failure to write it is left to a later discard.
  void recordPrevious() noexcept;
  // Starts proving the installed version on the worker (AtomicInstall::provePrevious); a
  // rollback puts it back only as it was proven.
  void provePrevious();
  void gracePassed();
  // What the failure record of a rollback says of the relaunched program: its pid and how it
  // ended (its exit status or signal, read without reaping it).
  std::string howRelaunchedEnded() const;
  bool relaunchedRuns() const;
  void deadlinePassed();

  HelperContext& context_;
  SessionState state_ = SessionState::kLaunching;
  std::unique_ptr<SessionView> view_;
  std::optional<FolderWatch> watch_;
  MainLoop::Source source_;
  MainLoop::Source deadline_;
  MainLoop::Source termination_;
  MainLoop::Source hangUp_;
  SessionWork work_;
  std::unique_ptr<AtomicInstall> install_;
  std::optional<std::string> targetVersion_;
  // The request asked to keep the previous version once the new one confirms its start.
  bool keepPrevious_ = false;
  // The request as read at start-up, until the worker takes it.
  std::optional<SessionRequest> request_;
  // Whether the application is relaunched after the swap, and a window shown meanwhile:
  // false for a request that installs at quit.
  bool relaunch_ = true;

  // The desktop application's process, watched from the moment its request was read.
  struct ParentExit {
    // Through a descriptor of the process itself; nothing when none could be made.
    std::optional<ProcessExitWatch> watch;
    // The exit has been seen (or the process had gone before the watch could be made).
    bool seen = false;
    MainLoop::Source source;
  };
  ParentExit parentExit_;

  // The proof of the version that the update replaces (AtomicInstall::provePrevious).
  enum class PreviousProof {
    kNotStarted,
    kProving,
    // Still proving, and the application has quit meanwhile: the exchange follows the proof.
    kProvingThenSwap,
    kDone,
  };
  PreviousProof previousProof_ = PreviousProof::kNotStarted;
  bool proving() const {
    return previousProof_ == PreviousProof::kProving || previousProof_ == PreviousProof::kProvingThenSwap;
  }
  // The previous version's status digest, taken right before its whole signature was
  // checked at readiness; empty when it did not hold, and it is then never put back.
  std::string previousStatus_;

  // The event that ended the session's work ("complete", "cancel", a signal, "Close", a
  // failed work): once the session stops or finishes, the staging folder's clean-up
  // depends on whether the new version confirmed its start.
  std::optional<SessionEvent> ending_;
  bool startupConfirmed() const { return ending_ == SessionEvent::kComplete; }
  // The relaunched program, leader of a session of its own; nothing when mirelo-open did not
  // name it or this process could not become a subreaper, and the new version is then never
  // rolled back.
  std::optional<pid_t> relaunched_;
  MainLoop::Source relaunchWatch_;
  MainLoop::Source grace_;
  MainLoop::Source notice_;
};

// The body of `--run` once the work directory's lock is held: creates the session, delivers
// its start-up on the main thread and runs the main loop until the session ends. Returns the
// exit code, 0.
int runForegroundSession(HelperContext& context);

}  // namespace mirelo
