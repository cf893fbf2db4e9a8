/*
 * Runs install::extract end to end against a real installed application inspected in SetUp. Each
 * test writes a bundle into build/, signs it with a generated key, packs it with zip -ry and
 * extracts it into a fresh UpdateStaging. The result is compared as the text outcomeOf returns:
 * "ok", "cancelled" or the failure message. All extractions of a test share the fixture's one
 * ChildProcesses, so a cancellation or checkpoint hook set on it lasts until resetForTesting or
 * TearDown clears it. fillTo pads a bundle to an exact count of regular files so the 256-file
 * checkpoint boundaries can be reached.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "testing/bundle_fixture.h"
#include "testing/failure_capture.h"
#include "testing/test_support.h"
#include "update-helper/install/identity.h"
#include "update-helper/install/extraction.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testing::outcomeOf;
using testing::TempDir;
using testing::writeFile;

// The regular files below `folder`, links not followed.
int regularFilesIn(const fs::path& folder) {
  int count = 0;
  // The iterator does not descend into directory links by default, and symlink_status reports a
  // link as a link, so links and whatever they point at are never counted.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.symlink_status().type() == fs::file_type::regular) ++count;
  }
  return count;
}

class ExtractionTest : public ::testing::Test {
 public:
  void SetUp() override {
    key_ = testing::makeSigningKey(dir_ / "developer.pem");
    // A second key, used only for the case signed by another developer.
    otherKey_ = testing::makeSigningKey(dir_ / "other.pem");
    fs::create_directories(applications_);
    testing::writeBundle(applications_ / "Mirelo.app", {"com.example.mirelo", "1.0", "Mirelo"});
    testing::signWithTool(key_, applications_ / "Mirelo.app");
    // installed_ supplies the identity and signature requirement the candidate is checked against,
    // and its parent, Applications, is where staging folders are made.
    installed_ = install::inspectInstalled(applications_ / "Mirelo.app");
  }

  void TearDown() override {
    // Test hooks capture the test body's locals by reference; clearing the hook and resetting the
    // work before the fixture goes away means nothing can reach those locals after the body
    // returns.
    work_.setCheckpointForTesting({});
    work_.resetForTesting();
  }

  // A fresh update bundle in build/, to be changed and then archived.
  fs::path makeUpdate(const testing::BundleInfo& info = {"com.example.mirelo", "2.0", "Mirelo"},
                      const std::string& name = "Mirelo.app") {
    // Emptying build/ first keeps files from an earlier case of a looped test out of the new
    // bundle.
    fs::remove_all(dir_ / "build");
    fs::create_directories(dir_ / "build");
    fs::path bundle = dir_ / "build" / name;
    testing::writeBundle(bundle, info);
    return bundle;
  }

  // zip -ry from the bundle's folder, as a release is packed.
  fs::path archive(const fs::path& bundle) {
    fs::path zip = dir_ / "update.zip";
    // zip adds to an archive that already exists instead of replacing it, so the old one is
    // removed first.
    fs::remove(zip);
    // Running from the bundle's parent makes every entry start with "Mirelo.app/"; -y stores links
    // as links, and -r recurses.
    testing::ProcessResult zipped = testing::runShell("cd '" + bundle.parent_path().string() + "' && zip -qry '" +
                                                      zip.string() + "' '" + bundle.filename().string() + "'");
    EXPECT_EQ(zipped.exitCode, 0) << zipped.err;
    return zip;
  }

  // Extracts into a new staging folder and returns how it ended; `candidate` gets the result.
  std::string extract(const fs::path& zip, const std::string& bundle = "Mirelo.app", const std::string& version = "2.0",
                      fs::path* candidate = nullptr) {
    // The staging folder is created inside installed_.parent, which the link test checks through
    // the candidate's grandparent.
    UpdateStaging staging(installed_.parent);
    return outcomeOf([&] {
      // The contents are built here rather than by inspectArchive, so only the expected bundle
      // name is set.
      fs::path result = install::extract(work_, zip, ArchiveContents{bundle, 0, std::nullopt}, staging, installed_, version).bundle;
      if (candidate != nullptr) *candidate = result;
      EXPECT_EQ(result, staging.directory() / bundle);
    });
  }

  // Regular files added to the unsigned bundle so that it holds `total` of them once signed.
  // How many files signing adds is measured once on a bundle of its own.
  void fillTo(const fs::path& bundle, int total) {
    // -1 means not yet measured; the probe is signed once per fixture and its count reused by
    // later calls.
    if (signatureFiles_ < 0) {
      const fs::path probe = dir_ / "probe" / "Mirelo.app";
      testing::writeBundle(probe, {"com.example.mirelo", "2.0", "Mirelo"});
      const int unsigned_ = regularFilesIn(probe);
      testing::signWithTool(key_, probe);
      // If the probe has N regular files unsigned and N+k after signing, k is stored, for example
      // 5 and 7 give 2.
      signatureFiles_ = regularFilesIn(probe) - unsigned_;
      fs::remove_all(probe.parent_path());
    }
    fs::create_directories(bundle / "Contents/Resources/fill");
    // Counting from the present files plus those signing will add, for example 5 + 2 with total
    // 255, writes f7 through f254, 248 files, so the signed bundle holds exactly 255. Nothing is
    // written when the bundle already reaches total.
    for (int i = regularFilesIn(bundle) + signatureFiles_; i < total; ++i) {
      writeFile(bundle / "Contents/Resources/fill" / ("f" + std::to_string(i)), std::to_string(i));
    }
  }

  TempDir dir_;
  fs::path key_;
  fs::path otherKey_;
  fs::path applications_ = dir_ / "Applications";
  InstalledApplication installed_;
  // The work that extractions of a test run as.
  ChildProcesses work_;
  // Stays -1 until fillTo first measures it.
  int signatureFiles_ = -1;
};

TEST_F(ExtractionTest, ExtractsAVerifiedCandidateWithItsLinks) {
  fs::path update = makeUpdate();
  fs::create_directory_symlink("en.lproj", update / "Contents/Resources/Base.lproj");
  writeFile(update / "Contents/Resources/.hidden", "hidden");
  ::chmod((update / "Contents/Resources/readme.txt").c_str(), 0600);
  testing::signWithTool(key_, update);
  fs::path candidate;
  ASSERT_EQ(extract(archive(update), "Mirelo.app", "2.0", &candidate), "ok");

  EXPECT_EQ(candidate.parent_path().parent_path(), installed_.parent);
  EXPECT_TRUE(fs::is_symlink(candidate / "Contents/Resources/Base.lproj"));
  EXPECT_EQ(fs::read_symlink(candidate / "Contents/Resources/Base.lproj"), "en.lproj");
  EXPECT_EQ(testing::readFile(candidate / "Contents/Resources/.hidden"), "hidden");
  // The main program must keep its executable 0755 mode through zip and unzip.
  EXPECT_EQ(fs::status(candidate / "Contents/MacOS/Mirelo").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(candidate / "Contents/Resources/readme.txt").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(ExtractionTest, RefusedUpdates) {
  struct Case {
    const char* name;
    std::function<fs::path(ExtractionTest&)> make;  // returns the archive
    std::string bundle;
    std::string expected;
  };
  const Case cases[] = {
      {"bundle name differs from the inspected one",
       [](ExtractionTest& t) {
         // The archive holds Mirelo.app while extract is told to expect Other.app, so the names
         // disagree.
         fs::path u = t.makeUpdate();
         testing::signWithTool(t.key_, u);
         return t.archive(u);
       },
       "Other.app", "Update identity mismatch"},
      // Unsigned, so the identity must have been checked before the signature.
      {"other version, unsigned",
       [](ExtractionTest& t) { return t.archive(t.makeUpdate({"com.example.mirelo", "2.1", "Mirelo"})); }, "Mirelo.app",
       "Update identity mismatch"},
      {"other application",
       [](ExtractionTest& t) {
         // Same name and version but another bundle identifier, correctly signed.
         fs::path u = t.makeUpdate({"com.example.other", "2.0", "Mirelo"});
         testing::signWithTool(t.key_, u);
         return t.archive(u);
       },
       "Mirelo.app", "Update identity mismatch"},
      {"unsigned", [](ExtractionTest& t) { return t.archive(t.makeUpdate()); }, "Mirelo.app",
       "Update signature mismatch"},
      {"signed by another developer",
       [](ExtractionTest& t) {
         fs::path u = t.makeUpdate();
         testing::signWithTool(t.otherKey_, u);
         return t.archive(u);
       },
       "Mirelo.app", "Update signature mismatch"},
      {"file added after signing",
       [](ExtractionTest& t) {
         fs::path u = t.makeUpdate();
         testing::signWithTool(t.key_, u);
         // Writing after signing leaves a file the signature does not cover.
         writeFile(u / "Contents/Resources/added.txt", "x");
         return t.archive(u);
       },
       "Mirelo.app", "Update signature mismatch"},
      {"signed link leading out of the bundle",
       [](ExtractionTest& t) {
         fs::path u = t.makeUpdate();
         // The link points out of the bundle and is signed with the right key, yet the candidate
         // is still refused at the signature check.
         fs::create_symlink("../../../../Applications", u / "Contents/Resources/apps");
         testing::signWithTool(t.key_, u);
         return t.archive(u);
       },
       "Mirelo.app", "Update signature mismatch"},
      {"not an archive",
       [](ExtractionTest& t) {
         // Plain text under a .zip name makes unzip fail before any identity or signature check.
         writeFile(t.dir_ / "update.zip", "not a zip");
         return t.dir_ / "update.zip";
       },
       "Mirelo.app", "Update preparation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds build/ or rewrites update.zip, so no case sees the previous one's
    // archive.
    fs::path zip = c.make(*this);
    EXPECT_EQ(extract(zip, c.bundle), c.expected);
  }
}

TEST_F(ExtractionTest, CancelledBeforeTheToolStarts) {
  fs::path update = makeUpdate();
  testing::signWithTool(key_, update);
  fs::path zip = archive(update);
  // Cancelled before extract starts, so the staging folder is expected to stay empty: unzip never
  // ran.
  work_.cancel();
  UpdateStaging staging(installed_.parent);
  EXPECT_EQ(outcomeOf([&] {
              install::extract(work_, zip, ArchiveContents{"Mirelo.app", 0, std::nullopt}, staging, installed_, "2.0");
            }),
            "cancelled");
  EXPECT_TRUE(fs::is_empty(staging.directory()));
}

TEST_F(ExtractionTest, CancellationIsPolledBeforeTheWalkAndEvery256Files) {
  struct Case {
    int files;
    int checkpoints;
  };
  // Checkpoints are one before the walk plus one per 256 files: 255 gives 1, 256 gives 2, 511
  // gives 2 and 512 gives 3.
  const Case cases[] = {{255, 1}, {256, 2}, {511, 2}, {512, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    fs::path update = makeUpdate();
    fillTo(update, c.files);
    testing::signWithTool(key_, update);
    fs::path zip = archive(update);
    int checkpoints = 0;
    work_.setCheckpointForTesting([&] { ++checkpoints; });
    fs::path candidate;
    EXPECT_EQ(extract(zip, "Mirelo.app", "2.0", &candidate), "ok");
    // The boundaries are those of the regular files that the walk visits.
    EXPECT_EQ(regularFilesIn(candidate), c.files);
    EXPECT_EQ(checkpoints, c.checkpoints);
  }
}

TEST_F(ExtractionTest, CancellationNoticedAtACheckpointStopsTheFlush) {
  fs::path update = makeUpdate();
  // With 300 files, checkpoints come before the walk and after file 256; cancelling at the first
  // stops before any flush, at the second partway through.
  fillTo(update, 300);
  testing::signWithTool(key_, update);
  fs::path zip = archive(update);
  for (int cancelAt : {1, 2}) {
    SCOPED_TRACE(cancelAt);
    // Clears the previous iteration's cancellation, which would otherwise stop the next extraction
    // before unzip with no checkpoint at all.
    work_.resetForTesting();
    int checkpoints = 0;
    work_.setCheckpointForTesting([&] {
      if (++checkpoints == cancelAt) work_.cancel();
    });
    EXPECT_EQ(extract(zip), "cancelled");
    // A count equal to cancelAt shows no checkpoint ran after the one that noticed the
    // cancellation.
    EXPECT_EQ(checkpoints, cancelAt);
  }
}

// Links to a folder full of files and to a file: if the walk went through them, more than
// 255 files would be visited and a second checkpoint would come.
TEST_F(ExtractionTest, LinksAreNeitherFollowedNorFlushed) {
  fs::path update = makeUpdate();
  // 255 files keeps the walk under the 256 boundary, so any file reached through a link would add
  // a checkpoint.
  fillTo(update, 255);
  fs::create_directory_symlink("fill", update / "Contents/Resources/fill-link");
  fs::create_symlink("fill/f10", update / "Contents/Resources/file-link");
  testing::signWithTool(key_, update);
  fs::path zip = archive(update);
  int checkpoints = 0;
  work_.setCheckpointForTesting([&] { ++checkpoints; });
  fs::path candidate;
  EXPECT_EQ(extract(zip, "Mirelo.app", "2.0", &candidate), "ok");
  // Only the checkpoint before the walk, so neither link was followed.
  EXPECT_EQ(checkpoints, 1);
  EXPECT_TRUE(fs::is_symlink(candidate / "Contents/Resources/fill-link"));
}

}  // namespace
}  // namespace mirelo
