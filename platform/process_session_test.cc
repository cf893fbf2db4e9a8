#include "platform/process_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;

// A child that leads a new session and runs `script` in it.
pid_t startSessionLeader(const char* script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The child runs setsid an instant after the fork.
bool waitUntilRunning(pid_t sid) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!sessionHasLiveProcess(sid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool waitUntilEnded(pid_t sid) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sessionHasLiveProcess(sid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A real session whose leader ends first while a process it started lives on: the session
// runs until that process has ended too, also after both have become zombies or been reaped.
TEST(ProcessSession, RunsUntilEveryProcessOfTheSessionHasEnded) {
  const pid_t sid = startSessionLeader("sleep 1 & exit 0");
  ASSERT_GT(sid, 0);
  EXPECT_TRUE(waitUntilRunning(sid));
  reap(sid);
  // The leader has been reaped; its child of the same session still sleeps.
  EXPECT_TRUE(sessionHasLiveProcess(sid));
  EXPECT_TRUE(waitUntilEnded(sid));
}

TEST(ProcessSession, AZombieLeaderDoesNotRun) {
  const pid_t sid = startSessionLeader("exec sleep 60");
  ASSERT_GT(sid, 0);
  EXPECT_TRUE(waitUntilRunning(sid));
  ::kill(sid, SIGKILL);
  // Not reaped yet: a zombie, which counts as ended.
  EXPECT_TRUE(waitUntilEnded(sid));
  reap(sid);
  EXPECT_FALSE(sessionHasLiveProcess(sid));
}

// How a child ended is read without reaping it, so that its pid stays taken and the reading
// can be repeated; nothing while it runs, and nothing for a pid that is not our child.
TEST(ProcessSession, HowAnEndedChildEndedIsReadWithoutReapingIt) {
  const struct {
    const char* script;
    std::optional<std::string> status;  // nothing: killed below with SIGKILL
  } cases[] = {
      {"exit 127", "exit status 127"},
      {"exit 0", "exit status 0"},
      {"kill -SEGV $$", "signal 11 (Segmentation fault)"},
      {"exec sleep 60", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const pid_t pid = startSessionLeader(c.script);
    ASSERT_GT(pid, 0);
    if (!c.status) {
      EXPECT_TRUE(waitUntilRunning(pid));
      EXPECT_EQ(endedChildStatus(pid), std::nullopt);
      ::kill(pid, SIGKILL);
    }
    const std::string expected = c.status.value_or("signal 9 (Killed)");
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!endedChildStatus(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(endedChildStatus(pid), expected);
    EXPECT_EQ(endedChildStatus(pid), expected) << "read twice: the first reading reaped it";
    reap(pid);
    EXPECT_EQ(endedChildStatus(pid), std::nullopt);
  }
  EXPECT_EQ(endedChildStatus(1), std::nullopt);
}

TEST(ProcessSession, OurOwnSessionRuns) { EXPECT_TRUE(sessionHasLiveProcess(::getsid(0))); }

bool waitUntilNoDescendant(const std::vector<pid_t>& excluded) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (hasLiveDescendant(::getpid(), excluded)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A daemon (fork, setsid, fork, the first child ending at once) started below a process:
// lost to init unless the process is a subreaper, and then its descendant while it runs,
// through the zombie of its ended parent; once it has ended (a zombie itself) nothing runs.
// In a child of the test, which alone becomes a subreaper and has no other descendants.
TEST(ProcessDescendants, ASubreaperKeepsADaemonUntilItEnds) {
  const std::string outcome = testing::runInChild([] {
    std::string seen;
    for (const bool subreaper : {false, true}) {
      if (subreaper) becomeChildSubreaper();
      const pid_t starter = startSessionLeader("setsid -f /bin/sh -c 'sleep 1 & exit 0'");
      if (starter <= 0) return std::string("no fork");
      reap(starter);
      // The daemon's first child may still be on its way to the fork; either it or the
      // daemon runs.
      seen += hasLiveDescendant(::getpid(), {}) ? "runs " : "lost ";
    }
    seen += waitUntilNoDescendant({}) ? "ended" : "still running";
    return seen;
  });
  EXPECT_EQ(outcome, "lost runs ended");
}

// Excluded processes do not count, the processes they started do; a zombie does not count.
TEST(ProcessDescendants, ExcludedProcessesPassOnTheirDescendants) {
  const std::string outcome = testing::runInChild([] {
    std::string seen;
    const pid_t alone = startSessionLeader("exec sleep 60");
    const pid_t parent = startSessionLeader("sleep 60; exit 0");
    if (alone <= 0 || parent <= 0) return std::string("no fork");
    // The shell starts its sleep an instant after the fork.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!hasLiveDescendant(::getpid(), {alone, parent}) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    seen += hasLiveDescendant(::getpid(), {alone, parent}) ? "child of excluded runs, " : "nothing, ";
    seen += hasLiveDescendant(::getpid(), {alone}) ? "parent runs, " : "nothing, ";
    ::kill(-parent, SIGKILL);
    seen += waitUntilNoDescendant({alone}) ? "killed, " : "still running, ";
    seen += hasLiveDescendant(::getpid(), {}) ? "alone runs, " : "nothing, ";
    ::kill(alone, SIGKILL);
    seen += waitUntilNoDescendant({}) ? "zombie ended" : "still running";
    reap(alone);
    reap(parent);
    return seen;
  });
  EXPECT_EQ(outcome, "child of excluded runs, parent runs, killed, alone runs, zombie ended");
}

}  // namespace
}  // namespace mirelo
