// mirelo-update-client as a script drives it: the real command over the real helper, its
// exit codes, its text and JSON output, its progress display on a terminal, and signals.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "testing/test_machine.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using namespace testing::machine_names;

class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a fresh machine with version 1.0.0 installed. The order matters: key_
    // must be read before makeArchive, because makeArchive signs the 2.0.0 archive with key_.
    machine_.setUp({.version = "1.0.0"});
    key_ = machine_.key();
    // Forty files of 100000 bytes each give a small archive that prepares quickly. makeArchive
    // names it "Mirelo-2.0.0-40.zip", so it cannot collide with the 1500-file archive that the
    // SIGTERM test makes.
    archive_ = makeArchive("2.0.0", 40, 100000);
    // If the machine could not be set up, running the setup command would only add a second,
    // misleading failure, so SetUp stops here.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) return;
    ASSERT_EQ(client({"setup", "--executable", executable()}).exitCode, 0);
  }
  // Tests set MIRELO_SAMPLE_STARTED with setenv in this process. Clearing it here keeps it from
  // carrying into the tests that run after them.
  void TearDown() override { ::unsetenv("MIRELO_SAMPLE_STARTED"); }

  void makeBundle(const fs::path& out, const std::string& version, int files = 40, int bytes = 100000) {
    machine_.makeBundle(out, {.version = version, .key = key_, .files = files, .bytes = bytes});
  }
  // The file name joins the version and the file count. For example, version "2.0.0" with 1500
  // files gives "Mirelo-2.0.0-1500.zip".
  fs::path makeArchive(const std::string& version, int files, int bytes) {
    return machine_.makeArchive({.version = version, .key = key_, .files = files, .bytes = bytes},
                                "Mirelo-" + version + "-" + std::to_string(files) + ".zip");
  }
  std::string executable() const { return machine_.executable().string(); }
  fs::path installedBundle() const { return applications_ / "Mirelo.app"; }

  // Every command runs the built tool with the same --parent, root_/updates, so jobs, sessions,
  // events and clean all see one folder. words is taken by value, so the caller's vector keeps its
  // contents.
  ProcessResult client(std::vector<std::string> words) {
    words.insert(words.begin(), {tool("mirelo-update-client"), "--parent", parent_.string()});
    return testing::runProcess(words);
  }
  // --json goes in front of the command word, so words[1] in the failure message is the command
  // name, such as "prepare". Parsing without exceptions gives a discarded value on malformed
  // output, so the comparisons that follow fail instead of aborting the test.
  json clientJson(std::vector<std::string> words, int expectedCode) {
    words.insert(words.begin(), "--json");
    const ProcessResult result = client(words);
    EXPECT_EQ(result.exitCode, expectedCode) << words[1] << ": " << result.out << result.err;
    return json::parse(result.out, nullptr, false);
  }
  // An empty archive argument means the fixture's 2.0.0 archive. The tag follows the version; for
  // example, version "3.0.0" gives "--tag stable-3.0.0".
  std::vector<std::string> prepareWords(const std::string& job, const std::string& version = "2.0.0",
                                        const fs::path& archive = {}) {
    return {"prepare", job, "--archive", (archive.empty() ? archive_ : archive).string(), "--executable",
            executable(), "--version", version, "--tag", "stable-" + version};
  }
  // new-job prints the new directory's path on its first line. If there is no newline, find
  // returns npos and substr keeps the whole output.
  std::string newJob(const std::string& purpose) {
    const ProcessResult result = client({"new-job", purpose});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out.substr(0, result.out.find('\n'));
  }

  // machine_ is declared before the paths below, so their default initializers run after it is
  // constructed and can ask it for its folders.
  testing::TestMachine machine_;
  fs::path root_ = machine_.root();
  fs::path applications_ = machine_.applications();
  fs::path downloads_ = machine_.downloads();
  fs::path parent_ = root_ / "updates";
  // Both are filled in SetUp, once the machine and its key exist.
  fs::path key_, archive_;
};

TEST_F(Command, WholeUpdateFromAShell) {
  // Setting up again is harmless.
  EXPECT_EQ(clientJson({"setup", "--executable", executable()}, 0)["outcome"], "ready");
  // The job directory is created inside the --parent folder that every command was given.
  const std::string job = newJob("prepare");
  EXPECT_EQ(fs::path(job).parent_path(), parent_);

  // A newly made job has no helper holding it, so probe prints "free" and exits 0.
  ProcessResult probe = client({"probe", job});
  EXPECT_EQ(probe.exitCode, 0);
  EXPECT_EQ(probe.out, "free\n");

  const json prepared = clientJson(prepareWords(job), 0);
  EXPECT_EQ(prepared["outcome"], "prepared");
  EXPECT_EQ(prepared["prepared"]["version"], "2.0.0");
  // The cdhash is checked only by its length, 40 characters, since its value depends on the signed
  // content.
  EXPECT_EQ(prepared["prepared"]["cdhash"].get<std::string>().size(), 40u);

  // A long sleep plays the running application. Its pid is passed with --pid, and the session
  // waits for that process to end.
  testing::BackgroundProcess application({"/bin/sleep", "600"});
  const fs::path started = root_ / "started.log";
  ::setenv("MIRELO_SAMPLE_STARTED", started.c_str(), 1);
  const std::string session = newJob("install");
  // --prepared reuses the staging that the job above built, in place of preparing the archive
  // again.
  const json ready = clientJson({"install", session, "--archive", archive_.string(), "--executable", executable(),
                                 "--version", "2.0.0", "--pid", std::to_string(application.pid()), "--prepared", job},
                                0);
  EXPECT_EQ(ready["outcome"], "ready");
  EXPECT_EQ(ready["directory"], session);
  // The session outlives the command that started it.
  probe = client({"probe", session});
  // Exit 3 and "busy" mean a helper still holds the session's lock after the install command
  // itself has returned.
  EXPECT_EQ(probe.exitCode, 3);
  EXPECT_EQ(probe.out, "busy\n");

  // The session is moved to "installing" before the application quits, which is when the update is
  // swapped in.
  EXPECT_EQ(clientJson({"phase", session, "installing"}, 0)["phase"], "installing");
  application.signal(SIGTERM);
  application.wait();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(started) && testing::readFile(started).find("2.0.0") != std::string::npos; }));

  // The relaunched application: a wrong version finds nothing, its own version confirms.
  EXPECT_EQ(clientJson({"confirm", "--executable", executable(), "--version", "1.0.0"}, 7)["outcome"], "no-session");
  const json confirmed = clientJson({"confirm", "--executable", executable(), "--version", "2.0.0"}, 0);
  EXPECT_EQ(confirmed["outcome"], "confirmed");
  EXPECT_EQ(confirmed["directory"], session);
  // Once confirmed, the helper ends and releases the session, so probe turns "free" again. This
  // waits for that rather than assuming it happened at once.
  ASSERT_TRUE(waitUntil([&] { return client({"probe", session}).exitCode == 0; }));
  // No --keep-previous was given, so confirmation leaves no staging folder with the old version
  // behind.
  EXPECT_TRUE(stagingFolders(applications_).empty());

  EXPECT_EQ(clientJson({"events"}, 0), (json{{"events", json::array()}}));
  EXPECT_EQ(clientJson({"last-failure", session}, 0), (json{{"failure", nullptr}}));
  const json cleaned = clientJson({"clean"}, 0);
  EXPECT_EQ(cleaned["removed"].size(), 2u);
  EXPECT_EQ(cleaned["skipped"], false);
  EXPECT_FALSE(fs::exists(job));
  EXPECT_FALSE(fs::exists(session));
}

TEST_F(Command, OutcomesAsTextAndJson) {
  const std::string job = newJob("prepare");
  // Failure: exit 1 with the helper's reason and what to fix, in either form.
  const std::string detail = "CFBundleShortVersionString: expected \"3.0.0\", the update has \"2.0.0\"";
  // Asking for 3.0.0 while the archive holds 2.0.0 makes the helper refuse the update. The failure
  // goes to stdout with exit 1, and nothing goes to stderr.
  ProcessResult failed = client(prepareWords(job, "3.0.0"));
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "failed (background: Update identity mismatch - " + detail + ")\n");
  EXPECT_EQ(failed.err, "");
  EXPECT_EQ(clientJson(prepareWords(job, "3.0.0"), 1),
            (json{{"outcome", "failed"},
                  {"failure",
                   {{"stage", "background"}, {"reason", "Update identity mismatch"}, {"code", "update-identity-mismatch"},
                    {"detail", detail}}}}));
  // last-failure reads back the recorded failure as "stage: reason - detail", without the "failed
  // (" wrapper.
  EXPECT_EQ(client({"last-failure", job}).out, "background: Update identity mismatch - " + detail + "\n");

  // Busy: a helper holds the directory.
  {
    // Holding an exclusive flock on active.lock is enough to look like a running helper. The lock
    // is released when the UniqueFd closes at the end of this block.
    UniqueFd lock(::open((fs::path(job) / "active.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(clientJson(prepareWords(job), 3), (json{{"outcome", "busy"}}));
    // Discard is refused with exit 3 as well while the lock is held, so it never removes a
    // directory in use.
    EXPECT_EQ(client({"discard", job}).exitCode, 3);
  }
  // The lock is released by now, so the same discard succeeds.
  const ProcessResult discarded = client({"discard", job});
  EXPECT_EQ(discarded.exitCode, 0);
  EXPECT_EQ(discarded.out, "discarded\n");

  // A phase where nothing waits is refused and not written.
  const ProcessResult phase = client({"phase", job, "complete"});
  // A preparation job has no waiting session, so phase is a usage error (exit 2) rather than a
  // failure (exit 1).
  EXPECT_EQ(phase.exitCode, 2);
  EXPECT_NE(phase.err.find("No update session is ready and running"), std::string::npos) << phase.err;
  EXPECT_FALSE(fs::exists(fs::path(job) / "phase"));
}

// check names what an update is held to: the installed version and the signing key that
// mirelo-codesign shows in the installed application's requirement. An installation without a
// signature can never be updated, and check says so.
TEST_F(Command, CheckNamesTheInstalledVersionAndKey) {
  // The key is read from the text that mirelo-codesign shows, so the test does not depend on how
  // the key is stored on the machine.
  const ProcessResult shown = testing::runProcess({tool("mirelo-codesign"), "show", installedBundle().string()});
  const size_t at = shown.out.find("key \"");
  ASSERT_NE(at, std::string::npos) << shown.out;
  // This takes the 64 characters that follow the five characters of `key "`.
  const std::string key = shown.out.substr(at + 5, 64);
  const json checked = clientJson({"check", "--executable", executable()}, 0);
  EXPECT_EQ(checked["outcome"], "updatable");
  EXPECT_EQ(checked["version"], "1.0.0");
  EXPECT_EQ(checked["key"], key);
  const ProcessResult text = client({"check", "--executable", executable()});
  EXPECT_NE(text.out.find("installed version 1.0.0, signing key " + key), std::string::npos) << text.out;

  // Removing the _CodeSignature folder leaves the installed bundle without a signature.
  fs::remove_all(installedBundle() / "Contents/_CodeSignature");
  const ProcessResult unsigned_ = client({"check", "--executable", executable()});
  EXPECT_EQ(unsigned_.exitCode, 2);
  EXPECT_NE(unsigned_.err.find("has no signature that an update could be checked against"), std::string::npos)
      << unsigned_.err;
}

// An application of a sandboxed package system (installed in Flatpak's folders, or checked
// from inside a Snap) is that system's to update: check says which, and how it is updated.
TEST_F(Command, CheckRefusesASandboxedApplicationAndSaysWhichSandbox) {
  // The path follows the Flatpak layout under root_. The application id and the bundle path are
  // expected back in the message.
  const fs::path flatpakBundle = root_ / ".local/share/flatpak/app/org.example.Mirelo/x86_64/stable/active/files/Mirelo.app";
  fs::create_directories(flatpakBundle.parent_path());
  fs::copy(installedBundle(), flatpakBundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string flatpakExecutable = (flatpakBundle / "Contents/MacOS/Mirelo").string();
  // The words are built by hand here because client() cannot pass an environment, and the Snap
  // case needs one.
  const auto base = [&](const std::string& program) {
    return std::vector<std::string>{tool("mirelo-update-client"), "--parent", parent_.string(), "--json", "check",
                                    "--executable", program};
  };
  const struct {
    const char* name;
    std::string executable;
    std::map<std::string, std::string> environment;
    std::string says;
  } cases[] = {
      {"installed by Flatpak", flatpakExecutable, {},
       "belongs to the Flatpak sandbox (org.example.Mirelo), which installs and updates it as a whole (" +
           flatpakBundle.string() + "); update it with `flatpak update org.example.Mirelo`"},
      {"run from inside a Snap", executable(), {{"SNAP", "/snap/mirelo/42"}, {"SNAP_NAME", "mirelo"}},
       "belongs to the Snap sandbox (mirelo), which installs and updates it as a whole (SNAP=/snap/mirelo/42); "
       "update it with `snap refresh mirelo`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // environmentWith is given an empty map in the Flatpak case. In the Snap case it adds SNAP and
    // SNAP_NAME, and the message repeats both.
    const ProcessResult result =
        testing::runProcessWithEnvironment(base(c.executable), testing::environmentWith(c.environment));
    // A sandboxed application is refused with exit 2 and an "error" outcome, the same form as a
    // bad command line.
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    const json value = json::parse(result.out, nullptr, false);
    EXPECT_EQ(value["outcome"], "error") << result.out;
    EXPECT_NE(value["message"].get<std::string>().find(c.says), std::string::npos) << result.out;
  }
  // The same copy outside the sandbox's folders, and the same check without Snap's
  // environment, can be updated.
  EXPECT_EQ(clientJson({"check", "--executable", executable()}, 0)["outcome"], "updatable");
}

// A preparation directory's discard writes nothing there; the command still says which
// staging folder went, from what it saw before and after.
TEST_F(Command, DiscardOfAPreparationReportsWhatWentAndWritesNothing) {
  const std::string job = newJob("prepare");
  const json prepared = clientJson(prepareWords(job), 0);
  const std::string staging = prepared["prepared"]["staging"];
  // After preparing, the job holds its lock file, its request and the prepared.json that records
  // the staging folder.
  EXPECT_EQ(testing::namesIn(job), (std::vector<std::string>{"active.lock", "prepared.json", "request.json"}));
  // The removed list names the staging folder taken from prepared.json, and nothing is kept.
  EXPECT_EQ(clientJson({"discard", job}, 0),
            (json{{"outcome", "discarded"}, {"removed", {staging}}, {"kept", json::array()}}));
  EXPECT_FALSE(fs::exists(staging));
  // prepared.json is gone after the discard, and no new file has appeared in the job.
  EXPECT_EQ(testing::namesIn(job), (std::vector<std::string>{"active.lock", "request.json"}));
  // Nothing left to remove, nothing reported.
  EXPECT_EQ(clientJson({"discard", job}, 0),
            (json{{"outcome", "discarded"}, {"removed", json::array()}, {"kept", json::array()}}));
  EXPECT_EQ(testing::namesIn(job), (std::vector<std::string>{"active.lock", "request.json"}));
}

// "confirm" is the library's confirmStartup: besides the waiting session, it removes the
// previous version that an expired session of this version kept, which discard and clean
// keep until then.
// "install --at-quit": the session asks for no relaunch, ends by itself once the quitting
// application's update is in place, and starts nothing; the next start's "confirm" finds no
// session waiting (exit 7) and removes the previous version all the same.
TEST_F(Command, InstallAtQuitEndsWithoutARelaunch) {
  // The help text must list the --at-quit option.
  EXPECT_NE(client({"--help"}).out.find("[--at-quit]"), std::string::npos);
  testing::BackgroundProcess application({"/bin/sleep", "600"});
  const fs::path started = root_ / "started.log";
  ::setenv("MIRELO_SAMPLE_STARTED", started.c_str(), 1);
  const std::string session = newJob("install");
  const json ready = clientJson({"install", session, "--archive", archive_.string(), "--executable", executable(),
                                 "--version", "2.0.0", "--pid", std::to_string(application.pid()), "--at-quit"},
                                0);
  ASSERT_EQ(ready["outcome"], "ready");
  // The session records in native-install.json that no relaunch is wanted.
  EXPECT_EQ(json::parse(testing::readFile(fs::path(session) / "native-install.json"))["relaunch"], false);
  EXPECT_EQ(clientJson({"phase", session, "installing"}, 0)["phase"], "installing");
  application.signal(SIGTERM);
  application.wait();
  // Nothing confirms this session, so this waits for the helper to end by itself and free the
  // session.
  ASSERT_TRUE(waitUntil([&] { return client({"probe", session}).exitCode == 0; }));
  EXPECT_EQ(testing::versionOf(installedBundle()), "2.0.0");
  // The file that a started program would write never appears, so nothing was launched.
  EXPECT_FALSE(fs::exists(started));
  // Until confirm runs, one staging folder holding the previous version is left in the
  // applications folder.
  ASSERT_EQ(stagingFolders(applications_).size(), 1u);

  const json confirmed = clientJson({"confirm", "--executable", executable(), "--version", "2.0.0"}, 0);
  EXPECT_EQ(confirmed["outcome"], "confirmed");
  EXPECT_EQ(confirmed["directory"], session);
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(testing::versionOf(installedBundle()), "2.0.0");
}

TEST_F(Command, ConfirmRemovesWhatAnExpiredSessionKept) {
  testing::BackgroundProcess application({"/bin/sleep", "600"});
  ::setenv("MIRELO_SESSION_DEADLINE_MS_FOR_TESTING", "1500", 1);
  ::setenv("MIRELO_SAMPLE_RUN_FOR", "4", 1);
  const std::string session = newJob("install");
  const json ready = clientJson({"install", session, "--archive", archive_.string(), "--executable", executable(),
                                 "--version", "2.0.0", "--pid", std::to_string(application.pid())},
                                0);
  ::unsetenv("MIRELO_SESSION_DEADLINE_MS_FOR_TESTING");
  ::unsetenv("MIRELO_SAMPLE_RUN_FOR");
  ASSERT_EQ(ready["outcome"], "ready");
  EXPECT_EQ(clientJson({"phase", session, "installing"}, 0)["phase"], "installing");
  application.signal(SIGTERM);
  application.wait();
  // Nobody confirms within the shortened deadline, so the session records the phase "expired".
  ASSERT_TRUE(waitUntil([&] { return testing::readFile(fs::path(session) / "phase") == "expired"; }));
  ::kill(ready["helperPid"].get<pid_t>(), SIGTERM);
  ASSERT_TRUE(waitUntil([&] { return client({"probe", session}).exitCode == 0; }));
  const std::vector<fs::path> kept = stagingFolders(applications_);
  ASSERT_EQ(kept.size(), 1u);
  // The kept staging folder holds the replaced 1.0.0 bundle.
  EXPECT_EQ(testing::versionOf(kept[0] / "Mirelo.app"), "1.0.0");

  // discard and clean both keep that folder and report it as kept instead of removing it.
  const json discarded = clientJson({"discard", session}, 0);
  EXPECT_EQ(discarded["removed"], json::array());
  EXPECT_EQ(discarded["kept"], json::array({kept[0].string()}));
  const json cleaned = clientJson({"clean"}, 0);
  EXPECT_EQ(cleaned["staging"], json::array());
  EXPECT_EQ(cleaned["kept"], json::array({session}));
  EXPECT_TRUE(fs::exists(kept[0]));

  // A confirm of a version that is not installed leaves the kept folder in place.
  EXPECT_EQ(clientJson({"confirm", "--executable", executable(), "--version", "3.0.0"}, 7)["outcome"], "no-session");
  EXPECT_TRUE(fs::exists(kept[0]));
  // Confirming the installed 2.0.0 finds no waiting session (exit 7) but still removes the
  // previous version that the expired session kept.
  EXPECT_EQ(clientJson({"confirm", "--executable", executable(), "--version", "2.0.0"}, 7)["outcome"], "no-session");
  EXPECT_FALSE(fs::exists(kept[0]));
  // With nothing kept any more, clean now removes the session directory itself.
  EXPECT_EQ(clientJson({"clean"}, 0)["removed"], json::array({session}));
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(testing::versionOf(applications_ / "Mirelo.app"), "2.0.0");
}

// "rollback" when the new version cannot start and the session that swapped it in was killed
// right after the exchange: exit 7 while nothing is kept, 3 while a helper holds the session,
// 1 with the helper's reason while a program of the installed version runs (nothing changes),
// then 0 with 1.0.0 installed again.
TEST_F(Command, RollbackPutsBackWhatAKilledSessionKept) {
  EXPECT_NE(client({"--help"}).out.find("rollback --executable EXE"), std::string::npos);
  const std::string nothing = "nothing to roll back: no ended update session of this application kept a previous version\n";
  // Before any update, rollback exits 7 and prints this message on stdout.
  ProcessResult result = client({"rollback", "--executable", executable()});
  EXPECT_EQ(result.exitCode, 7);
  EXPECT_EQ(result.out, nothing);

  testing::BackgroundProcess application({"/bin/sleep", "600"});
  const std::string session = newJob("install");
  const json ready = clientJson({"install", session, "--archive", archive_.string(), "--executable", executable(),
                                 "--version", "2.0.0", "--pid", std::to_string(application.pid())},
                                0);
  ASSERT_EQ(ready["outcome"], "ready");
  EXPECT_EQ(clientJson({"phase", session, "installing"}, 0)["phase"], "installing");
  application.signal(SIGTERM);
  application.wait();
  // previous.json appears after the exchange. Killing the helper with SIGKILL right then leaves it
  // no chance to finish or clean up.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(fs::path(session) / "previous.json"); }));
  ::kill(ready["helperPid"].get<pid_t>(), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return client({"probe", session}).exitCode == 0; }));
  const fs::path bundle = applications_ / "Mirelo.app";
  ASSERT_EQ(testing::versionOf(bundle), "2.0.0");
  const std::vector<fs::path> kept = stagingFolders(applications_);
  ASSERT_EQ(kept.size(), 1u);

  {
    // The same flock as in OutcomesAsTextAndJson makes rollback answer busy with exit 3.
    UniqueFd lock(::open((fs::path(session) / "active.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(clientJson({"rollback", "--executable", executable()}, 3), (json{{"outcome", "busy"}}));
  }
  {
    // A copy of sleep placed inside the installed bundle becomes a running program of the
    // installed version.
    const fs::path program = bundle / "Contents/MacOS/sleeper";
    fs::copy_file("/bin/sleep", program);
    testing::BackgroundProcess running({program.string(), "600"});
    // This waits until /proc shows the process running from that copy, so the rollback below sees
    // it.
    ASSERT_TRUE(waitUntil([&] {
      std::error_code error;
      return fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe", error) == program;
    }));
    result = client({"rollback", "--executable", executable()});
    EXPECT_EQ(result.exitCode, 1);
    // rfind with position 0 checks only that the output starts with this text.
    EXPECT_EQ(result.out.rfind("failed (roll-back: Application is still running", 0), 0u) << result.out;
    const json failed = clientJson({"rollback", "--executable", executable()}, 1);
    EXPECT_EQ(failed["outcome"], "failed");
    EXPECT_EQ(failed["directory"], session);
    EXPECT_EQ(failed["failure"]["stage"], "roll-back");
    EXPECT_EQ(failed["failure"]["reason"], "Application is still running");
    // The refused rollback changes nothing: 2.0.0 stays installed and the kept folder stays.
    EXPECT_EQ(testing::versionOf(bundle), "2.0.0");
    EXPECT_TRUE(fs::exists(kept[0]));
    running.signal(SIGKILL);
    running.wait();
  }

  result = client({"rollback", "--executable", executable()});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "rolled back: the previous version is installed again (" + session + ")\n");
  EXPECT_EQ(testing::versionOf(bundle), "1.0.0");
  // The restored 1.0.0 must pass a strict, nested signature check.
  EXPECT_EQ(testing::runProcess({tool("mirelo-codesign"), "verify", "--strict", "--nested", bundle.string()}).exitCode, 0);
  EXPECT_TRUE(stagingFolders(applications_).empty());
  const json events = clientJson({"events"}, 0);
  ASSERT_FALSE(events["events"].empty());
  EXPECT_EQ(events["events"].back()["outcome"], "update-rolled-back");
  // After a successful rollback nothing is kept, so a second rollback exits 7.
  EXPECT_EQ(clientJson({"rollback", "--executable", executable()}, 7), (json{{"outcome", "nothing-to-roll-back"}}));
}

// From a shell: an update installed with --keep-previous and confirmed keeps the version it
// replaced; "go-back" puts it back, then finds nothing more; "forget-previous" has nothing left.
TEST_F(Command, GoBackFromAShell) {
  EXPECT_NE(client({"--help"}).out.find("go-back --executable EXE"), std::string::npos);
  // Before any update, go-back exits 7 and reports nothing to go back to.
  EXPECT_EQ(clientJson({"go-back", "--executable", executable()}, 7), (json{{"outcome", "nothing-to-go-back-to"}}));
  testing::BackgroundProcess application({"/bin/sleep", "600"});
  const fs::path started = root_ / "started.log";
  ::setenv("MIRELO_SAMPLE_STARTED", started.c_str(), 1);
  const std::string session = newJob("install");
  EXPECT_EQ(clientJson({"install", session, "--archive", archive_.string(), "--executable", executable(), "--version",
                        "2.0.0", "--pid", std::to_string(application.pid()), "--keep-previous"},
                       0)["outcome"],
            "ready");
  // --keep-previous is recorded in the session's native-install.json.
  EXPECT_EQ(json::parse(testing::readFile(fs::path(session) / "native-install.json"))["keep-previous"], true);
  EXPECT_EQ(clientJson({"phase", session, "installing"}, 0)["phase"], "installing");
  application.signal(SIGTERM);
  application.wait();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(started) && testing::readFile(started).find("2.0.0") != std::string::npos; }));
  EXPECT_EQ(clientJson({"confirm", "--executable", executable(), "--version", "2.0.0"}, 0)["outcome"], "confirmed");
  ASSERT_TRUE(waitUntil([&] { return client({"probe", session}).exitCode == 0; }));
  // Because of --keep-previous, one staging folder still holds 1.0.0 after confirmation. Without
  // the option, WholeUpdateFromAShell finds none.
  ASSERT_EQ(stagingFolders(applications_).size(), 1u);

  // go-back names the session whose kept version it restored, and the staging folder is used up.
  EXPECT_EQ(clientJson({"go-back", "--executable", executable()}, 0),
            (json{{"outcome", "went-back"}, {"directory", session}}));
  EXPECT_EQ(testing::versionOf(installedBundle()), "1.0.0");
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(client({"go-back", "--executable", executable()}).exitCode, 7);
  // go-back used up the only kept version, so forget-previous removes 0.
  EXPECT_EQ(clientJson({"forget-previous", "--executable", executable()}, 0),
            (json{{"outcome", "forgotten"}, {"removed", 0}}));
}

TEST_F(Command, BadCommandLinesExitTwo) {
  // A real job directory lets the cases get past the folder check and reach the error each one
  // names.
  const std::string job = newJob("prepare");
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"probe"}, "probe needs a work directory"},
      {{"prepare", job, "--archive", archive_.string()}, "missing --executable"},
      {{"install", job, "--archive", "a.zip", "--executable", "e", "--version", "2", "--pid", "12x"},
       "--pid needs a whole number, not \"12x\""},
      // Process ids outside 1 to pid_max, never cut to 32 bits (4294967297 would become 1).
      {{"install", job, "--archive", "a.zip", "--executable", "e", "--version", "2", "--pid", "4294967297"},
       "--pid must be a process id from 1 to"},
      {{"install", job, "--archive", "a.zip", "--executable", "e", "--version", "2", "--pid", "0"},
       "--pid must be a process id from 1 to"},
      {{"install", job, "--archive", "a.zip", "--executable", "e", "--version", "2", "--pid", "-1"},
       "--pid must be a process id from 1 to"},
      {{"phase", job, "installing", "extra"}, "wrong number of arguments"},
      {{"probe", job, "--tag"}, "unknown option --tag of probe"},
      {{"install", job, "--archive"}, "--archive needs a value"},
      {{"clean", "--bogus", "x"}, "unknown option --bogus"},
      {{"probe", (root_ / "nowhere").string()}, "is not a folder"},
      {{"rollback"}, "missing --executable"},
      {{"go-back"}, "missing --executable"},
      {{"forget-previous", "--executable", "Mirelo.app/Contents/MacOS/Mirelo"}, "must be absolute paths"},
      {{"install", job, "--keep-previous", "yes"}, "wrong number of arguments"},
      {{"rollback", "--executable", executable(), job}, "wrong number of arguments"},
      {{"rollback", "--executable", "Mirelo.app/Contents/MacOS/Mirelo"}, "must be absolute paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult text = client(c.words);
    // Each bad line exits 2 and leaves stdout empty in text form, so a script reading stdout never
    // sees partial output.
    EXPECT_EQ(text.exitCode, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find(c.message), std::string::npos) << text.err;

    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "--json");
    const ProcessResult structured = client(words);
    // In JSON form the same error is written to stdout as an "error" outcome with the same
    // message.
    EXPECT_EQ(structured.exitCode, 2);
    const json value = json::parse(structured.out, nullptr, false);
    EXPECT_EQ(value["outcome"], "error");
    EXPECT_NE(value["message"].get<std::string>().find(c.message), std::string::npos) << structured.out;
    // Nothing was started.
    EXPECT_FALSE(fs::exists(fs::path(job) / "native-install.json"));
  }
}

TEST_F(Command, SigtermCancelsThePreparationAndProgressShowsOnATerminal) {
  // 1500 files totalling 40000000 bytes make the preparation long enough to still be running when
  // the signal arrives, and long enough to outlast the first progress report.
  const fs::path big = makeArchive("2.0.0", 1500, 40'000'000);
  const std::string job = newJob("prepare");
  const fs::path out = root_ / "out.txt", err = root_ / "err.txt";
  // exec makes the shell replace itself with the client, so SIGTERM reaches the client and not a
  // shell. Every word is single-quoted.
  std::string command = "exec " + tool("mirelo-update-client") + " --parent '" + parent_.string() + "'";
  for (const std::string& word : prepareWords(job, "2.0.0", big)) command += " '" + word + "'";
  testing::BackgroundProcess running({"/bin/sh", "-c", command + " >'" + out.string() + "' 2>'" + err.string() + "'"});
  // A staging folder appearing shows that the preparation is under way.
  ASSERT_TRUE(waitUntil([&] { return !stagingFolders(applications_).empty(); })) << "the preparation did not start";
  running.signal(SIGTERM);
  // A cancelled preparation exits 5 within waitFor's limit.
  EXPECT_EQ(running.waitFor(60), 5);
  EXPECT_EQ(testing::readFile(out), "cancelled\n");
  // Not on a terminal: no progress display in the output of a script.
  EXPECT_EQ(testing::readFile(err), "");
  // The cancelled preparation's staging folder is removed.
  EXPECT_TRUE(stagingFolders(applications_).empty());
  // A cancellation is not recorded as a failure.
  EXPECT_FALSE(fs::exists(fs::path(job) / "failure.json"));

  // On a terminal the long wait shows what it waits for, and the line is cleared at the end.
  // The large archive, so that the wait outlasts the first report of its progress.
  std::string whole = "exec " + tool("mirelo-update-client") + " --parent '" + parent_.string() + "'";
  for (const std::string& word : prepareWords(job, "2.0.0", big)) whole += " '" + word + "'";
  // script -qec runs the client on a pseudo-terminal. Stdout goes to /dev/null, so shown.out holds
  // only what the client wrote to the terminal through stderr.
  const ProcessResult shown = testing::runProcess({"/usr/bin/script", "-qec", whole + " 1>/dev/null", "/dev/null"});
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("Preparing the update"), std::string::npos) << shown.out;
  // "\r\033[K" is a carriage return followed by the erase-line sequence, which clears the progress
  // line.
  EXPECT_NE(shown.out.find("\r\033[K"), std::string::npos);
}

// The release after the installed one, made from it as a release is (the version raised,
// one file added, signed again), and the delta to it made by mirelo-delta.
TEST_F(Command, PrepareWithADeltaBuildsFromItOrFallsBackToTheArchive) {
  // The next release is made from a copy of the installed 1.0.0 bundle.
  const fs::path next = root_ / "next/Mirelo.app";
  fs::create_directories(next.parent_path());
  fs::copy(applications_ / "Mirelo.app", next, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const char* file : {"Contents/Info.plist", "Contents/MacOS/Mirelo"}) {
    std::string text = testing::readFile(next / file);
    // Replacing "1.0.0" with "2.0.0" keeps the text the same length, so the search resumes at the
    // same position without skipping a match or finding the new text again.
    for (size_t at = 0; (at = text.find("1.0.0", at)) != std::string::npos;) text.replace(at, 5, "2.0.0");
    std::ofstream(next / file, std::ios::trunc) << text;
  }
  testing::writeFile(next / "Contents/Resources/notes.txt", "new in 2.0.0\n");
  // The copy is signed again with the same key, since its contents changed.
  mustRun({tool("mirelo-codesign"), "sign", "--key", key_.string(), next.string()});
  const fs::path delta = downloads_ / "Mirelo-2.0.0.delta.zip";
  // This delta goes from the installed bundle to the next release.
  mustRun({tool("mirelo-delta"), "create", (applications_ / "Mirelo.app").string(), next.string(), delta.string()});
  // A delta to the same release from a 1.0.0 that is not the installed one.
  const fs::path otherOld = root_ / "other/Mirelo.app";
  fs::create_directories(otherOld.parent_path());
  fs::copy(applications_ / "Mirelo.app", otherOld, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The extra file makes this 1.0.0 differ from the installed one, so a delta built from it does
  // not apply to the installed bundle.
  testing::writeFile(otherOld / "Contents/Resources/other.txt", "not the installed copy\n");
  mustRun({tool("mirelo-codesign"), "sign", "--key", key_.string(), otherOld.string()});
  const fs::path otherBase = downloads_ / "other-base.delta.zip";
  mustRun({tool("mirelo-delta"), "create", otherOld.string(), next.string(), otherBase.string()});

  // The delta alone is enough: the archive was never downloaded.
  std::vector<std::string> words = prepareWords(newJob("prepare"), "2.0.0", downloads_ / "never.zip");
  words.insert(words.end(), {"--delta", delta.string()});
  json result = clientJson(words, 0);
  EXPECT_EQ(result["outcome"], "prepared");
  EXPECT_EQ(result["from-delta"], true);
  // Applying the delta records no event, so the event log is never created.
  EXPECT_FALSE(fs::exists(parent_ / "launcher-events.jsonl"));

  // A delta of another base: the archive is used, and the event log says why.
  words = prepareWords(newJob("prepare"));
  words.insert(words.end(), {"--delta", otherBase.string()});
  result = clientJson(words, 0);
  EXPECT_EQ(result["outcome"], "prepared");
  EXPECT_EQ(result["from-delta"], false);
  const json events = clientJson({"events"}, 0);
  ASSERT_TRUE(events.contains("events")) << events.dump();
  // Exactly one event is logged: the fallback, with the reason that the delta's base is not the
  // installed application.
  ASSERT_EQ(events["events"].size(), 1u) << events.dump();
  EXPECT_EQ(events["events"][0]["outcome"], "update-delta-fallback");
  EXPECT_EQ(events["events"][0]["kind"], "delta-base-is-not-the-installed-application");
}

}  // namespace
}  // namespace mirelo
