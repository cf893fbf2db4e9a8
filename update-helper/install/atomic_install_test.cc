// Install transactions on real signed bundles: candidates extracted from real archives or
// prepared by the real `mirelo-update-helper --prepare`, real exchanges, real processes.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/failure_capture.h"
#include "testing/test_support.h"
#include "update-helper/install/atomic_install.h"
#include "update-helper/install/prepared_candidate.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testing::mustRun;
using testing::outcomeOf;
using testing::stagingFolders;
using testing::tool;
using testing::versionOf;

// One identifier for every bundle made here, so the installed, update and stranger bundles differ
// only by version or by signing key.
const char kIdentifier[] = "com.mirelo.desktop";
// Rejection texts as outcomeOf reports them.
const char kDoesNotMatch[] = "Prepared update does not match";
const char kChanged[] = "Prepared update changed";
const char kSignatureChanged[] = "Prepared update signature changed";
const char kStillRunning[] = "Application is still running";
const char kReplacementFailed[] = "Atomic replacement failed";
// "Programmé" composed, and the same name decomposed (e + combining acute accent).
const char kFolderComposed[] = "Programm\xC3\xA9";
// Both spell the applications folder: it is created composed, and a target recorded decomposed
// must still be adopted.
const char kFolderDecomposed[] = "Programme\xCC\x81";

// Receives the folder that will hold Mirelo.app (Assets passes installed.parent_path()), signed
// with `key`.
void makeBundle(const fs::path& out, const std::string& version, const fs::path& key) {
  mustRun({tool("mirelo-sample-app"), "bundle", "--identifier", kIdentifier, "--version", version, "--files", "12",
           "--bytes", "20000", "--key", key.string(), out.string()});
}

// The record that the real preparation wrote, read here without the store's decoder, which
// belongs to a layer above the install engine.
PreparedCandidate readPrepared(const fs::path& path) {
  // json.at throws on a missing key, so a record lacking any field fails the test at once rather
  // than yielding a default.
  const nlohmann::json json = nlohmann::json::parse(testing::readFile(path));
  PreparedCandidate record;
  record.schema = json.at("schema").get<int64_t>();
  record.version = json.at("version").get<std::string>();
  record.tag = json.at("tag").get<std::string>();
  record.target = json.at("target").get<std::string>();
  record.staging = json.at("staging").get<std::string>();
  // Read as a signed 64-bit number, so the adoption cases can set negative devices and devices
  // beyond 32 bits.
  record.stagingDevice = json.at("stagingDevice").get<int64_t>();
  record.stagingInode = json.at("stagingInode").get<uint64_t>();
  record.bundle = json.at("bundle").get<std::string>();
  record.candidateInode = json.at("candidateInode").get<uint64_t>();
  record.inventory = json.at("inventory").get<std::string>();
  record.cdhash = json.at("cdhash").get<std::string>();
  return record;
}

// lstat, so a link's own inode is returned; 0 when the path cannot be examined.
uint64_t inodeOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_ino;
}

// Keys, an installed application and update archives, made once for all tests.
struct Assets {
  // Declared first: the paths below are built from it, and members are initialised in declaration
  // order.
  testing::TempDir dir;
  fs::path key = dir / "developer.pem";
  fs::path otherKey = dir / "stranger.pem";
  fs::path installed = dir / "installed" / "Mirelo.app";
  fs::path archive = dir / "Mirelo-2.0.0.zip";
  fs::path strangerArchive = dir / "Mirelo-2.0.0-stranger.zip";

  // Two keys, a 1.0.0 installation, and 2.0.0 archives signed by each key: the stranger archive
  // has the right version but the wrong signer.
  Assets() {
    mustRun({tool("mirelo-codesign"), "keygen", key.string()});
    mustRun({tool("mirelo-codesign"), "keygen", otherKey.string()});
    makeBundle(installed.parent_path(), "1.0.0", key);
    makeBundle(dir / "update", "2.0.0", key);
    mustRun({tool("mirelo-sample-app"), "archive", (dir / "update" / "Mirelo.app").string(), archive.string()});
    makeBundle(dir / "stranger", "2.0.0", otherKey);
    mustRun({tool("mirelo-sample-app"), "archive", (dir / "stranger" / "Mirelo.app").string(),
             strangerArchive.string()});
  }
};

class InstallTransaction : public ::testing::Test {
 protected:
  // Built once for the suite; tests read these assets and copy the installation before changing
  // anything.
  static void SetUpTestSuite() { assets_ = std::make_unique<Assets>(); }
  static void TearDownTestSuite() { assets_.reset(); }

  void SetUp() override {
    fs::create_directories(applications_);
    fs::create_directories(work_);
    // cp -a keeps modes, links and times, so every test starts from an identical 1.0.0
    // installation that it may alter.
    mustRun({"/bin/cp", "-a", assets_->installed.string(), installed_.string()});
  }

  // A transaction that adopts a parked candidate, as a session makes it.
  std::unique_ptr<AtomicInstall> adopting(const PreparedCandidate& record, const fs::path& target,
                                          const std::string& version, pid_t pid) {
    // The pid is only stored for commit(); adopting waits for nothing.
    return std::make_unique<AtomicInstall>(install::stageParked(tasks_, record, target, version), pid);
  }
  // A transaction from an update archive, as a session makes it.
  std::unique_ptr<AtomicInstall> fromArchive(const fs::path& archive, const fs::path& target,
                                             const std::string& version, pid_t pid) {
    // The installed application is inspected first, and that result is what the archive's
    // candidate is staged against.
    const InstalledApplication installed = install::inspectInstalled(target);
    return std::make_unique<AtomicInstall>(install::stageArchive(tasks_, archive, installed, version, {}), pid);
  }

  // Runs a real background preparation of the shared archive and returns its record.
  PreparedCandidate prepare() {
    // The executable named is inside this test's own installation, not the suite's shared one.
    const nlohmann::json request = {{"archive", assets_->archive.string()},
                                    {"executable", (installed_ / "Contents/MacOS/Mirelo").string()},
                                    {"version", "2.0.0"},
                                    {"tag", "stable"}};
    testing::writeFile(work_ / "request.json", request.dump());
    // Runs the real helper on work_, where request.json was just written and prepared.json is read
    // back; every call in a test reuses that folder.
    const testing::ProcessResult result =
        testing::runProcess({tool("mirelo-update-helper"), "--prepare", work_.string()});
    // A failed preparation throws, so the test fails with the helper's error output.
    if (result.exitCode != 0) throw std::runtime_error("preparation failed: " + result.err);
    return readPrepared(work_ / "prepared.json");
  }

  static std::unique_ptr<Assets> assets_;
  testing::TempDir dir_;
  // Canonical, so paths that the transaction reports with links resolved compare equal to those
  // built here; dir_ must stay declared before it.
  fs::path root_ = fs::canonical(dir_.path());
  fs::path applications_ = root_ / kFolderComposed;
  fs::path installed_ = applications_ / "Mirelo.app";
  fs::path work_ = root_ / "jobs" / "prepare-1";
  // What the transactions of a test work as.
  ChildProcesses tasks_;
};

std::unique_ptr<Assets> InstallTransaction::assets_;

TEST_F(InstallTransaction, AdoptsAPreparedCandidateAndSwapsItIn) {
  const PreparedCandidate record = prepare();
  // The 1.0.0 copy's inode, expected at the candidate's path once the exchange is done.
  const uint64_t previousInode = inodeOf(installed_);
  const fs::path staging = record.staging;

  // The transaction's own process as the "application": commit(true) must not probe it.
  std::unique_ptr<AtomicInstall> transaction = adopting(record, installed_, "2.0.0", ::getpid());
  EXPECT_EQ(transaction->target(), installed_);
  EXPECT_EQ(transaction->staging(), staging);
  EXPECT_EQ(transaction->stagingOwner().directory(), staging);
  EXPECT_EQ(transaction->candidate(), staging / "Mirelo.app");
  EXPECT_EQ(transaction->parentPID(), ::getpid());
  // The parked folder is gone once adopted: the candidate now lives as Mirelo.app.
  EXPECT_FALSE(fs::exists(staging / "prepared"));
  // The recorded inode: adoption moved the parked candidate, it did not copy it.
  EXPECT_EQ(inodeOf(transaction->candidate()), record.candidateInode);

  transaction->commit(true);
  // Each inode now sits at the other's path: 2.0.0 is installed and 1.0.0 waits in the staging
  // folder.
  EXPECT_EQ(inodeOf(installed_), record.candidateInode);
  EXPECT_EQ(versionOf(installed_), "2.0.0");
  EXPECT_EQ(inodeOf(transaction->candidate()), previousInode);
  EXPECT_EQ(versionOf(transaction->candidate()), "1.0.0");

  // Until the new version confirms its start, the previous one stays.
  transaction->stagingOwner().cleanup(false);
  EXPECT_EQ(versionOf(transaction->candidate()), "1.0.0");
  EXPECT_EQ(versionOf(installed_), "2.0.0");
  // Confirmed cleanup removes the staging folder with the previous version in it.
  transaction->stagingOwner().cleanup(true);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(versionOf(installed_), "2.0.0");
}

// What an adoption case may change before adopting.
struct Adoption {
  // References to the test's own variables, so each change function edits exactly what is then
  // handed to adopting().
  PreparedCandidate& record;
  fs::path& target;
  std::string& version;
  const fs::path& root;
  const fs::path& applications;
  // staging/"prepared", where the preparation parked its candidate.
  fs::path parked;
  fs::path otherKey;
};

// `expected` is "ok" or the failure text that outcomeOf reports.
struct AdoptionCase {
  const char* name;
  void (*change)(Adoption&);
  std::string expected;
  // Whether the staging folder is still there afterwards (it always is after success).
  bool stagingKept;
};

// Rows with stagingKept true are refused before the folder is taken over and leave it in place;
// every other refusal removes it. 4294967296 (2^32) and -2147483649 (one below -2^31) lie outside
// 32 bits and are refused as a mismatch, while -1 fits and is refused as a changed folder
// identity.
const AdoptionCase kAdoptionCases[] = {
    {"as recorded", [](Adoption&) {}, "ok", true},
    {"target recorded decomposed",
     [](Adoption& a) { a.record.target = (a.root / kFolderDecomposed / "Mirelo.app").string(); }, "ok", true},
    {"target named through a link",
     [](Adoption& a) {
       // A folder link to the installed application; the transaction's target is still expected to
       // be the real path.
       fs::create_directory_symlink(a.applications / "Mirelo.app", a.root / "Link.app");
       a.target = a.root / "Link.app";
     },
     "ok", true},
    {"device beyond 32 bits", [](Adoption& a) { a.record.stagingDevice = 4294967296; }, kDoesNotMatch, true},
    {"device below 32 bits", [](Adoption& a) { a.record.stagingDevice = -2147483649LL; }, kDoesNotMatch, true},
    {"negative device", [](Adoption& a) { a.record.stagingDevice = -1; }, "Update folder identity changed", true},
    {"other folder inode", [](Adoption& a) { a.record.stagingInode += 1; }, "Update folder identity changed", true},
    {"folder name not a staging name",
     [](Adoption& a) { a.record.staging = (a.applications / "Mirelo.app").string(); }, "Unexpected update folder",
     true},
    {"installed application missing", [](Adoption& a) { a.target = a.applications / "Missing.app"; },
     "Cannot verify installed application identity", true},
    {"schema 2", [](Adoption& a) { a.record.schema = 2; }, kDoesNotMatch, false},
    {"other recorded version", [](Adoption& a) { a.record.version = "2.0.1"; }, kDoesNotMatch, false},
    {"other requested version", [](Adoption& a) { a.version = "2.0.1"; }, kDoesNotMatch, false},
    {"other recorded target", [](Adoption& a) { a.record.target = (a.applications / "Other.app").string(); },
     kDoesNotMatch, false},
    {"application moved",
     [](Adoption& a) {
       fs::create_directory(a.root / "Elsewhere");
       fs::rename(a.applications / "Mirelo.app", a.root / "Elsewhere" / "Mirelo.app");
       a.target = a.root / "Elsewhere" / "Mirelo.app";
     },
     kDoesNotMatch, false},
    {"application moved and recorded so",
     [](Adoption& a) {
       fs::create_directory(a.root / "Elsewhere");
       fs::rename(a.applications / "Mirelo.app", a.root / "Elsewhere" / "Mirelo.app");
       a.target = a.root / "Elsewhere" / "Mirelo.app";
       a.record.target = a.target.string();
     },
     kDoesNotMatch, false},
    {"bundle .app", [](Adoption& a) { a.record.bundle = ".app"; }, kDoesNotMatch, false},
    {"bundle x/y.app", [](Adoption& a) { a.record.bundle = "x/y.app"; }, kDoesNotMatch, false},
    {"bundle without suffix", [](Adoption& a) { a.record.bundle = "Mirelo"; }, kDoesNotMatch, false},
    {"parked candidate gone", [](Adoption& a) { fs::rename(a.parked, a.root / "taken"); }, kChanged, false},
    {"parked candidate replaced", [](Adoption& a) { a.record.candidateInode += 1; }, kChanged, false},
    {"bundle name taken in the folder",
     [](Adoption& a) { fs::create_directory(a.parked.parent_path() / "Mirelo.app"); }, kChanged, false},
    {"version in the bundle changed",
     [](Adoption& a) {
       std::string plist = testing::readFile(a.parked / "Contents/Info.plist");
       // Only the first "2.0.0", 5 characters, is replaced, so the bundle now claims 2.0.1.
       plist.replace(plist.find("2.0.0"), 5, "2.0.1");
       testing::writeFile(a.parked / "Contents/Info.plist", plist);
     },
     "Update identity mismatch", false},
    {"signed by someone else",
     [](Adoption& a) { mustRun({tool("mirelo-codesign"), "sign", "--key", a.otherKey, a.parked}); },
     kSignatureChanged, false},
    {"other code hash", [](Adoption& a) { a.record.cdhash[0] = a.record.cdhash[0] == '0' ? '1' : '0'; },
     kSignatureChanged, false},
    {"resource rewritten",
     [](Adoption& a) {
       testing::writeFile(a.parked / "Contents/Resources/en.lproj/Localizable.strings", "\"Quit\" = \"Leave\";\n");
     },
     kChanged, false},
    {"other inventory", [](Adoption& a) { a.record.inventory[0] = a.record.inventory[0] == '0' ? '1' : '0'; },
     kChanged, false},
};

class AdoptionCheck : public InstallTransaction, public ::testing::WithParamInterface<AdoptionCase> {};

TEST_P(AdoptionCheck, ChecksEverythingItRecorded) {
  const AdoptionCase& test = GetParam();
  PreparedCandidate record = prepare();
  const fs::path staging = record.staging;
  fs::path target = installed_;
  std::string version = "2.0.0";
  // parked is staging/prepared; the stranger key lets a row re-sign the parked bundle.
  Adoption adoption{record, target, version, root_, applications_, staging / "prepared", assets_->otherKey};
  test.change(adoption);

  std::unique_ptr<AtomicInstall> transaction;
  // pid 1 is never probed: these cases never reach commit().
  EXPECT_EQ(outcomeOf([&] { transaction = adopting(record, target, version, 1); }), test.expected);
  EXPECT_EQ(fs::exists(staging), test.stagingKept);
  if (test.expected == "ok") {
    ASSERT_TRUE(transaction);
    EXPECT_EQ(transaction->target(), installed_);
    EXPECT_EQ(versionOf(transaction->candidate()), "2.0.0");
    EXPECT_FALSE(transaction->exchanged());
    // Letting go of the transaction leaves its folder and candidate alone.
    const fs::path candidate = transaction->candidate();
    transaction.reset();
    EXPECT_EQ(versionOf(candidate), "2.0.0");
  } else if (test.stagingKept) {
    // Refused before the folder was proven ours: it and its parked candidate are untouched.
    EXPECT_TRUE(fs::is_directory(staging / "prepared"));
  }
}

// Test names accept only letters, digits and underscores, so every other character becomes '_':
// "bundle x/y.app" becomes bundle_x_y_app.
INSTANTIATE_TEST_SUITE_P(Cases, AdoptionCheck, ::testing::ValuesIn(kAdoptionCases),
                         [](const ::testing::TestParamInfo<AdoptionCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// Cancellation (SIGTERM, the session's deadline) is noticed between the steps of an adoption
// and inside its inventory walk. Before the folder is adopted nothing is removed; after, the
// folder goes like after any other failure.
TEST_F(InstallTransaction, CancelledAdoptionRemovesTheAdoptedFolder) {
  // How many checkpoints a whole adoption passes (the inventory's own come every 256 items
  // and are counted in inventory_test.cc).
  const PreparedCandidate probe = prepare();
  // Counts every checkpoint of one whole adoption that nobody cancels.
  int total = 0;
  tasks_.setCheckpointForTesting([&] { ++total; });
  {
    std::unique_ptr<AtomicInstall> transaction = adopting(probe, installed_, "2.0.0", 1);
    // cleanup(false) removes the probe's folder, since no commit marked it replaced.
    transaction->stagingOwner().cleanup(false);
  }
  // Cleared before `total` goes out of scope, so the counting function, which holds a reference to
  // it, is never called later.
  tasks_.setCheckpointForTesting({});
  // After adopting the folder, then between the later steps; none before the folder is
  // adopted, where a cancellation would leave it without an owner.
  ASSERT_GE(total, 4);

  // Cancels at each checkpoint in turn, from the first to the last the probe saw, each round on a
  // fresh preparation, since a cancelled adoption removes its folder.
  for (int cancelAt = 1; cancelAt <= total; ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    tasks_.resetForTesting();
    const PreparedCandidate record = prepare();
    const fs::path staging = record.staging;
    int checkpoints = 0;
    tasks_.setCheckpointForTesting([&] {
      if (++checkpoints == cancelAt) tasks_.cancel();
    });
    // The return value is dropped: the adoption must throw instead of returning.
    EXPECT_EQ(outcomeOf([&] { adopting(record, installed_, "2.0.0", 1); }), "cancelled");
    // The count stops at cancelAt: the adoption ended at the checkpoint that cancelled and reached
    // no later one.
    EXPECT_EQ(checkpoints, cancelAt);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(versionOf(installed_), "1.0.0");
  }
}

TEST_F(InstallTransaction, BuildsFromAnArchiveAndSwapsItIn) {
  // pid 7 is never probed, since commit() is called with the exit observed.
  std::unique_ptr<AtomicInstall> transaction = fromArchive(assets_->archive, installed_, "2.0.0", 7);
  EXPECT_EQ(transaction->target(), installed_);
  // The staging folder is made beside the installed application, in applications_.
  EXPECT_EQ(transaction->staging().parent_path(), applications_);
  EXPECT_EQ(transaction->stagingOwner().directory(), transaction->staging());
  EXPECT_EQ(transaction->candidate(), transaction->staging() / "Mirelo.app");
  EXPECT_EQ(transaction->parentPID(), 7);
  EXPECT_EQ(versionOf(transaction->candidate()), "2.0.0");

  transaction->commit(true);
  EXPECT_EQ(versionOf(installed_), "2.0.0");
  EXPECT_EQ(versionOf(transaction->candidate()), "1.0.0");
  transaction->stagingOwner().cleanup(true);
  // No staging folder is left beside the application after the confirmed cleanup.
  EXPECT_TRUE(stagingFolders(applications_).empty());
}

TEST_F(InstallTransaction, FailedArchiveLeavesNoStagingFolder) {
  struct Case {
    const char* name;
    fs::path archive;
    std::string version;
    std::function<void()> atCheckpoint;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"other version", assets_->archive, "3.0.0", {}, "Update identity mismatch"},
      {"signed by someone else", assets_->strangerArchive, "2.0.0", {}, "Update signature mismatch"},
      {"cancelled after unpacking", assets_->archive, "2.0.0", [this] { tasks_.cancel(); },
       "cancelled"},
      {"archive missing", root_ / "missing.zip", "2.0.0", {}, "Update preparation failed"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    tasks_.resetForTesting();
    tasks_.setCheckpointForTesting(test.atCheckpoint);
    EXPECT_EQ(outcomeOf([&] { fromArchive(test.archive, installed_, test.version, 7); }),
              test.expected);
    // Every failure, the cancellation included, leaves no staging folder and 1.0.0 installed.
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_EQ(versionOf(installed_), "1.0.0");
  }
}

TEST_F(InstallTransaction, CommitWaitsForTheApplicationToExit) {
  // A real, running process stands in for the application.
  testing::BackgroundProcess application({"/bin/sleep", "30"});
  std::unique_ptr<AtomicInstall> transaction =
      adopting(prepare(), installed_, "2.0.0", application.pid());

  // Not observed and the process alive, so commit() refuses before anything moves.
  EXPECT_EQ(outcomeOf([&] { transaction->commit(false); }), kStillRunning);
  EXPECT_FALSE(transaction->exchanged());
  EXPECT_EQ(versionOf(installed_), "1.0.0");
  EXPECT_EQ(versionOf(transaction->candidate()), "2.0.0");
  // Not marked replaced: an unconfirmed cleanup still removes the folder.
  transaction->stagingOwner().cleanup(false);
  EXPECT_FALSE(fs::exists(transaction->staging()));
}

TEST_F(InstallTransaction, CommitsOnceTheApplicationHasExited) {
  testing::BackgroundProcess application({"/bin/sleep", "30"});
  std::unique_ptr<AtomicInstall> transaction =
      adopting(prepare(), installed_, "2.0.0", application.pid());
  // Killed and reaped, so its pid names no process and signal 0 to it fails with ESRCH.
  application.signal(SIGKILL);
  application.wait();

  EXPECT_FALSE(transaction->exchanged());
  // commit(false) must prove the exit itself, which the reaped pid now allows.
  transaction->commit(false);
  EXPECT_TRUE(transaction->exchanged());
  EXPECT_EQ(versionOf(installed_), "2.0.0");
  EXPECT_EQ(versionOf(transaction->candidate()), "1.0.0");
}

// A candidate that anything changed after its whole signature check (a file gone, added,
// rewritten with its size and times kept, or re-permissioned) is refused before anything is
// exchanged; its folder is not marked replaced, so an unconfirmed cleanup removes it. (A flush
// that fails after the exchange is driven through the session, with strace: error_detail_test.)
TEST_F(InstallTransaction, CommitRefusesACandidateChangedSinceItsCheck) {
  const struct {
    const char* name;
    std::function<void(const fs::path& candidate)> change;
  } cases[] = {
      {"Info.plist removed", [](const fs::path& c) { fs::remove(c / "Contents/Info.plist"); }},
      {"a file added", [](const fs::path& c) { testing::writeFile(c / "Contents/Resources/extra", "x"); }},
      {"the program rewritten, same size and times",
       [](const fs::path& c) {
         // Flips the lowest bit of the middle byte, then restores access and modification times
         // and the mode, so size, times and mode all match what was checked.
         const fs::path program = c / "Contents/MacOS/Mirelo";
         struct stat before {};
         ASSERT_EQ(::lstat(program.c_str(), &before), 0);
         std::string content = testing::readFile(program);
         content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 1);
         testing::writeFile(program, content);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         // AT_SYMLINK_NOFOLLOW sets the times on the entry itself, not on anything it might point
         // to.
         ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
         ::chmod(program.c_str(), before.st_mode & 07777);
       }},
      {"a folder re-permissioned and back", [](const fs::path& c) {
         // The mode ends at 0755 again, and the candidate must still be refused.
         fs::permissions(c / "Contents", fs::perms(0700));
         fs::permissions(c / "Contents", fs::perms(0755));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh preparation for each row, since every row's cleanup removes the folder.
    std::unique_ptr<AtomicInstall> transaction = adopting(prepare(), installed_, "2.0.0", 1);
    c.change(transaction->candidate());
    EXPECT_EQ(outcomeOf([&] { transaction->commit(true); }), kReplacementFailed);
    EXPECT_FALSE(transaction->exchanged());
    EXPECT_EQ(versionOf(installed_), "1.0.0");
    transaction->stagingOwner().cleanup(false);
    EXPECT_FALSE(fs::exists(transaction->staging()));
  }
}

TEST_F(InstallTransaction, RequireParentExitTrustsOnlyAnObservedExitOrNoSuchProcess) {
  testing::BackgroundProcess running({"/bin/sleep", "30"});
  // Waited for, so its pid no longer names any process.
  testing::BackgroundProcess finished({"/bin/true"});
  finished.wait();
  struct Case {
    const char* name;
    pid_t pid;
    bool observed;
    std::string expected;
  };
  // pid 0 addresses the test's own process group, which exists, so it counts as running unless the
  // exit was observed.
  const std::vector<Case> cases = {
      {"running, not observed", running.pid(), false, kStillRunning},
      {"running, observed", running.pid(), true, "ok"},
      {"process group 0", 0, false, kStillRunning},
      {"process group 0, observed", 0, true, "ok"},
      {"gone", finished.pid(), false, "ok"},
      {"this process", ::getpid(), false, kStillRunning},
      // Signal 0 to init succeeds for root and fails with EPERM for anyone else: both mean running.
      {"init", 1, false, kStillRunning},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(outcomeOf([&] { AtomicInstall::requireParentExit(test.pid, test.observed); }), test.expected);
  }
}

TEST_F(InstallTransaction, SwapExchangesOrChangesNothing) {
  // A real 2.0.0 bundle to exchange after the attempt with a missing one.
  const fs::path candidate = root_ / "candidate" / "Mirelo.app";
  makeBundle(candidate.parent_path(), "2.0.0", assets_->key);
  int replaced = 0;

  // The exchange fails on a missing candidate, so the callback never runs and both sides stay as
  // they were.
  EXPECT_EQ(outcomeOf([&] { AtomicInstall::swap(root_ / "missing.app", installed_, [&] { ++replaced; }); }),
            "Atomic replacement failed");
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(versionOf(installed_), "1.0.0");

  // The callback runs once and the two versions trade places.
  AtomicInstall::swap(candidate, installed_, [&] { ++replaced; });
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(versionOf(installed_), "2.0.0");
  EXPECT_EQ(versionOf(candidate), "1.0.0");

  // Without a callback.
  AtomicInstall::swap(candidate, installed_);
  EXPECT_EQ(versionOf(installed_), "1.0.0");
}

TEST_F(InstallTransaction, SwapReportsAFailedFlushWithTheExchangeDone) {
  // The new "bundle" has no Contents/Info.plist, so the final volume flush cannot open it.
  const fs::path candidate = root_ / "candidate" / "Empty.app";
  // An empty folder as the new bundle.
  fs::create_directories(candidate);
  int replaced = 0;
  EXPECT_EQ(outcomeOf([&] { AtomicInstall::swap(candidate, installed_, [&] { ++replaced; }); }),
            "Cannot open update volume");
  // The callback ran and the exchange stays done although swap threw: the empty folder is at
  // installed_ and 1.0.0 at the candidate's path.
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(versionOf(candidate), "1.0.0");
  EXPECT_FALSE(fs::exists(installed_ / "Contents"));
}

}  // namespace
}  // namespace mirelo
