/*
 * Starts a program through one of two helpers picked by the options' kind, and forwards pid,
 * signals and waits to whichever helper the variant holds. It also makes output pipes and drains
 * two at once with poll, keeping all of standard output and a bounded start of standard error.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/errno_error.h"

namespace mirelo {

LaunchedProcess LaunchedProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                       const LaunchOptions& options) {
  // A waiter takes only `detached`; any other field set, even an empty environment, gives EINVAL
  // before anything starts.
  if (options.kind == LaunchOptions::Kind::kBehindWaiter) {
    if (options.stdoutFd >= 0 || options.stderrFd >= 0 || options.workingFolderFd >= 0 || options.environment) {
      throwErrno(EINVAL, "start", program);
    }
    return LaunchedProcess(WaitedProcess::start(program, arguments, options.detached));
  }
  if (options.detached) throwErrno(EINVAL, "start", program);
  return LaunchedProcess(SpawnedProcess::start(program, arguments, options.stdoutFd, options.workingFolderFd,
                                               options.environment ? &*options.environment : nullptr,
                                               options.stderrFd));
}

pid_t LaunchedProcess::pid() const noexcept {
  return std::visit([](const auto& process) { return process.pid(); }, process_);
}

void LaunchedProcess::signal(int signal) const noexcept {
  if (const auto* tool = std::get_if<SpawnedProcess>(&process_)) {
    tool->sendSignal(signal);
  } else {
    // The waiter's signal may throw; that is dropped to keep this noexcept.
    try {
      std::get<WaitedProcess>(process_).signal(signal);
    } catch (...) {
    }
  }
}

void LaunchedProcess::terminate() const noexcept { signal(SIGTERM); }

void LaunchedProcess::kill() const noexcept { signal(SIGKILL); }

int LaunchedProcess::wait() {
  return std::visit([](auto& process) { return process.wait(); }, process_);
}

std::optional<int> LaunchedProcess::waitFor(std::chrono::milliseconds limit) {
  if (auto* waited = std::get_if<WaitedProcess>(&process_)) return waited->waitFor(limit);
  // Only a waiter has a timed wait; a tool gets EINVAL.
  throwErrno(EINVAL, "waitFor");
}

std::pair<UniqueFd, UniqueFd> openOutputPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throwErrno("pipe2");
  UniqueFd read(ends[0]);
  UniqueFd write(ends[1]);
  for (UniqueFd* end : {&read, &write}) {
    // With the standard streams closed, pipe2 can return 0, 1 or 2. Such an end moves to the
    // lowest free descriptor from 3 up, so ends 0 and 1 become 3 and 4 when both are free.
    if (end->get() <= STDERR_FILENO) {
      UniqueFd moved(::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!moved) throwErrno("fcntl");
      *end = std::move(moved);
    }
  }
  return {std::move(read), std::move(write)};
}

ProgramOutput readProgramOutput(int outputFd, int errorFd, size_t errorKept, const std::function<void()>& tick) {
  ProgramOutput result;
  char buffer[65536];
  struct pollfd ends[2] = {{outputFd, POLLIN, 0}, {errorFd, POLLIN, 0}};
  while (ends[0].fd >= 0 || ends[1].fd >= 0) {
    // The 100 ms timeout gives the ten ticks a second; a timeout and an EINTR both run the tick.
    const int ready = ::poll(ends, 2, tick ? 100 : -1);
    if (ready < 0 && errno != EINTR) {
      result.readFailed = true;
      break;
    }
    if (ready <= 0) {
      if (tick) tick();
      continue;
    }
    for (struct pollfd& end : ends) {
      if (end.fd < 0 || end.revents == 0) continue;
      const ssize_t n = ::read(end.fd, buffer, sizeof buffer);
      const bool isOutput = &end == &ends[0];
      if (n > 0) {
        if (isOutput) {
          result.output.append(buffer, static_cast<size_t>(n));
        } else if (result.errors.size() < errorKept) {
          // With errorKept 10 and 6 bytes held, a read of 8 keeps 4; later reads still drain the
          // pipe.
          result.errors.append(buffer, std::min(static_cast<size_t>(n), errorKept - result.errors.size()));
        }
      } else if (n == 0 || errno != EINTR) {
        // The program still has to be reaped; output that could not be read whole is not used.
        if (n < 0 && isOutput) result.readFailed = true;
        // poll skips a negative descriptor, and the loop ends once both are -1.
        end.fd = -1;
      }
    }
    if (result.readFailed) break;
  }
  return result;
}

}  // namespace mirelo
