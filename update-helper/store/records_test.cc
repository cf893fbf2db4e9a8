// The helper's writing of records; their decoding and reading are the contract's
// (contract/records_test.cc).
#include "update-helper/store/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/failure_capture.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

using ::mirelo::testing::outcomeOf;
using ::mirelo::testing::Immutable;
using ::mirelo::testing::namesIn;
using ::mirelo::testing::readFile;
using ::mirelo::testing::runShell;
using ::mirelo::testing::TempDir;
using ::mirelo::testing::writeFile;
namespace stdfs = std::filesystem;

// True when any entry in the folder starts with ".pending-", the prefix these tests treat as a
// leftover temporary file.
bool hasPending(const stdfs::path& folder) {
  const auto names = namesIn(folder);
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".pending-"); });
}

// The inode values sit at number edges: 2^53 + 1 is not representable as a double, so an exact
// round trip shows the integers never pass through floating point.
PreparedCandidate sampleCandidate() {
  PreparedCandidate c;
  c.schema = 1;
  c.version = "3.2.0";
  c.tag = "stable-3.2.0";
  c.target = "/Applications/Mirelo.app";
  c.staging = "/Applications/.mirelo-update-6F1C2A9E-3B7D-4E58-A0C4-95D2E8B17F30";
  c.stagingDevice = 16777232;
  c.stagingInode = 18446744073709551615ull;  // 2^64 - 1
  c.bundle = "Mirelo.app";
  c.candidateInode = 9007199254740993ull;  // 2^53 + 1
  c.inventory = std::string(64, 'a');
  c.cdhash = std::string(40, 'b');
  return c;
}

class RecordFiles : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(RecordFiles, WriteThenReadKeepsEveryValueExactly) {
  const stdfs::path path = dir_ / "prepared.json";
  writeRecord(sampleCandidate(), path);
  EXPECT_EQ(readRecord<PreparedCandidate>(path), sampleCandidate());
  const std::string text = readFile(path);
  // The digits must appear verbatim, so output in exponent form or rounded through a double fails
  // here even when the read-back value happens to compare equal.
  EXPECT_NE(text.find("\"stagingInode\":18446744073709551615"), std::string::npos) << text;
  EXPECT_NE(text.find("\"candidateInode\":9007199254740993"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(text).dump(), text);  // compact
}

TEST_F(RecordFiles, WrittenRecordsAreOwnerOnlyAndLeaveNoPendingFile) {
  // The mode must come out 0600 whatever the umask; under 0277 a file created 0600 would end up
  // 0400, so passing requires the writer to set the mode itself.
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    writeRecord(StagingClaim{"/a/.mirelo-update-X", 1, 2}, dir_ / "claim.json");
    ::umask(old);
    struct stat status {};
    ASSERT_EQ(::lstat((dir_ / "claim.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(hasPending(dir_.path()));
  }
  // Overwriting an existing claim replaces its content and leaves no other entry beside it.
  writeRecord(StagingClaim{"/b", 3, 4}, dir_ / "claim.json");
  EXPECT_EQ(readRecord<StagingClaim>(dir_ / "claim.json"), (StagingClaim{"/b", 3, 4}));
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"claim.json"});
}

TEST_F(RecordFiles, AFailedWriteLeavesThePreviousRecordExactlyAsItWas) {
  struct Case {
    const char* name;
    // Sets the fault up; returns false when the machine cannot stage it.
    std::function<bool(const stdfs::path& folder, std::vector<std::unique_ptr<Immutable>>& flags)> fault;
    std::string destination;
    const char* outcome;
  };
  // Not a valid record, since trailing text follows the object; the test compares raw bytes, so
  // the writer must neither read nor rewrite it.
  const std::string previous = "{\"staging\":\"/old\",\"stagingDevice\":1,\"stagingInode\":2} (previous bytes)";
  const std::vector<Case> cases = {
      {"the rename onto an immutable record fails",
       [](const stdfs::path& folder, auto& flags) {
         flags.push_back(std::make_unique<Immutable>(folder / "claim.json"));
         return flags.back()->applied();
       },
       "claim.json", "Cannot record prepared update"},
      {"the temporary file cannot be created in an immutable folder",
       [](const stdfs::path& folder, auto& flags) {
         flags.push_back(std::make_unique<Immutable>(folder));
         return flags.back()->applied();
       },
       "claim.json", "Cannot record prepared update"},
      {"the destination is a folder that is not empty",
       [](const stdfs::path& folder, auto&) {
         // A non-empty folder cannot be replaced by a file, so the final step fails and the folder
         // stays.
         stdfs::create_directories(folder / "prepared.json" / "inside");
         return true;
       },
       "prepared.json", "Cannot record prepared update"},
      {"the destination is a link to a folder",
       [](const stdfs::path& folder, auto&) {
         stdfs::create_directories(folder / "elsewhere" / "inside");
         // This case expects success, so only claim.json's bytes and the absence of a pending file
         // are checked, not the listing.
         stdfs::create_directory_symlink(folder / "elsewhere", folder / "prepared.json");
         return true;
       },
       "prepared.json", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path folder = dir_ / c.name;
    stdfs::create_directory(folder);
    writeFile(folder / "claim.json", previous);
    // Declared inside the loop, so each case's Immutable objects are destroyed at the end of its
    // iteration, including when it is skipped.
    std::vector<std::unique_ptr<Immutable>> flags;
    // The immutable flag cannot be set on every machine or filesystem; such cases are skipped with
    // a note instead of failing.
    if (!c.fault(folder, flags)) {
      std::cout << "chattr +i unsupported here; skipping: " << c.name << "\n";
      continue;
    }
    const auto before = namesIn(folder);
    // outcomeOf yields "ok" on success or the failure's message; the claim.json bytes are checked
    // afterwards whatever the outcome.
    EXPECT_EQ(outcomeOf([&] { writeRecord(StagingClaim{"/new", 5, 6}, folder / c.destination); }), c.outcome);
    EXPECT_EQ(readFile(folder / "claim.json"), previous);
    EXPECT_FALSE(hasPending(folder));
    if (std::string(c.outcome) != "ok") {
      EXPECT_EQ(namesIn(folder), before);
    }
  }
}

TEST_F(RecordFiles, AnEncoderErrorWritesNothing) {
  writeFile(dir_ / "claim.json", "old");
  // The 0xFF byte is not valid UTF-8, so the encoder throws before any file exists; that error is
  // not an InstallFailure and reports as "other: ".
  const std::string outcome = outcomeOf([&] { writeRecord(StagingClaim{"/bad\xFF", 1, 2}, dir_ / "claim.json"); });
  EXPECT_TRUE(outcome.starts_with("other: ")) << outcome;
  EXPECT_EQ(readFile(dir_ / "claim.json"), "old");
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"claim.json"});
  // With the parent folder missing, the write fails and the cannot-record message is reported.
  EXPECT_EQ(outcomeOf([&] { writeRecord(StagingClaim{"/x", 1, 2}, dir_ / "absent" / "claim.json"); }),
            "Cannot record prepared update");
}

}  // namespace
}  // namespace mirelo
