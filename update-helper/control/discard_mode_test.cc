// Black-box test of "--discard": the real helper on a real work directory with real staging
// folders beside a stand-in for the installed application.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/records.h"

namespace mirelo {
namespace {

namespace stdfs = std::filesystem;
using ::mirelo::testing::namesIn;
using ::mirelo::testing::programPath;
using ::mirelo::testing::ProcessResult;
using ::mirelo::testing::readFile;
using ::mirelo::testing::runProcess;
using ::mirelo::testing::TempDir;
using ::mirelo::testing::writeFile;

StagingClaim stagingWithCandidate(const stdfs::path& parent) {
  UpdateStaging staging(parent);
  stdfs::create_directories(staging.directory() / "prepared" / "Contents");
  writeFile(staging.directory() / "prepared" / "Contents" / "Info.plist", "new");
  stdfs::create_directory_symlink(parent / "Mirelo.app", staging.directory() / "prepared" / "Installed");
  return StagingClaim{staging.directory().string(), staging.device(), staging.inode()};
}

TEST(DiscardMode, RemovesTheRecordsAndTheirProvenFoldersOnly) {
  TempDir dir;
  const stdfs::path work = dir / "work";
  const stdfs::path applications = dir / "Applications";
  stdfs::create_directories(work);
  stdfs::create_directories(applications / "Mirelo.app" / "Contents");
  writeFile(applications / "Mirelo.app" / "Contents" / "Info.plist", "installed");

  const StagingClaim claimed = stagingWithCandidate(applications);
  const StagingClaim prepared = stagingWithCandidate(applications);
  PreparedCandidate candidate;
  candidate.staging = prepared.staging;
  candidate.stagingDevice = prepared.stagingDevice;
  candidate.stagingInode = prepared.stagingInode;
  candidate.bundle = "Mirelo.app";
  writeRecord(claimed, work / "claim.json");
  writeRecord(candidate, work / "prepared.json");
  writeFile(work / "request.json", "{}");
  writeFile(work / "failure.json", R"({"stage":"background","reason":"x"})");

  const ProcessResult result =
      runProcess({programPath("mirelo-update-helper").string(), "--discard", work.string()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(namesIn(work),
            (std::vector<std::string>{"active.lock", "discarded.json", "failure.json", "request.json"}));
  EXPECT_EQ(readFile(work / "failure.json"), R"({"stage":"background","reason":"x"})");
  // What went is reported.
  const nlohmann::json report = nlohmann::json::parse(readFile(work / "discarded.json"));
  EXPECT_EQ(report["removed"], (nlohmann::json{claimed.staging, prepared.staging}));
  EXPECT_EQ(report["kept"], nlohmann::json::array());
  EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Mirelo.app"});
  EXPECT_EQ(readFile(applications / "Mirelo.app" / "Contents" / "Info.plist"), "installed");
}

TEST(DiscardMode, DropsARecordThatNamesSomethingElseAndKeepsThatThing) {
  TempDir dir;
  const stdfs::path work = dir / "work";
  stdfs::create_directories(work);
  stdfs::create_directories(dir / "Applications" / "Mirelo.app");
  struct stat status {};
  ASSERT_EQ(::lstat((dir / "Applications").c_str(), &status), 0);
  // A record that names the folder of the installed application with its true identity.
  writeRecord(StagingClaim{(dir / "Applications").string(), static_cast<int64_t>(status.st_dev), status.st_ino},
              work / "prepared.json");
  writeFile(work / "claim.json", "not json");

  const ProcessResult result =
      runProcess({programPath("mirelo-update-helper").string(), "--discard", work.string()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(namesIn(work), (std::vector<std::string>{"active.lock", "discarded.json"}));
  EXPECT_TRUE(stdfs::is_directory(dir / "Applications" / "Mirelo.app"));
  EXPECT_EQ(nlohmann::json::parse(readFile(work / "discarded.json"))["removed"], nlohmann::json::array());
}

// A finished session's records: "staging.json" (a folder made for the archive),
// "previous.json" (the same folder after the swap) and "adopted.json". Each proven folder is
// removed and reported; a record that cannot be read, names another place or a folder whose
// identity changed removes nothing, stays, and the event log says why.
TEST(DiscardMode, SessionRecordsRemoveTheirProvenFoldersAndNothingElse) {
  struct Case {
    const char* name;
    // Writes the session's records; returns the folders that must go and those that must stay.
    std::function<std::pair<std::vector<stdfs::path>, std::vector<stdfs::path>>(const stdfs::path& work,
                                                                                const stdfs::path& applications)>
        set;
    std::vector<std::string> keptReasons;
  };
  const auto folderOf = [](const StagingClaim& claim) { return stdfs::path(claim.staging); };
  const Case cases[] = {
      {"from the archive, swapped: both records name one folder",
       [&](const stdfs::path& work, const stdfs::path& applications) {
         const StagingClaim staging = stagingWithCandidate(applications);
         writeRecord(staging, work / "staging.json");
         writeRecord(staging, work / "previous.json");
         return std::pair{std::vector{folderOf(staging)}, std::vector<stdfs::path>{}};
       },
       {}},
      {"adopted, swapped",
       [&](const stdfs::path& work, const stdfs::path& applications) {
         const StagingClaim staging = stagingWithCandidate(applications);
         PreparedCandidate adopted;
         adopted.staging = staging.staging;
         adopted.stagingDevice = staging.stagingDevice;
         adopted.stagingInode = staging.stagingInode;
         adopted.bundle = "Mirelo.app";
         writeRecord(adopted, work / "adopted.json");
         writeRecord(staging, work / "previous.json");
         return std::pair{std::vector{folderOf(staging)}, std::vector<stdfs::path>{}};
       },
       {}},
      {"a truncated record",
       [&](const stdfs::path& work, const stdfs::path& applications) {
         const StagingClaim staging = stagingWithCandidate(applications);
         writeRecord(staging, work / "previous.json");
         const std::string whole = readFile(work / "previous.json");
         writeFile(work / "previous.json", whole.substr(0, whole.size() / 2));
         return std::pair{std::vector<stdfs::path>{}, std::vector{folderOf(staging)}};
       },
       {"Unreadable update record"}},
      {"a record naming a folder elsewhere, with its true identity",
       [&](const stdfs::path& work, const stdfs::path& applications) {
         const stdfs::path elsewhere = applications.parent_path() / "Documents";
         stdfs::create_directories(elsewhere);
         const StagingClaim staging = stagingWithCandidate(elsewhere);
         writeRecord(staging, work / "staging.json");
         return std::pair{std::vector<stdfs::path>{}, std::vector{folderOf(staging)}};
       },
       {"Unexpected update folder"}},
      {"a record naming the application's own folder",
       [&](const stdfs::path& work, const stdfs::path& applications) {
         struct stat status {};
         ::lstat((applications / "Mirelo.app").c_str(), &status);
         writeRecord(StagingClaim{(applications / "Mirelo.app").string(), static_cast<int64_t>(status.st_dev),
                                  status.st_ino},
                     work / "staging.json");
         return std::pair{std::vector<stdfs::path>{}, std::vector{applications / "Mirelo.app"}};
       },
       {"Unexpected update folder"}},
      {"a folder whose identity changed",
       [&](const stdfs::path& work, const stdfs::path& applications) {
         const StagingClaim staging = stagingWithCandidate(applications);
         writeRecord(staging, work / "previous.json");
         // Another folder of the same name, made while the first still exists so that it
         // cannot get the same inode back.
         const stdfs::path other = staging.staging + ".other";
         stdfs::create_directory(other);
         stdfs::permissions(other, stdfs::perms::owner_all);
         stdfs::remove_all(staging.staging);
         stdfs::rename(other, staging.staging);
         return std::pair{std::vector<stdfs::path>{}, std::vector{folderOf(staging)}};
       },
       {"Update folder identity changed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path jobs = dir / "jobs";
    const stdfs::path work = jobs / "session";
    const stdfs::path applications = dir / "Applications";
    stdfs::create_directories(work);
    stdfs::create_directories(applications / "Mirelo.app" / "Contents" / "MacOS");
    writeFile(work / "native-install.json",
              nlohmann::json{{"archive", (dir / "u.zip").string()},
                             {"executable", (applications / "Mirelo.app/Contents/MacOS/Mirelo").string()},
                             {"version", "2.0.0"},
                             {"pid", 1}}
                  .dump());
    const auto [removed, kept] = c.set(work, applications);

    const ProcessResult result = runProcess({programPath("mirelo-update-helper").string(), "--discard", work.string()});
    EXPECT_EQ(result.exitCode, 0);
    for (const stdfs::path& folder : removed) EXPECT_FALSE(stdfs::exists(folder)) << folder;
    for (const stdfs::path& folder : kept) EXPECT_TRUE(stdfs::exists(folder)) << folder;
    EXPECT_TRUE(stdfs::exists(applications / "Mirelo.app" / "Contents" / "MacOS"));

    const nlohmann::json report = nlohmann::json::parse(readFile(work / "discarded.json"));
    std::vector<std::string> reported;
    for (const stdfs::path& folder : removed) reported.push_back(folder.string());
    EXPECT_EQ(report["removed"], nlohmann::json(reported));
    ASSERT_EQ(report["kept"].size(), c.keptReasons.size()) << report.dump();
    std::vector<std::string> loggedKinds;
    const stdfs::path log = jobs / "launcher-events.jsonl";
    if (stdfs::exists(log)) {
      std::istringstream lines(readFile(log));
      for (std::string line; std::getline(lines, line);) {
        const nlohmann::json event = nlohmann::json::parse(line);
        EXPECT_EQ(event["outcome"], "update-staging-kept");
        EXPECT_EQ(event["stage"], "discard");
        EXPECT_EQ(event["version"], "2.0.0");
        loggedKinds.push_back(event["kind"]);
      }
    }
    ASSERT_EQ(loggedKinds.size(), c.keptReasons.size());
    for (size_t i = 0; i < c.keptReasons.size(); ++i) {
      EXPECT_EQ(report["kept"][i]["reason"], c.keptReasons[i]);
      // The kept record stays for whoever looks into it.
      EXPECT_TRUE(stdfs::exists(work / report["kept"][i]["record"].get<std::string>()));
    }
    // Records whose folders went are forgotten, but "adopted.json", the application's to remove.
    if (c.keptReasons.empty()) {
      EXPECT_FALSE(stdfs::exists(work / "staging.json"));
      EXPECT_FALSE(stdfs::exists(work / "previous.json"));
    }
  }
}

}  // namespace
}  // namespace mirelo
