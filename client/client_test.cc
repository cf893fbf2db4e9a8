// The client library against the real update helper: real signed applications and archives,
// a real process playing the running application, the real relaunch, real signals and locks.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mirelo/client_error.h"
#include "client/files.h"
#include "client/internal/update_records.h"
#include "contract/failure_reasons.h"
#include "mirelo/update_client.h"
#include "platform/unique_fd.h"
#include "testing/test_machine.h"
#include "testing/test_support.h"
#include "testing/unprivileged_user.h"

namespace mirelo::client {
namespace {

namespace fs = std::filesystem;
using namespace mirelo::testing::machine_names;

constexpr const char* kIdentifier = mirelo::testing::kSampleIdentifier;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Holds a work directory's lock the way a running helper does.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& directory)
      : fd_(::open((directory / "active.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
  }

 private:
  UniqueFd fd_;
};

template <class Operation>
std::string errorKindOf(Operation&& operation) {
  try {
    operation();
    return "ok";
  } catch (const ClientError& error) {
    switch (error.kind()) {
      case ClientError::Kind::kUsage: return "usage";
      case ClientError::Kind::kWrongVolume: return "wrong volume";
      case ClientError::Kind::kHelperFailed: return "helper failed";
      case ClientError::Kind::kNotAWorkFolder: return "not a work folder";
      case ClientError::Kind::kNotUpdatable: return "not updatable";
    }
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "?";
}

// A machine with the installed application 1.0.0, its signed update 2.0.0 as an archive, an
// empty work folder beside nothing yet, and a running process that plays the application.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.setUp({.version = "1.0.0"});
    key_ = machine_.key();
    archive_ = makeArchive("2.0.0");
    application_.emplace(std::vector<std::string>{"/bin/sleep", "600"});
    client_.setUp(executable());
  }

  mirelo::testing::SampleApp app(const std::string& version, const std::string& identifier, int files, int bytes) const {
    return {.version = version, .key = key_, .identifier = identifier, .files = files, .bytes = bytes};
  }

  void makeBundle(const fs::path& out, const std::string& version, const std::string& identifier = kIdentifier,
                  int files = 40, int bytes = 100000) {
    machine_.makeBundle(out, app(version, identifier, files, bytes));
  }

  fs::path makeArchive(const std::string& version, const std::string& identifier = kIdentifier, int files = 40,
                       int bytes = 100000) {
    return machine_.makeArchive(app(version, identifier, files, bytes),
                                "Mirelo-" + version + "-" + std::to_string(archives_++) + ".zip");
  }

  fs::path installed() const { return machine_.installed(); }
  fs::path executable() const { return machine_.executable(); }

  PrepareRequest prepareRequest(const fs::path& archive, const std::string& version = "2.0.0") const {
    return {archive, executable(), version, "stable-" + version};
  }
  InstallRequest installRequest(std::optional<fs::path> prepared = {}) const {
    return {archive_, executable(), "2.0.0", application_->pid(), std::move(prepared)};
  }

  // Runs the helper with the relaunched application noting its start in started.log.
  void noteStarts() { ::setenv("MIRELO_SAMPLE_STARTED", started_.c_str(), 1); }
  bool startedVersion(const std::string& version) const {
    return fs::exists(started_) && mirelo::testing::readFile(started_).find(version + "\n") != std::string::npos;
  }

  void quitApplication() {
    application_->signal(SIGTERM);
    application_->wait();
  }

  void TearDown() override { ::unsetenv("MIRELO_SAMPLE_STARTED"); }

  // Where a session's helper is killed with SIGKILL (the out-of-memory killer, a crash).
  enum class Kill { kBeforeTheExchange, kBeforeTheRecord, kAfterTheRecord };

  // Installs 2.0.0 over the running 1.0.0 (from the archive, or adopted from a preparation),
  // kills the session's helper at `kill` and returns once no process holds the session
  // directory's lock: the session directory and its one staging folder. The application has
  // quit; what the relaunched version does ends at once.
  // With `archive` of `version`, the same over whatever is installed; staging folders that
  // earlier sessions kept stay, and `folder` is this session's.
  void installAndKill(bool adopt, Kill kill, fs::path& session, fs::path& folder,
                      const std::optional<fs::path>& archive = {}, const std::string& version = "2.0.0") {
    application_.emplace(std::vector<std::string>{"/bin/sleep", "600"});
    const std::vector<fs::path> before = stagingFolders(applications_);
    std::optional<fs::path> preparation;
    if (adopt) {
      preparation = client_.createWorkDirectory("prepare");
      ASSERT_EQ(client_.prepare(*preparation, prepareRequest(archive.value_or(archive_), version)).kind,
                PrepareOutcome::Kind::kPrepared);
    }
    session = client_.createWorkDirectory("install");
    InstallRequest request = installRequest(preparation);
    request.archive = archive.value_or(archive_);
    request.version = version;
    InstallOutcome outcome = client_.install(session, request, 60s);
    ASSERT_EQ(outcome.kind, InstallOutcome::Kind::kReady);
    ASSERT_EQ(fs::exists(session / "adopted.json"), adopt);
    std::vector<fs::path> folders = stagingFolders(applications_);
    std::erase_if(folders, [&](const fs::path& f) { return std::find(before.begin(), before.end(), f) != before.end(); });
    ASSERT_EQ(folders.size(), 1u);
    folder = folders[0];
    if (kill == Kill::kBeforeTheExchange) {
      ::kill(outcome.session->helperPid(), SIGKILL);
      ASSERT_TRUE(outcome.session->waitForHelper(30s).has_value());
      // The application wrote its phase, but nobody was left to read it.
      mirelo::client::replaceFile(session, "phase", "installing");
      quitApplication();
    } else {
      outcome.session->announceInstalling();
      quitApplication();
      ASSERT_TRUE(waitUntil([&] { return fs::exists(session / "previous.json"); }));
      ::kill(outcome.session->helperPid(), SIGKILL);
      ASSERT_TRUE(outcome.session->waitForHelper(30s).has_value());
      // A kill before the record leaves the same, without "previous.json".
      if (kill == Kill::kBeforeTheRecord) fs::remove(session / "previous.json");
    }
    // A child that the helper was starting at the kill holds the lock until it runs its program.
    ASSERT_TRUE(waitUntil([&] { return client_.probe(session) == Probe::kFree; }));
  }

  // Puts 1.0.0 back in place when a case left another version installed.
  void reinstallTheFirstVersion() {
    if (fs::exists(installed()) && versionOf(installed()) == "1.0.0") return;
    fs::remove_all(installed());
    makeBundle(applications_, "1.0.0");
  }

  mirelo::testing::TestMachine machine_;
  fs::path root_ = machine_.root();
  fs::path applications_ = machine_.applications();
  fs::path downloads_ = machine_.downloads();
  fs::path parent_ = root_ / "Mirelo Updates";
  fs::path started_ = root_ / "started.log";
  fs::path key_, archive_;
  int archives_ = 0;
  std::optional<BackgroundProcess> application_;
  UpdateClient client_{tool("mirelo-update-helper"), parent_};
};

TEST_F(Client, WholeUpdateWithTheLibrarysCalls) {
  EXPECT_EQ(modeOf(parent_), 0700u);
  const fs::path job = client_.createWorkDirectory("prepare");
  EXPECT_EQ(job.parent_path(), parent_);
  EXPECT_EQ(modeOf(job), 0700u);
  EXPECT_EQ(client_.probe(job), Probe::kFree);

  const PrepareOutcome prepared = client_.prepare(job, prepareRequest(archive_));
  ASSERT_EQ(prepared.kind, PrepareOutcome::Kind::kPrepared) << (prepared.failure ? prepared.failure->reason : "");
  EXPECT_EQ(prepared.prepared->version, "2.0.0");
  EXPECT_EQ(prepared.prepared->tag, "stable-2.0.0");
  EXPECT_EQ(stagingFolders(applications_), std::vector<fs::path>{prepared.prepared->staging});
  EXPECT_EQ(json::parse(mirelo::testing::readFile(job / "request.json"))["archive"], archive_.string());

  noteStarts();
  const fs::path sessionDir = client_.createWorkDirectory("install");
  InstallOutcome started = client_.install(sessionDir, installRequest(job), 60s);
  ASSERT_EQ(started.kind, InstallOutcome::Kind::kReady) << (started.failure ? started.failure->reason : "");
  // The prepared candidate was adopted, not rebuilt from the archive.
  EXPECT_TRUE(fs::exists(sessionDir / "adopted.json"));
  EXPECT_FALSE(fs::exists(job / "prepared.json"));
  const json request = json::parse(mirelo::testing::readFile(sessionDir / "native-install.json"));
  EXPECT_EQ(request["pid"], application_->pid());
  EXPECT_EQ(request["prepared"], job.string());

  // Nobody confirms before the application has quit and the new version runs.
  EXPECT_EQ(client_.findWaitingSession(executable(), "2.0.0"), std::nullopt);
  started.session->announceInstalling();
  EXPECT_EQ(mirelo::testing::readFile(sessionDir / "phase"), "installing");
  quitApplication();
  ASSERT_TRUE(waitUntil([&] { return startedVersion("2.0.0"); })) << "the new version was not relaunched";

  // The relaunched application, knowing only its work folder, executable and version.
  EXPECT_EQ(client_.findWaitingSession(executable(), "1.0.0"), std::nullopt);
  EXPECT_EQ(client_.findWaitingSession(root_ / "Elsewhere.app/Contents/MacOS/Mirelo", "2.0.0"), std::nullopt);
  EXPECT_EQ(client_.findWaitingSession(executable(), "2.0.0"), sessionDir);
  EXPECT_TRUE(client_.confirmStartup(executable(), "2.0.0"));
  EXPECT_EQ(started.session->waitForHelper(30s), 0);

  EXPECT_EQ(versionOf(installed()), "2.0.0");
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_TRUE(client_.events().empty());
  EXPECT_FALSE(client_.confirmStartup(executable(), "2.0.0"));

  // Both jobs are finished; housekeeping leaves only the client's own lock files.
  const CleanReport report = client_.clean();
  EXPECT_FALSE(report.skipped);
  EXPECT_EQ(report.removed.size(), 2u);
  EXPECT_EQ(namesIn(parent_), (std::vector<std::string>{"client.lock", "session.lock"}));
}

// Each failure keeps its reason, word for word, and says beside it what to fix.
TEST_F(Client, EveryOutcomeOfPrepare) {
  const fs::path stranger = makeArchive("2.0.0", "com.example.other");
  const fs::path notAZip = downloads_ / "not-a-zip.zip";
  mirelo::testing::writeFile(notAZip, "PK but not really\n");
  const fs::path otherKey = machine_.makeKey("stranger.pem");
  mirelo::testing::SampleApp signedByStranger = app("2.0.0", kIdentifier, 40, 100000);
  signedByStranger.key = otherKey;
  const fs::path strangerSigned = machine_.makeArchive(signedByStranger, "Mirelo-2.0.0-stranger.zip");
  const struct {
    const char* name;
    PrepareRequest request;
    PrepareOutcome::Kind kind;
    const char* reason;
    std::vector<std::string> detail;  // each appears in the detail
  } cases[] = {
      {"another application", prepareRequest(stranger), PrepareOutcome::Kind::kFailed, "Update identity mismatch",
       {"CFBundleIdentifier", std::string("expected \"") + kIdentifier + "\"", "\"com.example.other\""}},
      {"another version", prepareRequest(archive_, "3.0.0"), PrepareOutcome::Kind::kFailed, "Update identity mismatch",
       {"CFBundleShortVersionString", "expected \"3.0.0\"", "the update has \"2.0.0\""}},
      {"request the helper refuses", PrepareRequest{archive_, executable(), "2.0.0", "not+a+tag"},
       PrepareOutcome::Kind::kFailed, "Invalid update request", {"\"tag\" must be 1 to 128 of", "\"not+a+tag\""}},
      {"request with a relative archive", PrepareRequest{"Mirelo.zip", executable(), "2.0.0", "t"},
       PrepareOutcome::Kind::kFailed, "Invalid update request",
       {"\"archive\" must be an absolute path ending in \".zip\": \"Mirelo.zip\""}},
      {"missing archive", prepareRequest(downloads_ / "gone.zip"), PrepareOutcome::Kind::kFailed,
       "Update preparation failed", {"cannot open the archive " + (downloads_ / "gone.zip").string(), "No such file"}},
      {"not a ZIP archive", prepareRequest(notAZip), PrepareOutcome::Kind::kFailed, "Update preparation failed",
       {notAZip.string() + " cannot be read as a ZIP archive", "download it again", "/usr/bin/zipinfo exited with status",
        "Either this file is not a zipfile, or it constitutes one disk of a multi-part archive."}},
      {"signed with another key", prepareRequest(strangerSigned), PrepareOutcome::Kind::kFailed,
       "Update signature mismatch",
       {"Mirelo.app is signed as identifier \"" + std::string(kIdentifier) + "\" and key \"",
        "but the installed application accepts only identifier \"" + std::string(kIdentifier) + "\" and key \"",
        "sign the update with the installed application's key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path job = client_.createWorkDirectory("prepare");
    const PrepareOutcome outcome = client_.prepare(job, c.request);
    EXPECT_EQ(outcome.kind, c.kind);
    ASSERT_TRUE(outcome.failure.has_value()) << "no reason";
    EXPECT_EQ(outcome.failure->stage, "background");
    EXPECT_EQ(outcome.failure->reason, c.reason);
    // The helper records the reason's code beside it.
    const auto recorded = nlohmann::json::parse(mirelo::testing::readFile(job / "failure.json"));
    EXPECT_EQ(recorded.value("code", ""), outcome.failure->codeName);
    EXPECT_EQ(outcome.failure->code, failureCodeOf(contract::reasonCode(c.reason)));
    EXPECT_NE(outcome.failure->code, FailureCode::kUnknown);
    for (const std::string& part : c.detail) {
      EXPECT_NE(outcome.failure->detail.find(part), std::string::npos) << outcome.failure->detail;
    }
    if (outcome.failure->reason == "Update signature mismatch") {
      // The staging folder is gone with the failure: the detail does not send anyone there.
      EXPECT_EQ(outcome.failure->detail.find(".mirelo-update-"), std::string::npos) << outcome.failure->detail;
    }
    EXPECT_FALSE(outcome.prepared.has_value());
    EXPECT_EQ(client_.lastFailure(job)->reason, outcome.failure->reason);
    EXPECT_EQ(client_.lastFailure(job)->detail, outcome.failure->detail);
    EXPECT_TRUE(stagingFolders(applications_).empty());
  }

  // A helper at work in the directory: busy, and its request is left as it was.
  const fs::path job = client_.createWorkDirectory("prepare");
  mirelo::testing::writeFile(job / "request.json", "{}");
  {
    HeldLock held(job);
    EXPECT_EQ(client_.probe(job), Probe::kBusy);
    EXPECT_EQ(client_.prepare(job, prepareRequest(archive_)).kind, PrepareOutcome::Kind::kBusy);
    EXPECT_EQ(client_.discard(job), DiscardOutcome::kBusy);
  }
  EXPECT_EQ(mirelo::testing::readFile(job / "request.json"), "{}");

  // A successful preparation after a failed one, then a discard.
  ASSERT_EQ(client_.prepare(job, prepareRequest(archive_)).kind, PrepareOutcome::Kind::kPrepared);
  EXPECT_EQ(client_.lastFailure(job), std::nullopt);
  EXPECT_EQ(client_.discard(job), DiscardOutcome::kDone);
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_FALSE(fs::exists(job / "prepared.json"));
}

// A helper that ends with exit code 2 and leaves no failure record is explained by what the
// client finds where the helper looks: its core module beside it, the directory's lock file.
TEST_F(Client, AnExitTwoWithoutARecordNamesItsCause) {
  const fs::path lonely = root_ / "lonely";
  fs::create_directories(lonely);
  fs::copy_file(tool("mirelo-update-helper"), lonely / "mirelo-update-helper");
  const UpdateClient withoutCore(lonely / "mirelo-update-helper", parent_);
  const fs::path linked = client_.createWorkDirectory("prepare");
  fs::create_symlink(root_ / "elsewhere.lock", linked / "active.lock");
  const struct {
    const char* name;
    const UpdateClient& client;
    fs::path job;
    std::string says;
  } cases[] = {
      {"a helper without its core module", withoutCore, client_.createWorkDirectory("prepare"),
       "its core module " + (lonely / "mirelo-update-core.so").string() + " is missing"},
      {"a lock file that is a link", client_, linked,
       "the lock file " + (linked / "active.lock").string() + " cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.client.prepare(c.job, prepareRequest(archive_));
      ADD_FAILURE() << "prepared";
    } catch (const ClientError& error) {
      EXPECT_EQ(error.kind(), ClientError::Kind::kHelperFailed);
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

// setUp and check tell at once, before anything is downloaded, when no preparation could
// ever succeed for this installation, and name the folder at fault.
TEST_F(Client, SetUpRefusesAnInstallationThatCannotBeUpdated) {
  struct Unmount {
    std::vector<fs::path> paths;
    ~Unmount() {
      for (const fs::path& path : paths) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount;
  // A folder of its own file system holding a copy of the installed application.
  const auto mounted = [&](const std::string& name, const char* type, unsigned long flags) -> std::optional<fs::path> {
    const fs::path folder = root_ / name;
    fs::create_directories(folder);
    if (::mount(type, folder.c_str(), type, 0, nullptr) != 0) return std::nullopt;
    unmount.paths.push_back(folder);
    fs::copy(installed(), folder / "Mirelo.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (flags != 0 && ::mount(type, folder.c_str(), type, MS_REMOUNT | flags, nullptr) != 0) return std::nullopt;
    return folder;
  };
  const struct {
    const char* name;
    std::optional<fs::path> folder;  // holds Mirelo.app; nothing when the machine cannot make it
    const char* kind;
    const char* says;
  } cases[] = {
      {"a read-only volume", mounted("ReadOnly", "tmpfs", MS_RDONLY), "not updatable",
       "is not writable by this user: its volume is mounted read-only"},
      {"a file system that cannot swap folders", mounted("Ramfs", "ramfs", 0), "not updatable",
       "cannot swap two folders atomically"},
      {"another volume than the work folder", mounted("Elsewhere", "tmpfs", 0), "wrong volume",
       "is not on the volume of the application folder"},
      {"no bundle at all", root_ / "Nowhere", "not updatable", "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.folder) {
      std::cout << "[  SKIPPED ] " << c.name << ": cannot mount here: " << std::strerror(errno) << "\n";
      continue;
    }
    const fs::path executable = *c.folder / "Mirelo.app/Contents/MacOS/Mirelo";
    for (const auto& [call, operation] :
         {std::pair<const char*, std::function<void()>>{"check", [&] { client_.check(executable); }},
          std::pair<const char*, std::function<void()>>{"setUp", [&] { client_.setUp(executable); }}}) {
      SCOPED_TRACE(call);
      EXPECT_EQ(errorKindOf(operation), c.kind);
      try {
        operation();
      } catch (const ClientError& error) {
        EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.folder->string()), std::string::npos) << error.what();
      }
    }
  }

  // A program that is no bundle's, and a bundle that lost its Info.plist: nothing that an
  // update could replace.
  const fs::path unlisted = root_ / "Unlisted";
  fs::create_directories(unlisted);
  fs::copy(installed(), unlisted / "Mirelo.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(unlisted / "Mirelo.app/Contents/Info.plist");
  for (const auto& [executable, says] :
       {std::pair<fs::path, std::string>{"/usr/bin/true", "it is not in a Contents/MacOS folder"},
        std::pair<fs::path, std::string>{unlisted / "Mirelo.app/Contents/MacOS/Mirelo",
                                         "the bundle's Info.plist " + (unlisted / "Mirelo.app/Contents/Info.plist").string()}}) {
    // A lambda cannot capture a structured binding with every compiler of the project.
    const fs::path& program = executable;
    SCOPED_TRACE(program.string());
    for (const auto& [call, operation] :
         {std::pair<const char*, std::function<void()>>{"check", [&] { client_.check(program); }},
          std::pair<const char*, std::function<void()>>{"setUp", [&] { client_.setUp(program); }}}) {
      SCOPED_TRACE(call);
      EXPECT_EQ(errorKindOf(operation), "not updatable");
      try {
        operation();
      } catch (const ClientError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(program.string() + " is not the program of an application bundle"), std::string::npos)
            << message;
        EXPECT_NE(message.find(says), std::string::npos) << message;
      }
    }
  }

  // An application in a folder that belongs to root, run by an ordinary user.
  std::string whyNot;
  const auto user = mirelo::testing::unprivilegedUser(&whyNot);
  if (!user) {
    std::cout << "[  SKIPPED ] root-owned folder: " << whyNot << "\n";
    return;
  }
  fs::permissions(root_, fs::perms(0755));
  // check, and setUp of a work folder beside the application, which the user cannot make
  // either: both say which folder is not writable, not a bare "mkdir: Permission denied".
  for (const bool setUp : {false, true}) {
    SCOPED_TRACE(setUp ? "setUp" : "check");
    const int code = mirelo::testing::runAsUser(*user, [&] {
      try {
        if (setUp) {
          UpdateClient(tool("mirelo-update-helper"), applications_ / ".mirelo-updates").setUp(executable());
        } else {
          UpdateClient(tool("mirelo-update-helper"), "/tmp/mirelo-unused-work-folder").check(executable());
        }
        return 1;
      } catch (const ClientError& error) {
        const std::string message = error.what();
        return error.kind() == ClientError::Kind::kNotUpdatable &&
                       message.find(applications_.string() + " is not writable by this user") != std::string::npos
                   ? 0
                   : 2;
      } catch (...) {
        return 3;
      }
    });
    EXPECT_EQ(code, 0);
  }
}

TEST_F(Client, PrepareWithoutEnoughSpace) {
  const mirelo::testing::TmpfsMount volume(root_ / "small", "64m");
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << volume.error();
  const fs::path& small = volume.folder();
  fs::create_directories(small / "Applications");
  makeBundle(small / "Applications", "1.0.0");
  const fs::path smallExecutable = small / "Applications/Mirelo.app/Contents/MacOS/Mirelo";

  // The work folder must share the application's volume.
  EXPECT_EQ(errorKindOf([&] { client_.setUp(smallExecutable); }), "wrong volume");
  UpdateClient client(tool("mirelo-update-helper"), small / "Updates");
  client.setUp(smallExecutable);
  const fs::path job = client.createWorkDirectory("prepare");
  const PrepareOutcome outcome = client.prepare(job, {makeArchive("2.0.0"), smallExecutable, "2.0.0", "stable-2.0.0"});
  EXPECT_EQ(outcome.kind, PrepareOutcome::Kind::kNoSpace);
  ASSERT_TRUE(outcome.failure.has_value());
  EXPECT_EQ(outcome.failure->reason, "Not enough disk space");
  EXPECT_NE(outcome.failure->detail.find(" bytes needed and a reserve of "), std::string::npos) << outcome.failure->detail;
  EXPECT_NE(outcome.failure->detail.find(" bytes available on the volume of " + (small / "Applications").string()),
            std::string::npos)
      << outcome.failure->detail;
  EXPECT_TRUE(stagingFolders(small / "Applications").empty());
}

// Applications do what they like with SIGCHLD: ignore it (the kernel then reaps their
// children itself) or reap every child from a handler of their own. Neither may take the
// helper's exit code from the client.
volatile sig_atomic_t childrenReapedByTheApplication = 0;

void reapEveryChild(int) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) childrenReapedByTheApplication = childrenReapedByTheApplication + 1;
  errno = saved;
}

TEST_F(Client, ExitCodesArriveWhateverTheApplicationDoesWithSigchld) {
  struct Disposition {
    const char* name;
    void (*handler)(int);
  };
  for (const Disposition& disposition : {Disposition{"SIGCHLD ignored", SIG_IGN},
                                         Disposition{"a handler that reaps any child", reapEveryChild}}) {
    SCOPED_TRACE(disposition.name);
    const fs::path job = client_.createWorkDirectory("prepare");
    childrenReapedByTheApplication = 0;
    std::optional<mirelo::testing::SigchldDisposition> chosen(std::in_place, disposition.handler);
    const Probe probe = client_.probe(job);                                                  // exit 1
    const PrepareOutcome refused = client_.prepare(job, prepareRequest(archive_, "3.0.0"));  // exit 1
    const PrepareOutcome prepared = client_.prepare(job, prepareRequest(archive_));          // exit 0
    const DiscardOutcome discarded = client_.discard(job);                                   // exit 0
    chosen.reset();

    EXPECT_EQ(probe, Probe::kFree);
    EXPECT_EQ(refused.kind, PrepareOutcome::Kind::kFailed);
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_EQ(refused.failure->reason, "Update identity mismatch");
    EXPECT_EQ(prepared.kind, PrepareOutcome::Kind::kPrepared) << (prepared.failure ? prepared.failure->reason : "");
    EXPECT_EQ(discarded, DiscardOutcome::kDone);
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_EQ(childrenReapedByTheApplication, 0);
  }
}

TEST_F(Client, StoppingAPreparationCancelsTheHelper) {
  const fs::path big = makeArchive("2.0.0", kIdentifier, 3000, 120'000'000);
  const fs::path job = client_.createWorkDirectory("prepare");
  mirelo::testing::writeFile(job / "failure.json", R"({"stage":"background","reason":"old"})");
  std::stop_source stop;
  int ticks = 0;
  const PrepareOutcome outcome = client_.prepare(job, prepareRequest(big), stop.get_token(), [&](auto) {
    // The stop comes while the helper is extracting: once its staging folder exists, whatever
    // the speed of the machine.
    ++ticks;
    if (!stagingFolders(applications_).empty()) stop.request_stop();
  });
  EXPECT_EQ(outcome.kind, PrepareOutcome::Kind::kCancelled);
  EXPECT_GE(ticks, 2);
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(namesIn(job), (std::vector<std::string>{"active.lock", "request.json"}));
}

TEST_F(Client, EveryOutcomeOfInstall) {
  // Nothing to adopt and an archive that is not there: the session records why and ends.
  {
    const fs::path session = client_.createWorkDirectory("install");
    InstallRequest request = installRequest();
    request.archive = downloads_ / "gone.zip";
    const InstallOutcome outcome = client_.install(session, request, 60s);
    EXPECT_EQ(outcome.kind, InstallOutcome::Kind::kFailed);
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->stage, "preparing");
    const auto events = client_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].outcome, "update-preparation-failed");
    EXPECT_EQ(events[0].version, "2.0.0");
  }

  // Not ready in time: the session is ended and removes the candidate it built.
  {
    const fs::path session = client_.createWorkDirectory("install");
    const InstallOutcome outcome = client_.install(session, installRequest(), 1ms);
    EXPECT_EQ(outcome.kind, InstallOutcome::Kind::kTimedOut);
    EXPECT_TRUE(waitUntil([&] { return client_.probe(session) == Probe::kFree && stagingFolders(applications_).empty(); }));
  }

  // Not ready in time because a preparation holds its directory's lock: when install()
  // reports the session ended, it has ended, and the next install is not answered busy.
  {
    const fs::path preparation = client_.createWorkDirectory("prepare");
    const int lock = ::open((preparation / "active.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    InstallRequest request = installRequest();
    request.prepared = preparation;
    const fs::path session = client_.createWorkDirectory("install");
    const InstallOutcome outcome = client_.install(session, request, 300ms);
    EXPECT_EQ(outcome.kind, InstallOutcome::Kind::kTimedOut);
    EXPECT_EQ(client_.probe(session), Probe::kFree);
    ::close(lock);
  }

  // Ready, then a second application instance: busy, and no second session is started.
  const fs::path session = client_.createWorkDirectory("install");
  InstallOutcome first = client_.install(session, installRequest(), 60s);
  ASSERT_EQ(first.kind, InstallOutcome::Kind::kReady);
  const fs::path second = client_.createWorkDirectory("install");
  EXPECT_EQ(client_.install(second, installRequest(), 60s).kind, InstallOutcome::Kind::kBusy);
  EXPECT_TRUE(namesIn(second).empty());
  EXPECT_EQ(stagingFolders(applications_).size(), 1u);

  // The application changes its mind: the session ends and the installed version stays.
  first.session->cancel();
  EXPECT_EQ(first.session->waitForHelper(30s), 0);
  EXPECT_EQ(versionOf(installed()), "1.0.0");
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(errorKindOf([&] { first.session->announceInstalling(); }), "helper failed");

  // With the first session gone, the second instance may start one.
  InstallOutcome retry = client_.install(second, installRequest(), 60s);
  ASSERT_EQ(retry.kind, InstallOutcome::Kind::kReady);
  retry.session->cancel();
  EXPECT_EQ(retry.session->waitForHelper(30s), 0);
}

TEST_F(Client, RefusesWhatTheHelperWouldMisread) {
  const fs::path job = client_.createWorkDirectory("prepare");
  const fs::path session = client_.createWorkDirectory("install");
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  const fs::path used = client_.createWorkDirectory("install");
  mirelo::testing::writeFile(used / "phase", "complete");
  fs::create_directory_symlink(job, parent_ / "link");

  const struct {
    const char* name;
    std::function<void()> operation;
    const char* error;
  } cases[] = {
      {"session directory named as the preparation",
       [&] { client_.install(session, installRequest(session), 60s); }, "usage"},
      {"the same folder with a trailing slash",
       [&] { client_.install(session, installRequest(fs::path(session.string() + "/")), 60s); }, "usage"},
      {"a session directory used before", [&] { client_.install(used, installRequest(job), 60s); }, "usage"},
      {"a directory outside the work folder", [&] { client_.prepare(outside, prepareRequest(archive_)); },
       "not a work folder"},
      {"a link to a work directory", [&] { client_.prepare(parent_ / "link", prepareRequest(archive_)); },
       "not a work folder"},
      {"a phase word the helper does not know", [&] { client_.writePhase(session, "installing\n"); }, "usage"},
      {"a phase where no session waits", [&] { client_.writePhase(session, "complete"); }, "usage"},
      {"a purpose that is not a plain name", [&] { client_.createWorkDirectory("../x"); }, "usage"},
      {"a helper that does not exist",
       [&] { UpdateClient(root_ / "no-helper", parent_).prepare(job, prepareRequest(archive_)); }, "helper failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorKindOf(c.operation), c.error);
  }
  // Nothing was written for the refused requests.
  EXPECT_TRUE(namesIn(session).empty());
  EXPECT_EQ(namesIn(used), std::vector<std::string>{"phase"});
  EXPECT_TRUE(namesIn(outside).empty());
}

TEST_F(Client, HousekeepingNeverTouchesWhatAHelperHolds) {
  // A preparation at work, a session waiting, a prepared update, a failed and a discarded
  // preparation, a fresh directory, a folder that is not ours and a link to a file outside.
  const fs::path working = client_.createWorkDirectory("prepare");
  const fs::path waiting = client_.createWorkDirectory("install");
  const fs::path prepared = client_.createWorkDirectory("prepare");
  const fs::path failed = client_.createWorkDirectory("prepare");
  const fs::path discarded = client_.createWorkDirectory("prepare");
  const fs::path fresh = client_.createWorkDirectory("prepare");
  const fs::path foreign = parent_ / "photos";
  const fs::path precious = root_ / "precious.txt";
  mirelo::testing::writeFile(precious, "keep me");
  fs::create_directories(foreign);
  mirelo::testing::writeFile(foreign / "active.lock", "");
  mirelo::testing::writeFile(foreign / "holiday.jpg", "jpeg");

  ASSERT_EQ(client_.prepare(prepared, prepareRequest(archive_)).kind, PrepareOutcome::Kind::kPrepared);
  mirelo::testing::writeFile(prepared / ".pending-0F6C1B1E-3C57-4B6B-9E0B-2D1E4E9C1A77", "debris");
  ASSERT_EQ(client_.prepare(failed, prepareRequest(archive_, "3.0.0")).kind, PrepareOutcome::Kind::kFailed);
  fs::create_symlink(precious, failed / "phase");
  ASSERT_EQ(client_.prepare(discarded, prepareRequest(archive_)).kind, PrepareOutcome::Kind::kPrepared);
  ASSERT_EQ(client_.discard(discarded), DiscardOutcome::kDone);
  InstallOutcome session = client_.install(waiting, installRequest(prepared), 60s);
  ASSERT_EQ(session.kind, InstallOutcome::Kind::kReady);
  // The session adopted that candidate; prepare another one to keep.
  ASSERT_EQ(client_.prepare(prepared, prepareRequest(archive_)).kind, PrepareOutcome::Kind::kPrepared);
  mirelo::testing::writeFile(prepared / ".pending-0F6C1B1E-3C57-4B6B-9E0B-2D1E4E9C1A77", "debris");
  HeldLock helperAtWork(working);

  const CleanReport report = client_.clean();
  EXPECT_FALSE(report.skipped);
  EXPECT_EQ(std::set<fs::path>(report.removed.begin(), report.removed.end()), (std::set<fs::path>{failed, discarded}));
  EXPECT_EQ(report.tidied, std::vector<fs::path>{prepared});
  EXPECT_EQ(std::set<fs::path>(report.kept.begin(), report.kept.end()),
            (std::set<fs::path>{working, waiting, fresh, foreign}));
  EXPECT_EQ(mirelo::testing::readFile(precious), "keep me");
  EXPECT_EQ(namesIn(prepared), (std::vector<std::string>{"active.lock", "prepared.json"}));
  EXPECT_EQ(namesIn(foreign), (std::vector<std::string>{"active.lock", "holiday.jpg"}));
  EXPECT_TRUE(fs::exists(waiting / "ready"));

  // The prepared update is still adoptable after housekeeping; an explicit keep is kept.
  session.session->cancel();
  ASSERT_EQ(session.session->waitForHelper(30s), 0);
  const CleanReport second = client_.clean({prepared});
  EXPECT_EQ(second.removed, std::vector<fs::path>{waiting});
  EXPECT_TRUE(fs::exists(prepared / "prepared.json"));

  // While an operation of the client runs, housekeeping does nothing at all.
  const fs::path slow = client_.createWorkDirectory("prepare");
  std::optional<CleanReport> during;
  client_.prepare(slow, prepareRequest(makeArchive("2.0.0", kIdentifier, 600, 10'000'000)), {},
                  [&](auto) {
                    if (!during) during = client_.clean();
                  });
  ASSERT_TRUE(during.has_value());
  EXPECT_TRUE(during->skipped);
  EXPECT_TRUE(during->removed.empty());
}

TEST_F(Client, EventLogAsTypedEvents) {
  // A prepared candidate changed after its preparation: the session falls back to the archive
  // and logs it. A session that nobody confirms expires and logs that.
  const fs::path job = client_.createWorkDirectory("prepare");
  const PrepareOutcome prepared = client_.prepare(job, prepareRequest(archive_));
  ASSERT_EQ(prepared.kind, PrepareOutcome::Kind::kPrepared);
  mirelo::testing::writeFile(fs::path(prepared.prepared->staging) / "prepared/Contents/Resources/extra.txt", "x");
  ::setenv("MIRELO_SESSION_DEADLINE_MS_FOR_TESTING", "1500", 1);
  const fs::path session = client_.createWorkDirectory("install");
  InstallOutcome outcome = client_.install(session, installRequest(job), 60s);
  ::unsetenv("MIRELO_SESSION_DEADLINE_MS_FOR_TESTING");
  ASSERT_EQ(outcome.kind, InstallOutcome::Kind::kReady);
  // A cursor read while the session runs gives each event once: the fallback, then, once
  // the helper logs it, the expiry.
  EventCursor cursor;
  std::vector<std::string> seen;
  ASSERT_TRUE(waitUntil([&] {
    for (const LauncherEvent& event : client_.events(cursor)) seen.push_back(event.outcome);
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"update-prepared-fallback", "update-expired"}));
  EXPECT_TRUE(client_.events(cursor).empty());
  ASSERT_EQ(client_.events().size(), 2u);
  outcome.session->terminate();
  EXPECT_EQ(outcome.session->waitForHelper(30s), 0);

  const auto events = client_.events();
  EXPECT_EQ(events[0].outcome, "update-prepared-fallback");
  EXPECT_EQ(events[0].stage, "adopting");
  EXPECT_TRUE(events[0].kind.has_value());
  EXPECT_EQ(events[1].outcome, "update-expired");
  EXPECT_EQ(events[1].stage, "awaiting-install");
  EXPECT_EQ(events[1].kind, std::nullopt);
  for (const auto& event : events) {
    EXPECT_EQ(event.schema, 1);
    EXPECT_EQ(event.version, "2.0.0");
    EXPECT_EQ(event.id.size(), 32u);
    EXPECT_EQ(event.at.back(), 'Z');
    EXPECT_FALSE(event.rotated);
  }
  EXPECT_EQ(mirelo::testing::readFile(session / "phase"), "expired");
}

// A session that nobody confirms keeps the previous version beside the application. The new
// version confirming its start in a later run removes that copy; clean() removes the copy of
// every finished session, and no other staging folder.
TEST_F(Client, WhatUnconfirmedSessionsKeptGoesAtAConfirmedStartOrAClean) {
  // The relaunched version runs past the session's short deadline without confirming.
  const auto installUnconfirmed = [&]() -> fs::path {
    ::setenv("MIRELO_SESSION_DEADLINE_MS_FOR_TESTING", "1500", 1);
    ::setenv("MIRELO_SAMPLE_RUN_FOR", "4", 1);
    const fs::path session = client_.createWorkDirectory("install");
    InstallOutcome outcome = client_.install(session, installRequest(), 60s);
    ::unsetenv("MIRELO_SESSION_DEADLINE_MS_FOR_TESTING");
    ::unsetenv("MIRELO_SAMPLE_RUN_FOR");
    EXPECT_EQ(outcome.kind, InstallOutcome::Kind::kReady);
    if (outcome.kind != InstallOutcome::Kind::kReady) return session;
    outcome.session->announceInstalling();
    quitApplication();
    EXPECT_TRUE(waitUntil([&] { return mirelo::testing::readFile(session / "phase") == "expired"; }));
    outcome.session->terminate();
    EXPECT_EQ(outcome.session->waitForHelper(30s), 0);
    return session;
  };
  const auto keptCopy = [&] {
    const std::vector<fs::path> folders = stagingFolders(applications_);
    EXPECT_EQ(folders.size(), 1u);
    if (folders.size() == 1) {
      EXPECT_EQ(versionOf(folders[0] / "Mirelo.app"), "1.0.0");
    }
    return folders.empty() ? fs::path() : folders[0];
  };

  {
    SCOPED_TRACE("confirmed in a later run");
    const fs::path session = installUnconfirmed();
    EXPECT_EQ(versionOf(installed()), "2.0.0");
    const fs::path kept = keptCopy();
    EXPECT_TRUE(fs::exists(session / "previous.json"));
    // Another version's start, or a cancel, confirms nothing.
    EXPECT_FALSE(client_.confirmStartup(executable(), "3.0.0"));
    EXPECT_FALSE(client_.confirmStartup(executable(), "2.0.0", "cancel"));
    EXPECT_TRUE(fs::exists(kept));
    // No session waits any more; the confirmation still removes the kept copy.
    EXPECT_FALSE(client_.confirmStartup(executable(), "2.0.0"));
    EXPECT_FALSE(fs::exists(kept));
    ASSERT_TRUE(client_.discardReport(session).has_value());
    EXPECT_EQ(client_.discardReport(session)->removed, std::vector<fs::path>{kept});
    EXPECT_FALSE(fs::exists(session / "previous.json"));
  }
  {
    SCOPED_TRACE("cleaned");
    fs::remove_all(installed());
    makeBundle(applications_, "1.0.0");
    application_.emplace(std::vector<std::string>{"/bin/sleep", "600"});
    const fs::path session = installUnconfirmed();
    const fs::path kept = keptCopy();
    // A prepared update of the next release, whose candidate must stay, and a staging folder
    // that no record names.
    const fs::path prepared = client_.createWorkDirectory("prepare");
    const PrepareOutcome preparation = client_.prepare(prepared, prepareRequest(makeArchive("3.0.0"), "3.0.0"));
    ASSERT_EQ(preparation.kind, PrepareOutcome::Kind::kPrepared);
    const fs::path stray = applications_ / ".mirelo-update-00000000-0000-0000-0000-000000000000";
    fs::create_directory(stray);

    // The new version has not confirmed its start: its previous version and the session's
    // directory stay.
    const CleanReport report = client_.clean();
    EXPECT_TRUE(report.staging.empty());
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(std::find(report.kept.begin(), report.kept.end(), session) != report.kept.end());
    EXPECT_TRUE(fs::exists(preparation.prepared->staging));
    EXPECT_TRUE(fs::exists(stray));

    // Once it has, the next clean finds nothing of the session left.
    EXPECT_FALSE(client_.confirmStartup(executable(), "2.0.0"));
    EXPECT_FALSE(fs::exists(kept));
    const CleanReport after = client_.clean();
    EXPECT_FALSE(fs::exists(session));
    EXPECT_TRUE(std::find(after.removed.begin(), after.removed.end(), session) != after.removed.end());
    EXPECT_TRUE(fs::exists(preparation.prepared->staging));
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_EQ(versionOf(installed()), "2.0.0");
  }
}

// An install at quit: once the application has quit, the session puts the new version in
// place and ends by itself, starting nothing; the previous version stays, through clean, until
// the next start. There the new version's confirmStartup confirms the ended session (no
// session waits for it any more) and removes it, or keeps it for going back when the request
// asked; or, when the new version cannot start, rollBack puts it back.
TEST_F(Client, AnInstallAtQuitIsConfirmedOrRolledBackAtTheNextStart) {
  noteStarts();
  enum class Next { kConfirmed, kConfirmedKeeping, kRolledBack };
  for (const Next next : {Next::kConfirmed, Next::kConfirmedKeeping, Next::kRolledBack}) {
    SCOPED_TRACE(next == Next::kConfirmed          ? "confirmed at the next start"
                 : next == Next::kConfirmedKeeping ? "confirmed, keeping the previous version"
                                                   : "rolled back before it");
    reinstallTheFirstVersion();
    application_.emplace(std::vector<std::string>{"/bin/sleep", "600"});
    const fs::path session = client_.createWorkDirectory("install");
    InstallRequest request = installRequest();
    request.atQuit = true;
    request.keepPrevious = next == Next::kConfirmedKeeping;
    InstallOutcome outcome = client_.install(session, request, 60s);
    ASSERT_EQ(outcome.kind, InstallOutcome::Kind::kReady) << (outcome.failure ? outcome.failure->reason : "");
    EXPECT_EQ(json::parse(mirelo::testing::readFile(session / "native-install.json"))["relaunch"], false);
    ASSERT_TRUE(internal::readInstallRequest(session).has_value());
    EXPECT_TRUE(internal::readInstallRequest(session)->atQuit);
    outcome.session->announceInstalling();
    quitApplication();
    EXPECT_EQ(outcome.session->waitForHelper(60s), 0);
    EXPECT_EQ(versionOf(installed()), "2.0.0");
    EXPECT_FALSE(fs::exists(started_)) << "the new version was started";
    const std::vector<LauncherEvent> events = client_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().outcome, "update-installed");
    EXPECT_EQ(events.back().stage, "awaiting-startup");
    EXPECT_EQ(events.back().version, "2.0.0");

    const std::vector<fs::path> kept = stagingFolders(applications_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(versionOf(kept[0] / "Mirelo.app"), "1.0.0");
    const CleanReport cleaned = client_.clean();
    EXPECT_TRUE(std::find(cleaned.kept.begin(), cleaned.kept.end(), session) != cleaned.kept.end());
    EXPECT_EQ(stagingFolders(applications_), kept);

    if (next == Next::kConfirmed) {
      EXPECT_EQ(client_.confirmStartupSession(executable(), "2.0.0"), session);
      EXPECT_TRUE(stagingFolders(applications_).empty());
      EXPECT_EQ(mirelo::testing::readFile(session / "phase"), "complete");
      EXPECT_EQ(client_.rollBack(executable()).kind, RollBackOutcome::Kind::kNothing);
      const CleanReport after = client_.clean();
      EXPECT_TRUE(std::find(after.removed.begin(), after.removed.end(), session) != after.removed.end());
      EXPECT_EQ(versionOf(installed()), "2.0.0");
      // Confirmed once: a second start finds nothing to confirm.
      EXPECT_FALSE(client_.confirmStartup(executable(), "2.0.0"));
    } else if (next == Next::kConfirmedKeeping) {
      EXPECT_TRUE(client_.confirmStartup(executable(), "2.0.0"));
      EXPECT_EQ(mirelo::testing::readFile(session / "phase"), "complete");
      EXPECT_EQ(stagingFolders(applications_), kept);
      EXPECT_EQ(client_.rollBack(executable()).kind, RollBackOutcome::Kind::kNothing);
      client_.clean();
      EXPECT_EQ(stagingFolders(applications_), kept);
      const GoBackOutcome back = client_.goBack(executable());
      ASSERT_EQ(back.kind, GoBackOutcome::Kind::kWentBack) << (back.failure ? back.failure->detail : "");
      EXPECT_EQ(back.directory, session);
      EXPECT_EQ(versionOf(installed()), "1.0.0");
      EXPECT_TRUE(stagingFolders(applications_).empty());
    } else {
      const RollBackOutcome back = client_.rollBack(executable());
      ASSERT_EQ(back.kind, RollBackOutcome::Kind::kRolledBack) << (back.failure ? back.failure->reason : "");
      EXPECT_EQ(back.directory, session);
      EXPECT_EQ(versionOf(installed()), "1.0.0");
      EXPECT_TRUE(stagingFolders(applications_).empty());
    }
  }
}

// A session whose helper is killed (SIGKILL: the out-of-memory killer, a crash) around the
// exchange leaves the swapped bundles and its records behind. Until the new version confirms
// its start, neither --discard nor clean removes the previous version, whichever records the
// kill left; a candidate that was never swapped in goes. The new version's confirmation, in
// a later run, removes the previous version.
TEST_F(Client, ASwapKilledBeforeItsConfirmationKeepsThePreviousVersion) {
  struct Case {
    const char* name;
    bool adopt;
    Kill kill;
  };
  const Case cases[] = {
      {"from the archive, killed after previous.json", false, Kill::kAfterTheRecord},
      {"from the archive, killed between the exchange and previous.json", false, Kill::kBeforeTheRecord},
      {"from the archive, killed before the exchange", false, Kill::kBeforeTheExchange},
      {"adopted, killed after previous.json", true, Kill::kAfterTheRecord},
      {"adopted, killed between the exchange and previous.json", true, Kill::kBeforeTheRecord},
      {"adopted, killed before the exchange", true, Kill::kBeforeTheExchange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reinstallTheFirstVersion();
    fs::path session, folder;
    ASSERT_NO_FATAL_FAILURE(installAndKill(c.adopt, c.kill, session, folder));
    const bool swapped = c.kill != Kill::kBeforeTheExchange;
    EXPECT_EQ(versionOf(installed()), swapped ? "2.0.0" : "1.0.0");
    EXPECT_EQ(versionOf(folder / "Mirelo.app"), swapped ? "1.0.0" : "2.0.0");

    DiscardReport discarded;
    ASSERT_EQ(client_.discard(session, discarded), DiscardOutcome::kDone);
    if (!swapped) {
      // A candidate that never left its folder goes at once.
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_EQ(discarded.removed, std::vector<fs::path>{folder});
      EXPECT_TRUE(discarded.kept.empty());
      EXPECT_EQ(client_.clean().staging, std::vector<fs::path>{});
      EXPECT_FALSE(fs::exists(session));
      continue;
    }
    EXPECT_TRUE(fs::exists(folder / "Mirelo.app/Contents/Info.plist"));
    EXPECT_TRUE(discarded.removed.empty());
    EXPECT_EQ(discarded.kept, std::vector<fs::path>{folder});
    const json report = json::parse(mirelo::testing::readFile(session / "discarded.json"));
    ASSERT_FALSE(report["kept"].empty());
    for (const json& kept : report["kept"]) {
      EXPECT_EQ(kept["staging"], folder.string());
      EXPECT_EQ(kept["reason"], "Update start not confirmed");
    }

    const CleanReport cleaned = client_.clean();
    EXPECT_TRUE(cleaned.staging.empty());
    EXPECT_TRUE(std::find(cleaned.kept.begin(), cleaned.kept.end(), session) != cleaned.kept.end());
    EXPECT_TRUE(fs::exists(folder / "Mirelo.app/Contents/Info.plist"));
    EXPECT_EQ(mirelo::testing::runProcess({tool("mirelo-codesign"), "verify", "--strict", "--nested",
                                           (folder / "Mirelo.app").string()})
                  .exitCode,
              0);

    // Another version's start confirms nothing; the new version's does.
    EXPECT_FALSE(client_.confirmStartup(executable(), "3.0.0"));
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_FALSE(client_.confirmStartup(executable(), "2.0.0"));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(mirelo::testing::readFile(session / "phase"), "complete");
    const CleanReport after = client_.clean();
    EXPECT_TRUE(std::find(after.removed.begin(), after.removed.end(), session) != after.removed.end());
    EXPECT_FALSE(fs::exists(session));
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_EQ(versionOf(installed()), "2.0.0");
  }
}

// When the new version cannot start and the session that swapped it in was killed after the
// exchange, nobody watches it: rollBack() puts the previous version back through the helper,
// which proves it whole first. What stands in the way (a helper at work, a session starting,
// a program of the installed version running) leaves everything as it was, and once it is
// gone the rollback succeeds; what is not a kept previous version of this application is
// never rolled back.
TEST_F(Client, RollBackPutsBackWhatAKilledSwapKept) {
  // An open descriptor that holds a lock on `file` for as long as it lives.
  const auto holdLock = [](const fs::path& file) -> std::shared_ptr<void> {
    auto fd = std::make_shared<UniqueFd>(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  };
  using Arrange = std::function<std::shared_ptr<void>(const fs::path& session)>;
  const Arrange nothing = [](const fs::path&) { return std::shared_ptr<void>(); };
  struct Case {
    const char* name;
    bool adopt;
    Kill kill;
    Arrange arrange;  // what stands in the way; released before the second try
    std::string executable;
    RollBackOutcome::Kind expected;
    const char* reason = "";  // kFailed
  };
  const fs::path linkedFolder = root_ / "Linked";
  fs::create_directory_symlink(applications_, linkedFolder);
  const Case cases[] = {
      {"from the archive", false, Kill::kAfterTheRecord, nothing, executable(), RollBackOutcome::Kind::kRolledBack},
      {"adopted from a preparation", true, Kill::kAfterTheRecord, nothing, executable(),
       RollBackOutcome::Kind::kRolledBack},
      {"the executable named through a link", false, Kill::kAfterTheRecord, nothing,
       linkedFolder / "Mirelo.app/Contents/MacOS/Mirelo", RollBackOutcome::Kind::kRolledBack},
      {"another application", false, Kill::kAfterTheRecord, nothing,
       root_ / "Elsewhere.app/Contents/MacOS/Mirelo", RollBackOutcome::Kind::kNothing},
      {"killed before the exchange", false, Kill::kBeforeTheExchange, nothing, executable(),
       RollBackOutcome::Kind::kNothing},
      {"the new version confirmed", false, Kill::kAfterTheRecord,
       [](const fs::path& session) {
         mirelo::client::replaceFile(session, "phase", "complete");
         return std::shared_ptr<void>();
       },
       executable(), RollBackOutcome::Kind::kNothing},
      {"a helper holds the session's lock", false, Kill::kAfterTheRecord,
       [&](const fs::path& session) { return holdLock(session / "active.lock"); }, executable(),
       RollBackOutcome::Kind::kBusy},
      {"another session is starting", false, Kill::kAfterTheRecord,
       [&](const fs::path&) { return holdLock(parent_ / "session.lock"); }, executable(),
       RollBackOutcome::Kind::kBusy},
      {"a program of the installed version runs", false, Kill::kAfterTheRecord,
       [&](const fs::path&) -> std::shared_ptr<void> {
         const fs::path program = installed() / "Contents/MacOS/sleeper";
         fs::copy_file("/bin/sleep", program);
         auto running = std::make_shared<BackgroundProcess>(std::vector<std::string>{program.string(), "600"});
         EXPECT_TRUE(waitUntil([&] {
           std::error_code error;
           return fs::read_symlink("/proc/" + std::to_string(running->pid()) + "/exe", error) == program;
         }));
         return std::shared_ptr<void>(running.get(), [running](void*) {
           running->signal(SIGKILL);
           running->wait();
         });
       },
       executable(), RollBackOutcome::Kind::kFailed, "Application is still running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reinstallTheFirstVersion();
    fs::path session, folder;
    ASSERT_NO_FATAL_FAILURE(installAndKill(c.adopt, c.kill, session, folder));
    const bool swapped = c.kill != Kill::kBeforeTheExchange;
    const std::string newVersion = swapped ? "2.0.0" : "1.0.0";
    const size_t eventsBefore = client_.events().size();
    std::shared_ptr<void> obstacle = c.arrange(session);

    const RollBackOutcome outcome = client_.rollBack(c.executable);
    EXPECT_EQ(outcome.kind, c.expected) << (outcome.failure ? outcome.failure->reason : "");
    if (c.expected != RollBackOutcome::Kind::kRolledBack) {
      // Nothing changed: the installed version, the kept one, the records.
      EXPECT_EQ(versionOf(installed()), newVersion);
      EXPECT_EQ(versionOf(folder / "Mirelo.app"), swapped ? "1.0.0" : "2.0.0");
      EXPECT_EQ(fs::exists(session / "previous.json"), swapped);
      if (c.expected == RollBackOutcome::Kind::kFailed) {
        EXPECT_EQ(outcome.directory, session);
        ASSERT_TRUE(outcome.failure.has_value());
        EXPECT_EQ(outcome.failure->stage, "roll-back");
        EXPECT_EQ(outcome.failure->reason, c.reason);
        ASSERT_EQ(client_.events().size(), eventsBefore + 1);
        EXPECT_EQ(client_.events().back().outcome, "update-rollback-failed");
        EXPECT_EQ(client_.events().back().stage, "roll-back");
      } else {
        EXPECT_EQ(outcome.directory, std::nullopt);
        EXPECT_EQ(outcome.failure, std::nullopt);
        EXPECT_EQ(client_.events().size(), eventsBefore);
      }
      obstacle.reset();
      if (c.expected == RollBackOutcome::Kind::kNothing && c.executable == executable()) {
        // Whatever is left goes as it would without the rollback.
        EXPECT_FALSE(client_.confirmStartup(executable(), "2.0.0"));
        client_.clean();
        EXPECT_TRUE(stagingFolders(applications_).empty());
        continue;
      }
      // Once nothing stands in the way (or named as the application it swapped), the
      // previous version goes back.
      const RollBackOutcome again = client_.rollBack(executable());
      ASSERT_EQ(again.kind, RollBackOutcome::Kind::kRolledBack) << (again.failure ? again.failure->reason : "");
      EXPECT_EQ(again.directory, session);
    } else {
      EXPECT_EQ(outcome.directory, session);
      EXPECT_EQ(outcome.failure, std::nullopt);
    }

    // 1.0.0 is the installed application again, whole under the strict check; the failed
    // version and the session's record of the kept one are gone.
    EXPECT_EQ(versionOf(installed()), "1.0.0");
    EXPECT_EQ(mirelo::testing::runProcess({tool("mirelo-codesign"), "verify", "--strict", "--nested",
                                           installed().string()})
                  .exitCode,
              0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_FALSE(fs::exists(session / "previous.json"));
    ASSERT_FALSE(client_.events().empty());
    EXPECT_EQ(client_.events().back().outcome, "update-rolled-back");
    EXPECT_EQ(client_.events().back().stage, "roll-back");
    // Once only: nothing is left to put back, and the session's directory is finished.
    EXPECT_EQ(client_.rollBack(executable()).kind, RollBackOutcome::Kind::kNothing);
    const CleanReport cleaned = client_.clean();
    EXPECT_TRUE(std::find(cleaned.removed.begin(), cleaned.removed.end(), session) != cleaned.removed.end());
    EXPECT_EQ(versionOf(installed()), "1.0.0");
  }
}

// Of several ended sessions that kept a previous version, the newest exchange is the one put
// back; the older stays for a later rollback, which then goes back one version further.
TEST_F(Client, RollBackTakesTheNewestExchangeFirst) {
  fs::path first, firstFolder, second, secondFolder;
  ASSERT_NO_FATAL_FAILURE(installAndKill(false, Kill::kAfterTheRecord, first, firstFolder));
  ASSERT_NO_FATAL_FAILURE(
      installAndKill(false, Kill::kAfterTheRecord, second, secondFolder, makeArchive("3.0.0"), "3.0.0"));
  ASSERT_EQ(versionOf(installed()), "3.0.0");
  ASSERT_EQ(versionOf(secondFolder / "Mirelo.app"), "2.0.0");

  RollBackOutcome outcome = client_.rollBack(executable());
  ASSERT_EQ(outcome.kind, RollBackOutcome::Kind::kRolledBack) << (outcome.failure ? outcome.failure->reason : "");
  EXPECT_EQ(outcome.directory, second);
  EXPECT_EQ(versionOf(installed()), "2.0.0");
  EXPECT_FALSE(fs::exists(secondFolder));
  EXPECT_EQ(versionOf(firstFolder / "Mirelo.app"), "1.0.0");

  outcome = client_.rollBack(executable());
  ASSERT_EQ(outcome.kind, RollBackOutcome::Kind::kRolledBack) << (outcome.failure ? outcome.failure->reason : "");
  EXPECT_EQ(outcome.directory, first);
  EXPECT_EQ(versionOf(installed()), "1.0.0");
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(client_.rollBack(executable()).kind, RollBackOutcome::Kind::kNothing);
}

// An update installed with keepPrevious and confirmed keeps the version it replaced: clean()
// and a later start of the same version leave it, and the next confirmed update drops it for
// the one it replaced itself, so that only the version installed right before the current
// one is ever kept. goBack() puts that one back (not while a program of the installed
// version runs, and only once); forgetPrevious() drops it.
TEST_F(Client, GoBackToTheVersionTheLastUpdateKept) {
  const auto installConfirmed = [&](const fs::path& archive, const std::string& version) -> fs::path {
    application_.emplace(std::vector<std::string>{"/bin/sleep", "600"});
    noteStarts();
    const fs::path session = client_.createWorkDirectory("install");
    InstallRequest request = installRequest();
    request.archive = archive;
    request.version = version;
    request.keepPrevious = true;
    InstallOutcome outcome = client_.install(session, request, 60s);
    EXPECT_EQ(outcome.kind, InstallOutcome::Kind::kReady) << (outcome.failure ? outcome.failure->reason : "");
    if (outcome.kind != InstallOutcome::Kind::kReady) return session;
    EXPECT_EQ(json::parse(mirelo::testing::readFile(session / "native-install.json"))["keep-previous"], true);
    outcome.session->announceInstalling();
    quitApplication();
    EXPECT_TRUE(waitUntil([&] { return startedVersion(version); }));
    EXPECT_TRUE(client_.confirmStartup(executable(), version));
    EXPECT_EQ(outcome.session->waitForHelper(30s), 0);
    EXPECT_EQ(versionOf(installed()), version);
    return session;
  };
  const auto keptVersion = [&]() -> std::string {
    const std::vector<fs::path> folders = stagingFolders(applications_);
    if (folders.size() != 1) return "(" + std::to_string(folders.size()) + " staging folders)";
    return versionOf(folders[0] / "Mirelo.app");
  };

  EXPECT_EQ(client_.goBack(executable()).kind, GoBackOutcome::Kind::kNothing);
  const fs::path first = installConfirmed(archive_, "2.0.0");
  EXPECT_EQ(keptVersion(), "1.0.0");
  EXPECT_TRUE(fs::exists(first / "kept.json"));
  const CleanReport cleaned = client_.clean();
  EXPECT_TRUE(cleaned.staging.empty());
  EXPECT_TRUE(std::find(cleaned.kept.begin(), cleaned.kept.end(), first) != cleaned.kept.end());
  EXPECT_FALSE(client_.confirmStartup(executable(), "2.0.0"));
  EXPECT_EQ(keptVersion(), "1.0.0");

  const fs::path second = installConfirmed(makeArchive("3.0.0"), "3.0.0");
  EXPECT_EQ(keptVersion(), "2.0.0");
  EXPECT_FALSE(fs::exists(first / "kept.json"));
  EXPECT_TRUE(fs::exists(second / "kept.json"));

  {
    SCOPED_TRACE("a program of the installed version runs");
    const fs::path program = installed() / "Contents/MacOS/sleeper";
    fs::copy_file("/bin/sleep", program);
    BackgroundProcess running({program.string(), "600"});
    ASSERT_TRUE(waitUntil([&] {
      std::error_code error;
      return fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe", error) == program;
    }));
    const GoBackOutcome refused = client_.goBack(executable());
    EXPECT_EQ(refused.kind, GoBackOutcome::Kind::kFailed);
    EXPECT_EQ(refused.directory, second);
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_EQ(refused.failure->stage, "go-back");
    EXPECT_EQ(refused.failure->code, FailureCode::kStillRunning);
    EXPECT_EQ(versionOf(installed()), "3.0.0");
    EXPECT_EQ(keptVersion(), "2.0.0");
    running.signal(SIGKILL);
    running.wait();
    fs::remove(program);
  }

  const GoBackOutcome wentBack = client_.goBack(executable());
  ASSERT_EQ(wentBack.kind, GoBackOutcome::Kind::kWentBack) << (wentBack.failure ? wentBack.failure->detail : "");
  EXPECT_EQ(wentBack.directory, second);
  EXPECT_EQ(versionOf(installed()), "2.0.0");
  EXPECT_EQ(mirelo::testing::runProcess({tool("mirelo-codesign"), "verify", "--strict", "--nested",
                                         installed().string()})
                .exitCode,
            0);
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(client_.events().back().outcome, "update-went-back");
  EXPECT_EQ(client_.goBack(executable()).kind, GoBackOutcome::Kind::kNothing);

  const fs::path third = installConfirmed(makeArchive("3.0.1"), "3.0.1");
  EXPECT_EQ(keptVersion(), "2.0.0");
  EXPECT_EQ(client_.forgetPrevious(executable()), 1u);
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_FALSE(fs::exists(third / "kept.json"));
  EXPECT_EQ(client_.goBack(executable()).kind, GoBackOutcome::Kind::kNothing);
  EXPECT_EQ(client_.forgetPrevious(executable()), 0u);
  const CleanReport after = client_.clean();
  for (const fs::path& session : {first, second, third}) {
    EXPECT_TRUE(std::find(after.removed.begin(), after.removed.end(), session) != after.removed.end()) << session;
  }
  EXPECT_EQ(versionOf(installed()), "3.0.1");
}

TEST(EventLogReader, ReadsBothGenerationsAndSkipsWhatIsNotAnEvent) {
  mirelo::testing::TempDir parent;
  const std::string line = R"({"schema":1,"id":"0123456789abcdef0123456789abcdef","stage":"cleanup","at":"2026-01-02T03:04:05.678Z","outcome":")";
  mirelo::testing::writeFile(parent / "launcher-events.1.jsonl",
                             line + "old\",\"kind\":\"\"}\n" + "not json\n" + "[1,2]\n" +
                                 R"({"schema":1,"id":"x","outcome":"no stage"})" + "\n");
  mirelo::testing::writeFile(parent / "launcher-events.jsonl",
                             line + "new\",\"version\":\"2.0.0\"}\n" + line + "being written");
  const auto events = readEvents(parent.path());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].outcome, "old");
  EXPECT_TRUE(events[0].rotated);
  EXPECT_EQ(events[0].kind, "");
  EXPECT_EQ(events[0].version, std::nullopt);
  EXPECT_EQ(events[1].outcome, "new");
  EXPECT_FALSE(events[1].rotated);
  EXPECT_EQ(events[1].version, "2.0.0");
  EXPECT_EQ(events[1].kind, std::nullopt);

  // A log that is a link is not read through.
  mirelo::testing::TempDir other;
  fs::create_symlink(parent / "launcher-events.jsonl", other / "launcher-events.jsonl");
  EXPECT_TRUE(readEvents(other.path()).empty());
}

TEST(RecordReader, FailureRecordsAreHostileInput) {
  mirelo::testing::TempDir folder;
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> reason;
  } cases[] = {
      {"complete", R"({"reason":"Update signature mismatch","stage":"background"})", "Update signature mismatch"},
      {"extra member", R"({"stage":"cleanup","reason":"native-error-13","more":1})", "native-error-13"},
      {"reason of the wrong type", R"({"stage":"background","reason":13})", std::nullopt},
      {"no stage", R"({"reason":"x"})", std::nullopt},
      {"not an object", R"(["background","x"])", std::nullopt},
      {"cut short", R"({"stage":"background","rea)", std::nullopt},
      {"too large", R"({"stage":"background","reason":")" + std::string(16400, 'a') + "\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirelo::testing::writeFile(folder / "failure.json", c.content);
    const auto failure = readFailure(folder.path());
    EXPECT_EQ(failure ? std::optional(failure->reason) : std::nullopt, c.reason);
  }
  fs::remove(folder / "failure.json");
  mirelo::testing::TempDir elsewhere;
  mirelo::testing::writeFile(elsewhere / "failure.json", R"({"stage":"background","reason":"x"})");
  fs::create_symlink(elsewhere / "failure.json", folder / "failure.json");
  EXPECT_EQ(readFailure(folder.path()), std::nullopt);
}

// The code of a failure: the record's own, else the one its reason has (a record written
// before codes); a code this library does not know stays readable by its name.
TEST(RecordReader, FailureCodesComeFromTheRecordOrFromItsReason) {
  mirelo::testing::TempDir folder;
  const struct {
    const char* name;
    std::string content;
    std::string codeName;
    FailureCode code;
    int nativeError;
  } cases[] = {
      {"recorded code", R"({"code":"invalid-update-archive","reason":"Invalid update archive","stage":"background"})",
       "invalid-update-archive", FailureCode::kInvalidArchive, 0},
      {"no code: the reason's", R"({"reason":"Update is not newer than the installed version","stage":"background"})",
       "update-is-not-newer-than-the-installed-version", FailureCode::kNotNewer, 0},
      {"code of the wrong type", R"({"code":7,"reason":"Not enough disk space","stage":"background"})",
       "not-enough-disk-space", FailureCode::kNoSpace, 0},
      {"error of the system", R"({"code":"native-error-13","reason":"native-error-13","stage":"cleanup"})",
       "native-error-13", FailureCode::kNativeError, 13},
      {"error without a code", R"({"reason":"native-error--1","stage":"cleanup"})", "native-error--1",
       FailureCode::kNativeError, -1},
      {"not a number", R"({"code":"native-error-1x","reason":"native-error-1x","stage":"cleanup"})",
       "native-error-1x", FailureCode::kUnknown, 0},
      {"a later helper's code", R"({"code":"brand-new-reason","reason":"Brand new reason","stage":"background"})",
       "brand-new-reason", FailureCode::kUnknown, 0},
      {"unknown text, no code", R"({"reason":"Something else","stage":"background"})", "", FailureCode::kUnknown, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirelo::testing::writeFile(folder / "failure.json", c.content);
    const auto failure = readFailure(folder.path());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->codeName, c.codeName);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->nativeError, c.nativeError);
  }
}

// An installation is the package manager's when its query tool names a package that holds
// it: a file of an installed package is, a file of this test is not, and a path that the
// tool would read as a pattern is never asked about.
TEST(PackageManager, HoldsTheFilesOfItsPackagesOnly) {
  if (!fs::exists(kPackageQueryTool)) GTEST_SKIP() << kPackageQueryTool << " is not installed: no package manager to ask";
  mirelo::testing::TempDir dir;
  mirelo::testing::writeFile(dir / "Info.plist", "");
  EXPECT_TRUE(packageManagerHolds(kPackageQueryTool));
  EXPECT_FALSE(packageManagerHolds(dir / "Info.plist"));
  EXPECT_FALSE(packageManagerHolds("/usr/bin/dpkg-quer*"));
  EXPECT_FALSE(packageManagerHolds(kPackageQueryTool, "/nonexistent/dpkg-query"));
}

TEST(ReplaceFile, WritesWholeFilesAndLeavesNoTemporary) {
  mirelo::testing::TempDir folder;
  replaceFile(folder.path(), "phase", "installing");
  replaceFile(folder.path(), "phase", "complete");
  EXPECT_EQ(mirelo::testing::readFile(folder / "phase"), "complete");
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"phase"});
  // A destination that cannot be replaced leaves no temporary behind.
  fs::create_directory(folder / "ready");
  mirelo::testing::writeFile(folder / "ready" / "inside", "");
  EXPECT_THROW(replaceFile(folder.path(), "ready", "ready"), std::system_error);
  EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"phase", "ready"}));
}

}  // namespace
}  // namespace mirelo::client
