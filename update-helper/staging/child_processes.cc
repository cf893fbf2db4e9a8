#include "update-helper/staging/child_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "contract/failure_reasons.h"
#include "platform/errno_error.h"
#include "platform/unique_fd.h"
#include "update-helper/common/install_failure.h"

namespace mirelo {
namespace {

bool isValidUtf8(const std::string& bytes) {
  if (bytes.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Pre-flighting with no buffer validates without converting.
  u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// A pipe whose ends both lie above the standard streams, so that neither can be taken for
// one of them in the child.
std::pair<UniqueFd, UniqueFd> openPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throwErrno("pipe2");
  UniqueFd read(ends[0]);
  UniqueFd write(ends[1]);
  for (UniqueFd* end : {&read, &write}) {
    if (end->get() <= STDERR_FILENO) {
      UniqueFd moved(::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!moved) throwErrno("fcntl");
      *end = std::move(moved);
    }
  }
  return {std::move(read), std::move(write)};
}

// The first line that holds more than blanks, without its line end; the detail is cleaned
// where it is written. unzip and zipinfo put the archive's name in brackets on a line of its
// own before their message ("[/proc/1234/fd/5]"): that line says nothing and is passed over.
std::string firstLine(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const bool nameOnly = line.size() >= 2 && line.front() == '[' && line.back() == ']';
    if (!line.empty() && !nameOnly) return std::string(line);
    start = end + 1;
  }
  return "";
}

}  // namespace

void ChildTask::launch() {
  process_.emplace(SpawnedProcess::start(executable_, arguments_, stdoutFd_, workingFolderFd_,
                                         environment_ ? &*environment_ : nullptr, stderrFd_));
}

void ChildTask::kill() const noexcept {
  if (process_) process_->sendSignal(SIGKILL);
}

void ChildTask::terminate() const noexcept {
  if (process_) process_->sendSignal(SIGTERM);
}

int ChildTask::waitUntilExit() { return process_->wait(); }

void ChildProcesses::start(const std::shared_ptr<ChildTask>& task) {
  std::lock_guard<std::mutex> guard(lock_);
  if (cancelled_) throw InstallFailure::cancelled();
  task->launch();
  current_ = task;
}

void ChildProcesses::finished(const std::shared_ptr<ChildTask>& task) {
  std::lock_guard<std::mutex> guard(lock_);
  if (current_ && current_.get() == task.get()) current_.reset();
}

void ChildProcesses::cancel() noexcept {
  std::shared_ptr<ChildTask> running;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
    running = current_;
  }
  if (running) running->terminate();
}

bool ChildProcesses::isCancelled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cancelled_;
}

void ChildProcesses::checkCancelled() const {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hook = checkpointForTesting_;
  }
  // Outside the lock: the hook may cancel.
  if (hook) hook();
  bool cancelled;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled = cancelled_;
  }
  if (cancelled) throw InstallFailure::cancelled();
}

std::shared_ptr<ChildTask> ChildProcesses::currentForTesting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return current_;
}

void ChildProcesses::setCheckpointForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  checkpointForTesting_ = std::move(hook);
}

void ChildProcesses::resetForTesting() {
  std::lock_guard<std::mutex> guard(lock_);
  cancelled_ = false;
  current_.reset();
  checkpointForTesting_ = nullptr;
}

std::string runChild(ChildProcesses& work, const std::string& executable, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
  auto [outputRead, outputWrite] = openPipe();
  auto [errorRead, errorWrite] = openPipe();

  auto task = std::make_shared<ChildTask>(executable, arguments, outputWrite.get(), options.workingFolderFd,
                                          options.environment, errorWrite.get());
  work.start(task);
  // Only the child may keep the write ends open, or end of file would never come.
  outputWrite.reset();
  errorWrite.reset();

  std::string output;
  std::string errors;
  bool readFailed = false;
  std::exception_ptr watchError;
  char buffer[65536];
  struct pollfd ends[2] = {{outputRead.get(), POLLIN, 0}, {errorRead.get(), POLLIN, 0}};
  while (ends[0].fd >= 0 || ends[1].fd >= 0) {
    const int ready = ::poll(ends, 2, options.watch ? 100 : -1);
    if (ready < 0 && errno != EINTR) {
      readFailed = true;
      break;
    }
    if (ready <= 0) {
      if (!options.watch) continue;
      try {
        options.watch();
      } catch (...) {
        watchError = std::current_exception();
        task->kill();
        break;
      }
      continue;
    }
    for (struct pollfd& end : ends) {
      if (end.fd < 0 || end.revents == 0) continue;
      const ssize_t n = ::read(end.fd, buffer, sizeof buffer);
      const bool isOutput = &end == &ends[0];
      if (n > 0) {
        if (isOutput) {
          output.append(buffer, static_cast<size_t>(n));
        } else if (errors.size() < kToolErrorKept) {
          errors.append(buffer, std::min(static_cast<size_t>(n), kToolErrorKept - errors.size()));
        }
      } else if (n == 0 || errno != EINTR) {
        // The child still has to be reaped; output that could not be read whole is not used.
        if (n < 0 && isOutput) readFailed = true;
        end.fd = -1;
      }
    }
    if (readFailed) break;
  }
  outputRead.reset();
  errorRead.reset();

  int status = -1;
  try {
    status = task->waitUntilExit();
  } catch (...) {
    work.finished(task);
    throw;
  }
  work.finished(task);
  if (watchError) std::rethrow_exception(watchError);
  if (status != 0 || readFailed || !isValidUtf8(output)) {
    std::string detail = executable + (status > 128   ? " was ended by signal " + std::to_string(status - 128)
                                       : status != 0 ? " exited with status " + std::to_string(status)
                                       : readFailed  ? ": its output could not be read"
                                                     : " printed output that is not UTF-8");
    if (const std::string line = firstLine(errors); !line.empty()) detail += ": " + line;
    throw InstallFailure::invalid(contract::kPreparationFailedMessage).withDetail(std::move(detail));
  }
  return output;
}

}  // namespace mirelo
