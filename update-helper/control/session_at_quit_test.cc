// A session whose request says "relaunch": false, end to end with the real programs: the
// update is installed as the application quits for good, with no window (not even on a
// display), no relaunch and exit code 0, and the previous version stays in the staging
// folder for the new version's confirmation at its next start.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.h"
#include "testing/x_server.h"
#include "update-helper/control/session_fixture.h"

namespace mirelo {
namespace {

using namespace session_testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether process `pid` has loaded the window module: the toolkit is loaded only for a window.
bool loadedTheWindowModule(pid_t pid) {
  return testing::readFile("/proc/" + std::to_string(pid) + "/maps").find("mirelo-update-window.so") != std::string::npos;
}

// The processes whose program lies inside `bundle`.
std::vector<pid_t> processesOf(const fs::path& bundle) {
  std::vector<pid_t> found;
  std::error_code error;
  const std::string prefix = fs::weakly_canonical(bundle, error).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const fs::path program = fs::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable && program.string().rfind(prefix, 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

class AtQuit : public Session {
 protected:
  json atQuitRequest(bool prepared) const {
    json r = request(prepared);
    r["relaunch"] = false;
    return r;
  }

  // Nothing of the new version started: no start noted (the relaunched sample notes its
  // start first thing), no process runs a program of the installed bundle.
  void expectNothingStarted() {
    // A program that mirelo-open started has been executed before the tool returns; the
    // note in started.log follows within moments.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(startedLog(), "");
    EXPECT_EQ(processesOf(installed()), std::vector<pid_t>{});
  }
};

// The whole flow as the application runs it when the user quits for the day, from a
// background preparation: ready, "installing", quit. The session swaps and ends with exit 0;
// nothing is started; the previous version stays, named by "previous.json", and a discard
// keeps it until the new version's start is confirmed ("complete" in the phase, which the
// client's confirmStartup writes), after which it goes.
TEST_F(AtQuit, InstallsAsTheApplicationQuitsAndKeepsThePreviousVersion) {
  prepareInBackground();
  writeRequest(atQuitRequest(true).dump());
  startSession();
  waitReady();
  EXPECT_FALSE(loadedTheWindowModule(helper_->pid())) << "a session that installs at quit loaded its window";
  writePhase("installing");
  expectStillRunning();
  expectInstalled("1.0.0");
  quitApplication();
  EXPECT_EQ(exitCode(), 0) << failureText();
  expectNothingStarted();
  expectInstalled("2.0.0");
  EXPECT_FALSE(fs::exists(session_ / "failure.json")) << failureText();
  EXPECT_EQ(phase(), "installing");
  EXPECT_EQ(probe(session_), 1);
  EXPECT_EQ(helperErrorOutput(), "");

  // One line says that the update is installed and waits for its start.
  const std::vector<json> lines = events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "update-installed");
  EXPECT_EQ(lines[0]["stage"], "awaiting-startup");
  EXPECT_EQ(lines[0]["version"], "2.0.0");
  EXPECT_FALSE(lines[0].contains("kind"));

  const std::vector<fs::path> staging = stagingFolders(applications_);
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(versionOf(staging[0] / "Mirelo.app"), "1.0.0");
  ASSERT_TRUE(fs::exists(session_ / "previous.json"));
  EXPECT_EQ(json::parse(testing::readFile(session_ / "previous.json"))["staging"], staging[0].string());

  const auto discard = [&] { return testing::runProcess({tool("mirelo-update-helper"), "--discard", session_}); };
  ASSERT_EQ(discard().exitCode, 0);
  EXPECT_EQ(stagingFolders(applications_), staging) << "the previous version went before the new one started";
  // Each record that names the folder ("adopted.json", "previous.json") keeps it.
  const json kept = json::parse(testing::readFile(session_ / "discarded.json"))["kept"];
  ASSERT_FALSE(kept.empty());
  for (const json& entry : kept) {
    EXPECT_EQ(entry["staging"], staging[0].string()) << entry.dump();
    EXPECT_EQ(entry["reason"], "Update start not confirmed") << entry.dump();
  }
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const json& entry) { return entry["record"] == "previous.json"; }))
      << kept.dump();

  // The next start confirms.
  writePhase("complete");
  ASSERT_EQ(discard().exitCode, 0);
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_FALSE(fs::exists(session_ / "previous.json"));
  expectInstalled("2.0.0");
}

// On a display, only a session that relaunches shows its window: one that installs at quit
// never loads the window's toolkit.
TEST_F(AtQuit, ShowsNoWindowEvenOnADisplay) {
  if (auto missing = testing::XServer::missingProgram(testing::WindowManager::kNone)) GTEST_SKIP() << *missing;
  testing::XServer server(testing::WindowManager::kNone);
  for (const bool relaunch : {true, false}) {
    SCOPED_TRACE(relaunch ? "relaunch" : "at quit");
    for (const char* name : {"ready", "phase"}) fs::remove(session_ / name);
    exit_.reset();
    json r = request(false);
    if (!relaunch) r["relaunch"] = false;
    writeRequest(r.dump());
    startSession(true, {"DISPLAY=" + server.display(), "WAYLAND_DISPLAY=", windowedSanitizerOptions()});
    waitReady();
    EXPECT_EQ(server.showsWindow(helper_->pid(), "Mirelo Update", relaunch ? 10 : 1), relaunch);
    EXPECT_EQ(loadedTheWindowModule(helper_->pid()), relaunch);
    writePhase("cancel");
    EXPECT_EQ(exitCode(), 0);
    EXPECT_TRUE(stagingFolders(applications_).empty());
    expectInstalled("1.0.0");
    EXPECT_EQ(helperErrorOutput(), "");
  }
}

// Before the swap the session ends as every session does: "cancel" and SIGTERM remove the
// candidate and change nothing; a deadline that passes while the application still runs
// expires the session, which, with no window to wait on, ends at once.
TEST_F(AtQuit, BeforeTheSwapItEndsAsAnySessionDoes) {
  const struct {
    const char* name;
    std::vector<std::string> environment;
    std::function<void(AtQuit&)> end;
    const char* phaseAfter;
    std::vector<std::string> outcomes;
  } endings[] = {
      {"cancel", {}, [](AtQuit& s) { s.writePhase("cancel"); }, "cancel", {}},
      {"SIGTERM", {}, [](AtQuit& s) { s.helper_->signal(SIGTERM); }, "installing", {}},
      {"deadline", {"MIRELO_SESSION_DEADLINE_MS_FOR_TESTING=1500"}, [](AtQuit&) {}, "expired", {"update-expired"}},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    for (const char* name : {"ready", "phase"}) fs::remove(session_ / name);
    fs::remove(jobs_ / "launcher-events.jsonl");
    exit_.reset();
    writeRequest(atQuitRequest(false).dump());
    startSession(true, ending.environment);
    waitReady();
    EXPECT_FALSE(loadedTheWindowModule(helper_->pid()));
    writePhase("installing");
    ending.end(*this);
    EXPECT_EQ(exitCode(), 0);
    EXPECT_EQ(phase(), ending.phaseAfter);
    std::vector<std::string> outcomes;
    for (const json& line : events()) outcomes.push_back(line["outcome"].get<std::string>());
    EXPECT_EQ(outcomes, ending.outcomes);
    if (!ending.outcomes.empty()) {
      EXPECT_EQ(events()[0]["stage"], "awaiting-install");
    }
    EXPECT_FALSE(fs::exists(session_ / "failure.json")) << failureText();
    EXPECT_TRUE(stagingFolders(applications_).empty());
    expectInstalled("1.0.0");
    EXPECT_EQ(probe(session_), 1);
  }
  expectNothingStarted();
}

// The exchange fails (the application's folder was replaced after the session got ready):
// the failure is recorded as for any session and the session ends by itself, exit 0, with
// nothing installed, started or removed of what the user put there.
TEST_F(AtQuit, AFailedExchangeIsRecordedAndEndsTheSession) {
  writeRequest(atQuitRequest(false).dump());
  startSession();
  waitReady();
  EXPECT_FALSE(loadedTheWindowModule(helper_->pid()));
  fs::rename(installed(), applications_ / "Mirelo-moved.app");
  fs::create_directories(installed() / "Contents");
  testing::writeFile(installed() / "Contents/letter.txt", "Dear user");
  writePhase("installing");
  quitApplication();
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(failure(), (json{{"stage", "replacement-or-relaunch"}, {"reason", "Atomic replacement failed"}}));
  expectOneEvent("update-relaunch-failed", "replacement-or-relaunch", "atomic-replacement-failed");
  EXPECT_EQ(phase(), "expired");
  EXPECT_EQ(testing::readFile(installed() / "Contents/letter.txt"), "Dear user");
  EXPECT_EQ(versionOf(applications_ / "Mirelo-moved.app"), "1.0.0");
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(probe(session_), 1);
  expectNothingStarted();
}

// A "relaunch" that is not true or false makes the request invalid, and the detail names it.
TEST_F(AtQuit, ARelaunchThatIsNotABooleanIsAnInvalidRequest) {
  for (const json& value : {json("false"), json(0), json(nullptr)}) {
    SCOPED_TRACE(value.dump());
    fs::remove(session_ / "failure.json");
    fs::remove(jobs_ / "launcher-events.jsonl");
    exit_.reset();
    json r = request(false);
    r["relaunch"] = value;
    writeRequest(r.dump());
    startSession();
    EXPECT_EQ(exitCode(), 0);
    EXPECT_EQ(failure(), (json{{"stage", "preparing"}, {"reason", "Invalid update request"}}));
    const json record = json::parse(testing::readFile(session_ / "failure.json"));
    EXPECT_NE(record.value("detail", "").find("\"relaunch\" is not true or false"), std::string::npos) << record.dump();
    expectOneEvent("update-preparation-failed", "preparing", "invalid-update-request");
    EXPECT_FALSE(fs::exists(session_ / "ready"));
    EXPECT_TRUE(stagingFolders(applications_).empty());
    expectInstalled("1.0.0");
  }
}

}  // namespace
}  // namespace mirelo
