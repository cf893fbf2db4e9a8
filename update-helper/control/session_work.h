#pragma once

// The session's background work: one worker thread reads the install request, gets its
// verified candidate (store/candidate_pipeline.h: a parked preparation beside the session,
// a delta, the archive; each new staging folder recorded in "staging.json" before anything
// is built into it), and hands the install transaction back to the main thread through the
// main loop. The worker touches no field of the session; it reads only the context's work
// directory and lock and the request, and works as the context's work.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/process_exit_watch.h"
#include "update-helper/control/helper_context.h"

namespace mirelo {

class AtomicInstall;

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

  // Starts the worker on the context's work directory. Its result reaches the main thread while `owner` exists: `succeeded` with the
  // transaction, or `failed` after the failure was recorded (stage "preparing"; nothing is
  // recorded for a cancelled work). A transaction built for an owner that has gone is
  // cleaned up instead. Throws std::system_error when no thread can be made.
  void start(std::weak_ptr<void> owner, HelperContext& context, std::function<void(BuiltTransaction)> succeeded,
             std::function<void()> failed);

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
