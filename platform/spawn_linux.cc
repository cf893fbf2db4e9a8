#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/errno_error.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace mirelo {
namespace {

// The descriptor limit this process was started with, once raiseDescriptorLimit() has
// changed it; written before any thread starts, read between fork and exec.
struct rlimit startedWithLimit {};
bool descriptorLimitRaised = false;

// The children of start() that nobody has reaped yet. Their pids cannot be reused meanwhile.
std::mutex spawnedLock;
std::vector<pid_t>& spawnedChildren() {
  static std::vector<pid_t>* const children = new std::vector<pid_t>();
  return *children;
}

void forgetSpawned(pid_t pid) {
  std::lock_guard guard(spawnedLock);
  std::vector<pid_t>& children = spawnedChildren();
  children.erase(std::remove(children.begin(), children.end(), pid), children.end());
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool isArchiveToolVariable(const char* entry) {
  for (std::string_view name : kArchiveToolVariables) {
    if (std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=') return true;
  }
  return false;
}

// What the child does between fork and exec. Only async-signal-safe calls: the helper has
// other threads, whose locks may be held at the moment of the fork. Returns only on failure,
// with the errno to report.
int setUpChild(pid_t parent, const char* executable, char* const* argv, char* const* envp, int stdoutFd,
               int workingFolderFd, int stderrFd) {
  // posix_spawn has no way to ask for this, which is why the child is set up by hand: the
  // child is killed when the thread that started it ends, and a parent that is already gone
  // (it died before the request took effect) is noticed right after.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  if (::getppid() != parent) ::_exit(127);
  if (::setsid() < 0) return errno;

  // The folder first: a descriptor below 3 would be replaced by the standard streams.
  if (workingFolderFd >= 0 && ::fchdir(workingFolderFd) != 0) return errno;
  if (stdoutFd == STDOUT_FILENO) {
    if (::fcntl(stdoutFd, F_SETFD, 0) != 0) return errno;
  } else if (::dup2(stdoutFd, STDOUT_FILENO) < 0) {
    return errno;
  }
  if (stderrFd == STDERR_FILENO) {
    if (::fcntl(stderrFd, F_SETFD, 0) != 0) return errno;
  } else if (stderrFd >= 0 && ::dup2(stderrFd, STDERR_FILENO) < 0) {
    return errno;
  }
  for (int target : {STDIN_FILENO, STDERR_FILENO}) {
    if (target == STDERR_FILENO && stderrFd >= 0) continue;
    int null = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) return errno;
    if (null != target) {
      if (::dup2(null, target) < 0) return errno;
      ::close(null);
    }
  }

  if (descriptorLimitRaised && ::setrlimit(RLIMIT_NOFILE, &startedWithLimit) != 0) return errno;

  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) ::sigaction(signal, &defaultAction, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  ::execve(executable, argv, envp);
  return errno;
}

}  // namespace

std::vector<pid_t> unreapedSpawnedProcesses() {
  std::lock_guard guard(spawnedLock);
  return spawnedChildren();
}

Result<void> raiseDescriptorLimit() noexcept {
  return resultOf<void>([] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throwErrno("getrlimit", "RLIMIT_NOFILE");
    if (limit.rlim_cur == limit.rlim_max) return;
    const struct rlimit raised = {limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) throwErrno("setrlimit", "RLIMIT_NOFILE");
    startedWithLimit = limit;
    descriptorLimitRaised = true;
  });
}

SpawnedProcess SpawnedProcess::start(const std::string& executable, const std::vector<std::string>& arguments,
                                     int stdoutFd, int workingFolderFd,
                                     const std::vector<std::string>* environment, int stderrFd) {
  // Everything the child needs is built before the fork: it must not allocate.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const std::string& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!isArchiveToolVariable(*entry)) envp.push_back(*entry);
    }
  }
  envp.push_back(nullptr);

  // The child reports a failed set-up or exec through this pipe; a successful exec closes
  // its end, and the parent reads end of file.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throwErrno("pipe2");
  UniqueFd reportRead(ends[0]);
  UniqueFd reportWrite(ends[1]);
  if (reportWrite.get() <= STDERR_FILENO) {
    // A helper started with a standard stream closed: keep the report clear of the three.
    reportWrite.reset(::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!reportWrite) throwErrno("fcntl");
  }

  // No signal handler of the helper may run in the child before exec.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int error =
        setUpChild(parent, executable.c_str(), argv.data(), envp.data(), stdoutFd, workingFolderFd, stderrFd);
    while (::write(reportWrite.get(), &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int forkError = errno;
  if (pid > 0) {
    // Until it is listed (and if it cannot be, for want of memory), a watch of this
    // process's descendants takes the child for one of them: the mistake that errs towards
    // "still running".
    try {
      std::lock_guard guard(spawnedLock);
      spawnedChildren().push_back(pid);
    } catch (...) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throwErrno(forkError, "fork");
  reportWrite.reset();

  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forgetSpawned(pid);
  };
  int childError = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    reap();
    throwErrno(n == sizeof childError && childError != 0 ? childError : EIO, "execve", executable);
  }

  // The child cannot be reaped by anyone but us, so its pid is still ours to open.
  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    int error = errno;
    ::kill(pid, SIGKILL);
    reap();
    throwErrno(error, "pidfd_open");
  }
  return SpawnedProcess(pid, std::move(pidfd));
}

void SpawnedProcess::sendSignal(int signal) const noexcept {
  if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0);
}

int SpawnedProcess::wait() {
  if (reaped_) throwErrno(ECHILD, "waitid");
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) throwErrno("waitid");
  }
  reaped_ = true;
  forgetSpawned(pid_);
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace mirelo
