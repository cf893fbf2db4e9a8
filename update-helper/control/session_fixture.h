#pragma once

// The machine that the session's end-to-end tests run on: a real signed application, a real
// archive of its update, a preparation directory and a session directory under one parent
// folder, a process that plays the desktop application, and the real helper programs.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "testing/test_machine.h"
#include "testing/test_support.h"
#include "update-helper/control/failure_record_testing.h"

namespace mirelo::session_testing {

namespace fs = std::filesystem;
using namespace testing::machine_names;

inline constexpr const char* kIdentifier = testing::kSampleIdentifier;

// Whether the sessions of this run show their window: the suite runs once without a display
// and once more under an X server.
inline bool sessionsShowAWindow() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The raw environment block a process was started with, as the kernel keeps it.
inline std::string environmentOf(pid_t pid) {
  return testing::readFile("/proc/" + std::to_string(pid) + "/environ");
}

// The sanitizer options of a helper that shows a window: the leak checker attributes (and
// testing/lsan.supp suppresses) the toolkit's accessibility bridge only when it unwinds
// without frame pointers.
inline std::string windowedSanitizerOptions() {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":fast_unwind_on_malloc=0";
}

// Rewrites `file` with `content` of the same size and puts its times back, so that nothing
// that is only measured (size, modification time) tells the change.
inline void rewriteKeepingTimes(const fs::path& file, const std::string& content) {
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0) << file;
  ASSERT_EQ(static_cast<size_t>(before.st_size), content.size()) << file;
  testing::writeFile(file, content);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ::chmod(file.c_str(), before.st_mode & 07777);
}

// Flips one byte of `file` in place, keeping its size, mode and times: a change that only the
// content tells.
inline void flipByteKeepingTimes(const fs::path& file) {
  std::string content = testing::readFile(file);
  ASSERT_FALSE(content.empty()) << file;
  content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 1);
  rewriteKeepingTimes(file, content);
}

// A machine with an installed, signed application 1.0.0, its signed update 2.0.0 as an
// archive, a preparation directory and a session directory under one parent folder, and a
// running process that plays the desktop application.
class Session : public ::testing::Test {
 public:
  void SetUp() override {
    machine_.setUp({.version = "1.0.0"});
    key_ = machine_.key();
    for (const fs::path& folder : {jobs_, prepare_, session_}) fs::create_directories(folder);
    archive_ = makeArchive("2.0.0");
    application_.emplace(std::vector<std::string>{"/bin/sleep", "600"});
  }

  // Whether the session's process has `file` open. The worker opens the preparation
  // directory's lock file only after the session watches its directory, so this tells that
  // a phase written now is seen.
  bool sessionHasOpen(const fs::path& file) const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(helper_->pid()) + "/fd", error)) {
      if (fs::read_symlink(entry.path(), error) == file) return true;
    }
    return false;
  }

  // A background preparation whose parked candidate (and record) `change` then alters, as
  // whoever can write them would. Returns the preparation's staging folder.
  fs::path prepareAndAlter(const std::function<void(const fs::path& parked, const fs::path& record)>& change) {
    prepareInBackground();
    const fs::path record = prepare_ / "prepared.json";
    const fs::path staging = json::parse(testing::readFile(record))["staging"].get<std::string>();
    change(staging / "prepared", record);
    return staging;
  }

  // The log holds exactly one line: the fallback from the prepared candidate, for `kind`.
  void expectOneFallback(const std::string& kind) const { expectOneEvent("update-prepared-fallback", "adopting", kind); }

  // The event log holds exactly one line: this outcome, stage and kind, for version 2.0.0.
  void expectOneEvent(const std::string& outcome, const std::string& stage, const std::string& kind) const {
    const std::vector<json> lines = events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], outcome);
    EXPECT_EQ(lines[0]["stage"], stage);
    EXPECT_EQ(lines[0]["kind"], kind);
    EXPECT_EQ(lines[0]["version"], "2.0.0");
  }

  // Ready for one more session in the same test: the files of the last one gone, a new
  // process playing the application, the last exit forgotten.
  void nextRound() {
    for (const char* name : {"ready", "phase", "adopted.json"}) fs::remove(session_ / name);
    fs::remove(root_ / "started.log");
    exit_.reset();
    application_.emplace(std::vector<std::string>{"/bin/sleep", "600"});
  }
  // The installed application back at 1.0.0, after a round that updated it.
  void reinstallPreviousVersion() {
    fs::remove_all(installed());
    makeBundle(applications_, "1.0.0");
  }

  // `options` go to mirelo-sample-app as they are (--fails-to-start, say).
  void makeBundle(const fs::path& out, const std::string& version, const std::vector<std::string>& options = {}) {
    machine_.makeBundle(out, {.version = version, .key = key_, .options = options});
  }

  fs::path makeArchive(const std::string& version, const std::vector<std::string>& options = {}) {
    return machine_.makeArchive({.version = version, .key = key_, .options = options}, "Mirelo-" + version + ".zip");
  }

  fs::path installed() const { return machine_.installed(); }
  std::string executable() const { return machine_.executable().string(); }

  json request(bool prepared) const {
    json r = {{"archive", archive_.string()}, {"executable", executable()}, {"version", "2.0.0"},
              {"pid", application_->pid()}};
    if (prepared) r["prepared"] = prepare_.string();
    return r;
  }
  void writeRequest(const std::string& text) { testing::writeFile(session_ / "native-install.json", text); }

  void prepareInBackground() {
    testing::writeFile(prepare_ / "request.json", json{{"archive", archive_.string()},
                                                       {"executable", executable()},
                                                       {"version", "2.0.0"},
                                                       {"tag", "stable-2.0.0"}}
                                                      .dump());
    const ProcessResult result = testing::runProcess({tool("mirelo-update-helper"), "--prepare", prepare_});
    ASSERT_EQ(result.exitCode, 0) << whyPreparationFailed(result);
  }

  // What a preparation that did not succeed left to tell: its exit status, what it printed
  // and its failure record, if it wrote one.
  std::string whyPreparationFailed(const ProcessResult& result) const {
    std::string why = "exit status " + std::to_string(result.exitCode) + "\nstdout: " + result.out +
                      "\nstderr: " + result.err + "\nfailure record: ";
    const fs::path record = prepare_ / "failure.json";
    return why + (fs::exists(record) ? testing::readFile(record) : "none");
  }

  // Starts `--run` on the session directory. The relaunched application confirms its start
  // unless told not to, and notes each start in started.log.
  void startSession(bool confirm = true, const std::vector<std::string>& environment = {},
                    const std::string& helper = "") {
    std::vector<std::string> argv = {"/usr/bin/env", "MIRELO_SAMPLE_STARTED=" + (root_ / "started.log").string()};
    if (confirm) argv.push_back("MIRELO_SAMPLE_CONFIRM=" + session_.string());
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {helper.empty() ? tool("mirelo-update-helper") : helper, "--run", session_.string()});
    // The helper writes nothing to its standard streams; what it would write is kept.
    errorOutput_ = UniqueFd(::open((root_ / "helper.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    testing::SpawnOptions options;
    options.error = errorOutput_.get();
    helper_.emplace(argv, options);
  }
  std::string helperErrorOutput() const { return testing::readFile(root_ / "helper.stderr"); }

  // After an expiry: a session that shows a window waits for "Close" or SIGTERM; one that
  // shows none ends by itself, since nobody could press "Close".
  void expectExpiredSessionToEnd() {
    if (sessionsShowAWindow()) {
      expectStillRunning();
      helper_->signal(SIGTERM);
    }
    EXPECT_EQ(exitCode(), 0);
  }

  // The same for a session that strace runs: the session is strace's child, and strace ends
  // with it. Without a window the expired session ends by itself.
  void expectTracedExpiredSessionToEnd() {
    if (sessionsShowAWindow()) {
      const std::string pid = std::to_string(helper_->pid());
      const std::string children = testing::readFile("/proc/" + pid + "/task/" + pid + "/children");
      ASSERT_FALSE(children.empty());
      ::kill(std::stoi(children), SIGTERM);
    }
    EXPECT_EQ(exitCode(), 0);
  }

  bool isReady() const { return fs::exists(session_ / "ready"); }
  void waitReady() {
    ASSERT_TRUE(waitUntil([&] { return isReady() || finished(); })) << "no ready file";
    ASSERT_TRUE(isReady()) << "the session ended before it was ready: " << failureText();
    EXPECT_EQ(testing::readFile(session_ / "ready"), "ready");
  }

  // Writes the phase the way the desktop application does: a new file renamed into place.
  void writePhase(const std::string& text) {
    const fs::path temporary = session_ / ".phase.new";
    testing::writeFile(temporary, text);
    fs::rename(temporary, session_ / "phase");
  }
  std::string phase() const { return fs::exists(session_ / "phase") ? testing::readFile(session_ / "phase") : ""; }

  void quitApplication() {
    application_->signal(SIGTERM);
    application_->wait();
  }

  bool finished() {
    if (!exit_) exit_ = helper_->waitFor(0);
    return exit_.has_value();
  }
  // Waits for the session's process to end and returns its exit status.
  int exitCode(double seconds = 30) {
    if (!exit_) exit_ = helper_->waitFor(seconds);
    return exit_.value_or(-1);
  }
  void expectStillRunning() { EXPECT_FALSE(helper_->waitFor(0.3).has_value()) << "the session ended"; }

  std::string failureText() const {
    return fs::exists(session_ / "failure.json") ? testing::readFile(session_ / "failure.json") : "(no failure.json)";
  }
  // failure.json without its code and free-text detail (testing::failureRecordAt).
  json failure() const { return testing::failureRecordAt(session_ / "failure.json"); }

  std::vector<json> events() const {
    std::vector<json> lines;
    const fs::path log = jobs_ / "launcher-events.jsonl";
    if (!fs::exists(log)) return lines;
    const std::string text = testing::readFile(log);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(json::parse(text.substr(start, end - start)));
    }
    return lines;
  }

  int probe(const fs::path& directory) {
    return testing::runProcess({tool("mirelo-update-helper"), "--probe", directory}).exitCode;
  }

  std::string startedLog() const {
    return fs::exists(root_ / "started.log") ? testing::readFile(root_ / "started.log") : "";
  }

  // The installed application is whole: the version asked for, strictly valid.
  void expectInstalled(const std::string& version) {
    EXPECT_EQ(versionOf(installed()), version);
    const ProcessResult verify = testing::runProcess(
        {tool("mirelo-codesign"), "verify", "--strict", "--nested", installed().string()});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
  }

  // A complete update: ready, "installing", the application quits, the swap, the relaunch.
  void installAndConfirm() {
    waitReady();
    writePhase("installing");
    quitApplication();
    EXPECT_EQ(exitCode(), 0) << failureText();
    EXPECT_EQ(startedLog(), "2.0.0\n");
    EXPECT_EQ(phase(), "complete");
    expectInstalled("2.0.0");
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_FALSE(fs::exists(session_ / "failure.json")) << failureText();
    EXPECT_EQ(probe(session_), 1);
  }

  testing::TestMachine machine_;
  fs::path root_ = machine_.root();
  fs::path applications_ = machine_.applications();
  fs::path jobs_ = root_ / "jobs";
  fs::path prepare_ = jobs_ / "prepare-1";
  fs::path session_ = jobs_ / "session-1";
  fs::path downloads_ = machine_.downloads();
  fs::path key_, archive_;
  std::optional<BackgroundProcess> application_;
  std::optional<BackgroundProcess> helper_;
  UniqueFd errorOutput_;
  std::optional<int> exit_;
};

}  // namespace mirelo::session_testing
