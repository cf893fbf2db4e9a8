#include "update-helper/control/foreground_session.h"


#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "contract/events.h"
#include "contract/failure_reasons.h"
#include "contract/work_directory.h"
#include "platform/fs.h"
#include "platform/process_session.h"
#include "platform/spawn.h"
#include "platform/this_process.h"
#include "platform/unique_fd.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/control/failure_recorder.h"
#include "update-helper/control/install_request.h"
#include "update-helper/control/phase_file.h"
#include "update-helper/control/failure_reason.h"
#include "update-helper/control/relaunch.h"
#include "update-helper/control/session_staging.h"
#include "update-helper/eventlog/event_log.h"
#include "update-helper/install/atomic_install.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/records.h"

namespace mirelo {
namespace {

constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(300);
constexpr std::chrono::milliseconds kGrace = std::chrono::seconds(10);
// How long the window says that the previous version is back before it closes: the previous
// version has started by then, and the user has seen why the window goes.
constexpr std::chrono::milliseconds kRolledBackNotice = std::chrono::seconds(3);
// How often the relaunched version's session is looked for.
constexpr std::chrono::milliseconds kRelaunchPollInterval{200};

// A text written for other processes to read: replaced in one rename, never seen partial.
void writeTextIgnoringFailure(const std::string& path, std::string_view text) noexcept {
  try {
    fs::writeFileAtomically(path, text);
  } catch (...) {
    // A file that cannot be written is as if never written; its reader copes with either.
  }
}

// Lets another session start on the work directory; this process keeps the descriptor.
void releaseWorkDirectoryLock(HelperContext& context) { context.lock->unlock(); }

#ifdef MIRELO_TESTING_HOOKS
// A shorter deadline or grace for the tests of them (the crash campaign among them), in
// milliseconds. Compiled only into builds with testing hooks; release packages have none.
std::optional<std::chrono::milliseconds> durationOverrideForTesting(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value < 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}
#endif

}  // namespace

ForegroundSession::ForegroundSession(HelperContext& context) : context_(context) {}

ForegroundSession::~ForegroundSession() = default;

std::chrono::milliseconds ForegroundSession::deadlineDuration() {
#ifdef MIRELO_TESTING_HOOKS
  if (const auto shortened = durationOverrideForTesting("MIRELO_SESSION_DEADLINE_MS_FOR_TESTING")) return *shortened;
#endif
  return kDeadline;
}

std::chrono::milliseconds ForegroundSession::graceDuration() {
#ifdef MIRELO_TESTING_HOOKS
  if (const auto shortened = durationOverrideForTesting("MIRELO_SESSION_GRACE_MS_FOR_TESTING")) return *shortened;
#endif
  return kGrace;
}

void ForegroundSession::handle(SessionEvent event) {
  const SessionState from = state_;
  const std::optional<SessionState> to = nextSessionState(from, event);
  if (!to) return;
  // Stopping is the first step of an ending: what ended the work is what it stopped for.
  if ((*to == SessionState::kStopping || *to == SessionState::kFinished) && from != SessionState::kStopping) {
    ending_ = event;
  }
  state_ = *to;
  enter(from, event);
}

void ForegroundSession::enter(SessionState from, SessionEvent event) {
  switch (state_) {
    case SessionState::kLaunching:
      break;
    case SessionState::kPreparing:
      startBackgroundWork();
      break;
    case SessionState::kReady:
      ready();
      break;
    case SessionState::kInstalling:
      watchParentExit();
      break;
    case SessionState::kRelaunched:
      watchRelaunched();
      break;
    case SessionState::kRelaunchEnded:
      awaitLateConfirmation();
      break;
    case SessionState::kRollingBack:
      rollBack();
      break;
    case SessionState::kRolledBack:
      showRolledBack();
      break;
    case SessionState::kExpired:
      if (event == SessionEvent::kDeadline) {
        context_.events.note(
            contract::kOutcomeExpired, targetVersion_,
            from == SessionState::kRelaunched ? contract::kStageAwaitingStartup : contract::kStageAwaitingInstall);
      }
      expire();
      break;
    case SessionState::kStopping:
    case SessionState::kFinished:
      finish();
      break;
  }
}

void ForegroundSession::applicationDidFinishLaunching() {
  const std::weak_ptr<ForegroundSession> weak = weak_from_this();
  termination_ = MainLoop::onSignal(SIGTERM, [weak] {
    if (auto session = weak.lock()) session->handle(SessionEvent::kSignal);
  });

  // A hang-up (the user's session ending sends it, often right after SIGTERM) ends the
  // session exactly as SIGTERM does: the work in hand is finished or cancelled first.
  hangUp_ = MainLoop::onSignal(SIGHUP, [weak] {
    if (auto session = weak.lock()) session->handle(SessionEvent::kSignal);
  });

  // The request is read before anything shows: one that installs at quit gets no window at
  // all, since nobody waits for the application then. The worker builds from what was read.
  const bool requested = fs::exists(context_.file(contract::kInstallRequestFile));
  std::optional<SessionRequest> request;
  if (requested) request = readSessionRequest(context_);
  relaunch_ = !request || request->relaunches();

  view_ = relaunch_ ? makeSessionView() : std::make_unique<HeadlessView>();
  view_->show();
  view_->whenClosed([weak] {
    if (auto session = weak.lock()) session->closeAfterFailure();
  });
  // The window's display went away; the session carries on headless, and an expired one,
  // which only waited for "Close", ends now.
  view_->whenWindowLost([weak] {
    if (auto session = weak.lock()) session->handle(SessionEvent::kClose);
  });

  try {
    watch_.emplace(FolderWatch::open(context_.directory));
  } catch (...) {
    // Without a watch of its folder the session cannot go on, whatever the cause.
    handle(SessionEvent::kWatchFailed);
    return;
  }
  source_ = MainLoop::onReadable(watch_->fd(), [weak] {
    auto session = weak.lock();
    if (!session || !session->watch_) return;
    if (session->watch_->drain()) session->readPhase();
  });

  request_ = std::move(request);
  handle(requested ? SessionEvent::kRequestFound : SessionEvent::kNoRequest);
}

void ForegroundSession::startBackgroundWork() {
  const std::weak_ptr<ForegroundSession> weak = weak_from_this();
  try {
    work_.start(
        weak, context_, std::move(*request_),
        [this](BuiltTransaction built) { backgroundWorkSucceeded(std::move(built)); },
        [this] { backgroundWorkFailed(); });
  } catch (const std::system_error&) {
    // No thread could be made: the work fails like any other work that could not run.
    recordFailure(std::current_exception(), std::string(contract::kStagePreparing), std::nullopt);
    handle(SessionEvent::kWorkFailed);
  }
}

void ForegroundSession::backgroundWorkSucceeded(BuiltTransaction built) {
  work_.join();
  install_ = std::move(built.install);
  targetVersion_ = std::move(built.version);
  keepPrevious_ = built.keepPrevious;
  parentExit_.watch = std::move(built.parentExit);
  parentExit_.seen = built.parentGone;
  handle(SessionEvent::kWorkSucceeded);
}

void ForegroundSession::backgroundWorkFailed() {
  work_.join();
  handle(SessionEvent::kWorkFailed);
}

void ForegroundSession::readPhase() {
  const std::optional<Phase> phase = phaseIn(context_.file(contract::kPhaseFile));
  if (!phase) return;
  switch (*phase) {
    case Phase::kInstalling:
      // Only the states that show progress change their headline; a transaction, once
      // built, makes it an event.
      if (view_ && showsProgress(state_)) {
        view_->showState(WindowState::kInstalling);
      }
      if (install_) handle(SessionEvent::kInstalling);
      break;
    case Phase::kComplete:
      handle(SessionEvent::kComplete);
      break;
    case Phase::kCancel:
      handle(SessionEvent::kCancel);
      break;
    case Phase::kOther:
      break;
  }
}

void ForegroundSession::watchParentExit() {
  if (parentExit_.seen) {
    replaceAndRelaunch();
    return;
  }
  if (parentExit_.watch) {
    const std::weak_ptr<ForegroundSession> weak = weak_from_this();
    try {
      parentExit_.source = MainLoop::onReadable(parentExit_.watch->fd(), [weak] {
        if (auto session = weak.lock()) session->replaceAndRelaunch();
      });
    } catch (...) {
      // Without the source the exit is still seen below, or by the commit's own test.
    }
    if (parentExit_.watch->exited()) replaceAndRelaunch();
    return;
  }
  // No watch could be made when the request was read (no descriptor left, say): the
  // process may be gone already, so that no exit event will come.
  if (!processMayExist(install_->parentPID())) replaceAndRelaunch();
}

bool ForegroundSession::parentExitSeen() {
  if (parentExit_.watch) {
    parentExit_.seen = parentExit_.seen || parentExit_.watch->exited();
    parentExit_.source.cancel();
  }
  return parentExit_.seen;
}

void ForegroundSession::ready() {
  const std::weak_ptr<ForegroundSession> weak = weak_from_this();
  deadline_ = MainLoop::after(deadlineDuration(), [weak] {
    if (auto session = weak.lock()) session->deadlinePassed();
  });
  if (install_) provePrevious();
  readPhase();
  if (isLive(state_)) {
    writeTextIgnoringFailure(context_.file(contract::kReadyFile), contract::kReadyContent);
  }
}

void ForegroundSession::cleanupStep() {
  if (!install_) return;
  if (keepPrevious_ && startupConfirmed() && keepPreviousVersion()) return;
  try {
    install_->stagingOwner().cleanup(startupConfirmed());
    forgetStagingIfGone();
  } catch (...) {
    recordFailure(std::current_exception(), std::string(contract::kStageCleanup), targetVersion_);
  }
}

bool ForegroundSession::keepPreviousVersion() noexcept {
  try {
    if (!install_->exchanged() || install_->rolledBack() || !install_->installedIdentity() || !targetVersion_) {
      return false;
    }
    const std::optional<fs::FileIdentity> installed = fs::identityOf(install_->target().string());
    if (installed != install_->installedIdentity()) return false;
    const StagingClaim previous = readRecord<StagingClaim>(context_.file(contract::kPreviousFile));
    if (previous.staging != install_->staging().string()) return false;
    recordKeptVersion(context_.directory,
                      contract::KeptRecord{install_->target().string(), static_cast<int64_t>(installed->device),
                                           static_cast<uint64_t>(installed->inode), *targetVersion_});
    return true;
  } catch (...) {
    // Without its record the copy could never be gone back to: it goes as it always did.
    return false;
  }
}

void ForegroundSession::forgetStagingIfGone() {
  if (fs::lstatError(install_->staging().string()) == ENOENT) {
    forgetSessionStaging(context_.directory, install_->staging());
  }
}

void ForegroundSession::finish() {
  deadline_.cancel();
  source_.cancel();
  parentExit_.source.cancel();
  relaunchWatch_.cancel();
  grace_.cancel();
  notice_.cancel();
  if (state_ == SessionState::kStopping) {
    // The work hands back and the session finishes then; until then, stop it at its next
    // checkpoint instead of letting it build a transaction that nobody will install.
    context_.work->cancel();
    return;
  }
  if (proving()) {
    // Nothing waits for the proof any more.
    context_.work->cancel();
    work_.join();
    previousProof_ = PreviousProof::kDone;
  }
  cleanupStep();
  termination_.cancel();
  hangUp_.cancel();
  // From here to the end of the process SIGTERM and SIGHUP are ignored, not fatal.
  ignoreSignal(SIGTERM);
  ignoreSignal(SIGHUP);
  releaseWorkDirectoryLock(context_);
  if (applicationShouldTerminate()) MainLoop::quit();
}

void ForegroundSession::expire() {
  deadline_.cancel();
  parentExit_.source.cancel();
  relaunchWatch_.cancel();
  grace_.cancel();
  cleanupStep();
  writeTextIgnoringFailure(context_.file(contract::kPhaseFile), contract::kPhaseExpired);
  releaseWorkDirectoryLock(context_);
  if (view_) view_->showState(WindowState::kExpired);
  // Without a window nobody can press "Close": the session ends here instead of staying
  // until the machine shuts down. What expiry leaves behind stays as it is.
  if (!view_ || !view_->showsWindow()) handle(SessionEvent::kClose);
}

void ForegroundSession::replaceAndRelaunch() {
  // Only an installing session swaps; the swap ends in one of these two events.
  if (!acceptsEvent(state_, SessionEvent::kRelaunchStarted)) return;
  const bool exitObserved = parentExitSeen();
  if (proving()) {
    // The application has quit before the version it ran was proven: the exchange waits
    // for the proof, so that the version can be put back should the new one not start. The
    // exit seen stays seen; the watch, which would report it again and again, is gone.
    previousProof_ = PreviousProof::kProvingThenSwap;
    return;
  }
  try {
    try {
      install_->commit(exitObserved);
    } catch (...) {
      if (install_->exchanged()) recordPrevious();
      throw;
    }
    recordPrevious();
    if (relaunch_) relaunched_ = relaunchApplication(*context_.work, install_->target(), context_.environment);
  } catch (...) {
    recordFailure(std::current_exception(), std::string(contract::kStageReplacementOrRelaunch), targetVersion_);
    handle(SessionEvent::kRelaunchFailed);
    return;
  }
  if (!relaunch_) {
    // Installed at quit: the new version confirms at its next start, whenever that is, and
    // until then the previous version stays in the staging folder, named by "previous.json".
    // One kept for going back is recorded now, since no session is left to do it then: the
    // confirmation keeps this directory, and a rollback before it forgets the record.
    if (keepPrevious_) keepPreviousVersion();
    context_.events.note(contract::kOutcomeInstalled, targetVersion_, contract::kStageAwaitingStartup);
    handle(SessionEvent::kInstalledAtQuit);
    return;
  }
  handle(SessionEvent::kRelaunchStarted);
}

void ForegroundSession::recordPrevious() noexcept {
  try {
    recordPreviousVersion(context_.directory, install_->stagingOwner());
  } catch (...) {
    // The folder stays named by "staging.json" or "adopted.json"; a discard removes it all
    // the same. Only a later run's confirmed start cannot tell it from a candidate.
  }
}

void ForegroundSession::provePrevious() {
  // Proven while the application still runs and the user decides, so that neither
  // readiness nor, mostly, the downtime waits for it. The proof is the whole signature
  // check of the installed version and its status digest taken before: the previous
  // version is put back only while it still holds exactly what the check read.
  previousProof_ = PreviousProof::kProving;
  try {
    work_.provePrevious(weak_from_this(), *install_, [this](std::string digest) {
      work_.join();
      previousStatus_ = std::move(digest);
      const bool swapNow = previousProof_ == PreviousProof::kProvingThenSwap;
      previousProof_ = PreviousProof::kDone;
      if (swapNow) replaceAndRelaunch();
    });
  } catch (const std::system_error&) {
    previousProof_ = PreviousProof::kDone;
  }
}

void ForegroundSession::showRolledBack() {
  if (!view_ || !view_->showsWindow()) {
    handle(SessionEvent::kNoticeEnded);
    return;
  }
  view_->showState(WindowState::kRolledBack);
  const std::weak_ptr<ForegroundSession> weak = weak_from_this();
  notice_ = MainLoop::after(kRolledBackNotice, [weak] {
    if (auto session = weak.lock()) session->handle(SessionEvent::kNoticeEnded);
  });
}

// Whether a process of the relaunched version still runs: one of its session, or any
// descendant of this process but its own tools (the relaunch made it a subreaper, so the
// processes that the new version started stay its descendants after setsid and the end of
// their parents; those that end stay as zombies, which count as ended). An answer that
// cannot be had counts as running: the previous version is never swapped back under a
// running program.
bool ForegroundSession::relaunchedRuns() const {
  if (!relaunched_) return true;
  try {
    return sessionHasLiveProcess(*relaunched_) || hasLiveDescendant(currentProcessId(), unreapedSpawnedProcesses());
  } catch (...) {
    // An answer that cannot be had counts as running.
    return true;
  }
}

void ForegroundSession::watchRelaunched() {
  if (!relaunched_) return;
  const std::weak_ptr<ForegroundSession> weak = weak_from_this();
  relaunchWatch_ = MainLoop::after(kRelaunchPollInterval, [weak] {
    if (auto session = weak.lock()) session->relaunchedPolled();
  });
}

void ForegroundSession::relaunchedPolled() {
  if (!acceptsEvent(state_, SessionEvent::kRelaunchedEnded)) return;
  if (relaunchedRuns()) {
    watchRelaunched();
    return;
  }
  handle(SessionEvent::kRelaunchedEnded);
}

void ForegroundSession::awaitLateConfirmation() {
  // A late "complete" still ends the session as usual; otherwise the previous version comes
  // back, which the window says from now on.
  if (view_) view_->showState(WindowState::kRollingBack);
  const std::weak_ptr<ForegroundSession> weak = weak_from_this();
  grace_ = MainLoop::after(graceDuration(), [weak] {
    if (auto session = weak.lock()) session->gracePassed();
  });
}

void ForegroundSession::gracePassed() {
  // The previous version is still being proven: the rollback waits for it.
  if (proving()) {
    const std::weak_ptr<ForegroundSession> weak = weak_from_this();
    grace_ = MainLoop::after(kRelaunchPollInterval, [weak] {
      if (auto session = weak.lock()) session->gracePassed();
    });
    return;
  }
  handle(SessionEvent::kGracePassed);
}

void ForegroundSession::rollBack() {
  deadline_.cancel();
  grace_.cancel();
  try {
    if (relaunchedRuns()) {
      throw InstallFailure::invalid(contract::kStillRunningMessage).withDetail("a process of the new version runs");
    }
    install_->rollBack(previousStatus_);
  } catch (...) {
    // A flush that failed after the exchange leaves the previous version in place: it is
    // relaunched like any other. Otherwise nothing was swapped back: the new version stays,
    // the previous one stays recorded.
    if (!install_->rolledBack()) {
      context_.events.note(contract::kOutcomeRollbackFailed, targetVersion_, contract::kStageAwaitingStartup,
                  failureReason(std::current_exception()));
      handle(SessionEvent::kRollbackRefused);
      return;
    }
  }
  try {
    forgetPreviousVersion(context_.directory);
  } catch (...) {
    // "previous.json" then names the folder of the failed version; a discard removes it.
  }
  // The record is in place before the previous version starts and looks for it.
  recordSessionFailure(context_,
                       std::make_exception_ptr(
                           InstallFailure::invalid(contract::kDidNotStartMessage).withDetail(howRelaunchedEnded())),
                       std::string(contract::kStageAwaitingStartup), targetVersion_, contract::kOutcomeRolledBack);
  try {
    relaunchApplication(*context_.work, install_->target(), context_.environment);
  } catch (...) {
    context_.events.note(contract::kOutcomeRelaunchFailed, targetVersion_, contract::kStageAwaitingStartup,
                         failureReason(std::current_exception()));
  }
  try {
    install_->stagingOwner().cleanup(true);
    forgetStagingIfGone();
  } catch (...) {
    context_.events.note(contract::kOutcomeCleanupFailed, targetVersion_, contract::kStageCleanup,
                         failureReason(std::current_exception()));
  }
  handle(SessionEvent::kRolledBack);
}

std::string ForegroundSession::howRelaunchedEnded() const {
  std::string detail = "the new version";
  std::optional<std::string> status;
  if (relaunched_) {
    detail += " (pid " + std::to_string(*relaunched_) + ")";
    status = endedChildStatus(*relaunched_);
  }
  detail += status ? " ended with " + *status : " ended";
  return detail + " before it confirmed its start, and every process it started has ended; the previous version "
                  "is installed again. Fix the new version's start and publish a newer release";
}

void ForegroundSession::deadlinePassed() { handle(SessionEvent::kDeadline); }

void ForegroundSession::recordFailure(const std::exception_ptr& error, const std::string& stage,
                                 const std::optional<std::string>& version) const noexcept {
  recordSessionFailure(context_, error, stage, version);
}

namespace {

// Descriptors that the session holds at its peak beyond those it holds at its start,
// measured as the smallest hard limit with which whole sessions still installed an update of
// 300 files in nested folders (minus the four descriptors held at the start): the loop's
// wake-up and signal pipe, the folder, application and process watches, the tools it runs
// with their pipes, and the verification's tree walk and the files that it hashes on the
// other cores (up to 16 queued, one per helper thread, one in the walk), which make the peak:
// 31 with one helper thread, two more with the most (three). A delta build holds two
// descriptors per queued file and needs up to 20 more; short of them, it falls back to the
// archive, which these cover.
constexpr int kSessionDescriptors = 34;
// What the window adds when a display is named: its connection, the session and
// accessibility buses, the toolkit's wake-ups (6 measured once the window shows), and two to
// spare for what the toolkit opens later.
constexpr int kWindowDescriptors = 8;

// Whether `count` more descriptors can be open at once now (as copies of `fd`); they are
// closed again.
bool haveDescriptors(int fd, int count) {
  std::vector<UniqueFd> held;
  held.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    UniqueFd copy = fs::tryDuplicate(fd);
    if (!copy) return false;
    held.push_back(std::move(copy));
  }
  return true;
}

}  // namespace

int runForegroundSession(HelperContext& context) {
  // A process that may not open the descriptors the session needs would be stopped by the
  // loop library at its first failed wake-up pipe. It records why it cannot run instead, as
  // far as the descriptors left allow, and ends like any session whose work failed.
  if (!haveDescriptors(context.lock->fd(), kSessionDescriptors + (displayNamed() ? kWindowDescriptors : 0))) {
    std::optional<std::string> version;
    try {
      decodeInstallRequest(readWholeFile(context.file(contract::kInstallRequestFile)), &version);
    } catch (...) {
      // A request that cannot be read leaves the version unknown; the failure is recorded all the same.
    }
    recordSessionFailure(context, std::make_exception_ptr(std::system_error(EMFILE, std::generic_category(), "open")),
                         std::string(contract::kStagePreparing), version);
    return 0;
  }
  // The loop restores SIGTERM's default action when the last of its sources for the signal
  // goes away, which for the session's own source happens after the dispatch that ended the
  // session: a second SIGTERM would then kill the ending process instead of being ignored.
  MainLoop::keepSignalCaught(SIGTERM);
  MainLoop::keepSignalCaught(SIGHUP);
  // Held here for as long as the loop runs; every callback of the loop holds it weakly.
  const auto session = std::make_shared<ForegroundSession>(context);
  MainLoop::invoke([weak = std::weak_ptr<ForegroundSession>(session)] {
    if (auto started = weak.lock()) started->applicationDidFinishLaunching();
  });
  MainLoop::run();
  return 0;
}

}  // namespace mirelo
