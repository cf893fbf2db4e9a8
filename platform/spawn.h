#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace mirelo {

// One child process, set up by hand between fork and exec. It holds a pidfd until it is
// reaped, so a terminate request can never reach an unrelated process that reused the pid.
class SpawnedProcess {
 public:
  // Starts `executable` (an absolute path; no search, no shell) with `arguments` after the
  // program name. Standard output goes to `stdoutFd`; standard input comes from /dev/null;
  // standard error goes to `stderrFd`, or to /dev/null when it is -1. The child starts in a session of its own, so it has no
  // controlling terminal and no tool can prompt on one; it gets SIGKILL as soon as the
  // thread that started it ends, so it never outlives the helper; the variables that change
  // what the archive tools do (kArchiveToolVariables) are removed from its environment, the
  // rest is inherited. Its signal mask is empty and SIGTERM, SIGINT and SIGPIPE are back at
  // their default action, whatever the caller blocked or ignored. With `workingFolderFd` set,
  // the child starts in that very folder (fchdir), whatever its path names by then; otherwise
  // it inherits the working directory. With `environment`, the child gets exactly those
  // entries, in that order, instead. Throws std::system_error with the launch errno.
  static SpawnedProcess start(const std::string& executable, const std::vector<std::string>& arguments,
                              int stdoutFd, int workingFolderFd = -1,
                              const std::vector<std::string>* environment = nullptr, int stderrFd = -1);

  SpawnedProcess(SpawnedProcess&&) noexcept = default;
  SpawnedProcess& operator=(SpawnedProcess&&) noexcept = default;

  pid_t pid() const noexcept { return pid_; }

  // Sends `signal` through the pidfd. Harmless once the child has ended or been reaped.
  void sendSignal(int signal) const noexcept;

  // Blocks until the child has ended and reaps it. Returns the exit code for a normal exit
  // and 128 + the signal number for an end by a signal, so only a clean exit gives 0.
  int wait();

 private:
  SpawnedProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

// The pids of the children that SpawnedProcess::start() made and that have not been reaped
// yet: the tools this process runs, which a watch of its other descendants passes over. A
// child is listed right after its fork, before start() returns, until wait() (or a failed
// start) has reaped it. Nothing else of this process reaps these children.
std::vector<pid_t> unreapedSpawnedProcesses();

// Raises this process's soft limit on open descriptors to its hard limit, so that a low
// default cannot cut the work short, and remembers the limit it was started with: every
// child started by SpawnedProcess gets that one back, so nothing this process does to its
// own limits reaches a program it starts. Call once, before any thread starts. Never throws:
// a failed getrlimit or setrlimit is the result's cause, and the limit stays as it was.
Result<void> raiseDescriptorLimit() noexcept;

// Environment variables through which a caller could change the listing format or the
// extraction of unzip and zipinfo; no child ever sees them.
inline constexpr std::string_view kArchiveToolVariables[] = {"UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT"};

}  // namespace mirelo
