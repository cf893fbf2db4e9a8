/*
 * Checks install::inventory against hand-built listings: each record is path, kind, decimal mode,
 * size and time joined by NUL bytes and ended by a newline, and the expected digest is the SHA-256
 * of the records in sorted order. Helpers pin the times and modes that enter a record and measure
 * the sizes that depend on the file system, so each expected listing can be written out. Further
 * tests show that every recorded property moves the digest, that neither the bundle folder nor the
 * walk order does, which trees are refused with which message, and how often the walk passes a
 * cancellation checkpoint.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "testing/failure_capture.h"
#include "testing/test_support.h"
#include "update-helper/install/inventory.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/staging/child_processes.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// SHA-256 of a hand-built listing, as lower-case hex.
std::string digestOf(const std::string& listing) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(listing.data()), listing.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    // SHA-256 yields 32 bytes, written as 64 hex digits; each snprintf writes two digits plus a
    // terminating NUL, hence three chars.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// Sets access and modification time alike; AT_SYMLINK_NOFOLLOW stamps a link itself rather than
// its target, and the link's own time is what its record carries.
void setTime(const fs::path& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Returns the failure's message, or an empty string when the walk succeeds; exceptions other than
// InstallFailure pass through to the test.
std::string failureOf(const fs::path& bundle) {
  try {
    install::inventory(bundle);
    return "";
  } catch (const InstallFailure& failure) {
    return failure.message();
  }
}

// lstat, so a link gives the length of its target text; -1 when the item cannot be read. Folder
// sizes vary by file system, so tests measure them instead of writing a number.
off_t sizeOf(const fs::path& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// One listing record: ("B", "f", "384", 0, "1.1") gives B, f, 384, 0 and 1.1 separated by NULs and
// ended by a newline. The mode is passed as decimal text, so 0600 becomes 384.
std::string record(const std::string& path, const std::string& kind, const std::string& mode, off_t size,
                   const std::string& time) {
  return path + '\0' + kind + '\0' + mode + '\0' + std::to_string(size) + '\0' + time + '\n';
}

TEST(InventoryTest, WorkedExample) {
  TempDir dir;
  fs::path bundle = dir / "Mirelo.app";
  fs::create_directories(bundle / "Contents");
  // The eight characters of <plist/> plus four newlines give the size 12 in the listing.
  writeFile(bundle / "Contents/Info.plist", "<plist/>\n\n\n\n");
  ASSERT_EQ(::chmod((bundle / "Contents/Info.plist").c_str(), 0644), 0);
  setTime(bundle / "Contents/Info.plist", 100, 5);
  // The folder is stamped after the file inside it is written, since that write moves the folder's
  // modification time.
  ASSERT_EQ(::chmod((bundle / "Contents").c_str(), 0755), 0);
  setTime(bundle / "Contents", 1700000000, 120000000);

  // Nanoseconds lose their leading zeros only: 5 ns is ".5", 0.12 s is ".120000000".
  std::string listing = std::string("Contents") + '\0' + "d" + '\0' + "493" + '\0' +
                        std::to_string(sizeOf(bundle / "Contents")) + '\0' + "1700000000.120000000" + '\n' +
                        "Contents/Info.plist" + '\0' + "f" + '\0' + "420" + '\0' + "12" + '\0' + "100.5" + '\n';
  // Modes appear in decimal, 0755 as 493 and 0644 as 420, and the folder's record precedes its
  // file's in sorted order.
  EXPECT_EQ(install::inventory(bundle), digestOf(listing));
}

TEST(InventoryTest, LinksAreListedByTargetAndNotDescended) {
  TempDir dir;
  fs::path bundle = dir / "Mirelo.app";
  fs::create_directories(bundle / "Contents");
  fs::create_directories(dir / "elsewhere");
  writeFile(dir / "elsewhere/file", "x");
  // The link points outside the bundle; only the link's own record is listed, so the file in
  // elsewhere never appears.
  fs::create_directory_symlink("../../elsewhere", bundle / "Contents/Link");
  setTime(bundle / "Contents/Link", 7, 0);
  ASSERT_EQ(::chmod((bundle / "Contents").c_str(), 0750), 0);
  setTime(bundle / "Contents", 8, 999999999);

  // 0750 is 488; a link's mode is 0777 (511), its size is the 15 characters of ../../elsewhere,
  // and 0 nanoseconds is written as .0.
  std::string listing = record("Contents", "d", "488", sizeOf(bundle / "Contents"), "8.999999999") +
                        record("Contents/Link", "l>../../elsewhere", "511", 15, "7.0");
  EXPECT_EQ(install::inventory(bundle), digestOf(listing));
}

TEST(InventoryTest, SortsByScalarValuesAfterCompositionAndHashesTheOriginalBytes) {
  TempDir dir;
  fs::path bundle = dir / "Mirelo.app";
  fs::create_directories(bundle);
  // "A" + COMBINING RING ABOVE composes to U+00C5, which sorts after "B"; by raw bytes it
  // would sort before.
  const std::string decomposed = "A\xCC\x8A";
  // The name is written to disk in its decomposed bytes, and those bytes, not the composed form,
  // are what its record holds.
  writeFile(bundle / decomposed, "");
  writeFile(bundle / "B", "");
  for (const std::string& name : {decomposed, std::string("B")}) {
    ::chmod((bundle / name).c_str(), 0600);
    setTime(bundle / name, 1, 1);
  }
  // 0600 is 384. B comes first because U+00C5 is above U+0042, though the raw first byte of the
  // other name, 0x41, is below B's.
  std::string listing = record("B", "f", "384", 0, "1.1") + record(decomposed, "f", "384", 0, "1.1");
  EXPECT_EQ(install::inventory(bundle), digestOf(listing));
}

class InventoryChangeTest : public ::testing::Test {
 protected:
  // Builds a tree with a hidden file and a relative link, stamps each non-folder item with 1000 s
  // and 1 ns, and keeps the digest as before_. Folders keep the times of their creation, so
  // before_ only matches a digest of this same tree.
  void SetUp() override {
    fs::create_directories(bundle_ / "Contents/MacOS");
    fs::create_directories(bundle_ / "Contents/Resources");
    writeFile(bundle_ / "Contents/Info.plist", "plist");
    writeFile(bundle_ / "Contents/MacOS/Mirelo", "binary");
    writeFile(bundle_ / "Contents/Resources/a.txt", "a");
    writeFile(bundle_ / "Contents/Resources/.hidden", "h");
    fs::create_symlink("a.txt", bundle_ / "Contents/Resources/link");
    for (const char* path : {"Contents/Info.plist", "Contents/MacOS/Mirelo", "Contents/Resources/a.txt",
                             "Contents/Resources/.hidden", "Contents/Resources/link"}) {
      setTime(bundle_ / path, 1000, 1);
    }
    before_ = install::inventory(bundle_);
  }

  TempDir dir_;
  fs::path bundle_ = dir_ / "Mirelo.app";
  std::string before_;
};

TEST_F(InventoryChangeTest, EveryRecordedPropertyChangesTheDigest) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // Each case alters one property. "size, same time" restores the old time so only the size
  // differs; "link retargeted" uses a target of the same five characters so the size stays and
  // only the target text differs.
  const Case cases[] = {
      {"modification time", [](const fs::path& b) { setTime(b / "Contents/Resources/a.txt", 1000, 2); }},
      {"permission bit", [](const fs::path& b) { ::chmod((b / "Contents/MacOS/Mirelo").c_str(), 0700); }},
      {"set-user-ID bit",
       [](const fs::path& b) {
         struct stat s;
         ::lstat((b / "Contents/MacOS/Mirelo").c_str(), &s);
         ::chmod((b / "Contents/MacOS/Mirelo").c_str(), (s.st_mode & 0777) | S_ISUID);
       }},
      {"size, same time",
       [](const fs::path& b) {
         writeFile(b / "Contents/Resources/a.txt", "ab");
         setTime(b / "Contents/Resources/a.txt", 1000, 1);
       }},
      {"link retargeted",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Resources/link");
         fs::create_symlink("a.tx_", b / "Contents/Resources/link");
         setTime(b / "Contents/Resources/link", 1000, 1);
       }},
      {"file replaced by a link",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Resources/a.txt");
         fs::create_symlink(".hidden", b / "Contents/Resources/a.txt");
       }},
      {"hidden file removed", [](const fs::path& b) { fs::remove(b / "Contents/Resources/.hidden"); }},
      {"empty folder added", [](const fs::path& b) { fs::create_directory(b / "Contents/Empty"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh tree: SetUp rebuilds it and recomputes before_, so changes
    // from earlier cases never accumulate.
    fs::remove_all(bundle_);
    SetUp();
    c.change(bundle_);
    EXPECT_NE(install::inventory(bundle_), before_);
  }
}

TEST_F(InventoryChangeTest, TheBundleFolderItselfIsNotRecorded) {
  // Both the mode and the times of the bundle folder change here, yet the digest must stay equal
  // to before_.
  ASSERT_EQ(::chmod(bundle_.c_str(), 0700), 0);
  setTime(bundle_, 5, 5);
  EXPECT_EQ(install::inventory(bundle_), before_);
  // Reading the tree changes nothing, so the digest is stable.
  EXPECT_EQ(install::inventory(bundle_), before_);
}

// tmpfs lists a folder's entries newest first, so two trees made in opposite orders are
// walked in opposite orders there.
TEST(InventoryOrderTest, TheWalkOrderDoesNotMatter) {
  struct statfs volume;
  // Skips unless /dev/shm can be inspected and statfs reports the file-system type expected here;
  // only there is the listing order known to follow creation order.
  if (::statfs("/dev/shm", &volume) != 0 || volume.f_type != 0x01021994) {
    GTEST_SKIP() << "needs a tmpfs at /dev/shm to control the listing order";
  }
  char pattern[] = "/dev/shm/mirelo-inventory-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  // Both a precomposed é and a decomposed e with a combining accent followed by x, so composed and
  // decomposed names are sorted together.
  const std::vector<std::string> names = {"a", "b", "c.d", "Z", "é", "e\xCC\x81x"};
  std::string digests[2];
  for (int round = 0; round < 2; ++round) {
    fs::path bundle = root / std::to_string(round);
    fs::create_directories(bundle / "Contents");
    std::vector<std::string> order = names;
    // The second tree creates the same names in reverse order.
    if (round == 1) std::reverse(order.begin(), order.end());
    for (const std::string& name : order) {
      writeFile(bundle / "Contents" / name, name);
      ::chmod((bundle / "Contents" / name).c_str(), 0644);
      setTime(bundle / "Contents" / name, 42, 42);
    }
    ::chmod((bundle / "Contents").c_str(), 0755);
    // The folder is stamped after all its files exist, so both trees give it the same record.
    setTime(bundle / "Contents", 43, 0);
    digests[round] = install::inventory(bundle);
  }
  std::vector<std::string> listed[2];
  for (int round = 0; round < 2; ++round) {
    for (const auto& entry : fs::directory_iterator(root / std::to_string(round) / "Contents")) {
      listed[round].push_back(entry.path().filename());
    }
  }
  // Both trees are removed before the expectations are checked.
  fs::remove_all(root);
  // Guards the test itself: if both listings came out in the same order, equal digests would prove
  // nothing about walk order.
  EXPECT_NE(listed[0], listed[1]) << "the file system listed both trees in the same order";
  EXPECT_EQ(digests[0], digests[1]);
}

TEST(InventoryFailureTest, RefusedTrees) {
  TempDir dir;
  // Empty.app holds no items and is refused just as a missing bundle is.
  fs::create_directories(dir / "Empty.app");
  fs::create_directories(dir / "Pipe.app/Contents");
  ASSERT_EQ(::mkfifo((dir / "Pipe.app/Contents/fifo").c_str(), 0644), 0);
  fs::create_directories(dir / "Socket.app/Contents/Resources");
  {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = (dir / "Socket.app/Contents/Resources/s").string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  fs::create_directories(dir / "Real.app/Contents");
  // Link.app is a link to a real bundle; a bundle path that is itself a link is refused, not
  // followed.
  fs::create_directory_symlink(dir / "Real.app", dir / "Link.app");

  struct Case {
    const char* bundle;
    const char* message;
  };
  const Case cases[] = {
      {"Empty.app", "Cannot inspect update"},
      {"Missing.app", "Cannot inspect update"},
      {"Link.app", "Cannot inspect update"},
      {"Pipe.app", "Unexpected update entry"},
      {"Socket.app", "Unexpected update entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(failureOf(dir / c.bundle), c.message);
  }
}

// The walk of an adoption passes a cancellation checkpoint every 256 items, so a
// cancellation does not wait for the digest of a large bundle; the walk of a preparation,
// whose candidate is verified by then, passes none.
TEST(InventoryCancellationTest, CheckpointEvery256ItemsAndStopsWhenCancelled) {
  TempDir dir;
  const fs::path bundle = dir / "Big.app";
  fs::create_directories(bundle / "Contents");
  // The folder "Contents" and 599 files: 600 items.
  for (int i = 0; i < 599; ++i) writeFile(bundle / "Contents" / ("f" + std::to_string(i)), "x");
  ChildProcesses registry;
  int checkpoints = 0;
  // The hook counts checkpoints. Among 600 items one falls at item 256 and one at 512, so two in
  // all.
  registry.setCheckpointForTesting([&] { ++checkpoints; });
  EXPECT_EQ(testing::outcomeOf([&] { install::inventory(bundle, &registry); }), "ok");
  EXPECT_EQ(checkpoints, 2);

  // With the registry cancelled, a walk given no registry still completes, since it passes no
  // checkpoint.
  registry.cancel();
  EXPECT_EQ(testing::outcomeOf([&] { install::inventory(bundle); }), "ok");
  registry.resetForTesting();
  registry.setCheckpointForTesting([&] { ++checkpoints; });

  // Cancelling from inside the hook at checkpoint 1 or 2 ends the walk at that same checkpoint.
  // With cancelAt 2 there is no third checkpoint among 600 items, so "cancelled" shows that the
  // flag is read right after the hook runs.
  for (int cancelAt : {1, 2}) {
    SCOPED_TRACE(cancelAt);
    checkpoints = 0;
    registry.resetForTesting();
    registry.setCheckpointForTesting([&] {
      if (++checkpoints == cancelAt) registry.cancel();
    });
    EXPECT_EQ(testing::outcomeOf([&] { install::inventory(bundle, &registry); }),
              "cancelled");
    EXPECT_EQ(checkpoints, cancelAt);
  }
  registry.resetForTesting();
}

}  // namespace
}  // namespace mirelo
