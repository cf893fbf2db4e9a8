// Black-box test of "--discard": the real helper on a real work directory with real staging
// folders beside a stand-in for the installed application.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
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

// Creates a staging folder under parent, puts a candidate bundle in it with
// "prepared/Contents/Info.plist" reading "new", and adds the symlink "prepared/Installed" pointing
// back at parent's installed application. It returns a claim holding the folder's path, device and
// inode, which is the identity a record must carry.
StagingClaim stagingWithCandidate(const stdfs::path& parent) {
  UpdateStaging staging(parent);
  stdfs::create_directories(staging.directory() / "prepared" / "Contents");
  writeFile(staging.directory() / "prepared" / "Contents" / "Info.plist", "new");
  // The link points into the installed application, so removing the staging folder must drop the
  // link without following it; the first test checks that the installed Info.plist still reads
  // "installed".
  stdfs::create_directory_symlink(parent / "Mirelo.app", staging.directory() / "prepared" / "Installed");
  return StagingClaim{staging.directory().string(), staging.device(), staging.inode()};
}

// A preparation directory with two staging folders, one recorded as a plain StagingClaim in
// claim.json and one as a PreparedCandidate in prepared.json. Both records and both folders must
// go, while unrelated files survive byte for byte.
TEST(DiscardMode, RemovesTheRecordsAndTheirProvenFoldersOnly) {
  TempDir dir;
  const stdfs::path work = dir / "work";
  const stdfs::path applications = dir / "Applications";
  stdfs::create_directories(work);
  stdfs::create_directories(applications / "Mirelo.app" / "Contents");
  writeFile(applications / "Mirelo.app" / "Contents" / "Info.plist", "installed");

  const StagingClaim claimed = stagingWithCandidate(applications);
  const StagingClaim prepared = stagingWithCandidate(applications);
  // The candidate takes the second folder's identity field by field, so each record kind names a
  // different real folder.
  PreparedCandidate candidate;
  candidate.staging = prepared.staging;
  candidate.stagingDevice = prepared.stagingDevice;
  candidate.stagingInode = prepared.stagingInode;
  candidate.bundle = "Mirelo.app";
  writeRecord(claimed, work / "claim.json");
  writeRecord(candidate, work / "prepared.json");
  // These two files are not records, and the helper must leave both untouched.
  writeFile(work / "request.json", "{}");
  writeFile(work / "failure.json", R"({"stage":"background","reason":"x"})");

  const ProcessResult result =
      runProcess({programPath("mirelo-update-helper").string(), "--discard", work.string()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // Nothing else happens in a preparation directory: no report, no event.
  EXPECT_EQ(namesIn(work), (std::vector<std::string>{"active.lock", "failure.json", "request.json"}));
  EXPECT_EQ(readFile(work / "failure.json"), R"({"stage":"background","reason":"x"})");
  // Nothing is created beside the work directory either.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"Applications", "work"}));
  // Both staging folders were made inside applications, so a listing of only the bundle means both
  // were removed.
  EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Mirelo.app"});
  EXPECT_EQ(readFile(applications / "Mirelo.app" / "Contents" / "Info.plist"), "installed");
}

// A record whose path and identity both match a real folder is still refused when that folder is
// not a staging folder. In a preparation directory, a refused or unparsable record is deleted
// rather than kept, unlike the session records in the next test.
TEST(DiscardMode, DropsARecordThatNamesSomethingElseAndKeepsThatThing) {
  TempDir dir;
  const stdfs::path work = dir / "work";
  stdfs::create_directories(work);
  stdfs::create_directories(dir / "Applications" / "Mirelo.app");
  struct stat status {};
  // lstat gives the identity of the path itself rather than a symlink target; the cast fits st_dev
  // to the claim's signed device field.
  ASSERT_EQ(::lstat((dir / "Applications").c_str(), &status), 0);
  // A record that names the folder of the installed application with its true identity.
  writeRecord(StagingClaim{(dir / "Applications").string(), static_cast<int64_t>(status.st_dev), status.st_ino},
              work / "prepared.json");
  writeFile(work / "claim.json", "not json");

  const ProcessResult result =
      runProcess({programPath("mirelo-update-helper").string(), "--discard", work.string()});
  EXPECT_EQ(result.exitCode, 0);
  // Both the refused prepared.json and the unparsable claim.json are gone, while the folder they
  // named is untouched.
  EXPECT_EQ(namesIn(work), (std::vector<std::string>{"active.lock"}));
  EXPECT_TRUE(stdfs::is_directory(dir / "Applications" / "Mirelo.app"));

  // An empty directory gets its lock file and nothing else.
  const stdfs::path empty = dir / "empty";
  // A directory with no records at all must still succeed with exit code 0.
  stdfs::create_directories(empty);
  EXPECT_EQ(runProcess({programPath("mirelo-update-helper").string(), "--discard", empty.string()}).exitCode, 0);
  EXPECT_EQ(namesIn(empty), (std::vector<std::string>{"active.lock"}));
}

// A finished session's records: "staging.json" (a folder made for the archive),
// "previous.json" (the same folder after the swap) and "adopted.json", in a session whose new
// version confirmed its start. Each proven folder is removed and reported; a record that
// cannot be read, names another place or a folder whose identity changed removes nothing,
// stays, and the event log says why.
TEST(DiscardMode, SessionRecordsRemoveTheirProvenFoldersAndNothingElse) {
  // set writes one case's records and returns the folders expected to be removed and those
  // expected to stay. keptReasons gives, in report order, the expected reason for each kept entry,
  // and its length is also the expected number of logged events.
  struct Case {
    const char* name;
    // Writes the session's records; returns the folders that must go and those that must stay.
    std::function<std::pair<std::vector<stdfs::path>, std::vector<stdfs::path>>(const stdfs::path& work,
                                                                                const stdfs::path& applications)>
        set;
    std::vector<std::string> keptReasons;
  };
  // A claim's staging string is the folder path that the report lists.
  const auto folderOf = [](const StagingClaim& claim) { return stdfs::path(claim.staging); };
  const Case cases[] = {
      {"from the archive, swapped: both records name one folder",
       [&](const stdfs::path& work, const stdfs::path& applications) {
         // Both records name one folder, so the report must list it once. Two records naming X
         // give removed == [X], not [X, X].
         const StagingClaim staging = stagingWithCandidate(applications);
         writeRecord(staging, work / "staging.json");
         writeRecord(staging, work / "previous.json");
         return std::pair{std::vector{folderOf(staging)}, std::vector<stdfs::path>{}};
       },
       {}},
      {"adopted, swapped",
       [&](const stdfs::path& work, const stdfs::path& applications) {
         // The adopted record carries no candidateInode here; the confirmed phase alone lets the
         // folder go.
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
         // Keeping the first half of the bytes leaves JSON that no longer parses.
         writeFile(work / "previous.json", whole.substr(0, whole.size() / 2));
         return std::pair{std::vector<stdfs::path>{}, std::vector{folderOf(staging)}};
       },
       {"Unreadable update record"}},
      {"a record naming a folder elsewhere, with its true identity",
       [&](const stdfs::path& work, const stdfs::path& applications) {
         // Documents sits beside Applications, so the staging folder is genuine and its identity
         // intact, but it lies outside the application's folder.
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
         // The record names the installed bundle itself with its true identity, and the bundle
         // must survive.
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
         // The original is removed and its name is taken by the renamed folder. The path now
         // resolves to a directory whose inode differs from the recorded one.
         stdfs::remove_all(staging.staging);
         stdfs::rename(other, staging.staging);
         return std::pair{std::vector<stdfs::path>{}, std::vector{folderOf(staging)}};
       },
       {"Update folder identity changed"}},
  };
  // Each case gets its own temporary tree. The event log is expected in jobs, the parent of the
  // session directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path jobs = dir / "jobs";
    const stdfs::path work = jobs / "session";
    const stdfs::path applications = dir / "Applications";
    stdfs::create_directories(work);
    stdfs::create_directories(applications / "Mirelo.app" / "Contents" / "MacOS");
    // The session description supplies the version 2.0.0 that every logged event must repeat, and
    // an executable path inside applications.
    writeFile(work / "native-install.json",
              nlohmann::json{{"archive", (dir / "u.zip").string()},
                             {"executable", (applications / "Mirelo.app/Contents/MacOS/Mirelo").string()},
                             {"version", "2.0.0"},
                             {"pid", 1}}
                  .dump());
    // ready plus a phase of exactly "complete" marks a confirmed start. The last test shows that
    // without this the folders would be kept as a previous version.
    writeFile(work / "ready", "ready");
    writeFile(work / "phase", "complete");
    const auto [removed, kept] = c.set(work, applications);

    const ProcessResult result = runProcess({programPath("mirelo-update-helper").string(), "--discard", work.string()});
    EXPECT_EQ(result.exitCode, 0);
    for (const stdfs::path& folder : removed) EXPECT_FALSE(stdfs::exists(folder)) << folder;
    for (const stdfs::path& folder : kept) EXPECT_TRUE(stdfs::exists(folder)) << folder;
    // The application's own directory survives every case, including the one whose record names
    // it.
    EXPECT_TRUE(stdfs::exists(applications / "Mirelo.app" / "Contents" / "MacOS"));

    const nlohmann::json report = nlohmann::json::parse(readFile(work / "discarded.json"));
    std::vector<std::string> reported;
    for (const stdfs::path& folder : removed) reported.push_back(folder.string());
    EXPECT_EQ(report["removed"], nlohmann::json(reported));
    // ASSERT stops this case before kept[i] below could be indexed past the end.
    ASSERT_EQ(report["kept"].size(), c.keptReasons.size()) << report.dump();
    std::vector<std::string> loggedKinds;
    const stdfs::path log = jobs / "launcher-events.jsonl";
    // With nothing kept no log may exist, and the empty kinds list then matches an empty
    // keptReasons. Only the number of events is compared with the reasons; their kinds are
    // collected but not checked one by one.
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
    // Each kept entry names its record relative to the work directory, and that record file must
    // still exist.
    for (size_t i = 0; i < c.keptReasons.size(); ++i) {
      EXPECT_EQ(report["kept"][i]["reason"], c.keptReasons[i]);
      // The kept record stays for whoever looks into it.
      EXPECT_TRUE(stdfs::exists(work / report["kept"][i]["record"].get<std::string>()));
    }
    // Records whose folders went are forgotten, but "adopted.json", the application's to remove.
    if (c.keptReasons.empty()) {
      // Only when nothing was kept are both folder records required to be gone; adopted.json is
      // not checked.
      EXPECT_FALSE(stdfs::exists(work / "staging.json"));
      EXPECT_FALSE(stdfs::exists(work / "previous.json"));
    }
  }
}

// Writes a minimal bundle whose Info.plist carries the given version, so the installed copy and
// the staged copy can be told apart by content.
void writeBundle(const stdfs::path& bundle, const std::string& version) {
  stdfs::create_directories(bundle / "Contents" / "MacOS");
  writeFile(bundle / "Contents" / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>com.mirelo.desktop</string>"
            "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n");
}

// On failure the test is marked failed and the zero-initialised status yields 0.
uint64_t inodeOf(const stdfs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

// What a session leaves when it ends without a confirmed start (it expired, was cancelled or
// killed), with 2.0.0 to install over 1.0.0: the previous version stays with its records,
// whichever records name its folder, until "phase" reads exactly "complete"; a folder proven
// to hold only the candidate goes. Nothing of this is logged: it is what the session meant.
TEST(DiscardMode, APreviousVersionStaysUntilTheNewVersionConfirms) {
  // Which records the session left: kStaging writes staging.json only, kAdopted adopted.json only,
  // and the two "AndPrevious" values add previous.json naming the same folder.
  enum class Record { kStaging, kStagingAndPrevious, kAdoptedAndPrevious, kAdopted };
  // installedVersion "" keeps what swapped produced, "-" deletes the installed Info.plist, and any
  // other value rewrites the installed bundle with that version.
  struct Case {
    const char* name;
    Record records;
    std::optional<std::string> phase;  // nothing: no "phase" file
    bool ready;
    bool swapped;                         // the exchange was made: 2.0.0 installed, 1.0.0 in the folder
    std::string installedVersion = "";    // when not what `swapped` gives
    bool removed;
  };
  // Removal happens in three situations: when phase is exactly "complete", when no exchange
  // happened and a 1.0.0 application is readable, or, for adopted, when the folder still holds the
  // inode of candidateInode. "complete\n" is kept, as is a folder whose candidate matches or
  // cannot be compared with the installed version.
  const Case cases[] = {
      {"previous.json, expired", Record::kStagingAndPrevious, "expired", true, true, "", false},
      {"previous.json, killed while installing", Record::kStagingAndPrevious, "installing", true, true, "", false},
      {"previous.json, cancelled after the swap", Record::kStagingAndPrevious, "cancel", true, true, "", false},
      {"previous.json, a confirmation with a line feed", Record::kStagingAndPrevious, "complete\n", true, true, "",
       false},
      {"previous.json, adopted, expired", Record::kAdoptedAndPrevious, "expired", true, true, "", false},
      {"previous.json, confirmed", Record::kStagingAndPrevious, "complete", true, true, "", true},
      {"staging.json, killed between the exchange and previous.json", Record::kStaging, "installing", true, true, "",
       false},
      {"adopted.json, killed between the exchange and previous.json", Record::kAdopted, "installing", true, true, "",
       false},
      {"adopted.json, killed between the exchange and previous.json, confirmed", Record::kAdopted, "complete", true,
       true, "", true},
      {"staging.json, never ready", Record::kStaging, std::nullopt, false, false, "", true},
      {"staging.json, ready, no phase", Record::kStaging, std::nullopt, true, false, "", true},
      {"staging.json, killed before the exchange", Record::kStaging, "installing", true, false, "", true},
      {"adopted.json, killed before the exchange", Record::kAdopted, "installing", true, false, "", true},
      {"staging.json, the same version installed over itself", Record::kStaging, "installing", true, false, "2.0.0",
       false},
      {"staging.json, the installed application unreadable", Record::kStaging, "installing", true, false, "-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path jobs = dir / "jobs";
    const stdfs::path work = jobs / "session";
    const stdfs::path applications = dir / "Applications";
    stdfs::create_directories(work);
    stdfs::create_directories(applications);
    UpdateStaging staging(applications);
    const stdfs::path folder = staging.directory();
    // The claim's identity comes from the staging object, so the records prove the folder in every
    // case.
    const StagingClaim claim{folder.string(), staging.device(), staging.inode()};
    // The candidate in its folder, then the exchange when there was one.
    writeBundle(folder / "Mirelo.app", "2.0.0");
    // The candidate's inode is taken before any exchange. After the renames it belongs to the
    // installed 2.0.0 copy, while the folder holds the inode of the 1.0.0 bundle.
    const uint64_t candidateInode = inodeOf(folder / "Mirelo.app");
    writeBundle(applications / "Mirelo.app", "1.0.0");
    if (c.swapped) {
      // Three renames exchange the two bundles by way of a temporary name. Renaming keeps inodes,
      // so each bundle carries its identity to its new place.
      stdfs::rename(folder / "Mirelo.app", applications / "Mirelo.app.new");
      stdfs::rename(applications / "Mirelo.app", folder / "Mirelo.app");
      stdfs::rename(applications / "Mirelo.app.new", applications / "Mirelo.app");
    }
    // "-" leaves the installed application without a readable version.
    if (c.installedVersion == "-") {
      stdfs::remove(applications / "Mirelo.app" / "Contents" / "Info.plist");
    } else if (!c.installedVersion.empty()) {
      writeBundle(applications / "Mirelo.app", c.installedVersion);
    }
    writeFile(work / "native-install.json",
              nlohmann::json{{"archive", (dir / "u.zip").string()},
                             {"executable", (applications / "Mirelo.app/Contents/MacOS/Mirelo").string()},
                             {"version", "2.0.0"},
                             {"pid", 1}}
                  .dump());
    // Only adopted records carry candidateInode; a plain staging claim has no field to prove what
    // the folder holds.
    if (c.records == Record::kAdopted || c.records == Record::kAdoptedAndPrevious) {
      PreparedCandidate adopted;
      adopted.staging = claim.staging;
      adopted.stagingDevice = claim.stagingDevice;
      adopted.stagingInode = claim.stagingInode;
      adopted.bundle = "Mirelo.app";
      adopted.candidateInode = candidateInode;
      writeRecord(adopted, work / "adopted.json");
    } else {
      writeRecord(claim, work / "staging.json");
    }
    if (c.records == Record::kStagingAndPrevious || c.records == Record::kAdoptedAndPrevious) {
      writeRecord(claim, work / "previous.json");
    }
    if (c.ready) writeFile(work / "ready", "ready");
    if (c.phase) writeFile(work / "phase", *c.phase);
    // The record names present before the run. For kAdoptedAndPrevious this gives ["adopted.json",
    // "previous.json"], so two kept entries are expected, both naming the same folder.
    const std::vector<std::string> records = [&] {
      std::vector<std::string> names;
      for (const char* name : {"adopted.json", "previous.json", "staging.json"}) {
        if (stdfs::exists(work / name)) names.push_back(name);
      }
      return names;
    }();

    const ProcessResult result = runProcess({programPath("mirelo-update-helper").string(), "--discard", work.string()});
    EXPECT_EQ(result.exitCode, 0);
    // The helper prints nothing, whether it removes or keeps.
    EXPECT_EQ(result.out + result.err, "");
    const nlohmann::json report = nlohmann::json::parse(readFile(work / "discarded.json"));
    if (c.removed) {
      // A removed folder is reported once, and its folder records are deleted.
      EXPECT_FALSE(stdfs::exists(folder));
      EXPECT_EQ(report["removed"], nlohmann::json::array({folder.string()}));
      EXPECT_EQ(report["kept"], nlohmann::json::array());
      EXPECT_FALSE(stdfs::exists(work / "staging.json"));
      EXPECT_FALSE(stdfs::exists(work / "previous.json"));
    } else {
      // A kept folder must be unchanged: its bundle reads 1.0.0 exactly when the exchange
      // happened. In the unswapped, same-version case it still holds 2.0.0.
      EXPECT_EQ(readFile(folder / "Mirelo.app" / "Contents" / "Info.plist").find("1.0.0") != std::string::npos,
                c.swapped);
      EXPECT_EQ(report["removed"], nlohmann::json::array());
      ASSERT_EQ(report["kept"].size(), records.size()) << report.dump();
      for (const nlohmann::json& kept : report["kept"]) {
        EXPECT_EQ(kept["staging"], folder.string());
        EXPECT_EQ(kept["reason"], "Update start not confirmed");
      }
      // Every record stays with its folder.
      for (const std::string& name : records) EXPECT_TRUE(stdfs::exists(work / name)) << name;
      // Unlike the refusals in the previous test, an unconfirmed start is not an event, so no log
      // file may appear.
      EXPECT_FALSE(stdfs::exists(jobs / "launcher-events.jsonl"));
    }
    // The installed application's directory survives every case.
    EXPECT_TRUE(stdfs::exists(applications / "Mirelo.app" / "Contents" / "MacOS"));
  }
}

}  // namespace
}  // namespace mirelo
