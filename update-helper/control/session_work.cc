#include "update-helper/control/session_work.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "contract/work_directory.h"
#include "platform/main_loop.h"
#include "update-helper/control/failure_recorder.h"
#include "update-helper/control/install_request.h"
#include "update-helper/control/preparation_directory.h"
#include "update-helper/control/session_staging.h"
#include "update-helper/install/atomic_install.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/candidate_pipeline.h"

namespace mirelo {
namespace {

// The work itself, on the worker thread.
BuiltTransaction build(HelperContext& context, const SessionRequest& read) {
  if (read.error) std::rethrow_exception(read.error);
  const InstallRequest& request = *read.request;
  BuiltTransaction built;
  built.version = request.version;
  built.keepPrevious = request.keepPrevious;
  // The application that wrote the request is alive now; from here on its exit is watched
  // through a descriptor of the process itself. One that has already gone counts as exited.
  try {
    built.parentExit.emplace(ProcessExitWatch::open(request.pid));
  } catch (const std::system_error& error) {
    built.parentGone = error.code().value() == ESRCH;
  }
  CandidateRequest wanted;
  wanted.target = request.target();
  wanted.version = request.version;
  // Only a work directory beside this one can hold a preparation for it; any other folder
  // (this session's own directory among them, whose lock this process holds) counts as
  // absent.
  if (request.prepared) {
    if (auto prepared = preparationDirectoryBeside(*request.prepared, context.directory, context.lock->fd())) {
      wanted.parked = CandidateRequest::Parked{std::move(*prepared), context.directory};
    }
  }
  wanted.delta = request.delta;
  wanted.archive = request.archive;
  CandidateHandlers handlers;
  handlers.created = [&context](const UpdateStaging& staging) { recordSessionStaging(context.directory, staging); };
  handlers.fellBack = fallbackRecorder(context.events, request.version);
  built.install = std::make_unique<AtomicInstall>(obtainCandidate(*context.work, wanted, handlers), request.pid);
  return built;
}

}  // namespace

SessionRequest readSessionRequest(const HelperContext& context) noexcept {
  SessionRequest read;
  try {
    read.request = decodeInstallRequest(readWholeFile(context.file(contract::kInstallRequestFile)), &read.version);
  } catch (...) {
    read.error = std::current_exception();
  }
  return read;
}

SessionWork::~SessionWork() {
  if (thread_.joinable()) thread_.detach();
}

void SessionWork::start(std::weak_ptr<void> owner, HelperContext& context, SessionRequest request,
                        std::function<void(BuiltTransaction)> succeeded, std::function<void()> failed) {
  thread_ = std::thread([owner = std::move(owner), &context, request = std::move(request),
                         succeeded = std::move(succeeded), failed = std::move(failed)] {
    const std::optional<std::string>& version = request.version;
    try {
      auto built = std::make_shared<BuiltTransaction>(build(context, request));
      MainLoop::invoke([owner, built, succeeded] {
        if (auto alive = owner.lock()) {
          succeeded(std::move(*built));
          return;
        }
        try {
          built->install->stagingOwner().cleanup(false);
        } catch (...) {
          // The folder stays named by the session's records; a discard removes it.
        }
      });
    } catch (...) {
      // A session that was asked to stop cancelled its work: that is not a failure to record.
      if (!context.work->isCancelled() && !owner.expired()) {
        recordSessionFailure(context, std::current_exception(), std::string(contract::kStagePreparing), version);
      }
      MainLoop::invoke([owner, failed] {
        if (auto alive = owner.lock()) failed();
      });
    }
  });
}

void SessionWork::provePrevious(std::weak_ptr<void> owner, const AtomicInstall& install,
                                std::function<void(std::string)> proven) {
  join();
  thread_ = std::thread([owner = std::move(owner), &install, measured = std::move(proven)] {
    std::string digest;
    try {
      digest = install.provePrevious();
    } catch (...) {
      // Without it the previous version is never put back; the update itself goes on.
    }
    MainLoop::invoke([owner, digest, measured] {
      if (auto alive = owner.lock()) measured(digest);
    });
  });
}

void SessionWork::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace mirelo
