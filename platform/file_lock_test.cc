/*
 * Tests FileLock on real files in a temporary folder: how open treats links, missing files and the
 * mode it creates, how shared and exclusive attempts conflict and how a held lock moves with its
 * owner, and how waits give up or succeed. Each FileLock::open makes an open file of its own, so
 * two of them on one path conflict like two processes would.
 */
#include "platform/file_lock.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

using ::mirelo::testing::TempDir;
using ::mirelo::testing::writeFile;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The errno that FileLock::open threw, or 0 when it opened; the lock is closed at once.
int openErrno(const std::string& path, bool create) {
  try {
    (void)FileLock::open(path, create);
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

TEST(FileLockTest, OpensOnlyTheFileItselfAndCreatesItWithMode0600) {
  TempDir dir;
  const std::string path = (dir.path() / "active.lock").string();
  // With umask 0, the created mode shows exactly the 0600 that the open asks for.
  const mode_t old = ::umask(0);
  EXPECT_EQ(openErrno(path, true), 0);
  ::umask(old);
  EXPECT_EQ(fs::lstatPath(path).st_mode & 07777, 0600u);

  writeFile(dir.path() / "other", "");
  stdfs::create_symlink(dir.path() / "other", dir.path() / "linked.lock");
  // (table: path, create, errno of the open)
  const struct {
    std::string name;
    bool create;
    int error;
  } cases[] = {
      {"linked.lock", true, ELOOP},
      {"linked.lock", false, ELOOP},
      {"missing.lock", false, ENOENT},
      {"missing/active.lock", true, ENOENT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openErrno((dir.path() / c.name).string(), c.create), c.error) << c.name;
    // Cleared first, so an errno left by an earlier call cannot make the check pass.
    errno = 0;
    EXPECT_FALSE(FileLock::tryOpen((dir.path() / c.name).c_str(), c.create).has_value()) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  // A failed open without create leaves no file behind.
  EXPECT_FALSE(stdfs::exists(dir.path() / "missing.lock"));
}

TEST(FileLockTest, ConflictsAreRefusedWithEwouldblockAndEndWithTheHolder) {
  TempDir dir;
  const std::string path = (dir.path() / "active.lock").string();
  std::optional<FileLock> first = FileLock::open(path);
  FileLock second = FileLock::open(path);
  EXPECT_EQ(first->tryShared(), 0);
  EXPECT_EQ(second.tryShared(), 0);
  // Two shared locks coexist, but the exclusive one is refused while `first` holds shared.
  EXPECT_EQ(second.tryExclusive(), EWOULDBLOCK);
  second.unlock();
  EXPECT_EQ(first->tryShared(), 0);
  // A fresh open file is refused while `first` holds its lock; that temporary closes at the end of
  // the line.
  EXPECT_EQ(FileLock::open(path).tryExclusive(), EWOULDBLOCK);
  EXPECT_FALSE(second.held());
  // `first` turns its shared lock exclusive now that nobody else holds one.
  EXPECT_EQ(first->tryExclusive(), 0);
  EXPECT_EQ(second.tryShared(), EWOULDBLOCK);
  EXPECT_EQ(errno, EWOULDBLOCK);

  // Moving hands the lock on; only the end of the last owner gives it back.
  FileLock moved = std::move(*first);
  // Releases nothing: the move cleared the held flag of the moved-from lock.
  first.reset();
  EXPECT_EQ(second.tryExclusive(), EWOULDBLOCK);
  { FileLock gone = std::move(moved); }
  EXPECT_EQ(second.tryExclusive(), 0);
}

TEST(FileLockTest, WaitsGiveUpOnCancellationOrDeadlineAndTakeTheLockOnceFree) {
  TempDir dir;
  const std::string path = (dir.path() / "active.lock").string();
  std::optional<FileLock> holder = FileLock::open(path);
  ASSERT_EQ(holder->tryExclusive(), 0);
  FileLock waiter = FileLock::open(path);

  int asked = 0;
  LockWait cancelled;
  // True on the third call only, so the wait must ask exactly three times before giving up.
  cancelled.cancelled = [&asked] { return ++asked == 3; };
  cancelled.interval = 1ms;
  EXPECT_EQ(waiter.exclusive(cancelled), ECANCELED);
  EXPECT_EQ(asked, 3);

  LockWait deadline;
  deadline.deadline = std::chrono::steady_clock::now() + 30ms;
  deadline.interval = 5ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.shared(deadline), ETIMEDOUT);
  // The deadline ends the wait only after an attempt at or past it, so at least 30 ms pass.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_FALSE(waiter.held());

  // Blocking and polled waits both end once the holder is gone.
  std::atomic<bool> released{false};
  // `released` is set before the holder goes, so a blocking wait that returned early would be
  // caught.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    released = true;
    holder.reset();
  });
  EXPECT_EQ(waiter.exclusive(), 0);
  EXPECT_TRUE(released.load());
  release.join();
  waiter.unlock();
  FileLock polled = FileLock::open(path);
  LockWait never;
  never.cancelled = [] { return false; };
  never.interval = 1ms;
  // A polled wait whose cancellation never fires succeeds at its first attempt now that the lock
  // is free.
  EXPECT_EQ(polled.exclusive(never), 0);
}

}  // namespace
}  // namespace mirelo
