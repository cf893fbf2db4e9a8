/*
 * Tests identity checking against a real signed bundle. Each test starts with two signing keys and
 * an installed "Mirelo.app" (com.example.mirelo, 1.0) signed with the first key. outcomeOf returns
 * "ok" on success or the failure's message, so each case compares literal texts. The tests cover
 * link resolution, installed bundles that cannot be verified, the order of the volume and
 * writability checks, candidate identity, version ordering, the code hash and checks of a prepared
 * signature.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "codesign/codesign.h"
#include "testing/bundle_fixture.h"
#include "testing/failure_capture.h"
#include "testing/test_support.h"
#include "update-helper/install/identity.h"
#include "update-helper/common/install_failure.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testing::outcomeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// These are written out literally, so a change of wording in any message makes the tests fail.
const char kCannotVerify[] = "Cannot verify installed application identity";
const char kMismatch[] = "Update identity mismatch";
const char kNotNewer[] = "Update is not newer than the installed version";
const char kChanged[] = "Prepared update signature changed";

class IdentityTest : public ::testing::Test {
 public:
  // otherKey_ is used only to sign bundles as another developer.
  void SetUp() override {
    key_ = testing::makeSigningKey(dir_ / "developer.pem");
    otherKey_ = testing::makeSigningKey(dir_ / "other.pem");
    fs::create_directories(applications_);
    testing::writeBundle(installed_, {"com.example.mirelo", "1.0", "Mirelo"});
    testing::signWithTool(key_, installed_);
  }

  // Parses the "cdhash=" line that mirelo-codesign show prints; the +7 skips that prefix and the
  // text runs to the end of the line.
  std::string shownCdhash(const fs::path& bundle) {
    testing::ProcessResult shown =
        testing::runProcess({testing::programPath("mirelo-codesign").string(), "show", bundle.string()});
    size_t start = shown.out.find("cdhash=") + 7;
    return shown.out.substr(start, shown.out.find('\n', start) - start);
  }

  TempDir dir_;
  fs::path key_;
  fs::path otherKey_;
  // This depends on declaration order: dir_ is constructed before applications_, which is
  // constructed before installed_.
  fs::path applications_ = dir_ / "Applications";
  fs::path installed_ = applications_ / "Mirelo.app";
};

TEST_F(IdentityTest, InspectsTheInstalledApplicationAtItsResolvedLocation) {
  // The path goes through a link and includes "./" and a trailing slash, and all three must
  // resolve away.
  fs::create_directory_symlink(applications_, dir_ / "Shortcut");
  InstalledApplication app = install::inspectInstalled(dir_ / "Shortcut/./Mirelo.app/");
  // The comparison uses the canonical path because inspectInstalled resolves every link, including
  // any in the temporary folder's own path.
  const fs::path real = fs::canonical(applications_);
  EXPECT_EQ(app.bundle, real / "Mirelo.app");
  EXPECT_EQ(app.parent, real);
  EXPECT_EQ(app.identifier, "com.example.mirelo");
  ASSERT_TRUE(app.requirement);
  EXPECT_EQ(app.requirement->text(),
            codesign::StaticCode::createWithPath(installed_).designatedRequirement().text());

  // A link to the bundle itself resolves too.
  fs::create_directory_symlink(installed_, dir_ / "Mirelo.app");
  EXPECT_EQ(install::inspectInstalled(dir_ / "Mirelo.app").bundle, real / "Mirelo.app");
}

TEST_F(IdentityTest, InstalledApplicationsThatCannotBeVerified) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // Each case damages a freshly signed bundle in one way, and each must end in "cannot verify".
  const Case cases[] = {
      {"unsigned", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); }},
      {"Info.plist missing", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); }},
      {"Info.plist not a dictionary",
       [](const fs::path& b) {
         // The plist is valid, but its top level is an array.
         writeFile(b / "Contents/Info.plist", "<plist version=\"1.0\"><array><string>x</string></array></plist>");
       }},
      {"identifier not a string",
       [](const fs::path& b) {
         writeFile(b / "Contents/Info.plist",
                   "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>");
       }},
      {"bundle missing", [](const fs::path& b) { fs::remove_all(b); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bundle is rebuilt for every case, since each change is destructive.
    fs::remove_all(installed_);
    testing::writeBundle(installed_, {"com.example.mirelo", "1.0", "Mirelo"});
    testing::signWithTool(key_, installed_);
    c.change(installed_);
    EXPECT_EQ(outcomeOf([&] { install::inspectInstalled(installed_); }), kCannotVerify);
  }
}

TEST_F(IdentityTest, TheVolumeIsCheckedFirst) {
  // The parent here is on a filesystem that is not APFS.
  EXPECT_EQ(outcomeOf([] { install::inspectInstalled("/proc/self/Mirelo.app"); }),
            "Atomic updates require a local APFS volume");
  // A parent that does not exist cannot be inspected.
  EXPECT_EQ(outcomeOf([&] { install::inspectInstalled(dir_ / "missing/folder/Mirelo.app"); }),
            "Cannot inspect update volume");
}

// Root may write anywhere, so the check runs in a child that has become an ordinary user.
TEST_F(IdentityTest, AFolderThatIsNotWritableIsRefusedBeforeTheSignature) {
  // Only root can switch users, so without root the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // With the signature removed, the outcome would be "cannot verify" if the signature were read
  // before writability was checked.
  fs::remove_all(installed_ / "Contents/_CodeSignature");
  // Mode 0755 lets the other user enter and read the folders but not write to them.
  for (const fs::path& folder : {dir_.path(), applications_}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  const std::string outcome = testing::runInChild([&] {
    // The group is dropped before the user, because after setuid an unprivileged process can no
    // longer change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("cannot switch user");
    return outcomeOf([&] { install::inspectInstalled(installed_); });
  });
  EXPECT_EQ(outcome, "Update folder is not writable");
}

TEST_F(IdentityTest, CandidateIdentity) {
  InstalledApplication app = install::inspectInstalled(installed_);
  const fs::path candidate = dir_ / "Candidate.app";
  struct Case {
    const char* name;
    std::string plist;  // Contents/Info.plist; empty: none
    std::string version;
    std::string expected;
  };
  auto plist = [](const std::string& identifier, const std::string& version) {
    return testing::infoPlistXml({{"CFBundleIdentifier", identifier}, {"CFBundleShortVersionString", version}});
  };
  const Case cases[] = {
      {"same application, requested version", plist("com.example.mirelo", "2.0"), "2.0", "ok"},
      {"identifier differs in case", plist("com.example.Mirelo", "2.0"), "2.0", kMismatch},
      {"other identifier", plist("com.example.other", "2.0"), "2.0", kMismatch},
      {"other version", plist("com.example.mirelo", "2.0.1"), "2.0", kMismatch},
      // Equal under canonical equivalence, so the same version as requested; but only ASCII
      // versions can be ordered.
      {"version decomposed, requested composed", plist("com.example.mirelo", "2.0-be\xCC\x81ta"), "2.0-b\xC3\xA9ta",
       kMismatch},
      {"version is a number",
       "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.mirelo</string>"
       "<key>CFBundleShortVersionString</key><real>2.0</real></dict></plist>",
       "2.0", kMismatch},
      {"no version", testing::infoPlistXml({{"CFBundleIdentifier", "com.example.mirelo"}}), "2.0", kMismatch},
      {"top level is an array", "<plist version=\"1.0\"><array/></plist>", "2.0", kMismatch},
      {"no Info.plist", "", "2.0", kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(candidate);
    fs::create_directories(candidate / "Contents");
    // An empty plist string leaves Contents without an Info.plist.
    if (!c.plist.empty()) writeFile(candidate / "Contents/Info.plist", c.plist);
    EXPECT_EQ(outcomeOf([&] { install::requireIdentity(candidate, app, c.version); }), c.expected);
  }

  // An Info.plist reached through a link is not read.
  fs::remove_all(candidate);
  fs::create_directories(candidate / "Contents");
  writeFile(dir_ / "elsewhere.plist", plist("com.example.mirelo", "2.0"));
  fs::create_symlink(dir_ / "elsewhere.plist", candidate / "Contents/Info.plist");
  EXPECT_EQ(outcomeOf([&] { install::requireIdentity(candidate, app, "2.0"); }), kMismatch);
}

// Versions only go up: the candidate must be above what is installed, and both must be
// release versions for that to mean anything.
TEST_F(IdentityTest, TheCandidateMustBeNewerThanTheInstalledApplication) {
  const fs::path candidate = dir_ / "Candidate.app";
  struct Case {
    std::optional<std::string> installed;  // nothing: the installed Info.plist has no version
    std::string candidate;
    std::string expected;
  };
  // Components compare as numbers (1.9 < 1.10), trailing zero components compare equal (2.0 =
  // 2.0.0), and a prerelease sorts below its release.
  const Case cases[] = {
      {"1.0", "2.0", "ok"},
      {"1.0", "1.0.1", "ok"},
      {"1.9", "1.10", "ok"},
      {"2.0-beta.2", "2.0-beta.10", "ok"},
      {"2.0-rc.1", "2.0", "ok"},
      {"2.0", "1.5", kNotNewer},
      {"2.0", "2.0", kNotNewer},
      {"2.0", "2.0.0", kNotNewer},
      {"2.0", "2.0.0.0", kNotNewer},
      {"2.0", "2.0-rc.1", kNotNewer},
      {"1.10", "1.9", kNotNewer},
      {"1.0", "2.0+build.5", kMismatch},
      {"1.0", "v2.0", kMismatch},
      {"1.0", "2.0.0.0.1", kMismatch},
      {"1.0", "02.0", kMismatch},
      {"1.0 (beta)", "2.0", kMismatch},
      {"", "2.0", kMismatch},
      {std::nullopt, "2.0", kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed.value_or("none") + " -> " + c.candidate);
    // The installed version is overwritten per case, so the installed side is tested without
    // rewriting its Info.plist.
    InstalledApplication app = install::inspectInstalled(installed_);
    app.version = c.installed;
    fs::remove_all(candidate);
    fs::create_directories(candidate / "Contents");
    writeFile(candidate / "Contents/Info.plist",
              testing::infoPlistXml({{"CFBundleIdentifier", "com.example.mirelo"}, {"CFBundleShortVersionString", c.candidate}}));
    // The requested version equals the candidate's text, so only the ordering and the version's
    // form decide the outcome.
    EXPECT_EQ(outcomeOf([&] { install::requireIdentity(candidate, app, c.candidate); }), c.expected);
  }

  // The installed version is read from the installed Info.plist, and the detail names both.
  EXPECT_EQ(install::inspectInstalled(installed_).version, "1.0");
  // A real installed 1.0 against a candidate 0.9, checked below for both the message and the
  // detail.
  writeFile(candidate / "Contents/Info.plist",
            testing::infoPlistXml({{"CFBundleIdentifier", "com.example.mirelo"}, {"CFBundleShortVersionString", "0.9"}}));
  try {
    install::requireIdentity(candidate, install::inspectInstalled(installed_), "0.9");
    // The call is reached only if requireIdentity did not throw.
    ADD_FAILURE() << "an older version was accepted";
  } catch (const InstallFailure& failure) {
    EXPECT_EQ(failure.message(), kNotNewer);
    EXPECT_EQ(failure.detail(), "the update is version \"0.9\", the installed application is version \"1.0\"");
  }
}

TEST_F(IdentityTest, CodeHashIsTheCodeDirectoryHash) {
  // 40 characters is a 20-byte hash written in hex.
  std::string cdhash = install::codeHash(codesign::StaticCode::createWithPath(installed_));
  EXPECT_EQ(cdhash.size(), 40u);
  EXPECT_EQ(cdhash, shownCdhash(installed_));
}

TEST_F(IdentityTest, PreparedSignature) {
  // This requirement comes from the installed bundle, which was signed with key_.
  const std::shared_ptr<const codesign::Requirement> requirement =
      install::inspectInstalled(installed_).requirement;
  const fs::path prepared = dir_ / "Prepared.app";
  struct Case {
    const char* name;
    std::function<void(IdentityTest&, const fs::path&)> change;
    bool recordedAfterChange;  // the cdhash is taken after the change
    std::string expected;
  };
  const Case cases[] = {
      {"untouched", [](IdentityTest&, const fs::path&) {}, false, "ok"},
      // Resources are not validated here; the inventory digest covers them.
      {"resource changed", [](IdentityTest&, const fs::path& b) { writeFile(b / "Contents/Resources/readme.txt", "x"); },
       false, "ok"},
      {"signed again by the same developer",
       [](IdentityTest& t, const fs::path& b) {
         // Signing again after a resource change gives a new code-directory hash, which differs
         // from the one recorded before.
         writeFile(b / "Contents/Resources/readme.txt", "x");
         testing::signWithTool(t.key_, b);
       },
       false, kChanged},
      {"signed by another developer", [](IdentityTest& t, const fs::path& b) { testing::signWithTool(t.otherKey_, b); },
       true, kChanged},
      {"Info.plist changed",
       [](IdentityTest&, const fs::path& b) {
         // Even with the hash taken again, a changed Info.plist breaks the signature check itself.
         writeFile(b / "Contents/Info.plist", readFile(b / "Contents/Info.plist") + "\n");
       },
       true, kChanged},
      {"signature removed", [](IdentityTest&, const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); },
       false, kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prepared);
    testing::writeBundle(prepared, {"com.example.mirelo", "2.0", "Mirelo"});
    testing::signWithTool(key_, prepared);
    std::string recorded = shownCdhash(prepared);
    c.change(*this, prepared);
    // The hash is taken again only while a signature exists to show one.
    if (c.recordedAfterChange && fs::exists(prepared / "Contents/_CodeSignature")) recorded = shownCdhash(prepared);
    EXPECT_EQ(outcomeOf([&] { install::requireSignature(prepared, *requirement, recorded); }), c.expected);
  }
  // The installed bundle satisfies the requirement, so only the all-zero hash causes the failure.
  EXPECT_EQ(outcomeOf([&] { install::requireSignature(installed_, *requirement, std::string(40, '0')); }),
            kChanged);
}

}  // namespace
}  // namespace mirelo
