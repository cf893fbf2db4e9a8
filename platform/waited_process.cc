#include "platform/waited_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/errno_error.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

namespace mirelo {
namespace {

// The first fields of the kernel's struct clone_args (its version 0), spelt out here because
// the C library's and the kernel's headers cannot both be included.
struct CloneArguments {
  uint64_t flags = 0;
  uint64_t pidfd = 0;
  uint64_t childTid = 0;
  uint64_t parentTid = 0;
  uint64_t exitSignal = 0;
  uint64_t stack = 0;
  uint64_t stackSize = 0;
  uint64_t tls = 0;
};

// What the processes between clone and exec report to the caller through one pipe: the
// program's pid (from the waiter), or the errno of a failed step (from either). Each record
// is written whole in one write, which a pipe keeps together.
struct Report {
  enum Kind : int { kProgramPid = 1, kFailed = 2 };
  int kind;
  int value;
};

void report(int fd, Report::Kind kind, int value) {
  const Report record{kind, value};
  (void)!::write(fd, &record, sizeof record);
}

// The program's pid while it can still take a forwarded signal, else 0 (read by the
// waiter's signal handler).
volatile sig_atomic_t forwardTo = 0;

void forwardSignal(int signal) {
  if (forwardTo > 0) ::kill(static_cast<pid_t>(forwardTo), signal);
}

// Everything below runs between clone and exec, in copies of a process that may have had
// other threads whose locks the copy holds in whatever state they were: only
// async-signal-safe calls, no allocation, and raw clone instead of fork (which would run the
// application's fork handlers).

[[noreturn]] void execProgram(const char* program, char* const* argv, int reportFd) {
  // Every signal at its default action and none blocked: the program must start as a
  // program expects to, or SIGTERM could not end it.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &defaults, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(program, argv, environ);
  report(reportFd, Report::kFailed, errno);
  ::_exit(127);
}

// The waiter: the caller's own child, which starts the program as its child, forwards the
// caller's signals to it and ends with the program's exit code. The caller's handling of
// SIGCHLD cannot reach the program's end through it: the waiter never executes another
// program, so it keeps the exit signal 0 it was created with, and the kernel reaps a child
// on its own (SIGCHLD ignored) only when that child's exit signal is SIGCHLD. An exec would
// reset it, which is why the program cannot be that child itself.
[[noreturn]] void runWaiter(const char* program, char* const* argv, bool detached, int reportFd) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Nothing of the caller's stays open here (least of all a lock, or the pipe a caller
  // reads to its end): standard streams on /dev/null, the report pipe as descriptor 3.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(reportFd, 3) < 0) {
    report(reportFd, Report::kFailed, errno);
    ::_exit(127);
  }
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, stream);
  reportFd = 3;
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  ::fcntl(reportFd, F_SETFD, FD_CLOEXEC);
  // A session of its own for a run that must outlive the caller: a hang-up of the caller's
  // terminal or process group reaches neither the waiter nor the program.
  if (detached) ::setsid();

  struct sigaction forward {};
  forward.sa_handler = forwardSignal;
  sigfillset(&forward.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) ::sigaction(s, &forward, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &defaults, nullptr);

  const long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid < 0) {
    report(reportFd, Report::kFailed, errno);
    ::_exit(127);
  }
  if (pid == 0) execProgram(program, argv, reportFd);
  forwardTo = static_cast<sig_atomic_t>(pid);
  report(reportFd, Report::kProgramPid, static_cast<int>(pid));
  ::close(reportFd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Waits for the end without reaping, so that the pid cannot be reused while a forwarded
  // signal may still be sent to it; then stops forwarding and reaps.
  siginfo_t info {};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  forwardTo = 0;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

WaitedProcess WaitedProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                   bool detached) {
  std::string programText = program;
  std::vector<std::string> argumentTexts = arguments;
  std::vector<char*> argv = {programText.data()};
  for (std::string& argument : argumentTexts) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throwErrno("pipe2");
  UniqueFd reportRead(pipeFds[0]), reportWrite(pipeFds[1]);

  // The waiter is created with exit signal 0: its end sends the caller no SIGCHLD, and only
  // a wait with __WALL (never the application's waitpid(-1)) can reap it.
  int pidfdValue = -1;
  CloneArguments cloneArguments;
  cloneArguments.flags = CLONE_PIDFD;
  cloneArguments.pidfd = reinterpret_cast<uintptr_t>(&pidfdValue);
  cloneArguments.exitSignal = 0;
  const long waiter = ::syscall(SYS_clone3, &cloneArguments, sizeof cloneArguments);
  if (waiter < 0) throwErrno("clone3");
  if (waiter == 0) runWaiter(programText.c_str(), argv.data(), detached, reportWrite.get());
  UniqueFd pidfd(pidfdValue);
  reportWrite.reset();

  // The pipe ends once the waiter has reported and the program has been executed.
  pid_t programPid = -1;
  int failure = 0;
  Report record {};
  for (;;) {
    const ssize_t n = ::read(reportRead.get(), &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == Report::kProgramPid) programPid = record.value;
    if (record.kind == Report::kFailed) failure = record.value;
  }
  if (failure != 0 || programPid <= 0) {
    siginfo_t info {};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | __WALL) != 0 &&
           errno == EINTR) {
    }
    throwErrno(failure != 0 ? failure : ECHILD, "start");
  }
  return WaitedProcess(programPid, std::move(pidfd));
}

WaitedProcess::~WaitedProcess() {
  try {
    if (pidfd_ && !status_) waitFor(std::chrono::milliseconds(0));
  } catch (const std::system_error&) {
    // Nothing left to reap.
  }
}

std::optional<int> WaitedProcess::waitFor(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (!pidfd_) return std::nullopt;
  struct pollfd watch = {pidfd_.get(), POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int n = ::poll(&watch, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) break;
    if (n == 0) return std::nullopt;
    if (errno != EINTR) return std::nullopt;
  }
  siginfo_t info {};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | __WALL) != 0) {
    if (errno == EINTR) continue;
    // Only a waitpid(-1, __WALL) elsewhere in the process can have reaped it.
    throwErrno("waitid");
  }
  status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return status_;
}

int WaitedProcess::wait() {
  for (;;) {
    if (auto code = waitFor(std::chrono::hours(1))) return *code;
  }
}

void WaitedProcess::signal(int signal) const {
  // To the waiter, which forwards it to the program while the program has not ended.
  if (pidfd_ && !status_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0);
}

}  // namespace mirelo
