// The previous version's life in a session, end to end with the real programs: the staging
// folder recorded in the session directory from its creation on, the previous version put
// back when the relaunched version cannot start, and never while a process of that version
// runs or after it confirmed; kept after the confirmation when the request asks for it, and
// gone back to on the user's request.

#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "testing/test_support.h"
#include "update-helper/control/session_fixture.h"

namespace mirelo {
namespace {

using namespace session_testing;
namespace fs = std::filesystem;

class Rollback : public Session {
 protected:
  // The record `name` of the session directory names `folder` with its true identity.
  void expectRecordNames(const std::string& name, const fs::path& folder) {
    ASSERT_TRUE(fs::exists(session_ / name)) << name;
    const json record = json::parse(testing::readFile(session_ / name));
    EXPECT_EQ(record["staging"], folder.string());
    struct stat status {};
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(record["stagingDevice"], static_cast<int64_t>(status.st_dev));
    EXPECT_EQ(record["stagingInode"], static_cast<uint64_t>(status.st_ino));
  }

  // Ready, "installing", the application quits: the session swaps and relaunches.
  void install() {
    waitReady();
    writePhase("installing");
    quitApplication();
    ASSERT_TRUE(waitUntil([&] { return startedLog().rfind("2.0.0\n", 0) == 0; })) << failureText();
  }

  // The outcome of a session that put the previous version back: installed and running
  // again, the failure recorded, the broken version gone with its records.
  void expectRolledBack() {
    EXPECT_EQ(exitCode(60), 0);
    expectInstalled("1.0.0");
    EXPECT_TRUE(waitUntil([&] { return startedLog() == "2.0.0\n1.0.0\n"; })) << startedLog();
    EXPECT_EQ(failure(), (json{{"stage", "awaiting-startup"}, {"reason", "Updated application did not start"}}));
    expectOneEvent("update-rolled-back", "awaiting-startup", "updated-application-did-not-start");
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_FALSE(fs::exists(session_ / "staging.json"));
    EXPECT_FALSE(fs::exists(session_ / "previous.json"));
    EXPECT_EQ(probe(session_), 1);
    EXPECT_EQ(helperErrorOutput(), "");
  }
};

// A new version that crashes at start-up, built from the archive and adopted from a
// preparation: the staging folder is recorded while the session is ready and, once swapped,
// as holding the previous version; after the crash and the grace the previous version is
// back and running, and the broken one is gone.
TEST_F(Rollback, ARelaunchedVersionThatCannotStartIsRolledBack) {
  archive_ = makeArchive("2.0.0", {"--fails-to-start"});
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "adopted" : "from the archive");
    if (prepared) {
      nextRound();
      for (const char* name : {"failure.json", "native-install.json"}) fs::remove(session_ / name);
      fs::remove(jobs_ / "launcher-events.jsonl");
      prepareInBackground();
    }
    writeRequest(request(prepared).dump());
    startSession();
    waitReady();
    const std::vector<fs::path> staging = stagingFolders(applications_);
    ASSERT_EQ(staging.size(), 1u);
    expectRecordNames(prepared ? "adopted.json" : "staging.json", staging[0]);
    EXPECT_FALSE(fs::exists(session_ / "previous.json"));
    install();
    expectRecordNames("previous.json", staging[0]);
    expectRolledBack();
    // The record says how the new version ended: the broken build exits with 127.
    const std::string detail = json::parse(testing::readFile(session_ / "failure.json")).value("detail", "");
    EXPECT_EQ(detail.rfind("the new version (pid ", 0), 0u) << detail;
    EXPECT_NE(detail.find(") ended with exit status 127 before it confirmed its start"), std::string::npos) << detail;
  }
}

// A version that ends without confirming but leaves a process of its session running is not
// rolled back while that process runs; one that confirms late, within the grace, is not
// rolled back at all.
TEST_F(Rollback, NeverWhileTheNewVersionRunsNorAfterItConfirmed) {
  {
    SCOPED_TRACE("a process of the new version's session runs on for 6 seconds");
    writeRequest(request(false).dump());
    startSession(false, {"MIRELO_SAMPLE_CHILD_FOR=6"});
    const auto started = std::chrono::steady_clock::now();
    install();
    // The leader ended at once; 10 seconds of grace after it would have passed by now.
    std::this_thread::sleep_until(started + 12s);
    expectStillRunning();
    expectInstalled("2.0.0");
    EXPECT_TRUE(events().empty());
    expectRolledBack();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  }
  {
    SCOPED_TRACE("\"complete\" written after the new version ended");
    nextRound();
    fs::remove(session_ / "failure.json");
    fs::remove(jobs_ / "launcher-events.jsonl");
    writeRequest(request(false).dump());
    startSession(false);
    install();
    std::this_thread::sleep_for(3s);
    writePhase("complete");
    EXPECT_EQ(exitCode(), 0);
    expectInstalled("2.0.0");
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(session_ / "failure.json"));
    EXPECT_FALSE(fs::exists(session_ / "staging.json"));
    EXPECT_FALSE(fs::exists(session_ / "previous.json"));
  }
}

// A new version whose program daemonises (it forks, the child starts a session of its own
// with setsid and forks again, and both the program and that child end at once) and does its
// work in the daemon: nothing is rolled back while the daemon runs, long after the grace;
// the daemon's late "complete" finishes the session, and a daemon that ends without it has
// the new version rolled back after it.
TEST_F(Rollback, ADaemonOfTheNewVersionIsWatchedUntilItEnds) {
  const struct {
    const char* name;
    bool confirms;
  } cases[] = {{"the daemon confirms after 5 seconds", true}, {"the daemon ends after 5 seconds", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nextRound();
    reinstallPreviousVersion();
    for (const char* name : {"failure.json", "staging.json", "previous.json"}) fs::remove(session_ / name);
    fs::remove(jobs_ / "launcher-events.jsonl");
    writeRequest(request(false).dump());
    std::vector<std::string> environment = {"MIRELO_SESSION_GRACE_MS_FOR_TESTING=1000", "MIRELO_SAMPLE_DAEMON_FOR=5"};
    if (c.confirms) environment.push_back("MIRELO_SAMPLE_DAEMON_CONFIRM=" + session_.string());
    startSession(false, environment);
    install();
    const auto started = std::chrono::steady_clock::now();
    // The program and the daemon's first child ended at once; the grace after them would
    // have passed three times over.
    std::this_thread::sleep_for(3500ms);
    expectStillRunning();
    EXPECT_EQ(versionOf(installed()), "2.0.0");
    EXPECT_EQ(startedLog(), "2.0.0\n");
    EXPECT_TRUE(events().empty());
    if (c.confirms) {
      EXPECT_EQ(exitCode(), 0);
      EXPECT_EQ(phase(), "complete");
      expectInstalled("2.0.0");
      EXPECT_EQ(startedLog(), "2.0.0\n");
      EXPECT_TRUE(stagingFolders(applications_).empty());
      EXPECT_TRUE(events().empty());
      EXPECT_FALSE(fs::exists(session_ / "failure.json")) << failureText();
    } else {
      expectRolledBack();
      EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    }
  }
}

// The previous version changed, before the exchange while the session was ready or in its
// staging folder while the new one was failing: nothing is swapped back, the event log says
// why, and the session expires as after any failure, keeping both versions where they are.
// The previous version is put back only as its strict signature check read it before the
// exchange, so a change of content alone, size and times kept, is caught as surely as one of
// the tree.
TEST_F(Rollback, AChangedPreviousVersionIsNotSwappedBack) {
  archive_ = makeArchive("2.0.0", {"--fails-to-start"});
  const fs::path program = "Contents/MacOS/Mirelo";
  const struct {
    const char* name;
    bool beforeExchange;
    std::function<void(const fs::path& previous)> change;
  } cases[] = {
      {"a file added", false, [](const fs::path& previous) {
         testing::writeFile(previous / "Contents/Resources/extra.txt", "x");
       }},
      {"the folder replaced by a copy", false, [](const fs::path& previous) {
         const fs::path staging = previous.parent_path();
         const fs::path copy = staging.string() + ".copy";
         fs::copy(staging, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         fs::remove_all(staging);
         fs::rename(copy, staging);
         fs::permissions(staging, fs::perms::owner_all);
       }},
      {"its program rewritten after the exchange, same size and times", false,
       [&](const fs::path& previous) { flipByteKeepingTimes(previous / program); }},
      {"its program rewritten while ready, same size and times", true,
       [&](const fs::path& previous) { flipByteKeepingTimes(previous / program); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nextRound();
    reinstallPreviousVersion();
    for (const fs::path& folder : stagingFolders(applications_)) fs::remove_all(folder);
    for (const char* name : {"failure.json", "staging.json", "previous.json"}) fs::remove(session_ / name);
    fs::remove(jobs_ / "launcher-events.jsonl");
    writeRequest(request(false).dump());
    startSession();
    if (c.beforeExchange) {
      waitReady();
      c.change(installed());
    }
    install();
    const std::vector<fs::path> staging = stagingFolders(applications_);
    ASSERT_EQ(staging.size(), 1u);
    if (!c.beforeExchange) c.change(staging[0] / "Mirelo.app");
    ASSERT_TRUE(waitUntil([&] { return phase() == "expired"; }, 40s));
    const std::vector<json> lines = events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "update-rollback-failed");
    EXPECT_EQ(lines[0]["stage"], "awaiting-startup");
    EXPECT_EQ(lines[0]["kind"], "previous-version-changed");
    EXPECT_EQ(versionOf(installed()), "2.0.0");
    ASSERT_EQ(stagingFolders(applications_).size(), 1u);
    EXPECT_EQ(versionOf(staging[0] / "Mirelo.app"), "1.0.0");
    EXPECT_TRUE(fs::exists(session_ / "previous.json"));
    EXPECT_FALSE(fs::exists(session_ / "failure.json"));
    EXPECT_EQ(startedLog(), "2.0.0\n");
    expectExpiredSessionToEnd();
  }
}

// The application quits the moment "ready" appears, while the worker still proves the
// installed version (strace slows every fcntl call, which the proof makes two of per file):
// the exchange waits for the proof, then happens, and the version that cannot start is
// rolled back to the proven one as usual.
TEST_F(Rollback, AnApplicationThatQuitsBeforeItsVersionIsProvenWaitsForTheProof) {
  if (testing::runShell("command -v strace").exitCode != 0) GTEST_SKIP() << "strace is not installed";
  archive_ = makeArchive("2.0.0", {"--fails-to-start"});
  writeRequest(request(false).dump());
  errorOutput_ = UniqueFd(::open((root_ / "helper.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  testing::SpawnOptions options;
  options.error = errorOutput_.get();
  helper_.emplace(std::vector<std::string>{"/usr/bin/env", "MIRELO_SAMPLE_STARTED=" + (root_ / "started.log").string(),
                                           "MIRELO_SESSION_GRACE_MS_FOR_TESTING=500", testing::kNoLeakCheckUnderTrace,
                                           "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fcntl", "-e",
                                           "inject=fcntl:delay_exit=5000", tool("mirelo-update-helper"), "--run",
                                           session_.string()},
                  options);
  const auto started = std::chrono::steady_clock::now();
  install();
  expectRolledBack();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
}

// A session killed after its exchange, its new version unable to start: nobody watches the
// swap any more, so nothing puts the previous version back by itself, and it stays (a
// discard keeps it). `--roll-back` on the session directory puts it back (also when the
// session was killed before "previous.json": "staging.json" names the folder, and only a
// folder that holds another version than the one installed counts), and refuses, changing
// nothing, while the directory is busy, while a program of the installed version runs,
// while the previous version does not hold, and once there is nothing to put back.
TEST_F(Rollback, ASwapThatNobodyWatchedIsPutBackByTheRollBackMode) {
  archive_ = makeArchive("2.0.0", {"--fails-to-start"});
  writeRequest(request(false).dump());
  startSession(false, {"MIRELO_SESSION_GRACE_MS_FOR_TESTING=600000"});
  install();
  const std::vector<fs::path> staging = stagingFolders(applications_);
  ASSERT_EQ(staging.size(), 1u);
  expectRecordNames("previous.json", staging[0]);
  helper_->signal(SIGKILL);
  exitCode();
  const fs::path previous = staging[0] / "Mirelo.app";
  const auto rollBack = [&] {
    return testing::runProcess({tool("mirelo-update-helper"), "--roll-back", session_.string()});
  };
  const auto expectRefused = [&](const ProcessResult& result, const std::string& reason) {
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(failure()["stage"], "roll-back");
    EXPECT_EQ(failure()["reason"], reason) << failureText();
    EXPECT_EQ(versionOf(installed()), "2.0.0");
    EXPECT_EQ(versionOf(previous), "1.0.0");
    EXPECT_TRUE(fs::exists(session_ / "previous.json"));
    const std::vector<json> lines = events();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["outcome"], "update-rollback-failed");
    EXPECT_EQ(lines.back()["stage"], "roll-back");
  };

  {
    SCOPED_TRACE("busy");
    const UniqueFd lock(::open((session_ / "active.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    EXPECT_EQ(rollBack().exitCode, 3);
    EXPECT_EQ(versionOf(installed()), "2.0.0");
  }
  {
    SCOPED_TRACE("a program of the installed version runs");
    const fs::path program = installed() / "Contents/MacOS/sleeper";
    fs::copy_file("/bin/sleep", program);
    BackgroundProcess running({program.string(), "60"});
    expectRefused(rollBack(), "Application is still running");
    running.signal(SIGKILL);
    running.wait();
    fs::remove(program);
  }
  {
    SCOPED_TRACE("the previous version's program rewritten, same size and times");
    flipByteKeepingTimes(previous / "Contents/MacOS/Mirelo");
    expectRefused(rollBack(), "Previous version changed");
    flipByteKeepingTimes(previous / "Contents/MacOS/Mirelo");
  }
  {
    SCOPED_TRACE("the new version confirmed: nothing to put back, nothing written");
    writePhase("complete");
    fs::remove(session_ / "failure.json");
    const size_t lines = events().size();
    EXPECT_EQ(rollBack().exitCode, 6);
    EXPECT_FALSE(fs::exists(session_ / "failure.json"));
    EXPECT_EQ(events().size(), lines);
    EXPECT_EQ(versionOf(installed()), "2.0.0");
    fs::remove(session_ / "phase");
  }
  {
    SCOPED_TRACE("put back, found through staging.json as after a kill before previous.json");
    fs::remove(session_ / "previous.json");
    fs::remove(jobs_ / "launcher-events.jsonl");
    const ProcessResult result = rollBack();
    EXPECT_EQ(result.exitCode, 0) << failureText();
    EXPECT_EQ(result.out + result.err, "");
    expectInstalled("1.0.0");
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_FALSE(fs::exists(session_ / "previous.json"));
    EXPECT_FALSE(fs::exists(session_ / "staging.json"));
    const std::vector<json> lines = events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "update-rolled-back");
    EXPECT_EQ(lines[0]["stage"], "roll-back");
    EXPECT_EQ(lines[0]["version"], "2.0.0");
  }
  {
    SCOPED_TRACE("nothing left to put back");
    EXPECT_EQ(rollBack().exitCode, 6);
    EXPECT_EQ(events().size(), 1u);
    expectInstalled("1.0.0");
  }
}


// Every entry of a bundle by its path inside it: its type, permission bits and content (a
// link's target), so that two bundles compare equal only when they hold the same tree.
std::map<std::string, std::string> treeOf(const fs::path& bundle) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(bundle)) {
    struct stat status {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
    std::string what = std::to_string(status.st_mode) + ":";
    if (S_ISLNK(status.st_mode)) {
      what += fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(status.st_mode)) {
      what += testing::readFile(entry.path());
    }
    tree[fs::relative(entry.path(), bundle).string()] = what;
  }
  return tree;
}

uint64_t inodeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_ino;
}

class GoBack : public Rollback {
 protected:
  // Installs 2.0.0 over 1.0.0 with "keep-previous" as given; the relaunched version confirms.
  void installConfirmed(bool keep) {
    json r = request(false);
    if (keep) r["keep-previous"] = true;
    writeRequest(r.dump());
    startSession();
    waitReady();
    writePhase("installing");
    quitApplication();
    EXPECT_EQ(exitCode(), 0) << failureText();
    EXPECT_EQ(phase(), "complete");
    expectInstalled("2.0.0");
    EXPECT_FALSE(fs::exists(session_ / "failure.json")) << failureText();
    EXPECT_EQ(probe(session_), 1);
  }

  ProcessResult goBack() { return testing::runProcess({tool("mirelo-update-helper"), "--go-back", session_.string()}); }
};

// With "keep-previous" the confirmed session keeps the version it replaced, named by
// "previous.json" and "kept.json"; going back puts that very bundle (the same folder, the same
// tree, still valid under the strict check) in place in one exchange, removes the version it
// replaced with every record of it, writes one event and exits 0, once: a second request
// finds nothing. Without "keep-previous" the confirmed session keeps nothing, as before.
TEST_F(GoBack, TheKeptVersionGoesBackWholeOnce) {
  {
    SCOPED_TRACE("not asked to keep");
    installConfirmed(false);
    EXPECT_TRUE(stagingFolders(applications_).empty());
    for (const char* name : {"kept.json", "previous.json", "staging.json"}) EXPECT_FALSE(fs::exists(session_ / name)) << name;
    const ProcessResult result = goBack();
    EXPECT_EQ(result.exitCode, 6);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_FALSE(fs::exists(session_ / "failure.json"));
    EXPECT_TRUE(events().empty());
    expectInstalled("2.0.0");
  }
  nextRound();
  reinstallPreviousVersion();
  const uint64_t firstInode = inodeOf(installed());
  const std::map<std::string, std::string> firstTree = treeOf(installed());
  installConfirmed(true);
  const std::vector<fs::path> staging = stagingFolders(applications_);
  ASSERT_EQ(staging.size(), 1u);
  expectRecordNames("previous.json", staging[0]);
  EXPECT_EQ(inodeOf(staging[0] / "Mirelo.app"), firstInode);
  const json kept = json::parse(testing::readFile(session_ / "kept.json"));
  EXPECT_EQ(kept["target"], installed().string());
  EXPECT_EQ(kept["targetInode"], inodeOf(installed()));
  EXPECT_EQ(kept["version"], "2.0.0");
  const uint64_t newInode = inodeOf(installed());

  const ProcessResult result = goBack();
  EXPECT_EQ(result.exitCode, 0) << failureText();
  EXPECT_EQ(result.out + result.err, "");
  expectInstalled("1.0.0");
  EXPECT_EQ(inodeOf(installed()), firstInode);
  EXPECT_EQ(treeOf(installed()), firstTree);
  EXPECT_NE(inodeOf(installed()), newInode);
  EXPECT_TRUE(stagingFolders(applications_).empty());
  for (const char* name : {"kept.json", "previous.json", "staging.json", "failure.json"}) {
    EXPECT_FALSE(fs::exists(session_ / name)) << name;
  }
  const std::vector<json> lines = events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "update-went-back");
  EXPECT_EQ(lines[0]["stage"], "go-back");
  EXPECT_EQ(lines[0]["version"], "2.0.0");
  EXPECT_EQ(lines[0].count("kind"), 0u);

  EXPECT_EQ(goBack().exitCode, 6);
  EXPECT_EQ(events().size(), 1u);
  expectInstalled("1.0.0");
}

// What stands in the way of going back changes nothing: the installed version and its
// bundle, the kept copy and the records stay as they were, "failure.json" (stage "go-back")
// and one event say why, and once the obstacle is gone the kept version goes back.
TEST_F(GoBack, RefusedChangingNothing) {
  installConfirmed(true);
  const std::vector<fs::path> staging = stagingFolders(applications_);
  ASSERT_EQ(staging.size(), 1u);
  const fs::path kept = staging[0] / "Mirelo.app";
  const fs::path aside = root_ / "aside.app";
  // Each case changes something and returns what undoes it.
  const struct {
    const char* name;
    std::function<std::function<void()>()> arrange;
    const char* reason;
  } cases[] = {
      {"a program of the installed version runs",
       [&]() -> std::function<void()> {
         const fs::path program = installed() / "Contents/MacOS/sleeper";
         fs::copy_file("/bin/sleep", program);
         auto running = std::make_shared<BackgroundProcess>(std::vector<std::string>{program.string(), "60"});
         EXPECT_TRUE(waitUntil([&] {
           std::error_code error;
           return fs::read_symlink("/proc/" + std::to_string(running->pid()) + "/exe", error) == program;
         }));
         return [running, program] {
           running->signal(SIGKILL);
           running->wait();
           fs::remove(program);
         };
       },
       "Application is still running"},
      {"a file of the kept copy changed, same size and times",
       [&]() -> std::function<void()> {
         flipByteKeepingTimes(kept / "Contents/MacOS/Mirelo");
         return [&] { flipByteKeepingTimes(kept / "Contents/MacOS/Mirelo"); };
       },
       "Previous version changed"},
      {"a file added to the kept copy",
       [&]() -> std::function<void()> {
         testing::writeFile(kept / "Contents/Resources/extra.txt", "x");
         return [&] { fs::remove(kept / "Contents/Resources/extra.txt"); };
       },
       "Previous version changed"},
      {"the kept copy's signature broken",
       [&]() -> std::function<void()> {
         flipByteKeepingTimes(kept / "Contents/_CodeSignature/CodeSignature");
         return [&] { flipByteKeepingTimes(kept / "Contents/_CodeSignature/CodeSignature"); };
       },
       "Previous version changed"},
      {"another copy of the same version installed since",
       [&]() -> std::function<void()> {
         fs::rename(installed(), aside);
         makeBundle(applications_, "2.0.0");
         return [&] {
           fs::remove_all(installed());
           fs::rename(aside, installed());
         };
       },
       "Installed version changed"},
      {"a later version installed since",
       [&]() -> std::function<void()> {
         fs::rename(installed(), aside);
         makeBundle(applications_, "3.0.0");
         return [&] {
           fs::remove_all(installed());
           fs::rename(aside, installed());
         };
       },
       "Installed version changed"},
  };
  const uint64_t installedInode = inodeOf(installed());
  const std::string keptRecord = testing::readFile(session_ / "kept.json");
  const std::string previousRecord = testing::readFile(session_ / "previous.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(session_ / "failure.json");
    fs::remove(jobs_ / "launcher-events.jsonl");
    const std::function<void()> undo = c.arrange();
    const uint64_t arranged = inodeOf(installed());
    const ProcessResult result = goBack();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(failure()["stage"], "go-back");
    EXPECT_EQ(failure()["reason"], c.reason) << failureText();
    EXPECT_EQ(inodeOf(installed()), arranged);
    EXPECT_EQ(versionOf(kept), "1.0.0");
    EXPECT_EQ(testing::readFile(session_ / "kept.json"), keptRecord);
    EXPECT_EQ(testing::readFile(session_ / "previous.json"), previousRecord);
    EXPECT_EQ(stagingFolders(applications_), staging);
    const std::vector<json> lines = events();
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0]["outcome"], "update-go-back-failed");
      EXPECT_EQ(lines[0]["stage"], "go-back");
      EXPECT_EQ(lines[0]["version"], "2.0.0");
    }
    undo();
    EXPECT_EQ(inodeOf(installed()), installedInode);
    EXPECT_EQ(versionOf(installed()), "2.0.0");
  }
  const ProcessResult result = goBack();
  EXPECT_EQ(result.exitCode, 0) << failureText();
  expectInstalled("1.0.0");
  EXPECT_TRUE(stagingFolders(applications_).empty());
}

// A discard of the directory is how a kept version is dropped: it removes the kept copy,
// proven to be the recorded folder, with "kept.json", and going back then finds nothing.
TEST_F(GoBack, ADiscardDropsTheKeptVersion) {
  installConfirmed(true);
  const std::vector<fs::path> staging = stagingFolders(applications_);
  ASSERT_EQ(staging.size(), 1u);
  const ProcessResult discarded = testing::runProcess({tool("mirelo-update-helper"), "--discard", session_.string()});
  EXPECT_EQ(discarded.exitCode, 0);
  EXPECT_TRUE(stagingFolders(applications_).empty());
  const json report = json::parse(testing::readFile(session_ / "discarded.json"));
  EXPECT_EQ(report["removed"], json::array({staging[0].string()}));
  EXPECT_FALSE(fs::exists(session_ / "kept.json"));
  EXPECT_FALSE(fs::exists(session_ / "previous.json"));
  EXPECT_EQ(goBack().exitCode, 6);
  expectInstalled("2.0.0");
}

}  // namespace
}  // namespace mirelo
