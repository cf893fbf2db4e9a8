#pragma once

// The one way this tree starts a program. Two kinds of start share it:
//  - kTool: a tool that the update helper runs and waits for (platform/spawn.h): a child set
//    up by hand between fork and exec, in a session of its own, killed as soon as the
//    thread that started it ends, its standard streams as the options say, its environment
//    the caller's without the variables that steer the archive tools (or exactly the given
//    one), its signal mask empty and SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE
//    at their default action.
//  - kBehindWaiter: a program that a library inside someone else's application runs
//    (platform/waited_process.h): the child of a small waiter of its own that ends with the
//    program's exit code and forwards SIGTERM, SIGINT, SIGHUP, SIGUSR1 and SIGUSR2, so that
//    the application's own handling of SIGCHLD neither sees nor reaps it; standard streams on
//    /dev/null, every signal at its default action, the caller's environment.
// Either is watched, signalled and reaped through a pidfd, so that no signal can reach an
// unrelated process that reused the pid.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/spawn.h"
#include "platform/unique_fd.h"
#include "platform/waited_process.h"

namespace mirelo {

struct LaunchOptions {
  enum class Kind { kTool, kBehindWaiter };
  Kind kind = Kind::kTool;
  // kTool: where standard output goes (required) and standard error goes (-1: /dev/null).
  int stdoutFd = -1;
  int stderrFd = -1;
  // kTool: the folder the program starts in, by descriptor; -1 for this process's own.
  int workingFolderFd = -1;
  // kTool: the program's whole environment, entry by entry, instead of the default.
  std::optional<std::vector<std::string>> environment;
  // kBehindWaiter: a session of its own for the waiter and the program, for a run that must
  // outlive the caller (a hang-up of the caller's terminal or process group reaches neither).
  bool detached = false;
};

class LaunchedProcess {
 public:
  // Starts `program` (an absolute path; no search, no shell) with `arguments` after the
  // program name. Throws std::system_error with the errno of the step that failed (for the
  // program's exec: ENOENT, EACCES...), and EINVAL for options that its kind does not take.
  static LaunchedProcess start(const std::string& program, const std::vector<std::string>& arguments,
                               const LaunchOptions& options);

  LaunchedProcess(LaunchedProcess&&) noexcept = default;
  LaunchedProcess& operator=(LaunchedProcess&&) noexcept = default;

  // The program's pid.
  pid_t pid() const noexcept;
  // Sends `signal` (through the waiter for kBehindWaiter); nothing once the run was reaped.
  void signal(int signal) const noexcept;
  // SIGTERM and SIGKILL.
  void terminate() const noexcept;
  void kill() const noexcept;

  // Blocks until the program has ended and reaps it: its exit code, or 128 + the signal that
  // ended it, so only a clean exit gives 0. Throws std::system_error (ECHILD) when it was
  // reaped already (only a wait with __WALL elsewhere in the process can).
  int wait();
  // kBehindWaiter: waits at most `limit`; the exit code, or nothing while it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds limit);

 private:
  explicit LaunchedProcess(std::variant<SpawnedProcess, WaitedProcess> process) : process_(std::move(process)) {}

  std::variant<SpawnedProcess, WaitedProcess> process_;
};

// A pipe for what a started program writes: both ends close-on-exec and above the standard
// streams, so that neither is taken for one of them in the child. Throws the errno of pipe2
// or fcntl.
std::pair<UniqueFd, UniqueFd> openOutputPipe();

// What a program wrote to its standard output and standard error.
struct ProgramOutput {
  std::string output;
  // The first `errorKept` bytes of standard error; the rest is read and dropped.
  std::string errors;
  // Standard output could not be read to its end (what was read must not be used).
  bool readFailed = false;
};

// Reads `outputFd` and `errorFd` (the read ends of the program's two pipes, whose write ends
// the caller has closed) to their ends. With `tick`, it is called about ten times a second
// while nothing comes; an exception of `tick` ends the reading and passes through.
ProgramOutput readProgramOutput(int outputFd, int errorFd, size_t errorKept, const std::function<void()>& tick);

}  // namespace mirelo
