#include "update-helper/control/session_work.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/main_loop.h"
#include "update-helper/control/adopt_prepared.h"
#include "update-helper/control/delta_fallback.h"
#include "update-helper/control/failure_recorder.h"
#include "update-helper/control/install_request.h"
#include "update-helper/control/session_staging.h"
#include "update-helper/install/atomic_install.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/prepared_store.h"

namespace mirelo {
namespace {

// The work itself, on the worker thread.
BuiltTransaction build(const std::string& directory, int heldLock, std::optional<std::string>* version) {
  const InstallRequest request = decodeInstallRequest(readWholeFile(directory + "/native-install.json"), version);
  BuiltTransaction built;
  built.version = request.version;
  // The application that wrote the request is alive now; from here on its exit is watched
  // through a descriptor of the process itself. One that has already gone counts as exited.
  try {
    built.parentExit.emplace(ProcessExitWatch::open(request.pid));
  } catch (const std::system_error& error) {
    built.parentGone = error.code().value() == ESRCH;
  }
  const std::filesystem::path target = request.target();
  // Only a work directory beside this one can hold a preparation for it; any other folder
  // (this session's own directory among them, whose lock this process holds) counts as
  // absent.
  if (request.prepared) {
    if (const auto prepared = preparationDirectoryBeside(*request.prepared, directory, heldLock)) {
      built.install = adoptPrepared(PreparedStore(*prepared), directory, target, request.version, request.pid);
    }
  }
  if (!built.install && request.delta) {
    built.install = installFromDelta(*request.delta, target, request.version, request.pid,
                                     [&directory](const UpdateStaging& staging) {
                                       recordSessionStaging(directory, staging);
                                     });
  }
  if (!built.install) {
    built.install = AtomicInstall::fromArchive(request.archive, target, request.version, request.pid,
                                               [&directory](const UpdateStaging& staging) {
                                                 recordSessionStaging(directory, staging);
                                               });
  }
  return built;
}

}  // namespace

SessionWork::~SessionWork() {
  if (thread_.joinable()) thread_.detach();
}

void SessionWork::start(std::weak_ptr<void> owner, std::string directory, int heldLock,
                        std::function<void(BuiltTransaction)> succeeded, std::function<void()> failed) {
  thread_ = std::thread([owner = std::move(owner), directory = std::move(directory), heldLock,
                         succeeded = std::move(succeeded), failed = std::move(failed)] {
    std::optional<std::string> version;
    try {
      auto built = std::make_shared<BuiltTransaction>(build(directory, heldLock, &version));
      MainLoop::invoke([owner, built, succeeded] {
        if (auto alive = owner.lock()) {
          succeeded(std::move(*built));
          return;
        }
        try {
          built->install->stagingOwner().cleanup(false);
        } catch (...) {
        }
      });
    } catch (...) {
      // A session that was asked to stop cancelled its work: that is not a failure to record.
      if (!ChildProcesses::shared().isCancelled() && !owner.expired()) {
        recordSessionFailure(std::current_exception(), "preparing", version);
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
