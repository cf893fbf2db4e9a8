// The child runner against real child processes: output collection, exit statuses,
// launch errors, and cancellation that really ends the running tool.

#include "update-helper/staging/child_processes.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "testing/failure_capture.h"
#include "testing/test_support.h"
#include "update-helper/common/install_failure.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh ChildProcesses, so a cancel in one test never refuses the children of
// another.
class ChildRunner : public ::testing::Test {
 protected:
  // The work that every child of a test runs as; a new one for each test.
  ChildProcesses work_;

  // The outcome string of one runChild call: "ok", the failure's message, or "cancelled".
  std::string failureOf(const std::string& executable, const std::vector<std::string>& arguments) {
    return testing::outcomeOf([&] { runChild(work_, executable, arguments); });
  }

  // Waits until the registry holds a running child, and returns it.
  std::shared_ptr<ChildTask> waitForChild() {
    // Polls for at most 2000 × 5 ms, so ten seconds.
    for (int i = 0; i < 2000; ++i) {
      if (auto task = work_.currentForTesting()) return task;
      std::this_thread::sleep_for(5ms);
    }
    // Callers assert on this null, so that a child that never registered fails the test instead of
    // hanging it.
    return nullptr;
  }
};

TEST_F(ChildRunner, ReturnsCompleteOutputOfCleanExit) {
  EXPECT_EQ(runChild(work_, "/bin/true", {}), "");
  // echo joins its arguments with one space and keeps the spacing inside an argument.
  EXPECT_EQ(runChild(work_, "/bin/echo", {"a  b", "c"}), "a  b c\n");
  // Several megabytes: the pipe is drained before waiting, so the child never blocks.
  const std::string big = runChild(work_, "/bin/sh", {"-c", "head -c 6000000 /dev/zero | tr '\\0' x"});
  EXPECT_EQ(big.size(), 6000000u);
  EXPECT_EQ(big.find_first_not_of('x'), std::string::npos);
  // The slot is empty again once runChild has returned.
  EXPECT_EQ(work_.currentForTesting(), nullptr);
}

// One failure whatever went wrong; its detail names the tool, how it ended and the first
// line it wrote to standard error.
TEST_F(ChildRunner, FailedStatusesAndBadOutputAreOneFailure) {
  // runChild reads a status above 128 as a signal, status − 128, so a shell killed with SIGKILL is
  // reported as signal 9. In the stderr cases a blank line and a line that is only "[archive]" are
  // passed over, indented lines join the message, and the first line that is not indented ends it:
  // "more" and "zipinfo:" are dropped.
  const struct {
    const char* name;
    std::vector<std::string> script;
    std::string detail;
  } cases[] = {
      {"exit 1 after valid output", {"-c", "echo fine; exit 1"}, "/bin/sh exited with status 1"},
      {"bytes that are not UTF-8", {"-c", "printf '\\377\\376ok'"}, "/bin/sh printed output that is not UTF-8"},
      {"ended by a signal", {"-c", "kill -KILL $$"}, "/bin/sh was ended by signal 9"},
      {"error output only", {"-c", "echo oops >&2; exit 3"}, "/bin/sh exited with status 3: oops"},
      {"the first line that says something", {"-c", "printf '\\n  [archive]\\n  cannot read: EIO  \\nmore\\n' >&2; exit 2"},
       "/bin/sh exited with status 2: cannot read: EIO"},
      {"a wrapped sentence kept whole",
       {"-c", "printf '[a.zip]\\n  No directory found.  Either this file is not\\n  a zipfile, or one disk.\\n"
              "zipinfo:  cannot find it\\n' >&2; exit 9"},
       "/bin/sh exited with status 9: No directory found. Either this file is not a zipfile, or one disk."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      runChild(work_, "/bin/sh", c.script);
      ADD_FAILURE() << "no failure";
    } catch (const InstallFailure& failure) {
      EXPECT_EQ(failure.message(), "Update preparation failed");
      EXPECT_EQ(failure.detail(), c.detail);
    }
    // The slot is cleared on failure as well as on success.
    EXPECT_EQ(work_.currentForTesting(), nullptr);
  }
}

TEST_F(ChildRunner, StandardErrorStaysOutOfTheOutputAndUtf8IsKept) {
  // The stderr noise stays out of the output, and the bytes of ü and ß pass the UTF-8 check.
  EXPECT_EQ(runChild(work_, "/bin/sh", {"-c", "echo noise >&2; printf 'Gr\\303\\274\\303\\237e'"}), "Grüße");
  // Far more error output than is kept: it is drained, so the tool never blocks on it, and
  // its output still arrives whole.
  const std::string output =
      runChild(work_, "/bin/sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o"});
  EXPECT_EQ(output.size(), 3000000u);
  try {
    runChild(work_, "/bin/sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; exit 1"});
    ADD_FAILURE() << "no failure";
  } catch (const InstallFailure& failure) {
    // The kept stderr holds no line end, so all 4096 kept bytes form the message.
    EXPECT_EQ(failure.detail(), "/bin/sh exited with status 1: " + std::string(kToolErrorKept, 'e'));
  }
}

// A launch error reaches the caller as std::system_error, not as an InstallFailure, and it leaves
// both the slot and the flag untouched.
TEST_F(ChildRunner, MissingExecutableIsALaunchErrorWithItsErrno) {
  try {
    runChild(work_, "/nonexistent/tool", {});
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_EQ(work_.currentForTesting(), nullptr);
  EXPECT_FALSE(work_.isCancelled());
}

TEST_F(ChildRunner, ChildStartsWithEmptyMaskAndDefaultTermination) {
  // The helper blocks SIGTERM and may ignore SIGPIPE; its tools must not inherit either.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore {}, oldPipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);

  // /proc/self here is grep's own process, so these lines are the mask and ignored set that the
  // child really started with.
  const std::string status = runChild(work_, "/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  // The 16 hex digits follow the 8 characters of "SigIgn:\t", and signal n is bit n − 1.
  const auto ignored = std::stoull(status.substr(status.find("SigIgn:\t") + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u) << status;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
}

TEST_F(ChildRunner, CancelBeforeStartRefusesEveryLaterChild) {
  testing::TempDir dir;
  const auto marker = dir / "started";
  // Once set, the flag refuses every later start, and the child is never launched, so the marker
  // file is never created.
  work_.cancel();
  EXPECT_TRUE(work_.isCancelled());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failureOf("/bin/sh", {"-c", "touch '" + marker.string() + "'"}), "cancelled");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // checkCancelled gives the same outcome as a refused start.
  EXPECT_EQ(testing::outcomeOf([this] { work_.checkCancelled(); }), "cancelled");
}

TEST_F(ChildRunner, CancelEndsTheRunningChild) {
  // runChild blocks until the child ends, so it runs on another thread while this one cancels.
  auto result = std::async(std::launch::async, [this] { return failureOf("/bin/sleep", {"30"}); });
  auto task = waitForChild();
  ASSERT_NE(task, nullptr);
  const pid_t pid = task->pid();
  const auto started = std::chrono::steady_clock::now();
  work_.cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // The sleep ended by SIGTERM is reported as a failed tool, not as "cancelled": the flag is only
  // consulted before a start.
  EXPECT_EQ(result.get(), "Update preparation failed");
  // Well under the thirty-second sleep, so the child was ended rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(work_.isCancelled());
  EXPECT_EQ(work_.currentForTesting(), nullptr);
  // The child is gone and reaped, not merely signalled.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChildRunner, EveryCancelSignalsTheRegisteredChildAgain) {
  testing::TempDir dir;
  const std::string count = (dir / "count").string();
  // The tool survives the first SIGTERM and leaves on the second.
  const std::string script = "n=0; trap 'n=$((n+1)); echo $n > " + count +
                             "; [ $n -ge 2 ] && exit 0' TERM; while :; do sleep 0.01; done";
  // Nothing else is registered with work_, so each cancel reaches this shell.
  auto result = std::async(std::launch::async, [&] { return runChild(work_, "/bin/sh", {"-c", script}); });
  ASSERT_NE(waitForChild(), nullptr);
  std::this_thread::sleep_for(100ms);  // let the shell install its trap
  work_.cancel();
  // Waits up to five seconds for the trap to write the first count.
  for (int i = 0; i < 1000 && !std::filesystem::exists(count); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(testing::readFile(count), "1\n");
  work_.cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // The shell leaves with status 0 on the second SIGTERM, so runChild returns its empty output
  // even though the flag is set.
  EXPECT_EQ(result.get(), "");
  EXPECT_EQ(testing::readFile(count), "2\n");
  EXPECT_TRUE(work_.isCancelled());
}

TEST_F(ChildRunner, FinishedClearsOnlyItsOwnTask) {
  // A registry of its own, and a pipe whose write end serves as the child's stdout.
  ChildProcesses registry;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto running = std::make_shared<ChildTask>("/bin/sleep", std::vector<std::string>{"30"}, ends[1]);
  auto other = std::make_shared<ChildTask>("/bin/true", std::vector<std::string>{}, ends[1]);
  registry.start(running);
  // A task that is not in the slot leaves the slot as it was.
  registry.finished(other);
  EXPECT_EQ(registry.currentForTesting(), running);
  registry.finished(running);
  EXPECT_EQ(registry.currentForTesting(), nullptr);
  // Nothing reaps this child but the test, so it ends and waits for it itself.
  running->terminate();
  EXPECT_NE(running->waitUntilExit(), 0);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(ChildRunner, FailedLaunchLeavesTheSlotAsItWas) {
  ChildProcesses registry;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto running = std::make_shared<ChildTask>("/bin/sleep", std::vector<std::string>{"30"}, ends[1]);
  registry.start(running);
  auto missing = std::make_shared<ChildTask>("/no/such/tool", std::vector<std::string>{}, ends[1]);
  // The launch fails inside start, and `running` stays registered.
  EXPECT_THROW(registry.start(missing), std::system_error);
  EXPECT_EQ(registry.currentForTesting(), running);
  // cancel reaches the child that is still registered.
  registry.cancel();
  EXPECT_NE(running->waitUntilExit(), 0);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace mirelo
