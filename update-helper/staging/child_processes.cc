#include "update-helper/staging/child_processes.h"

#include <unicode/ustring.h>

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

// The tool's first message, whitespace collapsed, without line ends; the detail is cleaned
// where it is written. A message starts at the first line that holds more than blanks and
// goes on over the indented lines that follow it, so that a sentence the tool wrapped is
// kept whole: zipinfo's "End-of-central-directory signature not found.  Either this file is
// not" goes on with "a zipfile, or ...". unzip and zipinfo put the archive's name in brackets
// on a line of its own before their message ("[/proc/1234/fd/5]"): that line says nothing
// and is passed over.
std::string firstMessage(std::string_view text) {
  std::string message;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (message.empty()) {
      const bool nameOnly = line.size() >= 2 && line.front() == '[' && line.back() == ']';
      if (line.empty() || nameOnly) continue;
    } else if (line.empty() || !indented) {
      break;
    } else {
      message += ' ';
    }
    // Runs of blanks inside the line become one space.
    for (const char c : line) {
      const bool blank = c == ' ' || c == '\t';
      if (!blank || message.empty() || message.back() != ' ') message += blank ? ' ' : c;
    }
  }
  return message;
}

}  // namespace

void ChildTask::launch() {
  LaunchOptions options;
  options.stdoutFd = stdoutFd_;
  options.stderrFd = stderrFd_;
  options.workingFolderFd = workingFolderFd_;
  options.environment = environment_;
  process_.emplace(LaunchedProcess::start(executable_, arguments_, options));
}

void ChildTask::kill() const noexcept {
  if (process_) process_->kill();
}

void ChildTask::terminate() const noexcept {
  if (process_) process_->terminate();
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
  auto [outputRead, outputWrite] = openOutputPipe();
  auto [errorRead, errorWrite] = openOutputPipe();

  auto task = std::make_shared<ChildTask>(executable, arguments, outputWrite.get(), options.workingFolderFd,
                                          options.environment, errorWrite.get());
  work.start(task);
  // Only the child may keep the write ends open, or end of file would never come.
  outputWrite.reset();
  errorWrite.reset();

  ProgramOutput read;
  std::exception_ptr watchError;
  try {
    read = readProgramOutput(outputRead.get(), errorRead.get(), kToolErrorKept, options.watch);
  } catch (...) {
    watchError = std::current_exception();
    task->kill();
  }
  std::string& output = read.output;
  const bool readFailed = read.readFailed;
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
    if (const std::string line = firstMessage(read.errors); !line.empty()) detail += ": " + line;
    throw InstallFailure::invalid(contract::kPreparationFailedMessage).withDetail(std::move(detail));
  }
  return std::move(output);
}

}  // namespace mirelo
