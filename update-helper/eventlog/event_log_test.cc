/*
 * Tests of the event log. They call noteOutcomeIn on a temporary folder and read the files back.
 * linesOf and parseEvent check the shape that every line must have. Each parameterised test loops
 * over cases and removes the log after each case, so the next case starts with no file. The
 * fixture fixes the outcome and stage, so only version and kind vary between calls. Forked
 * writers, a held flock, an immutable folder, links and a named pipe drive the rotation and drop
 * paths.
 */
#include "update-helper/eventlog/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/pattern.h"
#include "platform/unique_fd.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testing::Immutable;
using testing::readFile;
using testing::runShell;
using testing::TempDir;
using testing::writeFile;

// Splits on line feeds and drops any text after the last one, but flags it. For "a\nb", this
// returns {"a"} and leaves start at 2 against a size of 3.
std::vector<std::string> linesOf(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  EXPECT_EQ(start, content.size()) << "the log does not end with a line feed";
  return lines;
}

// Checks the members that every line has and returns the parsed object.
nlohmann::json parseEvent(const std::string& line) {
  // Built once and reused by every call. The id is 32 lower-case hex digits, and "at" is a UTC
  // timestamp with milliseconds.
  static const Pattern kId("[0-9a-f]{32}");
  static const Pattern kAt("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
  nlohmann::json event = nlohmann::json::parse(line);
  EXPECT_TRUE(event.is_object());
  EXPECT_EQ(event.value("schema", 0), 1);
  EXPECT_TRUE(kId.matchesWhole(event.value("id", ""))) << line;
  EXPECT_TRUE(kAt.matchesWhole(event.value("at", ""))) << line;
  // nlohmann::json keeps object members sorted by key and dumps without spaces. Equality therefore
  // also requires the line to be written in that member order.
  EXPECT_EQ(event.dump(), line) << "the line is not compact JSON";
  return event;
}

// The single event in the log of `folder`.
nlohmann::json onlyEvent(const fs::path& folder) {
  std::vector<std::string> lines = linesOf(readFile(folder / kEventLogName));
  EXPECT_EQ(lines.size(), 1u);
  // The guard avoids back() on an empty vector. A null json makes the caller's member checks fail
  // instead of crashing.
  return lines.empty() ? nlohmann::json() : parseEvent(lines.back());
}

class EventLogTest : public ::testing::Test {
 protected:
  void note(std::optional<std::string_view> version = std::nullopt,
            std::optional<std::string_view> kind = std::nullopt) {
    // The Result is ignored here, because these tests check only what reached the file.
    noteOutcomeIn(dir_.path().string(), "update-relaunch-failed", version, "replacement-or-relaunch", kind);
  }
  fs::path current() const { return dir_.path() / kEventLogName; }
  fs::path rotated() const { return dir_.path() / kRotatedEventLogName; }

  TempDir dir_;
};

TEST_F(EventLogTest, FirstEventCreatesPrivateLogWithOneLine) {
  note("2.4.1", "Not enough disk space");

  struct stat status {};
  // lstat is used instead of stat, so a link in place of the log would fail S_ISREG rather than
  // pass through its target.
  ASSERT_EQ(::lstat(current().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(rotated()));

  nlohmann::json event = onlyEvent(dir_.path());
  EXPECT_EQ(event["outcome"], "update-relaunch-failed");
  EXPECT_EQ(event["stage"], "replacement-or-relaunch");
  EXPECT_EQ(event["version"], "2.4.1");
  EXPECT_EQ(event["kind"], "not-enough-disk-space");
  // The seven members are schema, id, at, outcome, stage, version and kind.
  EXPECT_EQ(event.size(), 7u);
}

TEST_F(EventLogTest, LinesAreAppendedWithFreshIds) {
  note();
  note();
  note();
  std::vector<std::string> lines = linesOf(readFile(current()));
  ASSERT_EQ(lines.size(), 3u);
  std::set<std::string> ids;
  for (const std::string& line : lines) ids.insert(parseEvent(line)["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(EventLogTest, RotatesAtSixtyFourKibibytesReplacingTheOlderGeneration) {
  struct Case {
    size_t size;
    bool rotates;
  };
  // kEventLogRotationSize is 64 * 1024 = 65536 bytes. A 65535-byte log still takes the line, while
  // a 65536-byte log is moved over the older generation first.
  const Case cases[] = {{0, false}, {65535, false}, {65536, true}, {200000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string old(c.size, 'x');
    writeFile(current(), old);
    writeFile(rotated(), "older generation\n");

    note();

    std::string now = readFile(current());
    if (c.rotates) {
      EXPECT_EQ(readFile(rotated()), old);
      EXPECT_EQ(linesOf(now).size(), 1u);
      parseEvent(linesOf(now).at(0));
    } else {
      EXPECT_EQ(readFile(rotated()), "older generation\n");
      ASSERT_GT(now.size(), old.size());
      EXPECT_EQ(now.substr(0, old.size()), old);
      // The old bytes have no trailing line feed, so the new line starts right after them. For
      // size 0, the suffix is the whole file.
      parseEvent(linesOf(now.substr(old.size())).at(0));
    }
    fs::remove(current());
    fs::remove(rotated());
  }
}

// Writers in several processes that all find the log at the rotation size: one rotates, the
// others append to the fresh log. None may rename the fresh log over the generation that
// was just rotated, so every line survives in one of the two files.
TEST_F(EventLogTest, ConcurrentWritersNeverLoseAGeneration) {
  constexpr int kWriters = 12;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string full;
    // Numbered lines are added until the content reaches at least 65536 bytes, so every writer
    // finds rotation due.
    for (int i = 0; full.size() < kEventLogRotationSize; ++i) full += "earlier line " + std::to_string(i) + "\n";
    writeFile(current(), full);
    fs::remove(rotated());

    // Each child blocks on read until every copy of the write end is closed. Children close their
    // own copy, and the parent closes its copy after the forks. Then read returns end of file in
    // all twelve children at once.
    int barrier[2];
    ASSERT_EQ(::pipe(barrier), 0);
    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(barrier[1]);
        char byte;
        // All writers start together, once the barrier's write end is closed.
        [[maybe_unused]] ssize_t n = ::read(barrier[0], &byte, 1);
        // _exit skips atexit handlers and stdio flushing in the child, so the forked test
        // framework state is not torn down twice.
        note();
        ::_exit(0);
      }
      writers.push_back(pid);
    }
    ::close(barrier[0]);
    ::close(barrier[1]);
    for (const pid_t pid : writers) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Exactly one rotation must have happened, because the rotated file holds the original content
    // unchanged. The fresh log must then hold all twelve new lines.
    EXPECT_EQ(readFile(rotated()), full);
    const std::vector<std::string> lines = linesOf(readFile(current()));
    EXPECT_EQ(lines.size(), static_cast<size_t>(kWriters));
    for (const std::string& line : lines) parseEvent(line);
  }
}

// A process that holds the log's lock for ever cannot stall a writer: after a short wait its
// line goes in without a rotation.
TEST_F(EventLogTest, ALockHeldForEverDoesNotStallTheWriter) {
  // The log is 65537 bytes, so rotation is due. flock locks held through separate open file
  // descriptions conflict even within one process, so the writer cannot take the lock.
  writeFile(current(), std::string(kEventLogRotationSize, 'x') + "\n");
  UniqueFd held(::open(current().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  note();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(rotated()));
  const std::string now = readFile(current());
  parseEvent(linesOf(now).back());
}

TEST_F(EventLogTest, FailedRotationDropsTheLineOnlyFromTheHardCap) {
  struct Case {
    size_t size;
    bool appended;
  };
  // kEventLogDropSize is 256 * 1024 = 262144. When rotation fails, a 262143-byte log still gets
  // the line, but a 262144-byte log does not.
  const Case cases[] = {{100000, true}, {262143, true}, {262144, false}, {300000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string old(c.size, 'x');
    writeFile(current(), old);
    {
      // Making the folder immutable makes the rename fail. The inner scope ends the freeze before
      // the file is read and removed.
      Immutable frozen(dir_.path());
      if (!frozen.applied()) GTEST_SKIP() << "chattr +i is not supported here (needs root and ext4/xfs/btrfs)";
      note();
    }
    EXPECT_FALSE(fs::exists(rotated()));
    std::string now = readFile(current());
    if (c.appended) {
      ASSERT_GT(now.size(), old.size());
      EXPECT_EQ(now.substr(0, old.size()), old);
      parseEvent(linesOf(now.substr(old.size())).at(0));
    } else {
      EXPECT_EQ(now, old);
    }
    fs::remove(current());
  }
}

TEST_F(EventLogTest, VersionIsWrittenOnlyWhenItPassesTheRule) {
  struct Case {
    std::string version;
    bool written;
  };
  // These are the 66 allowed characters. substr(0, 64) and substr(2, 64) together cover every one
  // of them.
  const std::string allowed = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.+_-";
  const Case cases[] = {
      {"1.2.3", true},
      {"1.0.0-beta+build_7", true},
      {allowed.substr(0, 64), true},
      {allowed.substr(2, 64), true},
      {std::string(65, '1'), false},
      {"1.0 beta", false},
      {"1.0/2", false},
      {"", false},
      {"1.0\n", false},
      {"1.0\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // "reason" is already normalised, so a kind that passes unchanged shows the rest of the line
    // was written whatever happened to the version.
    note(c.version, "reason");
    nlohmann::json event = onlyEvent(dir_.path());
    if (c.written) {
      EXPECT_EQ(event.value("version", "<absent>"), c.version);
    } else {
      EXPECT_FALSE(event.contains("version"));
    }
    EXPECT_EQ(event["kind"], "reason") << "the rest of the line is still written";
    fs::remove(current());
  }
}

TEST_F(EventLogTest, KindIsNormalised) {
  struct Case {
    std::string kind;
    std::string expected;
  };
  // 70 'A's are lower-cased and cut to 64. In the 63 'b's case, " cut" becomes "-cut", which is
  // cut back to 64 characters. "\r\n" is one user-perceived character and gives one "-", while
  // "\n\r" is two characters and gives two.
  const Case cases[] = {
      {"Update signature mismatch", "update-signature-mismatch"},
      {"Not enough disk space", "not-enough-disk-space"},
      {"native-error-28", "native-error-28"},
      {std::string(70, 'A'), std::string(64, 'a')},
      {std::string(63, 'b') + " cut", std::string(63, 'b') + "-"},
      {"\xc3\x84\xc3\x96\xc3\x9c", "---"},                          // ÄÖÜ: one "-" each
      {"\xd0\x96\xd0\xb6\xce\xa9", "---"},                          // Cyrillic and Greek letters
      {"e\xcc\x81t\xc3\xa9", "-t-"},                                // decomposed and composed é
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9x", "-x"},        // one emoji sequence
      {"\xe2\x84\xaa" "elvin", "kelvin"},                            // Kelvin sign lower-cases to ASCII k
      {"a\r\nb", "a-b"},
      {"a\n\rb", "a--b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    note("1.0", c.kind);
    nlohmann::json event = onlyEvent(dir_.path());
    EXPECT_EQ(event.value("kind", "<absent>"), c.expected);
    fs::remove(current());
  }
}

// An absent kind leaves no member. An empty kind gives an empty member instead.
TEST_F(EventLogTest, NoKindMeansNoMember) {
  note("1.0", std::nullopt);
  nlohmann::json event = onlyEvent(dir_.path());
  EXPECT_FALSE(event.contains("kind"));
  EXPECT_EQ(event["version"], "1.0");
}

TEST_F(EventLogTest, NothingIsWrittenThroughOrRotatedAwayFromASymbolicLink) {
  const fs::path target = dir_ / "target";
  // At 100000 bytes the target is over the rotation size, so following the link would have
  // appended to it or rotated it.
  const std::string big(100000, 'x');
  writeFile(target, big);
  fs::create_symlink(target, current());
  note();
  EXPECT_EQ(readFile(target), big);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(current())));
  // symlink_status looks at the name itself, so an existing rotated link would be seen even if its
  // target were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(rotated())));

  // A dangling link is not followed to create its target either.
  fs::remove(current());
  fs::create_symlink(dir_ / "missing", current());
  note();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(current())));
}

TEST_F(EventLogTest, ANamedPipeInPlaceOfTheLogDoesNotStallTheCaller) {
  // Without a reader, a non-blocking write open of a FIFO fails instead of waiting.
  ASSERT_EQ(::mkfifo(current().c_str(), 0600), 0);
  // Without a reader, a blocking open would wait for ever; the line is dropped instead.
  note();
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(current())));
}

TEST_F(EventLogTest, MissingLogDirectoryDropsTheLineQuietly) {
  // Both calls must return without creating anything. The empty directory case gives no path to
  // open at all.
  noteOutcomeIn((dir_ / "absent").string(), "update-expired", "1.0", "awaiting-install");
  noteOutcomeIn("", "update-expired", "1.0", "awaiting-install");
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

// A dropped line is dropped quietly, but the result says why: the errno of the call that
// failed and the log it was made on.
TEST_F(EventLogTest, ADroppedLineSaysWhy) {
  // These are the errno values POSIX gives for each case. A no-follow open of a link gives ELOOP.
  // A non-blocking write open of a FIFO with no reader gives ENXIO. A write open of a folder gives
  // EISDIR.
  const struct {
    const char* name;
    std::function<void()> prepare;
    fs::path directory;
    int error;
  } cases[] = {
      {"missing folder", [] {}, dir_ / "absent", ENOENT},
      {"a link in place of the log", [&] { fs::create_symlink(dir_ / "target", current()); }, dir_.path(), ELOOP},
      {"a named pipe in place of the log", [&] { ASSERT_EQ(::mkfifo(current().c_str(), 0600), 0); }, dir_.path(),
       ENXIO},
      {"a folder in place of the log", [&] { fs::create_directory(current()); }, dir_.path(), EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const Result<void> noted = noteOutcomeIn(c.directory.string(), "update-expired", "1.0", "awaiting-install");
    ASSERT_FALSE(noted.ok());
    try {
      std::rethrow_exception(noted.cause());
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error);
      // The message must begin with "open " and the full log path, so the failing call and its
      // file can be read from it.
      EXPECT_EQ(std::string(error.what()).find("open " + (c.directory / kEventLogName).string()), 0u) << error.what();
    }
    // This removes the link, FIFO or empty folder, so the next case starts clean. In the missing
    // folder case it is a no-op.
    fs::remove(current());
  }
  // Once the obstacles are gone, a write to the same folder succeeds and returns ok.
  EXPECT_TRUE(noteOutcomeIn(dir_.path().string(), "update-expired", "1.0", "awaiting-install").ok());
}

TEST_F(EventLogTest, InvalidTextDropsTheLine) {
  // The outcome holds a byte that is not valid UTF-8. The whole line is dropped before the file is
  // even created.
  noteOutcomeIn(dir_.path().string(), "update-\xff", "1.0", "cleanup");
  EXPECT_FALSE(fs::exists(current()));
}

// Repeated slashes count as one. A last component of "." or ".." gets ".." appended instead of
// being removed.
TEST(EventLogDirectoryTest, RemovesTheLastPathComponent) {
  struct Case {
    std::string work;
    std::string expected;
  };
  const Case cases[] = {
      {"/var/lib/mirelo/updates/session-1", "/var/lib/mirelo/updates"},
      {"/var/lib/mirelo/updates/session-1/", "/var/lib/mirelo/updates"},
      {"/var/lib/mirelo/updates//session-1//", "/var/lib/mirelo/updates"},
      {"updates/session-1", "updates"},
      {"session-1", "."},
      {"session-1/", "."},
      {"/session-1", "/"},
      {"//session-1", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/.", "/a/b/./.."},
      {"/a/b/..", "/a/b/../.."},
      {"..", "../.."},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work);
    EXPECT_EQ(eventLogDirectory(c.work), c.expected);
  }
}

TEST(NoteOutcomeTest, WritesBesideTheWorkDirectory) {
  TempDir dir;
  fs::create_directory(dir / "session");
  // With a trailing slash, the session folder is still the one removed, so the log lands in dir
  // and not inside the session.
  EventLog((dir / "session").string() + "/").note("update-expired", "3.1.0", "awaiting-startup");

  EXPECT_FALSE(fs::exists(dir / "session" / kEventLogName));
  nlohmann::json event = onlyEvent(dir.path());
  EXPECT_EQ(event["outcome"], "update-expired");
  EXPECT_EQ(event["stage"], "awaiting-startup");
  EXPECT_EQ(event["version"], "3.1.0");
  EXPECT_FALSE(event.contains("kind"));
}

}  // namespace
}  // namespace mirelo
