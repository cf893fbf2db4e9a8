/*
 * Exercises UpdateStaging on real temporary folders: creation under several umasks, the name
 * pattern, the range of recordable devices, adoption of changed folders, and cleanup of a filled
 * tree beside an installed application that must survive. Cases are tabulated and run under
 * SCOPED_TRACE. outcomeOf turns a call into a comparable string, such as "ok", a failure message
 * or errnoOutcome's text. The removal hook lets retry counting and the choice of reported error be
 * tested without real disk failures.
 */
#include "update-helper/staging/update_staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/failure_capture.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

using ::mirelo::testing::errnoOutcome;
using ::mirelo::testing::outcomeOf;
using ::mirelo::testing::present;
using ::mirelo::testing::readFile;
using ::mirelo::testing::runShell;
using ::mirelo::testing::TempDir;
using ::mirelo::testing::writeFile;
namespace stdfs = std::filesystem;

// A canonical upper-case name that isStagingName accepts; the name tests build their rejected
// variants from it.
constexpr const char* kName = ".mirelo-update-0F8B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D";

// EXPECT rather than ASSERT, so a failed lstat is reported but a zeroed stat is still returned and
// the test goes on.
struct stat lstatOf(const stdfs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}


// Makes a file immutable while the object lives, when the machine allows it.
class ImmutableFile {
 public:
  // chattr +i needs privilege and a supporting file system; when it fails, that is recorded as not
  // applied instead of failing the test, with its error output dropped.
  explicit ImmutableFile(const stdfs::path& path) : path_(path) {
    applied_ = runShell("chattr +i '" + path_.string() + "' 2>/dev/null").exitCode == 0;
  }
  ~ImmutableFile() { release(); }
  // Clearing applied_ makes release idempotent, so the destructor after an explicit release runs
  // chattr no second time.
  void release() {
    if (applied_) runShell("chattr -i '" + path_.string() + "'");
    applied_ = false;
  }
  bool applied() const { return applied_; }

 private:
  stdfs::path path_;
  bool applied_ = false;
};

TEST(UpdateStagingCreate, MakesAnEmptyOwnerOnlyFolderWithARecordedIdentity) {
  TempDir dir;
  // Each mask must still yield exactly 0700 and a new, empty folder with its own name.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The old umask is restored right after construction, so only the constructor runs under the
    // test mask and later tests are unaffected.
    const mode_t old = ::umask(mask);
    UpdateStaging staging(dir.path());
    ::umask(old);
    EXPECT_EQ(staging.directory().parent_path(), dir.path());
    EXPECT_TRUE(UpdateStaging::isStagingName(staging.directory().filename().string()));
    const struct stat status = lstatOf(staging.directory());
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // The recorded device is widened and compared with the whole st_dev, just as isThisFolder
    // does.
    EXPECT_EQ(static_cast<dev_t>(staging.device()), status.st_dev);
    EXPECT_EQ(staging.inode(), status.st_ino);
    EXPECT_TRUE(stdfs::is_empty(staging.directory()));
  }
  // Three creations, three different names.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 3);
}

TEST(UpdateStagingCreate, PassesTheCreationErrorOnUnchanged) {
  TempDir dir;
  writeFile(dir / "file", "");
  // A missing parent gives ENOENT and a file as parent gives ENOTDIR: mkdir's errno reaches the
  // caller unchanged.
  EXPECT_EQ(outcomeOf([&] { UpdateStaging staging(dir / "absent"); }), errnoOutcome(ENOENT));
  EXPECT_EQ(outcomeOf([&] { UpdateStaging staging(dir / "file"); }), errnoOutcome(ENOTDIR));
}

TEST(UpdateStagingCreate, DropsNothingOnDestruction) {
  TempDir dir;
  stdfs::path folder;
  {
    // The object ends with this scope; the folder must remain because destruction never removes
    // anything.
    UpdateStaging staging(dir.path());
    folder = staging.directory();
  }
  EXPECT_TRUE(stdfs::is_directory(folder));
}

TEST(UpdateStagingName, MatchesOnlyUpperCaseCanonicalUuids) {
  struct Case {
    std::string name;
    bool matches;
  };
  // The embedded-NUL case replaces the eleventh character with '\0'; since string_view keeps the
  // NUL, it breaks the match instead of ending the string. The trailing "\n" case catches a
  // pattern that would match only up to a line end.
  const std::vector<Case> cases = {
      {kName, true},
      {".mirelo-update-0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d", false},
      {".mirelo-update-0F8B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2d", false},
      {std::string(kName) + "x", false},
      {std::string("x") + kName, false},
      {std::string(kName) + "\n", false},
      {"mirelo-update-0F8B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D", false},
      {".mirelo-update-0F8B1C2D3E4F4A5B8C6D7E8F9A0B1C2D", false},
      {".mirelo-update-0F8B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2G", false},
      {std::string(kName, 10) + std::string(1, '\0') + (kName + 11), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdateStaging::isStagingName(c.name), c.matches);
  }
}

TEST(UpdateStagingName, RecordsOnlyDevicesThatFitTheSignedField) {
  struct Case {
    dev_t device;
    std::optional<int32_t> recorded;
  };
  // The boundary lies between 0x7FFFFFFF and 0x80000000; (1 << 32) | 65024 is refused even though
  // its low 32 bits alone would fit, because truncating it would alias device 65024.
  const Case cases[] = {
      {0, 0},
      {65024, 65024},
      {0x7FFFFFFF, 0x7FFFFFFF},
      {0x80000000, std::nullopt},
      {0xFFFFFFFF, std::nullopt},
      {dev_t{1} << 32, std::nullopt},
      {(dev_t{1} << 32) | 65024, std::nullopt},
      {std::numeric_limits<dev_t>::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(UpdateStaging::recordableDevice(c.device), c.recorded);
  }
}

class UpdateStagingAdopt : public ::testing::Test {
 protected:
  // mkdir followed by chmod makes the fixture folder 0700 whatever the umask. The ASSERT on the
  // device stops the test when the record could not hold it, since adoption could then never
  // succeed. The "content" file proves that adoption changes nothing.
  void SetUp() override {
    folder_ = dir_ / kName;
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    const struct stat status = lstatOf(folder_);
    const std::optional<int32_t> device = UpdateStaging::recordableDevice(status.st_dev);
    ASSERT_TRUE(device) << "the temporary folder's device does not fit the records";
    device_ = *device;
    inode_ = status.st_ino;
    writeFile(folder_ / "content", "kept");
  }

  TempDir dir_;
  stdfs::path folder_;
  int32_t device_ = 0;
  uint64_t inode_ = 0;
};

TEST_F(UpdateStagingAdopt, AcceptsOnlyTheRecordedFolder) {
  struct Case {
    const char* name;
    std::function<stdfs::path()> prepare;  // returns the path to adopt
    int32_t deviceOffset;
    uint64_t inodeOffset;
    const char* outcome;
  };
  // The lower-case variant is created as a real folder, so the name check, not a missing path, is
  // what rejects it.
  const std::string lower = ".mirelo-update-0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
  const std::vector<Case> cases = {
      {"the recorded folder", [&] { return folder_; }, 0, 0, "ok"},
      {"trailing slash", [&] { return folder_ / ""; }, 0, 0, "ok"},
      {"lower-case name",
       [&] {
         // The folder exists, so only its name can cause the refusal.
         stdfs::create_directory(dir_ / lower);
         return dir_ / lower;
       },
       0, 0, "Unexpected update folder"},
      {"extra character",
       [&] {
         stdfs::create_directory(dir_ / (std::string(kName) + "0"));
         return dir_ / (std::string(kName) + "0");
       },
       0, 0, "Unexpected update folder"},
      {"other inode", [&] { return folder_; }, 0, 1, "Update folder identity changed"},
      {"other device", [&] { return folder_; }, 1, 0, "Update folder identity changed"},
      {"missing",
       [&] { return dir_ / ".mirelo-update-00000000-0000-0000-0000-000000000000"; },
       0, 0, "Update folder identity changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = c.prepare();
    // An offset of 1 on the device or the inode makes the record name another folder, which
    // lstat's answer must contradict.
    EXPECT_EQ(outcomeOf([&] { UpdateStaging staging(path, device_ + c.deviceOffset, inode_ + c.inodeOffset); }),
              c.outcome);
  }
  // After every refusal, the recorded folder's contents are still untouched.
  EXPECT_EQ(readFile(folder_ / "content"), "kept");
}

// The recorded device is compared with the whole device number that stat reports: one that
// equals it only in its low 32 bits is another device.
TEST_F(UpdateStagingAdopt, ComparesTheWholeDeviceNumber) {
  const UpdateStaging staging(folder_, device_, inode_);
  struct stat status = lstatOf(folder_);
  EXPECT_TRUE(staging.isThisFolder(status));
  for (const dev_t above : {dev_t{1} << 32, dev_t{0xFFFFFFFF} << 32}) {
    SCOPED_TRACE(above);
    // The low 32 bits stay equal to the record while higher bits are set; for example, 65024
    // becomes (1 << 32) | 65024, and isThisFolder must still reject it.
    status.st_dev = static_cast<dev_t>(device_) | above;
    EXPECT_FALSE(staging.isThisFolder(status));
  }
  status = lstatOf(folder_);
  // Only the inode differs here, and that alone must fail the match.
  status.st_ino += 1;
  EXPECT_FALSE(staging.isThisFolder(status));
}

TEST_F(UpdateStagingAdopt, RefusesAChangedFolderAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const stdfs::path moved = dir_ / "moved";
  // Each change leaves the original folder either modified in place or moved to "moved", so it can
  // be restored for the next case.
  const std::vector<Case> cases = {
      {"mode 750", [&] { ::chmod(folder_.c_str(), 0750); }},
      {"mode 701", [&] { ::chmod(folder_.c_str(), 0701); }},
      {"owned by someone else", [&] { ASSERT_EQ(::lchown(folder_.c_str(), 65534, 65534), 0); }},
      {"deleted and created again",
       [&] {
         // The new folder has the same name and mode but a new inode.
         stdfs::rename(folder_, moved);
         stdfs::create_directory(folder_);
         ::chmod(folder_.c_str(), 0700);
       }},
      {"a link to the folder",
       [&] {
         stdfs::rename(folder_, moved);
         // lstat sees the link itself, not the directory it points to.
         stdfs::create_directory_symlink(moved, folder_);
       }},
      {"a file", [&] {
         stdfs::rename(folder_, moved);
         writeFile(folder_, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // lchown to another user needs root, so this case is skipped for other users.
    if (std::string(c.name) == "owned by someone else" && ::geteuid() != 0) continue;  // needs root to chown
    c.change();
    EXPECT_EQ(outcomeOf([&] { UpdateStaging staging(folder_, device_, inode_); }), "Update folder identity changed");
    // Put the recorded folder back for the next case.
    if (present(moved)) {
      stdfs::remove_all(folder_);
      stdfs::rename(moved, folder_);
    }
    // Owner and mode are reset after every case so that the ownership and mode cases do not leak
    // into the next one.
    EXPECT_EQ(::lchown(folder_.c_str(), ::getuid(), ::getgid()), 0);
    ::chmod(folder_.c_str(), 0700);
    EXPECT_EQ(readFile(folder_ / "content"), "kept");
    // The restored folder adopts again, showing that the refused attempt changed nothing.
    EXPECT_EQ(outcomeOf([&] { UpdateStaging staging(folder_, device_, inode_); }), "ok");
  }
}

TEST_F(UpdateStagingAdopt, ALinkIsRefusedWithOrWithoutATrailingSlash) {
  const stdfs::path moved = dir_ / "moved";
  stdfs::rename(folder_, moved);
  stdfs::create_directory_symlink(moved, folder_);
  EXPECT_EQ(outcomeOf([&] { UpdateStaging staging(folder_, device_, inode_); }), "Update folder identity changed");
  // With a trailing slash, lstat would resolve the link to its target directory; the constructor
  // strips the separator, so the link is still seen and refused.
  EXPECT_EQ(outcomeOf([&] { UpdateStaging staging(folder_ / "", device_, inode_); }), "Update folder identity changed");
}

TEST_F(UpdateStagingAdopt, ANegativeDeviceNeverMatches) {
  // Both records are negative, and isThisFolder rejects a negative device before any widening to
  // dev_t.
  EXPECT_EQ(outcomeOf([&] { UpdateStaging staging(folder_, -1, inode_); }), "Update folder identity changed");
  EXPECT_EQ(outcomeOf([&] { UpdateStaging staging(folder_, device_ | std::numeric_limits<int32_t>::min(), inode_); }),
            "Update folder identity changed");
}

// Cleanup on a real tree next to a folder that must survive.
class UpdateStagingCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands beside the staging folders as the installed application; its Info.plist must still
    // read "installed" after every cleanup.
    outside_ = dir_ / "Mirelo.app";
    stdfs::create_directories(outside_ / "Contents");
    writeFile(outside_ / "Contents" / "Info.plist", "installed");
  }

  // Builds nested folders, a hidden file, and links to a directory and a file inside outside_.
  // Contents is then made 0555, so removal must also cope with a directory that has no write
  // permission.
  UpdateStaging filled() {
    UpdateStaging staging(dir_.path());
    const stdfs::path d = staging.directory();
    stdfs::create_directories(d / "prepared" / "Contents" / "MacOS");
    writeFile(d / "prepared" / "Contents" / "MacOS" / "Mirelo", "new");
    writeFile(d / "prepared" / ".hidden", "");
    stdfs::create_directory_symlink(outside_, d / "prepared" / "Contents" / "Link");
    stdfs::create_symlink(outside_ / "Contents" / "Info.plist", d / "file-link");
    ::chmod((d / "prepared" / "Contents").c_str(), 0555);
    return staging;
  }

  void expectOutsideIntact() { EXPECT_EQ(readFile(outside_ / "Contents" / "Info.plist"), "installed"); }

  TempDir dir_;
  stdfs::path outside_;
};

TEST_F(UpdateStagingCleanup, RemovesTheWholeTreeWithoutFollowingLinks) {
  UpdateStaging staging = filled();
  // The links inside the tree point into outside_; its intact file below shows they were removed,
  // not followed.
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), "ok");
  EXPECT_FALSE(present(staging.directory()));
  expectOutsideIntact();
}

TEST_F(UpdateStagingCleanup, AGoneFolderCountsAsRemovedForGood) {
  UpdateStaging staging = filled();
  ::chmod((staging.directory() / "prepared" / "Contents").c_str(), 0755);
  stdfs::remove_all(staging.directory());
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), "ok");
  // Once known to be gone, a folder created again under the same name is not touched.
  stdfs::create_directory(staging.directory());
  // removed_ was set by the previous call, so the recreated folder is left alone.
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), "ok");
  EXPECT_TRUE(stdfs::is_directory(staging.directory()));
}

TEST_F(UpdateStagingCleanup, KeepsThePreviousApplicationUntilStartupIsConfirmed) {
  UpdateStaging staging = filled();
  // After didReplace, cleanup() and cleanup(false) both return at once with the folder in place;
  // only cleanup(true) removes it.
  staging.didReplace();
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), "ok");
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(false); }), "ok");
  EXPECT_TRUE(stdfs::is_directory(staging.directory()));
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(true); }), "ok");
  EXPECT_FALSE(present(staging.directory()));
  expectOutsideIntact();
}

TEST_F(UpdateStagingCleanup, AdoptedFolderIsRemoved) {
  stdfs::path path;
  int32_t device;
  uint64_t inode;
  {
    UpdateStaging created = filled();
    path = created.directory();
    device = created.device();
    inode = created.inode();
  }
  // The first object is gone, but its recorded path, device and inode are enough for a new object
  // to remove the folder.
  UpdateStaging adopted(path, device, inode);
  EXPECT_EQ(outcomeOf([&] { adopted.cleanup(); }), "ok");
  EXPECT_FALSE(present(path));
  expectOutsideIntact();
}

TEST_F(UpdateStagingCleanup, LeavesAnythingThatReplacedTheFolderAlone) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> replace;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"a plain file", [](const stdfs::path& p) { writeFile(p, "not yours"); }, "Update folder identity changed"},
      {"another folder",
       [](const stdfs::path& p) {
         stdfs::create_directory(p);
         writeFile(p / "inside", "not yours");
       },
       "Update folder identity changed"},
      {"a link to the installed application",
       [&](const stdfs::path& p) { stdfs::create_directory_symlink(outside_, p); }, "Update folder identity changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateStaging staging = filled();
    const stdfs::path aside = dir_ / "aside";
    // The real folder is moved aside and something else takes its path, so the recorded identity
    // no longer matches.
    stdfs::rename(staging.directory(), aside);
    c.replace(staging.directory());
    EXPECT_EQ(outcomeOf([&] { staging.cleanup(true); }), c.outcome);
    EXPECT_TRUE(present(staging.directory()));
    // symlink_status keeps the link case from being read through the link; a link fits neither
    // branch and is covered only by expectOutsideIntact.
    if (stdfs::is_regular_file(stdfs::symlink_status(staging.directory()))) {
      EXPECT_EQ(readFile(staging.directory()), "not yours");
    } else if (stdfs::is_directory(stdfs::symlink_status(staging.directory()))) {
      EXPECT_EQ(readFile(staging.directory() / "inside"), "not yours");
    }
    expectOutsideIntact();
    // The original folder, put back, is still removed by the same object.
    stdfs::remove_all(staging.directory());
    stdfs::rename(aside, staging.directory());
    // A refused identity check sets no flag, so once the original is back the same object removes
    // it.
    EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), "ok");
    EXPECT_FALSE(present(staging.directory()));
  }
}

TEST_F(UpdateStagingCleanup, CannotInspectWhenThePathCannotBeExamined) {
  const stdfs::path parent = dir_ / "Applications";
  stdfs::create_directory(parent);
  UpdateStaging staging(parent);
  // The folder's parent becomes a file: lstat fails with ENOTDIR.
  stdfs::rename(parent, dir_ / "aside");
  writeFile(parent, "");
  // lstat fails with ENOTDIR, not ENOENT, so the folder is reported as uninspectable rather than
  // treated as gone.
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), "Cannot inspect update folder");
  stdfs::remove(parent);
  stdfs::rename(dir_ / "aside", parent);
  EXPECT_TRUE(stdfs::is_directory(staging.directory()));
  // Once the parent is restored, the same object finishes the removal.
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), "ok");
}

TEST_F(UpdateStagingCleanup, AnImmutableFileDefeatsEveryAttemptAndALaterCallFinishes) {
  UpdateStaging staging = filled();
  const stdfs::path stuck = staging.directory() / "prepared" / "Contents" / "MacOS" / "Mirelo";
  ImmutableFile immutable(stuck);
  if (!immutable.applied()) GTEST_SKIP() << "chattr +i is not supported here (needs root and ext4/xfs/btrfs)";
  // Every removal fails on the immutable file, and the last error, EPERM, is what cleanup throws.
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), errnoOutcome(EPERM));
  EXPECT_TRUE(present(stuck));
  // The tree is partly removed: the link beside the stuck file is gone, while the immutable file
  // remains.
  EXPECT_FALSE(present(staging.directory() / "file-link"));
  expectOutsideIntact();
  immutable.release();
  EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), "ok");
  EXPECT_FALSE(present(staging.directory()));
}

TEST_F(UpdateStagingCleanup, MakesFourAttemptsAndReportsTheLastError) {
  struct Case {
    const char* name;
    // What each removal attempt does (called with the folder and the attempt number, from 1).
    std::function<void(const stdfs::path&, int)> removal;
    int expectedAttempts;
    const char* outcome;
  };
  // A silent hook leaves the folder in place, so the fifth lstat still finds it and the generic
  // message follows. When every attempt throws, the fourth attempt's EBUSY is reported, not the
  // earlier EIO.
  const std::vector<Case> cases = {
      {"removal reports success but nothing goes", [](const stdfs::path&, int) {}, 4, "Cannot remove update folder"},
      {"every removal fails",
       [](const stdfs::path&, int attempt) { throw std::system_error(attempt == 4 ? EBUSY : EIO, std::generic_category()); },
       4, "errno 16"},
      {"a failure is remembered past later silent attempts",
       [](const stdfs::path&, int attempt) {
         // EIO from the second attempt survives the two silent attempts that follow it.
         if (attempt == 2) throw std::system_error(EIO, std::generic_category());
       },
       4, "errno 5"},
      {"the third attempt succeeds",
       [](const stdfs::path& folder, int attempt) {
         if (attempt < 3) throw std::system_error(EBUSY, std::generic_category());
         // After the third removal the next lstat gives ENOENT, so cleanup succeeds after three
         // attempts.
         stdfs::remove_all(folder);
       },
       3, "ok"},
      {"the folder is replaced during an attempt",
       [](const stdfs::path& folder, int) {
         stdfs::rename(folder, folder.parent_path() / "aside");
         // The identity check after the first attempt sees the new folder and stops there.
         stdfs::create_directory(folder);
       },
       1, "Update folder identity changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateStaging staging(dir_.path());
    int attempts = 0;
    // The pre-increment numbers attempts from 1, the convention the case table uses.
    staging.setRemovalForTesting([&](const stdfs::path& folder) { c.removal(folder, ++attempts); });
    EXPECT_EQ(outcomeOf([&] { staging.cleanup(); }), c.outcome);
    EXPECT_EQ(attempts, c.expectedAttempts);
    // Most hooks remove nothing for real, so the folder and anything set aside are cleared before
    // the next case.
    stdfs::remove_all(dir_ / "aside");
    stdfs::remove_all(staging.directory());
  }
  expectOutsideIntact();
}

}  // namespace
}  // namespace mirelo
