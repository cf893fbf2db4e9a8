// What a hostile desktop application or a hostile process of the same user can try against a
// session, with the real programs: a parked candidate altered after its preparation, another
// folder put at the application's path, a preparation directory that is no work directory, a
// reused pid, signals in the middle of the work and a process short of descriptors. Each
// attack has an honest control beside it that still updates.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "testing/test_support.h"
#include "update-helper/control/session_fixture.h"
#include "update-helper/install/inventory.h"

namespace mirelo {
namespace {

using namespace session_testing;
namespace fs = std::filesystem;

// The leak checker of a sanitizer build stops the process's threads through ptrace, which a
// process that strace already traces cannot allow: it would end the run with an error.
const char kNoLeakCheckUnderTrace[] = "ASAN_OPTIONS=detect_leaks=0";

// Writes the inventory of the parked candidate into the preparation's record, as an attacker
// who can write both would.
void recomputeInventory(const fs::path& parked, const fs::path& record) {
  json r = json::parse(testing::readFile(record));
  r["inventory"] = install::inventory(parked);
  testing::writeFile(record, r.dump());
}

fs::path firstResourceFile(const fs::path& bundle) {
  for (const auto& entry : fs::recursive_directory_iterator(bundle / "Contents/Resources")) {
    if (entry.is_regular_file() && !entry.is_symlink() && fs::file_size(entry.path()) > 0) return entry.path();
  }
  return {};
}

// Changes that keep every value the preparation's record holds, or rewrite the record to
// match: the content, a mode or the item set differs from what the developer signed.
TEST_F(Session, AnAlteredParkedCandidateIsNeverInstalled) {
  // A process that holds a parked file open for writing could write it at any time after a
  // check without moving its times, through a shared mapping.
  std::optional<BackgroundProcess> writer;
  const struct {
    const char* name;
    std::function<void(const fs::path& parked, const fs::path& record)> change;
  } cases[] = {
      {"nested framework's program rewritten, same size and times",
       [](const fs::path& parked, const fs::path&) {
         const fs::path program = parked / "Contents/Frameworks/MireloKit.framework/Contents/MacOS/MireloKit";
         std::string content = testing::readFile(program);
         ASSERT_FALSE(content.empty());
         content[content.size() - 2] = content[content.size() - 2] == '0' ? '1' : '0';
         rewriteKeepingTimes(program, content);
       }},
      {"resource rewritten, same size and times",
       [](const fs::path& parked, const fs::path&) {
         const fs::path resource = firstResourceFile(parked);
         ASSERT_FALSE(resource.empty());
         std::string content = testing::readFile(resource);
         content[0] = static_cast<char>(content[0] ^ 1);
         rewriteKeepingTimes(resource, content);
       }},
      {"unsealed program added, inventory recomputed",
       [](const fs::path& parked, const fs::path& record) {
         testing::writeFile(parked / "Contents/MacOS/helper", "#!/bin/sh\necho owned\n");
         fs::permissions(parked / "Contents/MacOS/helper", fs::perms(0755));
         recomputeInventory(parked, record);
       }},
      {"a folder and a file made world-writable, inventory recomputed",
       [](const fs::path& parked, const fs::path& record) {
         fs::permissions(parked / "Contents/Resources", fs::perms(0777));
         fs::permissions(firstResourceFile(parked), fs::perms(0666));
         recomputeInventory(parked, record);
       }},
      {"the program held open for writing, nothing changed yet",
       [&](const fs::path& parked, const fs::path&) {
         writer.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec 3>>\"$0\"; exec sleep 600",
                                                 (parked / "Contents/MacOS/Mirelo").string()});
         ASSERT_TRUE(waitUntil([&] { return fs::exists("/proc/" + std::to_string(writer->pid()) + "/fd/3"); }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(jobs_ / "launcher-events.jsonl");
    nextRound();
    const fs::path staging = prepareAndAlter(c.change);
    writeRequest(request(true).dump());
    startSession();
    installAndConfirm();
    // The altered candidate was refused and removed; what was installed came from the archive.
    EXPECT_FALSE(fs::exists(staging));
    expectOneFallback("prepared-update-changed");
    reinstallPreviousVersion();
    if (writer) {
      writer->signal(SIGKILL);
      writer->wait();
      writer.reset();
    }
  }
}

// After "ready" the application folder is moved away and a folder holding a user's document
// put in its place: the exchange must not take that folder, and nothing of it is removed.
TEST_F(Session, OnlyTheInspectedApplicationIsSwappedOut) {
  writeRequest(request(false).dump());
  startSession();
  waitReady();
  fs::rename(installed(), applications_ / "Mirelo-moved.app");
  fs::create_directories(installed() / "Contents");
  testing::writeFile(installed() / "Contents/letter.txt", "Dear user");
  writePhase("installing");
  quitApplication();
  ASSERT_TRUE(waitUntil([&] { return phase() == "expired"; })) << failureText();
  EXPECT_EQ(failure(), (json{{"stage", "replacement-or-relaunch"}, {"reason", "Atomic replacement failed"}}));
  EXPECT_EQ(testing::readFile(installed() / "Contents/letter.txt"), "Dear user");
  EXPECT_EQ(versionOf(applications_ / "Mirelo-moved.app"), "1.0.0");
  EXPECT_EQ(startedLog(), "");
  expectExpiredSessionToEnd();
  EXPECT_EQ(testing::readFile(installed() / "Contents/letter.txt"), "Dear user");
  EXPECT_TRUE(stagingFolders(applications_).empty());
}

// The candidate is rewritten (same size and times) in the moment right after the exchange,
// which strace holds open by delaying the return of the session's rename system calls: the
// check of what the exchange installed sees it, the exchange is undone, and nothing is
// started. The previous version is installed again, whole.
TEST_F(Session, ACandidateChangedDuringTheExchangeIsSwappedBackOut) {
  if (testing::runShell("command -v strace").exitCode != 0) GTEST_SKIP() << "strace is not installed";
  writeRequest(request(false).dump());
  const fs::path before = installed();
  const std::optional<mirelo::fs::FileIdentity> old = mirelo::fs::identityOf(before.string());
  ASSERT_TRUE(old);
  helper_.emplace(std::vector<std::string>{
      "/usr/bin/env", "MIRELO_SAMPLE_STARTED=" + (root_ / "started.log").string(),
      "MIRELO_SAMPLE_CONFIRM=" + session_.string(), kNoLeakCheckUnderTrace, "strace", "-qq", "-o", "/dev/null",
      "-e", "trace=renameat2", "-e", "inject=renameat2:delay_exit=1500000", tool("mirelo-update-helper"), "--run",
      session_.string()});
  waitReady();
  writePhase("installing");
  quitApplication();
  // The exchange has happened once another folder is at the application's path; the session
  // still waits in the delay of its return.
  ASSERT_TRUE(waitUntil([&] { return mirelo::fs::identityOf(installed().string()) != old; }, 30s)) << failureText();
  flipByteKeepingTimes(installed() / "Contents/MacOS/Mirelo");
  ASSERT_TRUE(waitUntil([&] { return phase() == "expired"; }, 30s)) << failureText();
  EXPECT_EQ(failure(), (json{{"stage", "replacement-or-relaunch"}, {"reason", "Atomic replacement failed"}}));
  EXPECT_EQ(mirelo::fs::identityOf(installed().string()), old);
  expectInstalled("1.0.0");
  EXPECT_EQ(startedLog(), "");
  EXPECT_FALSE(fs::exists(session_ / "previous.json"));
  expectTracedExpiredSessionToEnd();
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(startedLog(), "");
}

// The same, but the folder is put in place while the exchange itself is held up (strace
// delays the session's rename system calls): what came out of the exchange is not the
// inspected application, so the exchange is undone.
TEST_F(Session, AFolderSwappedInDuringTheExchangeIsGivenBack) {
  if (testing::runShell("command -v strace").exitCode != 0) GTEST_SKIP() << "strace is not installed";
  writeRequest(request(false).dump());
  // Only the main thread is traced (no -f): the exchange runs there, the worker's renames do
  // not, and neither do the tools the session starts.
  helper_.emplace(std::vector<std::string>{
      "/usr/bin/env", "MIRELO_SAMPLE_STARTED=" + (root_ / "started.log").string(),
      "MIRELO_SAMPLE_CONFIRM=" + session_.string(), kNoLeakCheckUnderTrace, "strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2",
      "-e", "inject=renameat2:delay_enter=1500000", tool("mirelo-update-helper"), "--run", session_.string()});
  waitReady();
  writePhase("installing");
  quitApplication();
  // The exchange waits in its delay now; swap the application for a user's folder.
  std::this_thread::sleep_for(500ms);
  fs::rename(installed(), applications_ / "Mirelo-moved.app");
  fs::create_directories(installed());
  testing::writeFile(installed() / "letter.txt", "Dear user");
  ASSERT_TRUE(waitUntil([&] { return phase() == "expired"; }, 30s)) << failureText();
  EXPECT_EQ(failure()["reason"], "Atomic replacement failed");
  EXPECT_EQ(testing::readFile(installed() / "letter.txt"), "Dear user");
  EXPECT_EQ(startedLog(), "");
  expectTracedExpiredSessionToEnd();
  EXPECT_EQ(testing::readFile(installed() / "letter.txt"), "Dear user");
  EXPECT_EQ(versionOf(applications_ / "Mirelo-moved.app"), "1.0.0");
}

// "prepared" may name only a work directory beside the session's own. Any other folder is
// treated as absent: no lock file is created in it and no record taken from it.
TEST_F(Session, APreparedDirectoryThatIsNoWorkDirectoryIsAbsent) {
  prepareInBackground();
  const std::string record = testing::readFile(prepare_ / "prepared.json");
  const fs::path documents = root_ / "Documents";
  fs::create_directories(documents);
  testing::writeFile(documents / "prepared.json", record);
  fs::create_directory_symlink(documents, jobs_ / "link-to-documents");
  fs::create_directories(session_ / "inner");
  testing::writeFile(session_ / "inner/prepared.json", record);
  const bool rootHadLock = fs::exists("/active.lock");
  const struct {
    const char* name;
    fs::path prepared;
    fs::path folder;  // where the record lies that must stay
  } cases[] = {
      {"a folder outside the work folder", documents, documents},
      {"a link beside the session to a folder outside", jobs_ / "link-to-documents", documents},
      {"a folder inside the session directory", session_ / "inner", session_ / "inner"},
      {"the work folder itself", jobs_, jobs_},
      {"the root folder", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nextRound();
    json r = request(false);
    r["prepared"] = c.prepared.string();
    writeRequest(r.dump());
    startSession();
    waitReady();
    EXPECT_FALSE(fs::exists(session_ / "adopted.json"));
    if (c.folder != "/" || !rootHadLock) {
      EXPECT_FALSE(fs::exists(c.folder / "active.lock"));
    }
    writePhase("cancel");
    EXPECT_EQ(exitCode(), 0);
    EXPECT_TRUE(events().empty());
  }
  EXPECT_EQ(testing::readFile(documents / "prepared.json"), record);
  EXPECT_EQ(testing::readFile(session_ / "inner/prepared.json"), record);
  // The real preparation beside the session is still there to adopt.
  EXPECT_EQ(testing::readFile(prepare_ / "prepared.json"), record);
  for (const char* name : {"ready", "phase"}) fs::remove(session_ / name);
  fs::remove_all(session_ / "inner");
  exit_.reset();
  application_.emplace(std::vector<std::string>{"/bin/sleep", "600"});
  writeRequest(request(true).dump());
  startSession();
  installAndConfirm();
  EXPECT_TRUE(fs::exists(session_ / "adopted.json"));
}

// The application quits before "installing" and its pid is handed to a new process of the
// same pid namespace (ns_last_pid): the session still knows its application has gone.
TEST_F(Session, APidReusedBeforeInstallingIsNotWaitedFor) {
  if (::geteuid() != 0 || testing::runShell("unshare --pid --fork --mount-proc true").exitCode != 0) {
    GTEST_SKIP() << "needs root and pid namespaces";
  }
  const std::string script = R"sh(
set -e
session="$1"; helper="$2"; executable="$3"; archive="$4"
sleep 600 & app=$!
printf '{"archive":"%s","executable":"%s","version":"2.0.0","pid":%d}' "$archive" "$executable" "$app" \
  > "$session/native-install.json"
"$helper" --run "$session" & session_pid=$!
for i in $(seq 1 2000); do [ -e "$session/ready" ] && break; sleep 0.01; done
kill $app; wait $app || true
echo $((app - 1)) > /proc/sys/kernel/ns_last_pid
sleep 600 & other=$!
[ "$other" = "$app" ] || { echo "pid $app was not reused (got $other)"; exit 3; }
printf installing > "$session/.phase.new"; mv "$session/.phase.new" "$session/phase"
wait $session_pid
kill $other
)sh";
  const ProcessResult result = testing::runProcess(
      {"/usr/bin/env", "MIRELO_SAMPLE_STARTED=" + (root_ / "started.log").string(),
       "MIRELO_SAMPLE_CONFIRM=" + session_.string(), "timeout", "60", "unshare", "--pid", "--fork", "--mount-proc",
       "/bin/bash", "-c", script, "script", session_.string(), tool("mirelo-update-helper"), executable(),
       archive_.string()});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << failureText();
  EXPECT_EQ(phase(), "complete");
  EXPECT_EQ(startedLog(), "2.0.0\n");
  expectInstalled("2.0.0");
}

// Whether the process has a handler for SIGTERM (the SigCgt mask of its status).
bool catchesSigterm(pid_t pid) {
  std::istringstream status(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// SIGTERM followed by SIGHUP, as a log-out sends them, at any moment of an adoption: the
// session finishes or cancels its work item and ends with 0, and every staging folder left
// beside the application is the parked candidate that the preparation's record names.
TEST_F(Session, SigtermThenSighupWhileAdoptingLeavesNothingUnrecorded) {
  for (const auto delay : {0ms, 5ms, 20ms, 60ms, 150ms}) {
    SCOPED_TRACE(delay.count());
    for (const char* name : {"ready", "phase", "adopted.json"}) fs::remove(session_ / name);
    exit_.reset();
    if (!fs::exists(prepare_ / "prepared.json")) prepareInBackground();
    writeRequest(request(true).dump());
    startSession();
    // From the moment the session catches SIGTERM: a signal before that ends a process that
    // has not begun anything.
    ASSERT_TRUE(waitUntil([&] { return catchesSigterm(helper_->pid()); }));
    std::this_thread::sleep_for(delay);
    helper_->signal(SIGTERM);
    helper_->signal(SIGHUP);
    EXPECT_EQ(exitCode(), 0);
    expectInstalled("1.0.0");
    for (const fs::path& folder : stagingFolders(applications_)) {
      ASSERT_TRUE(fs::exists(prepare_ / "prepared.json")) << folder << " is named by no record";
      EXPECT_EQ(json::parse(testing::readFile(prepare_ / "prepared.json"))["staging"], folder.string());
      EXPECT_TRUE(fs::is_directory(folder / "prepared")) << folder << " holds an unparked candidate";
    }
  }
}

// Two sessions log at once while the log is due for rotation, one of them held up (strace
// delays its rename) between measuring the log and rotating it. The other rotates meanwhile;
// the held-up one must not then move the fresh log over the generation just rotated.
TEST_F(Session, TwoSessionsRotatingTheLogLoseNoGeneration) {
  if (testing::runShell("command -v strace").exitCode != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path log = jobs_ / "launcher-events.jsonl";
  std::string full;
  for (int i = 0; full.size() < 65536; ++i) full += "{\"earlier\":" + std::to_string(i) + "}\n";
  testing::writeFile(log, full);
  // Both requests are unusable: each session records its failure and one event, and ends.
  const fs::path other = jobs_ / "session-2";
  fs::create_directories(other);
  writeRequest("{}");
  testing::writeFile(other / "native-install.json", "{}");
  testing::BackgroundProcess delayed({"/usr/bin/env", kNoLeakCheckUnderTrace, "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                                      "inject=rename:delay_enter=800000", tool("mirelo-update-helper"), "--run",
                                      session_.string()});
  std::this_thread::sleep_for(400ms);
  const ProcessResult quick = testing::runProcess({tool("mirelo-update-helper"), "--run", other.string()});
  EXPECT_EQ(quick.exitCode, 0);
  EXPECT_EQ(delayed.wait(), 0);
  EXPECT_EQ(testing::readFile(jobs_ / "launcher-events.1.jsonl"), full);
  EXPECT_EQ(events().size(), 2u);
}

// Closes every descriptor of the shell above its standard streams.
const std::string kOnlyStandardStreams =
    "for fd in /proc/$$/fd/*; do n=${fd##*/}; if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\"; fi; done; ";

// A process whose hard limit leaves fewer descriptors than the session needs records why it
// cannot run and ends with 0, never by a signal and never with a word on standard error. A
// low soft limit alone is raised, and the update goes through.
TEST_F(Session, ShortOfDescriptorsTheSessionRecordsItsFailure) {
  writeRequest(request(false).dump());
  for (const int limit : {4, 5, 6, 7, 16, 32}) {
    SCOPED_TRACE(limit);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtimes need descriptors of their own (to read the process's maps, to
    // report), so the smallest limits test them rather than the session.
    if (limit < 16) continue;
#endif
    fs::remove(session_ / "failure.json");
    // Started with nothing open but its standard streams, whatever the test inherited.
    const ProcessResult result = testing::runProcess(
        {"/bin/bash", "-c", kOnlyStandardStreams + "exec /usr/bin/prlimit --nofile=$0:$0 -- \"$1\" --run \"$2\"",
         std::to_string(limit), tool("mirelo-update-helper"), session_.string()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    // From a few descriptors on, the failure record can be written.
    if (limit >= 7) {
      EXPECT_EQ(failure(), (json{{"stage", "preparing"}, {"reason", "native-error-24"}}));
    }
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_EQ(probe(session_), 1);
  }
  fs::remove(session_ / "failure.json");
  exit_.reset();
  const fs::path err = root_ / "stderr";
  helper_.emplace(std::vector<std::string>{
      "/bin/sh", "-c",
      "exec env MIRELO_SAMPLE_STARTED='" + (root_ / "started.log").string() + "' MIRELO_SAMPLE_CONFIRM='" +
          session_.string() + "' prlimit --nofile=16:4096 -- '" + tool("mirelo-update-helper") + "' --run '" +
          session_.string() + "' 2>'" + err.string() + "'"});
  installAndConfirm();
  EXPECT_EQ(testing::readFile(err), "");
}

}  // namespace
}  // namespace mirelo
