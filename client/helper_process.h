#pragma once

// One run of the update helper, started the way the desktop application starts it: exactly a
// mode and a work directory, standard streams on /dev/null, every signal at its default
// action and none blocked, no descriptor of the application. The helper runs as the child of
// a small waiter process of the client's, which ends with the helper's exit code and forwards
// the client's signals to it. The waiter is watched, signalled and reaped through a pidfd, so
// that a signal can never reach an unrelated process that reused a pid, and its end sends no
// SIGCHLD, so that the application's own handling of SIGCHLD (ignoring it, or reaping every
// child in a handler) neither sees nor reaps it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace mirelo::client {

class HelperProcess {
 public:
  // `detached` puts the helper in a session of its own, for a run that must outlive the
  // application (the foreground session): a hang-up of the application's terminal or process
  // group must not reach it. Throws ClientError (kHelperFailed) when it cannot be started.
  static HelperProcess start(const std::filesystem::path& helper, const std::string& mode,
                             const std::filesystem::path& directory, bool detached = false);

  HelperProcess(HelperProcess&&) noexcept = default;
  HelperProcess& operator=(HelperProcess&&) noexcept = default;
  ~HelperProcess();  // reaps the run if it has ended; a running helper is left running

  pid_t pid() const { return pid_; }  // the helper's

  // Waits at most `limit` for the end; returns the exit code (128 + signal for a run killed
  // by a signal), or nothing while it still runs. Throws ClientError (kHelperFailed) when
  // another wait of the application reaped the run first (only waitpid(-1, __WALL) can).
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  int wait();
  // Sends `signal` (SIGTERM, SIGINT, SIGHUP, SIGUSR1 or SIGUSR2: the signals the waiter
  // forwards) unless the run has already been reaped.
  void signal(int signal) const;

 private:
  HelperProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = -1;  // the helper
  UniqueFd pidfd_;  // the waiter
  std::optional<int> status_;
};

// The helper's exit code for a run; throws ClientError (kHelperFailed) when it could not run.
int runHelper(const std::filesystem::path& helper, const std::string& mode, const std::filesystem::path& directory);

}  // namespace mirelo::client
