#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/launch.h"

namespace mirelo {

// One external tool, described completely before it is started.
class ChildTask {
 public:
  ChildTask(std::string executable, std::vector<std::string> arguments, int stdoutFd, int workingFolderFd = -1,
            std::optional<std::vector<std::string>> environment = std::nullopt, int stderrFd = -1)
      : executable_(std::move(executable)),
        arguments_(std::move(arguments)),
        stdoutFd_(stdoutFd),
        workingFolderFd_(workingFolderFd),
        environment_(std::move(environment)),
        stderrFd_(stderrFd) {}

  // Starts the process; throws std::system_error with the launch errno.
  void launch();
  // Asks the process to end with SIGTERM and returns at once.
  void terminate() const noexcept;
  // Ends the process with SIGKILL and returns at once.
  void kill() const noexcept;
  // Blocks until the process has ended; 0 only for a normal exit with code 0.
  int waitUntilExit();
  bool launched() const noexcept { return process_.has_value(); }
  pid_t pid() const noexcept { return process_ ? process_->pid() : -1; }

 private:
  std::string executable_;
  std::vector<std::string> arguments_;
  int stdoutFd_;
  int workingFolderFd_;
  std::optional<std::vector<std::string>> environment_;
  int stderrFd_;
  std::optional<LaunchedProcess> process_;
};

// The cancellation token of one piece of work, and the registry of the one external tool it
// runs. The entry point makes one per process and passes it down to everything that can be
// cancelled or starts a tool. A signal watcher calls cancel() from its own thread at any
// moment; the work thread starts children through start() and passes checkpoints with
// checkCancelled(). The flag, once set, stays set.
class ChildProcesses {
 public:
  ChildProcesses() = default;
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;

  // Tests the flag, launches and registers under one holding of the lock, so a child is
  // either refused or visible to cancel(). Throws InstallFailure::cancelled() when
  // cancelled, or the launch error (the slot is then left as it was).
  void start(const std::shared_ptr<ChildTask>& task);
  // Clears the slot if it still holds this very task.
  void finished(const std::shared_ptr<ChildTask>& task);
  // Sets the flag and asks the registered child, if any, to terminate. Never waits.
  void cancel() noexcept;
  bool isCancelled() const;
  // Throws InstallFailure::cancelled() when the flag is set.
  void checkCancelled() const;

  std::shared_ptr<ChildTask> currentForTesting() const;
  // Called by every checkCancelled(), just before the flag is read, so that tests can count
  // the checkpoints of an operation or cancel at one of them. Pass an empty function to remove.
  void setCheckpointForTesting(std::function<void()> hook);
  // Clears the flag, the slot and the checkpoint hook, so one test process can exercise
  // cancellation repeatedly.
  void resetForTesting();

 private:
  mutable std::mutex lock_;
  std::shared_ptr<ChildTask> current_;
  bool cancelled_ = false;
  std::function<void()> checkpointForTesting_;
};

// Runs `executable` with `arguments` (no shell), registered with `work`, to completion and returns its standard output. Standard error is read beside it, its first
// kToolErrorKept bytes kept and the rest drained, so that a failure can name the first
// message the tool wrote there (its first line with the indented lines that continue it).
// Throws "Update preparation failed" for a non-zero status, an end by a signal or output that
// is not UTF-8 (the detail names the tool, its status and that first message), InstallFailure::cancelled() once cancelled (nothing is started), or the launch error
// with its errno. Every external tool of the install engine runs here.
inline constexpr size_t kToolErrorKept = 4096;

// How runChild may run a tool beyond the defaults.
struct ChildOptions {
  // The folder the tool starts in, by descriptor, so that the tool works in that very
  // folder even if its path is changed meanwhile; -1 for the helper's working directory.
  int workingFolderFd = -1;
  // Called about ten times a second while the tool runs. When it throws, the tool is
  // killed and reaped, and runChild throws that error.
  std::function<void()> watch;
  // The tool's whole environment, entry by entry; by default the helper's own, without the
  // variables that steer the archive tools.
  std::optional<std::vector<std::string>> environment;
};
std::string runChild(ChildProcesses& work, const std::string& executable, const std::vector<std::string>& arguments,
                     const ChildOptions& options = {});

}  // namespace mirelo
