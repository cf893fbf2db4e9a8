#pragma once

// A program run the way a library that lives inside someone else's application must run
// one: as the child of a small waiter process of its own, which ends with the program's exit
// code and forwards the caller's signals to it. The waiter is watched, signalled and reaped
// through a pidfd, so that a signal can never reach an unrelated process that reused a pid,
// and it is created with exit signal 0, so that its end sends no SIGCHLD: the application's
// own handling of SIGCHLD (ignoring it, or reaping its children from a handler with
// waitpid(-1)) neither sees nor reaps it. Only a wait with __WALL on "any child" could.
//
// The program starts with exactly the given arguments, its standard streams on /dev/null,
// every signal at its default action and none blocked, and no descriptor of the caller's.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace mirelo {

class WaitedProcess {
 public:
  // Starts `program` (an absolute path; no search, no shell) with `arguments` after the
  // program name. `detached` puts the waiter and the program in a session of their own, for
  // a run that must outlive the caller: a hang-up of the caller's terminal or process group
  // reaches neither. Throws std::system_error with the errno of the step that failed (the
  // pipe, clone3, the waiter's setup, or the program's exec: ENOENT, EACCES...).
  static WaitedProcess start(const std::string& program, const std::vector<std::string>& arguments,
                             bool detached = false);

  WaitedProcess(WaitedProcess&&) noexcept = default;
  WaitedProcess& operator=(WaitedProcess&&) noexcept = default;
  // Reaps the waiter if the run has ended; a running program is left running.
  ~WaitedProcess();

  // The program's pid (not the waiter's).
  pid_t pid() const { return pid_; }

  // Waits at most `limit` for the end; returns the exit code (128 + signal for a run killed
  // by a signal), or nothing while it still runs. Throws std::system_error (ECHILD) when
  // another wait of this process reaped the waiter first (only waitpid(-1, __WALL) can).
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  int wait();

  // Sends `signal` to the waiter, which forwards SIGTERM, SIGINT, SIGHUP, SIGUSR1 and SIGUSR2
  // to the program while it runs; nothing once the run has been reaped.
  void signal(int signal) const;

 private:
  WaitedProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = -1;  // the program
  UniqueFd pidfd_;  // the waiter
  std::optional<int> status_;
};

}  // namespace mirelo
