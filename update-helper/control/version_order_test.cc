// Versions only go up, end to end: a correctly signed update that is not above the installed
// version (an older release with a known hole, or the same one replayed) is refused by the
// background preparation and by the session, and a parked candidate that a newer install has
// overtaken is not adopted. The installed application stays as it was and no staging folder
// is left.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.h"
#include "update-helper/control/session_fixture.h"

namespace mirelo {
namespace {

using namespace session_testing;
namespace fs = std::filesystem;

const char kNotNewer[] = "Update is not newer than the installed version";
const char kNotNewerKind[] = "update-is-not-newer-than-the-installed-version";

// Versions that are not above the installed 1.0.0: the same written two ways, an older one and
// a prerelease of the installed one.
const char* const kNotAbove[] = {"1.0.0", "1.0", "0.9.5", "1.0.0-rc.1"};

class VersionOrder : public Session {
 protected:
  json sessionRequest(const fs::path& archive, const std::string& version) const {
    return json{{"archive", archive.string()}, {"executable", executable()}, {"version", version},
                {"pid", application_->pid()}};
  }

  ProcessResult prepare(const fs::path& archive, const std::string& version) {
    testing::writeFile(prepare_ / "request.json", json{{"archive", archive.string()},
                                                       {"executable", executable()},
                                                       {"version", version},
                                                       {"tag", "stable-" + version}}
                                                      .dump());
    return testing::runProcess({tool("mirelo-update-helper"), "--prepare", prepare_});
  }

  // A candidate of 2.0.0 parked by a background preparation, then 3.0.0 installed by other
  // means. Returns the parked candidate's staging folder.
  fs::path parkThenOvertake() {
    prepareInBackground();
    const fs::path parked = json::parse(testing::readFile(prepare_ / "prepared.json"))["staging"].get<std::string>();
    fs::remove_all(installed());
    makeBundle(applications_, "3.0.0");
    return parked;
  }

  json preparationFailure() const { return json::parse(testing::readFile(prepare_ / "failure.json")); }

  void expectUntouched(const std::string& version) {
    expectInstalled(version);
    EXPECT_TRUE(stagingFolders(applications_).empty()) << "left: " << stagingFolders(applications_).size();
  }
};

TEST_F(VersionOrder, APreparationOfAnUpdateThatIsNotNewerFailsAndLeavesNothing) {
  for (const char* version : kNotAbove) {
    SCOPED_TRACE(version);
    const ProcessResult result = prepare(makeArchive(version), version);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out + result.err, "");
    const json record = preparationFailure();
    EXPECT_EQ(record["reason"], kNotNewer);
    EXPECT_EQ(record["stage"], "background");
    EXPECT_EQ(record["detail"], std::string("the update is version \"") + version +
                                    "\", the installed application is version \"1.0.0\"");
    EXPECT_FALSE(fs::exists(prepare_ / "prepared.json"));
    expectUntouched("1.0.0");
  }
  // The next release still prepares.
  const ProcessResult next = prepare(archive_, "2.0.0");
  EXPECT_EQ(next.exitCode, 0) << whyPreparationFailed(next);
}

TEST_F(VersionOrder, ASessionForAnUpdateThatIsNotNewerRecordsTheRefusalAndInstallsNothing) {
  for (const char* version : kNotAbove) {
    SCOPED_TRACE(version);
    fs::remove(jobs_ / "launcher-events.jsonl");
    fs::remove(session_ / "failure.json");
    nextRound();
    writeRequest(sessionRequest(makeArchive(version), version).dump());
    startSession();
    EXPECT_EQ(exitCode(), 0);
    EXPECT_EQ(failure(), (json{{"stage", "preparing"}, {"reason", kNotNewer}}));
    const std::vector<json> lines = events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "update-preparation-failed");
    EXPECT_EQ(lines[0]["stage"], "preparing");
    EXPECT_EQ(lines[0]["kind"], kNotNewerKind);
    EXPECT_EQ(lines[0]["version"], version);
    EXPECT_FALSE(isReady());
    EXPECT_EQ(startedLog(), "");
    expectUntouched("1.0.0");
  }
}

// A candidate parked for 2.0.0, then 3.0.0 installed by other means: the session does not
// adopt the parked candidate, falls back to the archive and refuses it the same way.
TEST_F(VersionOrder, AParkedCandidateOvertakenByANewerInstallIsNotAdopted) {
  const fs::path parked = parkThenOvertake();

  writeRequest(request(true).dump());
  startSession();
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(failure(), (json{{"stage", "preparing"}, {"reason", kNotNewer}}));
  const std::vector<json> lines = events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["outcome"], "update-prepared-fallback");
  EXPECT_EQ(lines[0]["stage"], "adopting");
  EXPECT_EQ(lines[0]["kind"], kNotNewerKind);
  EXPECT_EQ(lines[1]["outcome"], "update-preparation-failed");
  EXPECT_EQ(lines[1]["kind"], kNotNewerKind);
  EXPECT_FALSE(fs::exists(parked));
  EXPECT_FALSE(isReady());
  expectUntouched("3.0.0");
}

// The same overtaken candidate, met by the next background preparation instead of a session.
TEST_F(VersionOrder, APreparationDoesNotKeepAParkedCandidateThatIsNoLongerNewer) {
  const fs::path parked = parkThenOvertake();

  const ProcessResult result = prepare(archive_, "2.0.0");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(preparationFailure()["reason"], kNotNewer);
  EXPECT_FALSE(fs::exists(prepare_ / "prepared.json"));
  EXPECT_FALSE(fs::exists(parked));
  expectUntouched("3.0.0");
}

}  // namespace
}  // namespace mirelo
