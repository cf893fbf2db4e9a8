#pragma once

// The session's background work: one worker thread takes the install request, gets its
// verified candidate (store/candidate_pipeline.h: a parked preparation beside the session,
// a delta, the archive; each new staging folder recorded in "staging.json" before anything
// is built into it), and hands the install transaction back to the main thread through the
// main loop. The worker touches no field of the session; it reads only the context's work
// directory and lock and the request, and works as the context's work.

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/process_exit_watch.h"
#include "update-helper/control/helper_context.h"
#include "update-helper/control/install_request.h"

namespace mirelo {

class AtomicInstall;

// "native-install.json" as the session read it, once, before it showed anything: the
// decoded request, or why it is none. The worker builds from it; the window is shown only
// for a request that relaunches the application.
struct SessionRequest {
  std::optional<InstallRequest> request;
  // Why there is no request: the error of the read or of the decoding, which the worker
  // records as its failure.
  std::exception_ptr error;
  // The request's "version" when the document held one, also for a request that is invalid.
  std::optional<std::string> version;

  // Whether the session relaunches the application after the swap: only a valid request
  // can say no.
  bool relaunches() const { return !request || request->relaunch; }
};

// Reads and decodes the work directory's "native-install.json"; never throws.
SessionRequest readSessionRequest(const HelperContext& context) noexcept;

// What a successful worker hands back.
struct BuiltTransaction {
  std::unique_ptr<AtomicInstall> install;
  // The request's version.
  std::string version;
  // The request's "keep-previous".
  bool keepPrevious = false;
  // The application's process, watched from the moment its request was read (the
  // application that started the session is alive then, so the watch cannot name a process
  // that later reused its pid); `parentGone` when it had already gone by then.
  std::optional<ProcessExitWatch> parentExit;
  bool parentGone = false;
};

class SessionWork {
 public:
  SessionWork() = default;
  // The worker touches no field of its owner; one still running is left to finish alone.
  ~SessionWork();
  SessionWork(const SessionWork&) = delete;
  SessionWork& operator=(const SessionWork&) = delete;

  // Starts the worker on `request`, for the context's work directory. Its result reaches the main thread while `owner` exists: `succeeded` with the
  // transaction, or `failed` after the failure was recorded (stage "preparing"; nothing is
  // recorded for a cancelled work). A transaction built for an owner that has gone is
  // cleaned up instead. Throws std::system_error when no thread can be made.
  void start(std::weak_ptr<void> owner, HelperContext& context, SessionRequest request,
             std::function<void(BuiltTransaction)> succeeded, std::function<void()> failed);

  // Proves the application that `install` replaces (AtomicInstall::provePrevious) on a
  // worker thread, and hands its status digest to `proven` on the main thread while `owner`
  // exists: "" when it does not hold. `install` must outlive the worker (join()). The
  // earlier work must have handed back. Throws std::system_error when no thread can be made.
  void provePrevious(std::weak_ptr<void> owner, const AtomicInstall& install, std::function<void(std::string)> proven);

  // Waits for the worker to end; called on the main thread once it has handed back.
  void join();

 private:
  std::thread thread_;
};

}  // namespace mirelo
