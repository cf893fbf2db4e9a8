#include "platform/waited_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

using testing::readFile;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr char kShell[] = "/bin/sh";

// The errno that starting `program` fails with; 0 when it starts.
int startErrno(const std::string& program) {
  try {
    WaitedProcess::start(program, {}).wait();
    return 0;
  } catch (const std::system_error& error) {
    return error.code().value();
  }
}

std::atomic<int> reapedByTheApplication{0};
void reapEveryChild(int) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) reapedByTheApplication.fetch_add(1);
  errno = saved;
}

// An application may ignore SIGCHLD (the kernel then reaps its children itself) or reap
// every child from a handler with waitpid(-1): neither may take the program's exit code.
TEST(WaitedProcess, ExitCodesArriveWhateverTheCallerDoesWithSigchld) {
  const struct {
    const char* name;
    void (*handler)(int);
  } dispositions[] = {{"default", SIG_DFL}, {"ignored", SIG_IGN}, {"reaped by a handler", reapEveryChild}};
  const struct {
    const char* script;
    int code;
  } runs[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& disposition : dispositions) {
    testing::SigchldDisposition setting(disposition.handler);
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(disposition.name) + ": " + run.script);
      WaitedProcess process = WaitedProcess::start(kShell, {"-c", run.script});
      EXPECT_EQ(process.wait(), run.code);
      // Asked again, the same code: the run was reaped once, by this object.
      EXPECT_EQ(process.waitFor(0ms), run.code);
    }
  }
  EXPECT_EQ(reapedByTheApplication.load(), 0);
}

TEST(WaitedProcess, TheProgramGetsTheForwardedSignalsAndItsPidIsTheProgramsOwn) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(signal);
    WaitedProcess process = WaitedProcess::start("/bin/sleep", {"30"});
    EXPECT_NE(readFile("/proc/" + std::to_string(process.pid()) + "/cmdline").find("sleep"), std::string::npos);
    EXPECT_EQ(process.waitFor(50ms), std::nullopt);
    process.signal(signal);
    EXPECT_EQ(process.waitFor(10s), 128 + signal);
    // Once reaped, a signal goes nowhere.
    process.signal(SIGTERM);
  }
}

TEST(WaitedProcess, AStartThatFailsIsTheErrnoOfTheExec) {
  TempDir dir;
  testing::writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(startErrno((dir / "absent").string()), ENOENT);
  EXPECT_EQ(startErrno((dir / "not-executable").string()), EACCES);
  EXPECT_EQ(startErrno(dir.path().string()), EACCES);
  EXPECT_EQ(startErrno("/bin/true"), 0);
}

// The program starts as a program expects to: standard streams on /dev/null, no descriptor
// of the caller's, no signal blocked or ignored, whatever the caller blocked or ignored;
// in the caller's session, or in one of its own when detached.
TEST(WaitedProcess, TheProgramStartsCleanAndDetachedInASessionOfItsOwn) {
  TempDir dir;
  UniqueFd inherited(::open("/dev/null", O_RDONLY));  // no close-on-exec
  ASSERT_TRUE(inherited);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {}, previousInt {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &previousInt);

  const std::string report = (dir / "report").string();
  // The shell reads its own status with builtins only: while it starts another program it
  // blocks every signal for a moment.
  const std::string script = "exec > " + report +
                             "; readlink /proc/$$/fd/0 /proc/$$/fd/2; "
                             "test -e /proc/$$/fd/" + std::to_string(inherited.get()) +
                             " && echo inherited; "
                             "while read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; "
                             "done < /proc/$$/status; read -r stat < /proc/$$/stat; set -- $stat; echo $6";
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    WaitedProcess process = WaitedProcess::start(kShell, {"-c", script}, detached);
    ASSERT_EQ(process.wait(), 0);
    const std::string session = std::to_string(::getsid(0));
    const std::string expected = "/dev/null\n/dev/null\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    const std::string text = readFile(report);
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
    const std::string programSession = text.substr(expected.size(), text.size() - expected.size() - 1);
    if (detached) {
      EXPECT_NE(programSession, session);
    } else {
      EXPECT_EQ(programSession, session);
    }
  }
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

// Only a wait on "any child" with __WALL can take the waiter's end away; the object then
// says so instead of waiting for ever.
TEST(WaitedProcess, ARunReapedElsewhereIsECHILD) {
  WaitedProcess process = WaitedProcess::start("/bin/true", {});
  // Until the run ends and another wait reaps it.
  ASSERT_TRUE(testing::waitUntil([] { return ::waitpid(-1, nullptr, __WALL | WNOHANG) > 0; }, 10s));
  try {
    process.waitFor(1s);
    ADD_FAILURE() << "a run reaped elsewhere gave an exit code";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ECHILD);
  }
}

}  // namespace
}  // namespace mirelo
