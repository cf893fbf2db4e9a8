#pragma once

// One run of the update helper, started the way the desktop application starts it: exactly a
// mode and a work directory, behind a waiter of its own (platform/launch.h, kBehindWaiter),
// so that the application's own handling of SIGCHLD neither sees nor reaps it. Here its failures become the client's errors.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/launch.h"

namespace mirelo::client {

class HelperProcess {
 public:
  // `detached` puts the helper in a session of its own, for a run that must outlive the
  // application (the foreground session): a hang-up of the application's terminal or process
  // group must not reach it. Throws ClientError (kHelperFailed) when it cannot be started.
  static HelperProcess start(const std::filesystem::path& helper, const std::string& mode,
                             const std::filesystem::path& directory, bool detached = false);

  pid_t pid() const { return process_.pid(); }  // the helper's

  // Waits at most `limit` for the end; returns the exit code (128 + signal for a run killed
  // by a signal), or nothing while it still runs. Throws ClientError (kHelperFailed) when
  // another wait of the application reaped the run first (only waitpid(-1, __WALL) can).
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  int wait();
  // Sends `signal` (SIGTERM, SIGINT, SIGHUP, SIGUSR1 or SIGUSR2: the signals the waiter
  // forwards) unless the run has already been reaped.
  void signal(int signal) const { process_.signal(signal); }

 private:
  explicit HelperProcess(LaunchedProcess process) : process_(std::move(process)) {}

  LaunchedProcess process_;
};

// The helper's exit code for a run; throws ClientError (kHelperFailed) when it could not run.
int runHelper(const std::filesystem::path& helper, const std::string& mode, const std::filesystem::path& directory);

}  // namespace mirelo::client
