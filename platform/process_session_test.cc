#include "platform/process_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>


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

TEST(ProcessSession, OurOwnSessionRuns) { EXPECT_TRUE(sessionHasLiveProcess(::getsid(0))); }

}  // namespace
}  // namespace mirelo
