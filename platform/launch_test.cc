/*
 * Runs real programs through both kinds of start. It checks exit codes, the 128 + signal code,
 * ENOENT and EINVAL failures, and the reading of both streams, including a tick that throws.
 */
#include "platform/launch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo {
namespace {

using namespace std::chrono_literals;

// Both kinds of start, with what each needs to run a shell that exits on its own.
std::vector<std::pair<const char*, LaunchOptions>> kinds(int stdoutFd) {
  // A tool needs a standard output descriptor; a waiter takes no descriptors at all.
  LaunchOptions tool;
  tool.stdoutFd = stdoutFd;
  LaunchOptions waited;
  waited.kind = LaunchOptions::Kind::kBehindWaiter;
  return {{"tool", tool}, {"behind a waiter", waited}};
}

TEST(LaunchTest, BothKindsReportTheExitCodeAndAnEndBySignal) {
  auto [outputRead, outputWrite] = openOutputPipe();
  EXPECT_GT(outputRead.get(), 2);
  EXPECT_GT(outputWrite.get(), 2);
  for (auto& [name, options] : kinds(outputWrite.get())) {
    LaunchedProcess exits = LaunchedProcess::start("/bin/sh", {"-c", "exit 3"}, options);
    EXPECT_GT(exits.pid(), 0) << name;
    EXPECT_EQ(exits.wait(), 3) << name;

    LaunchedProcess sleeps = LaunchedProcess::start("/bin/sleep", {"30"}, options);
    std::this_thread::sleep_for(50ms);
    sleeps.terminate();
    // SIGTERM is 15 on Linux, so both kinds should report 143.
    EXPECT_EQ(sleeps.wait(), 128 + SIGTERM) << name;

    // A failed exec comes back from start as std::system_error, not as an exit code.
    try {
      (void)LaunchedProcess::start("/no/such/program", {}, options);
      ADD_FAILURE() << name << ": a missing program started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), ENOENT) << name;
    }
  }
}

TEST(LaunchTest, RefusesOptionsThatItsKindDoesNotTake) {
  // True only for an EINVAL error; a start that succeeds, or fails otherwise, counts as not
  // refused.
  const auto refused = [](const LaunchOptions& options) {
    try {
      (void)LaunchedProcess::start("/bin/true", {}, options);
    } catch (const std::system_error& error) {
      return error.code().value() == EINVAL;
    }
    return false;
  };
  LaunchOptions detachedTool;
  detachedTool.stdoutFd = STDOUT_FILENO;
  detachedTool.detached = true;
  EXPECT_TRUE(refused(detachedTool));
  // Each sets one kTool-only field on an otherwise valid waiter; an empty environment still counts
  // as set.
  const std::vector<std::function<void(LaunchOptions&)>> toolOnly = {
      [](LaunchOptions& o) { o.stdoutFd = STDOUT_FILENO; },
      [](LaunchOptions& o) { o.stderrFd = STDERR_FILENO; },
      [](LaunchOptions& o) { o.workingFolderFd = STDIN_FILENO; },
      [](LaunchOptions& o) { o.environment = std::vector<std::string>{}; },
  };
  for (const auto& set : toolOnly) {
    LaunchOptions waited;
    waited.kind = LaunchOptions::Kind::kBehindWaiter;
    set(waited);
    EXPECT_TRUE(refused(waited));
  }
}

TEST(LaunchTest, ReadsBothStreamsToTheirEndsAndKeepsOnlyTheStartOfErrors) {
  auto [outputRead, outputWrite] = openOutputPipe();
  auto [errorRead, errorWrite] = openOutputPipe();
  LaunchOptions options;
  options.stdoutFd = outputWrite.get();
  options.stderrFd = errorWrite.get();
  // More than a pipe holds on each stream, so that neither can be read after the other.
  LaunchedProcess writer = LaunchedProcess::start(
      "/bin/sh", {"-c", "i=0; while [ $i -lt 2000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done"}, options);
  // Closing the parent's write ends lets the reader see end of file once the child exits; held
  // open, the reading would never end.
  outputWrite.reset();
  errorWrite.reset();
  int ticks = 0;
  // An errorKept of 10 is exactly the first two error lines, five bytes each.
  const ProgramOutput read = readProgramOutput(outputRead.get(), errorRead.get(), 10, [&ticks] { ++ticks; });
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_FALSE(read.readFailed);
  EXPECT_EQ(read.output.substr(0, 10), "out0\nout1\n");
  // The size equals where the last line starts plus its 8 bytes, so nothing follows it.
  EXPECT_EQ(read.output.size(), std::string("out1999\n").size() + read.output.rfind("out1999\n"));
  EXPECT_EQ(read.errors, "err0\nerr1\n");

  // A tick that throws ends the reading and passes through.
  auto [quietRead, quietWrite] = openOutputPipe();
  // Nothing writes to these pipes and their write ends stay open, so the first 100 ms poll times
  // out and the tick throws.
  auto [silentRead, silentWrite] = openOutputPipe();
  EXPECT_THROW(readProgramOutput(quietRead.get(), silentRead.get(), 10, [] { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace mirelo
