// The C interface's failures arrive as values: a status, the errno where the system failed,
// and a message cut to its buffer as whole UTF-8 characters. Nothing is thrown across it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "client/internal/update_records.h"
#include "contract/failure_reasons.h"
#include "contract/records.h"
#include "mirelo/update_client_c.h"
#include "mirelo/update_client.h"
#include "mirelo/update_records.h"
#include "platform/unique_fd.h"
#include "testing/test_support.h"
#include "testing/unprivileged_user.h"

namespace mirelo::client {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

bool isValidUtf8(const char* text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; bytes[i] != 0;) {
    const unsigned char lead = bytes[i];
    const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Each failing call must give its status twice, as the return value and in error.status, and put a
// known phrase in error.message. A successful constructor must also fill the error, with MIRELO_OK
// and an empty message, so the caller never reads stale text.
TEST(CInterface, FailuresAreValues) {
  mirelo::testing::TempDir dir;
  const std::string helper = mirelo::testing::programPath("mirelo-update-helper").string();
  const std::string parent = (dir.path() / "updates").string();
  mirelo_client* client = nullptr;
  mirelo_error error;
  ASSERT_EQ(mirelo_client_new(helper.c_str(), parent.c_str(), &client, &error), MIRELO_OK);
  EXPECT_EQ(error.status, MIRELO_OK);
  EXPECT_STREQ(error.message, "");

  // Each case is a function pointer to a capture-free lambda that gets the client and the
  // temporary root, so it can build absolute paths. The `says` text only has to appear somewhere
  // in the message, not match it whole.
  const struct {
    const char* name;
    mirelo_status (*call)(mirelo_client*, const std::string&, mirelo_error*);
    mirelo_status status;
    const char* says;
  } cases[] = {
      {"a relative executable",
       [](mirelo_client* c, const std::string&, mirelo_error* e) { return mirelo_client_set_up(c, "Mirelo", e); },
       MIRELO_ERROR_USAGE, "must be absolute paths"},
      {"a missing argument",
       [](mirelo_client* c, const std::string&, mirelo_error* e) { return mirelo_client_set_up(c, nullptr, e); },
       MIRELO_ERROR_USAGE, "Missing argument: executable"},
      {"an application that is not there",
       [](mirelo_client* c, const std::string& root, mirelo_error* e) {
         // Gone.app does not exist, so the check stops at the bundle folder and reports the
         // application as not updatable rather than as a usage error.
         return mirelo_client_check(c, (root + "/Gone.app/Contents/MacOS/Gone").c_str(), e);
       },
       MIRELO_ERROR_NOT_UPDATABLE, "Gone.app is not a folder"},
      {"a purpose the contract refuses",
       [](mirelo_client* c, const std::string&, mirelo_error* e) {
         char path[MIRELO_PATH_SIZE];
         // "No Spaces" is a purpose the contract does not accept. The refusal is a usage error,
         // and no directory path is written into the buffer.
         return mirelo_client_create_work_directory(c, "No Spaces", path, sizeof path, e);
       },
       MIRELO_ERROR_USAGE, "purpose"},
      {"a path buffer too small",
       [](mirelo_client* c, const std::string& root, mirelo_error* e) {
         ::mkdir((root + "/updates").c_str(), 0700);
         // Eight bytes cannot hold an absolute path under the temporary directory plus a
         // work-directory name, so the call must report the buffer as too small. The mkdir above
         // gives the call a parent to create the directory in.
         char path[8];
         return mirelo_client_create_work_directory(c, "prepare", path, sizeof path, e);
       },
       MIRELO_ERROR_USAGE, "too small"},
      {"a work directory that is not one",
       [](mirelo_client* c, const std::string& root, mirelo_error* e) {
         mirelo_probe probe;
         return mirelo_client_probe(c, (root + "/nowhere").c_str(), &probe, e);
       },
       MIRELO_ERROR_NOT_A_WORK_FOLDER, "is not a folder"},
      {"a delta preparation without its archive",
       [](mirelo_client* c, const std::string& root, mirelo_error* e) {
         mirelo_prepare_outcome outcome;
         // The options are value-initialised and then sized, so every member not set here reads as
         // null or zero. A delta without its full archive is refused by name before the work
         // directory is looked at.
         mirelo_prepare_options options{};
         options.size = sizeof options;
         options.delta = "/d/u.delta.zip";
         options.executable = "/A/Mirelo.app/Contents/MacOS/Mirelo";
         options.version = "2.0.0";
         options.tag = "t";
         return mirelo_client_prepare(c, (root + "/updates/prepare-1").c_str(), &options, &outcome, nullptr, e);
       },
       MIRELO_ERROR_USAGE, "Missing argument: archive"},
      {"no options", [](mirelo_client* c, const std::string& root, mirelo_error* e) {
         mirelo_prepare_outcome outcome;
         // Null options are refused outright. There is no size to read, so nothing about the
         // caller's struct can be assumed.
         return mirelo_client_prepare(c, (root + "/updates/prepare-1").c_str(), nullptr, &outcome, nullptr, e);
       },
       MIRELO_ERROR_USAGE, "Missing argument: options"},
      {"options without their size", [](mirelo_client* c, const std::string& root, mirelo_error* e) {
         mirelo_install_outcome outcome;
         mirelo_session* session = nullptr;
         // The options are value-initialised but size is left at 0. The size is how the library
         // tells how many members the caller's struct has, so 0 is refused before any other member
         // is read.
         mirelo_install_options options{};
         options.archive = "/d/u.zip";
         return mirelo_client_install(c, (root + "/nowhere").c_str(), &options, &outcome, nullptr, &session, e);
       },
       MIRELO_ERROR_USAGE, "options.size is 0"},
      {"a delta session in no work directory",
       [](mirelo_client* c, const std::string& root, mirelo_error* e) {
         mirelo_install_outcome outcome;
         mirelo_session* session = nullptr;
         mirelo_install_options options{};
         // Every argument here is present and sized, so the argument checks pass. The refusal can
         // only come from the work directory "nowhere", which does not exist.
         options.size = sizeof options;
         options.archive = "/d/u.zip";
         options.delta = "/d/u.delta.zip";
         options.executable = "/A/Mirelo.app/Contents/MacOS/Mirelo";
         options.version = "2.0.0";
         options.pid = 1;
         options.ready_limit_ms = 1000;
         return mirelo_client_install(c, (root + "/nowhere").c_str(), &options, &outcome, nullptr, &session, e);
       },
       MIRELO_ERROR_NOT_A_WORK_FOLDER, "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filling the error with 0x55 first means anything the call leaves unwritten shows as garbage.
    // The three checks then prove that the status, the message and a terminator inside the buffer
    // were all written.
    std::memset(&error, 0x55, sizeof error);
    EXPECT_EQ(c.call(client, dir.path().string(), &error), c.status);
    EXPECT_EQ(error.status, c.status);
    EXPECT_NE(std::strstr(error.message, c.says), nullptr) << error.message;
    // strlen below the buffer size shows that the message ends with a terminator inside its
    // buffer.
    EXPECT_LT(std::strlen(error.message), sizeof error.message);
  }

  // A message longer than its buffer is cut before a character, never inside one: folder
  // names of two-byte characters, shifted by one byte, put the cut inside one either way.
  std::string accented;
  // 120 two-byte characters make a 240-byte folder name, and five levels of them make a path far
  // longer than the message buffer. The "" and "x" prefixes shift every character by one byte, so
  // for either parity of the cut point one of the two runs lands inside a character.
  for (int i = 0; i < 120; ++i) accented += "\xC3\xA9";
  for (const std::string shift : {"", "x"}) {
    std::string executable = dir.path().string() + "/" + shift;
    for (int level = 0; level < 5; ++level) executable += accented + "/";
    executable += "Mirelo.app/Contents/MacOS/Mirelo";
    EXPECT_EQ(mirelo_client_check(client, executable.c_str(), &error), MIRELO_ERROR_NOT_UPDATABLE);
    // A cut at a character drops at most three bytes of a partial sequence, and the terminator
    // takes one. So a buffer of N bytes must hold a text between N-4 and N-1 bytes long. For N =
    // 256 that is 252 to 255 bytes.
    EXPECT_GE(std::strlen(error.message), sizeof error.message - 4) << "not cut";
    EXPECT_LT(std::strlen(error.message), sizeof error.message);
    EXPECT_TRUE(isValidUtf8(error.message)) << error.message;
  }
  // Both a real client and a null pointer are passed to the free function. This shows that freeing
  // null is an accepted no-op for callers.
  mirelo_client_free(client);
  mirelo_client_free(nullptr);
}

// A refusal that a failed call of the system caused carries that call's errno to the C
// caller, whatever status it has; a refusal of the client's own carries none.
TEST(CInterface, SystemErrnoOfTheCallThatFailed) {
  mirelo::testing::TempDir dir;
  const std::string root = dir.path().string();
  const std::string helper = mirelo::testing::programPath("mirelo-update-helper").string();
  const std::string parent = root + "/updates";
  // The layout is a parent folder holding one work directory, prepare-1. Beside it sits a regular
  // file named "file", which serves as the path component that breaks the lookups below.
  fs::create_directory(parent);
  fs::create_directory(parent + "/prepare-1");
  mirelo::testing::writeFile(dir.path() / "file", "not a folder");
  // The shape of a bundle is enough here: its program and its Info.plist.
  fs::create_directories(root + "/Applications/Mirelo.app/Contents/MacOS");
  mirelo::testing::writeFile(root + "/Applications/Mirelo.app/Contents/MacOS/Mirelo", "");
  mirelo::testing::writeFile(root + "/Applications/Mirelo.app/Contents/Info.plist", "");

  const struct {
    const char* name;
    const char* helper;
    mirelo_status (*call)(mirelo_client*, const std::string&, mirelo_error*);
    mirelo_status status;
    int systemErrno;
  } cases[] = {
      {"a work directory under a file", helper.c_str(),
       [](mirelo_client* c, const std::string& r, mirelo_error* e) {
         mirelo_probe probe;
         // The path runs through a regular file. Resolving it makes the system call fail with
         // ENOTDIR, and that errno reaches the caller beside NOT_A_WORK_FOLDER.
         return mirelo_client_probe(c, (r + "/file/prepare-1").c_str(), &probe, e);
       },
       MIRELO_ERROR_NOT_A_WORK_FOLDER, ENOTDIR},
      {"a work directory that is not there", helper.c_str(),
       [](mirelo_client* c, const std::string& r, mirelo_error* e) {
         mirelo_probe probe;
         // The parent exists but prepare-2 does not, so the system call fails with ENOENT.
         return mirelo_client_probe(c, (r + "/updates/prepare-2").c_str(), &probe, e);
       },
       MIRELO_ERROR_NOT_A_WORK_FOLDER, ENOENT},
      {"a work directory that is a file", helper.c_str(),
       [](mirelo_client* c, const std::string& r, mirelo_error* e) {
         mirelo_probe probe;
         // Here the lookup succeeds and finds a file where a folder should be. The refusal is the
         // client's own judgement, so system_errno must be 0 and not the 0x55 fill.
         return mirelo_client_probe(c, (r + "/file").c_str(), &probe, e);
       },
       MIRELO_ERROR_NOT_A_WORK_FOLDER, 0},
      {"an application under a file", helper.c_str(),
       [](mirelo_client* c, const std::string& r, mirelo_error* e) {
         return mirelo_client_check(c, (r + "/file/Mirelo.app/Contents/MacOS/Mirelo").c_str(), e);
       },
       MIRELO_ERROR_NOT_UPDATABLE, ENOTDIR},
      {"a work folder under a file", helper.c_str(),
       [](mirelo_client*, const std::string& r, mirelo_error* e) {
         mirelo_client* other = nullptr;
         // This case makes its own client, whose parent lies under the regular file. Setting up
         // must create that parent and fails with ENOTDIR, which is reported as
         // MIRELO_ERROR_SYSTEM, not as a usage or folder status.
         mirelo_status status = mirelo_client_new("/unused", (r + "/file/updates").c_str(), &other, e);
         // If construction itself is refused, its status is returned as the case's result. The
         // mismatch against the expected MIRELO_ERROR_SYSTEM then shows up in the test output.
         if (status != MIRELO_OK) return status;
         status = mirelo_client_set_up(other, (r + "/Applications/Mirelo.app/Contents/MacOS/Mirelo").c_str(), e);
         mirelo_client_free(other);
         return status;
       },
       MIRELO_ERROR_SYSTEM, ENOTDIR},
      {"a helper that is not there", "/nonexistent/mirelo-update-helper",
       [](mirelo_client* c, const std::string& r, mirelo_error* e) {
         mirelo_probe probe;
         // The work directory exists, so the probe gets as far as starting the helper. The
         // helper's path is missing, so starting it fails with ENOENT, and that is reported as
         // MIRELO_ERROR_HELPER_FAILED.
         return mirelo_client_probe(c, (r + "/updates/prepare-1").c_str(), &probe, e);
       },
       MIRELO_ERROR_HELPER_FAILED, ENOENT},
      {"a purpose the contract refuses", helper.c_str(),
       [](mirelo_client* c, const std::string&, mirelo_error* e) {
         char path[MIRELO_PATH_SIZE];
         // This is the same purpose refusal as in the first test. Being a check of the client's
         // own, it carries errno 0.
         return mirelo_client_create_work_directory(c, "No Spaces", path, sizeof path, e);
       },
       MIRELO_ERROR_USAGE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirelo_client* client = nullptr;
    mirelo_error error;
    // Each case builds a fresh client, because the cases differ in the helper path they give it.
    ASSERT_EQ(mirelo_client_new(c.helper, parent.c_str(), &client, &error), MIRELO_OK);
    // After the constructor has filled the error, it is overwritten with 0x55. A zero system_errno
    // therefore has to be written by the call under test and cannot be left over from
    // construction.
    std::memset(&error, 0x55, sizeof error);
    EXPECT_EQ(c.call(client, root, &error), c.status) << error.message;
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.system_errno, c.systemErrno) << error.message;
    mirelo_client_free(client);
  }

  // An application folder that belongs to root, checked by an ordinary user: access(W_OK)
  // fails with EACCES, and that is the errno the caller gets beside NOT_UPDATABLE.
  std::string whyNot;
  // The check below needs an account without the test's privileges. Where none can be found, the
  // rest is skipped, and whyNot says why.
  const auto user = mirelo::testing::unprivilegedUser(&whyNot);
  if (!user) GTEST_SKIP() << "no ordinary user: " << whyNot;
  // Opening the temporary directory to 0755 lets the other user walk down to the executable. The
  // folders still belong to the test's own user, so the ordinary user cannot write to them.
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string executable = root + "/Applications/Mirelo.app/Contents/MacOS/Mirelo";
  const int found = mirelo::testing::runAsUser(*user, [&] {
    mirelo_client* client = nullptr;
    mirelo_error error;
    // The lambda returns 100 or 101 to mark which step went wrong, so neither can be mistaken for
    // the errno the test expects.
    if (mirelo_client_new(helper.c_str(), "/tmp/mirelo-unused-work-folder", &client, &error) != MIRELO_OK) return 100;
    const mirelo_status status = mirelo_client_check(client, executable.c_str(), &error);
    mirelo_client_free(client);
    return status == MIRELO_ERROR_NOT_UPDATABLE ? error.system_errno : 101;
  });
  EXPECT_EQ(found, EACCES);
}

// The event log through the C interface: both generations oldest first, what is not an event
// skipped, optional members flagged, long texts cut at a character, and an array too small
// for the log filled as far as it goes with the whole count told.
TEST(CInterface, EventsAsTheCppInterfaceReadsThem) {
  mirelo::testing::TempDir dir;
  const fs::path parent = dir.path() / "updates";
  fs::create_directory(parent);
  std::string longOutcome;
  for (int i = 0; i < 100; ++i) longOutcome += "\xC3\xA9";  // 200 bytes of two-byte characters
  // The rotated generation holds one complete event followed by a line that is not JSON. The
  // reader must skip that line and go on.
  mirelo::testing::writeFile(parent / "launcher-events.1.jsonl",
                             R"({"schema":1,"id":"a1","outcome":"update-failed","stage":"preparing",)"
                             R"("at":"2026-12-13T10:00:00.000Z","version":"2.0.0","kind":"invalid-update-request"})"
                             "\nnot json\n");
  // The current generation holds b2 with a 200-byte outcome, then an event whose schema is a
  // string, then c3, then d4 with no line feed. Only b2 and c3 are events: the string schema is
  // not accepted, and d4 is still being written.
  mirelo::testing::writeFile(parent / "launcher-events.jsonl",
                             R"({"schema":1,"id":"b2","outcome":")" + longOutcome +
                                 R"(","stage":"awaiting-install","at":"2026-12-13T11:00:00.000Z"})"
                                 "\n"
                                 R"({"schema":"1","id":"x","outcome":"o","stage":"s","at":"t"})"
                                 "\n"
                                 R"({"schema":1,"id":"c3","outcome":"update-expired","stage":"s","at":"t"})"
                                 "\n"
                                 R"({"schema":1,"id":"d4","outcome":"still being written")");

  const std::string helper = mirelo::testing::programPath("mirelo-update-helper").string();
  mirelo_client* client = nullptr;
  mirelo_error error;
  ASSERT_EQ(mirelo_client_new(helper.c_str(), parent.c_str(), &client, &error), MIRELO_OK);

  mirelo_event_list* list = nullptr;
  ASSERT_EQ(mirelo_client_events(client, nullptr, &list, &error), MIRELO_OK) << error.message;
  // Three events: a1 from the rotated file, then b2 and c3 from the current one, oldest generation
  // first.
  ASSERT_EQ(mirelo_event_list_count(list), 3u);
  mirelo_event events[3];
  for (size_t i = 0; i < 3; ++i) {
    // Each event is filled with 0x55 and then given its size. The loop checks that
    // mirelo_event_list_get leaves the caller's size as it was while writing the rest.
    std::memset(&events[i], 0x55, sizeof events[i]);
    events[i].size = sizeof events[i];
    ASSERT_EQ(mirelo_event_list_get(list, i, &events[i], &error), MIRELO_OK) << error.message;
    EXPECT_EQ(events[i].size, sizeof events[i]);
  }
  EXPECT_EQ(events[0].schema, 1);
  EXPECT_STREQ(events[0].outcome, "update-failed");
  EXPECT_STREQ(events[0].stage, "preparing");
  EXPECT_STREQ(events[0].at, "2026-12-13T10:00:00.000Z");
  EXPECT_EQ(events[0].has_version, 1);
  EXPECT_STREQ(events[0].version, "2.0.0");
  EXPECT_EQ(events[0].has_kind, 1);
  EXPECT_STREQ(events[0].kind, "invalid-update-request");
  EXPECT_EQ(events[0].rotated, 1);
  EXPECT_STREQ(events[1].id, "b2");
  // For an outcome buffer of an even size N, there is room for N-1 bytes of text. The longest
  // whole run of two-byte characters in that room is N-2 bytes. For example, with N = 64 the call
  // keeps 31 characters, which is 62 bytes.
  EXPECT_EQ(std::strlen(events[1].outcome), sizeof events[1].outcome - 2) << "cut before a character";
  EXPECT_TRUE(isValidUtf8(events[1].outcome));
  EXPECT_EQ(events[1].has_version, 0);
  // Absent optional members come back flagged 0 with an empty string, not with the 0x55 fill.
  EXPECT_STREQ(events[1].version, "");
  EXPECT_EQ(events[1].has_kind, 0);
  EXPECT_EQ(events[1].rotated, 0);
  EXPECT_STREQ(events[2].id, "c3");

  mirelo_event past{};
  past.size = sizeof past;
  // Index 3 in a list of 3 is one past the end. It is refused with a message that names both the
  // index and the count.
  EXPECT_EQ(mirelo_event_list_get(list, 3, &past, &error), MIRELO_ERROR_USAGE);
  EXPECT_STREQ(error.message, "No event 3 in a list of 3");
  EXPECT_EQ(mirelo_event_list_get(list, 0, nullptr, &error), MIRELO_ERROR_USAGE);
  EXPECT_STREQ(error.message, "Missing argument: event");
  EXPECT_EQ(mirelo_client_events(client, nullptr, nullptr, &error), MIRELO_ERROR_USAGE);
  EXPECT_STREQ(error.message, "Missing argument: list");
  // A null list counts as empty, so a caller can loop over it without checking for null first.
  EXPECT_EQ(mirelo_event_list_count(nullptr), 0u);
  mirelo_event_list_free(list);
  mirelo_event_list_free(nullptr);

  // The C++ interface reads the same log through these calls.
  const auto typed = readEvents(parent);
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0].kind, "invalid-update-request");
  EXPECT_TRUE(typed[0].rotated);
  // The C++ reader goes through these C calls, so its outcome for b2 is the same cut text. Its
  // absent version is std::nullopt, where the C struct has a 0 flag.
  EXPECT_EQ(typed[1].outcome, events[1].outcome);
  EXPECT_EQ(typed[1].version, std::nullopt);
  mirelo_client_free(client);
}

// A clean through the C interface: every list of its report, the directories asked to be
// kept, and the staging folder beside the application that a finished session's record
// named, removed by the helper.
TEST(CInterface, CleanReportsEveryList) {
  mirelo::testing::TempDir dir;
  const fs::path parent = dir.path() / "updates";
  const fs::path applications = dir.path() / "Applications";
  fs::create_directories(parent);
  fs::create_directories(applications);
  // Each work directory gets an empty active.lock and the files given to it. The lock file is what
  // the clean looks for to know whether a helper holds the directory.
  const auto workDirectory = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path path = parent / name;
    fs::create_directory(path);
    mirelo::testing::writeFile(path / "active.lock", "");
    for (const auto& [file, text] : files) mirelo::testing::writeFile(path / file, text);
    return path;
  };
  const std::string failed = R"({"stage":"background","reason":"Update preparation failed"})";
  // The staging folder sits beside the applications. Its device and inode are written into the
  // session's staging.json, so the helper can confirm that the folder it removes is the one the
  // record named.
  const fs::path staging = applications / ".mirelo-update-3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  struct stat status {};
  ASSERT_EQ(::stat(staging.c_str(), &status), 0);
  const fs::path session = workDirectory(
      "install-1", {{"staging.json", R"({"staging":")" + staging.string() + R"(","stagingDevice":)" +
                                         std::to_string(status.st_dev) + R"(,"stagingInode":)" +
                                         std::to_string(status.st_ino) + "}"}});
  const fs::path finished = workDirectory("prepare-1", {{"failure.json", failed}});
  // A prepared directory with a leftover request.json is expected in the tidied list. The
  // directory stays, and only request.json goes.
  const fs::path prepared = workDirectory("prepare-2", {{"prepared.json", "{}"}, {"request.json", "{}"}});
  // This directory has the same contents as `finished`. It is kept only because its path is passed
  // in the keep list below.
  const fs::path inUse = workDirectory("prepare-3", {{"failure.json", failed}});

  const std::string helper = mirelo::testing::programPath("mirelo-update-helper").string();
  mirelo_client* client = nullptr;
  mirelo_error error;
  ASSERT_EQ(mirelo_client_new(helper.c_str(), parent.c_str(), &client, &error), MIRELO_OK);
  mirelo_clean_report* report = nullptr;
  // A null keep list with a count of 1 is refused, and so is a null pointer for the report.
  EXPECT_EQ(mirelo_client_clean_report(client, nullptr, 1, &report, &error), MIRELO_ERROR_USAGE);
  EXPECT_EQ(mirelo_client_clean_report(client, nullptr, 0, nullptr, &error), MIRELO_ERROR_USAGE);
  const std::string keep = inUse.string();
  const char* keepList[] = {keep.c_str()};
  ASSERT_EQ(mirelo_client_clean_report(client, keepList, 1, &report, &error), MIRELO_OK) << error.message;

  const auto listed = [&](mirelo_clean_list list) {
    std::set<fs::path> paths;
    // The lambda collects one list of the report. It also checks that asking for the index equal
    // to the count gives null, so an index past the end reads as no path.
    for (size_t i = 0; i < mirelo_clean_report_count(report, list); ++i) paths.insert(mirelo_clean_report_path(report, list, i));
    EXPECT_EQ(mirelo_clean_report_path(report, list, mirelo_clean_report_count(report, list)), nullptr);
    return paths;
  };
  EXPECT_EQ(listed(MIRELO_CLEAN_REMOVED), (std::set<fs::path>{session, finished}));
  EXPECT_EQ(listed(MIRELO_CLEAN_KEPT), std::set<fs::path>{inUse});
  EXPECT_EQ(listed(MIRELO_CLEAN_TIDIED), std::set<fs::path>{prepared});
  EXPECT_EQ(listed(MIRELO_CLEAN_STAGING), std::set<fs::path>{staging});
  // A list value outside the enumeration counts as empty rather than being refused.
  EXPECT_EQ(mirelo_clean_report_count(report, static_cast<mirelo_clean_list>(9)), 0u);
  EXPECT_EQ(mirelo_clean_report_skipped(report), 0);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(session));
  EXPECT_TRUE(fs::exists(inUse / "failure.json"));
  EXPECT_FALSE(fs::exists(prepared / "request.json"));
  mirelo_clean_report_free(report);
  mirelo_clean_report_free(nullptr);
  mirelo_client_free(client);
}

// A rollback through the C interface: its outcomes and the helper's failure as values, the
// session directory given whole or not at all, and the arguments it needs.
TEST(CInterface, RollBackOutcomesAsValues) {
  mirelo::testing::TempDir dir;
  const fs::path parent = dir.path() / "updates";
  const fs::path applications = dir.path() / "Applications";
  const fs::path executable = applications / "Mirelo.app/Contents/MacOS/Mirelo";
  fs::create_directories(parent);
  fs::create_directories(executable.parent_path());
  mirelo::testing::writeFile(executable, "#!/bin/sh\n");
  const std::string helper = mirelo::testing::programPath("mirelo-update-helper").string();
  mirelo_client* client = nullptr;
  mirelo_error error;
  ASSERT_EQ(mirelo_client_new(helper.c_str(), parent.c_str(), &client, &error), MIRELO_OK);

  mirelo_roll_back_outcome outcome = MIRELO_ROLLED_BACK;
  mirelo_failure failure{};
  failure.size = sizeof failure;
  char directory[MIRELO_PATH_SIZE];
  // Filling the buffer with 'x' means only a terminator written by the call can make the check
  // below read an empty string.
  std::memset(directory, 'x', sizeof directory);
  ASSERT_EQ(mirelo_client_roll_back(client, executable.c_str(), &outcome, &failure, directory, sizeof directory, &error),
            MIRELO_OK)
      << error.message;
  // With no session in the work folder there is nothing to roll back. That is an outcome of
  // MIRELO_OK, not an error, and the failure and the directory are both left empty.
  EXPECT_EQ(outcome, MIRELO_ROLL_BACK_NOTHING);
  EXPECT_EQ(failure.recorded, 0);
  EXPECT_STREQ(directory, "");

  // An ended session whose record names a folder that holds another version than the one
  // installed, but neither of them is signed: the helper refuses, changes nothing and says
  // why.
  const auto infoPlist = [](const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.mirelo.desktop</string>"
           "<key>CFBundleExecutable</key><string>Mirelo</string>"
           "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n";
  };
  // The installed bundle claims 2.0.0, and the staged copy below claims 1.0.0. Neither has a
  // signature, so the helper has a folder to roll back to but refuses the swap.
  mirelo::testing::writeFile(applications / "Mirelo.app/Contents/Info.plist", infoPlist("2.0.0"));
  const fs::path staging = applications / ".mirelo-update-3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  fs::create_directories(staging / "Mirelo.app/Contents");
  mirelo::testing::writeFile(staging / "Mirelo.app/Contents/Info.plist", infoPlist("1.0.0"));
  struct stat status {};
  ASSERT_EQ(::stat(staging.c_str(), &status), 0);
  const fs::path session = parent / "install-1";
  fs::create_directory(session);
  internal::InstallRequest request;
  request.archive = dir.path() / "Mirelo-2.0.0.zip";
  request.executable = executable;
  request.version = "2.0.0";
  request.pid = 1;
  // The request is written with the library's own encoder. The session therefore reads as one the
  // client made, and only previous.json and the phase decide what happens.
  mirelo::testing::writeFile(session / "native-install.json", internal::encodeRequest(request));
  mirelo::testing::writeFile(session / "previous.json",
                             R"({"staging":")" + staging.string() + R"(","stagingDevice":)" +
                                 std::to_string(status.st_dev) + R"(,"stagingInode":)" + std::to_string(status.st_ino) +
                                 "}");
  // The phase "installing" marks a session that ended during installation, which is the case a
  // rollback acts on.
  mirelo::testing::writeFile(session / "phase", "installing");
  ASSERT_EQ(mirelo_client_roll_back(client, executable.c_str(), &outcome, &failure, directory, sizeof directory, &error),
            MIRELO_OK)
      << error.message;
  EXPECT_EQ(outcome, MIRELO_ROLL_BACK_FAILED);
  EXPECT_EQ(failure.recorded, 1);
  EXPECT_STREQ(failure.stage, "roll-back");
  EXPECT_STRNE(failure.reason, "");
  EXPECT_NE(failure.code, MIRELO_FAILURE_UNKNOWN);
  // The code name must be the contract's code for the recorded reason, which ties the C failure to
  // the helper's own record.
  EXPECT_STREQ(failure.code_name, contract::reasonCode(failure.reason).data());
  EXPECT_EQ(fs::path(directory), session);
  // A refused rollback changes nothing on disk: the staged folder and its record are both still
  // there.
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(session / "previous.json"));
  // A buffer too small for the path gets none of it, and the outcome all the same.
  char small[8];
  ASSERT_EQ(mirelo_client_roll_back(client, executable.c_str(), &outcome, nullptr, small, sizeof small, &error),
            MIRELO_OK)
      << error.message;
  EXPECT_EQ(outcome, MIRELO_ROLL_BACK_FAILED);
  EXPECT_STREQ(small, "");
  // A null buffer with a size of 0 is accepted here. The outcome alone is wanted.
  ASSERT_EQ(mirelo_client_roll_back(client, executable.c_str(), &outcome, nullptr, nullptr, 0, &error), MIRELO_OK);

  EXPECT_EQ(mirelo_client_roll_back(client, nullptr, &outcome, nullptr, nullptr, 0, &error), MIRELO_ERROR_USAGE);
  EXPECT_STREQ(error.message, "Missing argument: executable");
  EXPECT_EQ(mirelo_client_roll_back(client, executable.c_str(), nullptr, nullptr, nullptr, 0, &error),
            MIRELO_ERROR_USAGE);
  EXPECT_STREQ(error.message, "Missing argument: outcome");
  // A relative executable is refused as a usage error before any session is looked at.
  EXPECT_EQ(mirelo_client_roll_back(client, "Mirelo.app/Contents/MacOS/Mirelo", &outcome, nullptr, nullptr, 0, &error),
            MIRELO_ERROR_USAGE);
  mirelo_client_free(client);

  const std::string nowhere = (dir.path() / "nowhere").string();
  // This client's parent does not exist, so the rollback fails on the work folder itself, with the
  // same "is not a folder" message as a probe.
  ASSERT_EQ(mirelo_client_new(helper.c_str(), nowhere.c_str(), &client, &error), MIRELO_OK);
  EXPECT_EQ(mirelo_client_roll_back(client, executable.c_str(), &outcome, nullptr, nullptr, 0, &error),
            MIRELO_ERROR_NOT_A_WORK_FOLDER);
  EXPECT_NE(std::strstr(error.message, "is not a folder"), nullptr) << error.message;
  mirelo_client_free(client);
}

// Going back through C: nothing kept is an outcome, not an error; a kept version that does
// not hold (here unsigned) is refused with the helper's record and the session directory, and
// nothing changes; forgetting drops the kept folder. keep_previous, the last member of the
// install options, reads as 0 for a caller whose struct ends before it.
TEST(CInterface, GoBackOutcomesAsValues) {
  // keep_previous must lie after progress_data. A struct whose size ends at or before
  // progress_data then ends before keep_previous, and the member reads as 0.
  static_assert(offsetof(mirelo_install_options, keep_previous) > offsetof(mirelo_install_options, progress_data));
  mirelo::testing::TempDir dir;
  const fs::path parent = dir.path() / "updates";
  const fs::path applications = dir.path() / "Applications";
  const fs::path executable = applications / "Mirelo.app/Contents/MacOS/Mirelo";
  fs::create_directories(parent);
  fs::create_directories(executable.parent_path());
  mirelo::testing::writeFile(executable, "#!/bin/sh\n");
  const std::string helper = mirelo::testing::programPath("mirelo-update-helper").string();
  mirelo_client* client = nullptr;
  mirelo_error error;
  ASSERT_EQ(mirelo_client_new(helper.c_str(), parent.c_str(), &client, &error), MIRELO_OK);

  // The outcome starts as MIRELO_WENT_BACK, so reading MIRELO_GO_BACK_NOTHING proves the call
  // wrote it.
  mirelo_go_back_outcome outcome = MIRELO_WENT_BACK;
  mirelo_failure failure{};
  failure.size = sizeof failure;
  char directory[MIRELO_PATH_SIZE];
  ASSERT_EQ(mirelo_client_go_back(client, executable.c_str(), &outcome, &failure, directory, sizeof directory, &error),
            MIRELO_OK)
      << error.message;
  EXPECT_EQ(outcome, MIRELO_GO_BACK_NOTHING);
  EXPECT_EQ(failure.recorded, 0);
  EXPECT_STREQ(directory, "");

  const auto infoPlist = [](const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.mirelo.desktop</string>"
           "<key>CFBundleExecutable</key><string>Mirelo</string>"
           "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n";
  };
  mirelo::testing::writeFile(applications / "Mirelo.app/Contents/Info.plist", infoPlist("2.0.0"));
  const fs::path staging = applications / ".mirelo-update-3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  fs::create_directories(staging / "Mirelo.app/Contents");
  mirelo::testing::writeFile(staging / "Mirelo.app/Contents/Info.plist", infoPlist("1.0.0"));
  struct stat folder {};
  struct stat installed {};
  ASSERT_EQ(::stat(staging.c_str(), &folder), 0);
  // Both identities are taken: the staging folder's for previous.json and the installed bundle's
  // for kept.json. Each record then names a folder by device and inode as well as by path.
  ASSERT_EQ(::stat((applications / "Mirelo.app").c_str(), &installed), 0);
  const fs::path session = parent / "install-1";
  fs::create_directory(session);
  internal::InstallRequest request;
  request.archive = dir.path() / "Mirelo-2.0.0.zip";
  request.executable = executable;
  request.version = "2.0.0";
  request.pid = 1;
  request.keepPrevious = true;
  mirelo::testing::writeFile(session / "native-install.json", internal::encodeRequest(request));
  // The keepPrevious flag has to survive encoding and reading back, or the session would not count
  // as one that keeps its previous version.
  EXPECT_EQ(internal::readInstallRequest(session)->keepPrevious, true);
  mirelo::testing::writeFile(session / "previous.json",
                             R"({"staging":")" + staging.string() + R"(","stagingDevice":)" +
                                 std::to_string(folder.st_dev) + R"(,"stagingInode":)" + std::to_string(folder.st_ino) +
                                 "}");
  mirelo::testing::writeFile(session / "kept.json", R"({"target":")" + (applications / "Mirelo.app").string() +
                                                        R"(","targetDevice":)" + std::to_string(installed.st_dev) +
                                                        R"(,"targetInode":)" + std::to_string(installed.st_ino) +
                                                        R"(,"version":"2.0.0"})");
  // The phase "complete" makes this an ended session whose kept version can be gone back to.
  mirelo::testing::writeFile(session / "phase", "complete");
  ASSERT_EQ(mirelo_client_go_back(client, executable.c_str(), &outcome, &failure, directory, sizeof directory, &error),
            MIRELO_OK)
      << error.message;
  EXPECT_EQ(outcome, MIRELO_GO_BACK_FAILED);
  EXPECT_EQ(failure.recorded, 1);
  EXPECT_STREQ(failure.stage, "go-back");
  EXPECT_NE(failure.code, MIRELO_FAILURE_UNKNOWN);
  EXPECT_EQ(fs::path(directory), session);
  EXPECT_TRUE(fs::exists(staging / "Mirelo.app/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(session / "kept.json"));

  // clean() keeps it; forgetting removes it.
  size_t removed = 99;
  ASSERT_EQ(mirelo_client_clean(client, &removed, &error), MIRELO_OK) << error.message;
  EXPECT_EQ(removed, 0u);
  EXPECT_TRUE(fs::exists(staging));
  size_t forgotten = 0;
  // Forgetting removes the kept staging folder and kept.json and counts 1. After that, going back
  // again finds nothing.
  ASSERT_EQ(mirelo_client_forget_previous(client, executable.c_str(), &forgotten, &error), MIRELO_OK) << error.message;
  EXPECT_EQ(forgotten, 1u);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(session / "kept.json"));
  ASSERT_EQ(mirelo_client_go_back(client, executable.c_str(), &outcome, nullptr, nullptr, 0, &error), MIRELO_OK);
  EXPECT_EQ(outcome, MIRELO_GO_BACK_NOTHING);

  EXPECT_EQ(mirelo_client_go_back(client, nullptr, &outcome, nullptr, nullptr, 0, &error), MIRELO_ERROR_USAGE);
  EXPECT_STREQ(error.message, "Missing argument: executable");
  // A relative executable is refused by forget as well, even with a null count pointer.
  EXPECT_EQ(mirelo_client_forget_previous(client, "Mirelo.app/Contents/MacOS/Mirelo", nullptr, &error),
            MIRELO_ERROR_USAGE);
  mirelo_client_free(client);
}

// Progress reaches a C caller while it waits for the helper, and may cancel from there. A
// caller built against a shorter (older) options struct has its missing members read as
// NULL: its size says where the struct ends, whatever lies beyond.
TEST(CInterface, ProgressWhileWaitingAndOptionsOfAnOlderSize) {
  mirelo::testing::TempDir dir;
  const fs::path parent = dir / "updates";
  fs::create_directories(parent);
  // A helper that takes its time and ends as a cancelled preparation does, at once on SIGTERM.
  const fs::path helper = dir / "slow-helper";
  // The script loops 30 times with a 0.05 s sleep, about 1.5 s, and exits 5 either at the end or
  // at once on TERM. So even a run that never sees a cancellation still ends as cancelled.
  mirelo::testing::writeFile(helper, "#!/bin/sh\ntrap 'exit 5' TERM\ni=0\nwhile [ $i -lt 30 ]; do sleep 0.05; "
                                     "i=$((i+1)); done\nexit 5\n");
  fs::permissions(helper, fs::perms(0755));
  mirelo_client* client = nullptr;
  mirelo_error error;
  ASSERT_EQ(mirelo_client_new(helper.c_str(), parent.c_str(), &client, &error), MIRELO_OK) << error.message;

  // The client rides along in the callback data so the callback can cancel it. Every elapsed value
  // is kept to check its order afterwards.
  struct Seen {
    mirelo_client* client;
    std::vector<unsigned long long> elapsed;
  } seen{client, {}};
  // A capture-free lambda converts to the C function pointer type. It cancels the client on its
  // second call, so at least two calls are seen.
  const mirelo_progress_fn cancelAtTheSecond = [](void* data, unsigned long long elapsedMs) {
    auto* seen = static_cast<Seen*>(data);
    seen->elapsed.push_back(elapsedMs);
    if (seen->elapsed.size() == 2) mirelo_client_cancel(seen->client);
  };
  // Two sizes are tried: the whole struct, and a size ending just before `progress`. In the
  // second, progress, progress_data and from_delta are all beyond the caller's struct.
  for (const size_t size : {sizeof(mirelo_prepare_options), offsetof(mirelo_prepare_options, progress)}) {
    SCOPED_TRACE(size);
    seen.elapsed.clear();
    char job[MIRELO_PATH_SIZE];
    ASSERT_EQ(mirelo_client_create_work_directory(client, "prepare", job, sizeof job, &error), MIRELO_OK);
    mirelo_prepare_options options{};
    options.archive = "/d/Mirelo-2.0.0.zip";
    options.executable = "/A/Mirelo.app/Contents/MacOS/Mirelo";
    options.version = "2.0.0";
    options.tag = "t";
    options.progress = cancelAtTheSecond;
    options.progress_data = &seen;
    // from_delta starts at 7, so a write of 0 through it is visible, and so is the absence of any
    // write.
    int fromDelta = 7;
    options.from_delta = &fromDelta;
    // The size is set after the members. Members beyond a short size still hold real values, and
    // the library must not look at them.
    options.size = size;
    mirelo_prepare_outcome outcome = MIRELO_PREPARED;
    // The call returns MIRELO_OK when cancelled, with the cancellation in the outcome. For the
    // short size the helper is never told to stop, runs its full loop and exits 5, which reads as
    // cancelled too.
    ASSERT_EQ(mirelo_client_prepare(client, job, &options, &outcome, nullptr, &error), MIRELO_OK) << error.message;
    EXPECT_EQ(outcome, MIRELO_PREPARE_CANCELLED);
    if (size == sizeof options) {
      // Called on while the helper ends after the cancellation.
      ASSERT_GE(seen.elapsed.size(), 2u);
      EXPECT_TRUE(std::is_sorted(seen.elapsed.begin(), seen.elapsed.end()));
      // The first two elapsed values must rise strictly. Later calls, made while the helper ends
      // after the cancellation, may not go back in time.
      EXPECT_LT(seen.elapsed[0], seen.elapsed[1]);
      EXPECT_EQ(fromDelta, 0) << "a cancelled preparation built nothing";
    } else {
      EXPECT_TRUE(seen.elapsed.empty()) << "a member beyond the caller's size was read";
      EXPECT_EQ(fromDelta, 7) << "a member beyond the caller's size was written through";
    }
  }
  mirelo_client_free(client);
}

// A result struct of the caller's is written only within the size it gives: one of the
// first version's size gets every member and nothing after it, one of a later (larger) header
// keeps what lies beyond this library's members, and one below the first version's size is
// refused and left as it was. Each struct sits in a guard region that must stay untouched.
template <class Result, class Fill>
void expectWrittenWithinSize(Fill fill, size_t firstSize, const char* name) {
  // The 64 guard bytes after the struct catch any write past the size the caller gave.
  constexpr size_t kGuard = 64;
  const struct {
    const char* what;
    size_t size;
    mirelo_status status;
    size_t written;  // how many bytes from the start may change
  } cases[] = {
      {"this header's size", sizeof(Result), MIRELO_OK, sizeof(Result)},
      {"a later header's size", sizeof(Result) + kGuard / 2, MIRELO_OK, sizeof(Result)},
      {"the first version's size, without padding", firstSize, MIRELO_OK, firstSize},
      {"one byte short of the first version", firstSize - 1, MIRELO_ERROR_USAGE, sizeof(size_t)},
      {"no size", 0, MIRELO_ERROR_USAGE, sizeof(size_t)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name) + ", " + c.what);
    // The buffer is aligned for Result and filled with 0xA5. The case's size is copied into its
    // first bytes, as a caller would set the leading size member.
    alignas(Result) unsigned char buffer[sizeof(Result) + kGuard];
    std::memset(buffer, 0xA5, sizeof buffer);
    std::memcpy(buffer, &c.size, sizeof c.size);
    mirelo_error error;
    ASSERT_EQ(fill(reinterpret_cast<Result*>(buffer), &error), c.status) << error.message;
    size_t size = 0;
    std::memcpy(&size, buffer, sizeof size);
    EXPECT_EQ(size, c.size) << "the caller's size was changed";
    if (c.status == MIRELO_OK) {
      // On success, something past the size field and within the first version's members must
      // differ from the fill. A call that wrote nothing would fail here.
      EXPECT_NE(std::memcmp(buffer + sizeof(size_t), std::string(firstSize - sizeof(size_t), '\xA5').data(),
                            firstSize - sizeof(size_t)),
                0)
          << "nothing was written";
    }
    // Every byte from `written` to the end of the guard must still be 0xA5. The first changed byte
    // is named in the failure message.
    for (size_t i = c.written; i < sizeof buffer; ++i) {
      ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " written, past " << c.written;
    }
  }
}

TEST(CInterface, ResultStructsAreWrittenOnlyWithinTheirSize) {
  mirelo::testing::TempDir dir;
  mirelo::testing::writeFile(dir.path() / "failure.json",
                             R"({"stage":"preparing","reason":"Invalid update archive","detail":"d",)"
                             R"("code":"invalid-update-archive"})");
  mirelo::testing::writeFile(dir.path() / "launcher-events.jsonl",
                             R"({"schema":1,"id":"a1","outcome":"update-failed","stage":"preparing","at":"t"})"
                             "\n");
  expectWrittenWithinSize<mirelo_failure>(
      [&](mirelo_failure* failure, mirelo_error* error) {
        const mirelo_status status = mirelo_failure_read(dir.path().c_str(), failure, error);
        if (status == MIRELO_OK) {
          EXPECT_EQ(failure->recorded, 1);
          EXPECT_EQ(failure->code, MIRELO_FAILURE_INVALID_ARCHIVE);
          EXPECT_STREQ(failure->code_name, "invalid-update-archive");
        }
        return status;
      },
      offsetof(mirelo_failure, code_name) + sizeof(mirelo_failure::code_name), "failure");
  mirelo_event_list* list = nullptr;
  mirelo_error error;
  // One event is read so that mirelo_event_list_get can be run against every size case on the same
  // list.
  ASSERT_EQ(mirelo_events_read(dir.path().c_str(), nullptr, &list, &error), MIRELO_OK) << error.message;
  ASSERT_EQ(mirelo_event_list_count(list), 1u);
  expectWrittenWithinSize<mirelo_event>(
      [&](mirelo_event* event, mirelo_error* error) {
        const mirelo_status status = mirelo_event_list_get(list, 0, event, error);
        if (status == MIRELO_OK) {
          EXPECT_STREQ(event->id, "a1");
          EXPECT_EQ(event->rotated, 0);
        }
        return status;
      },
      offsetof(mirelo_event, rotated) + sizeof(mirelo_event::rotated), "event");
  mirelo_event_list_free(list);

  // Every call that fills a failure refuses one without its size before it does anything.
  const std::string helper = mirelo::testing::programPath("mirelo-update-helper").string();
  mirelo_client* client = nullptr;
  ASSERT_EQ(mirelo_client_new(helper.c_str(), dir.path().c_str(), &client, &error), MIRELO_OK);
  // A value-initialised failure has size 0. Both calls must refuse it before they do anything
  // else.
  mirelo_failure unsized{};
  mirelo_roll_back_outcome outcome;
  EXPECT_EQ(mirelo_client_roll_back(client, "/A/Mirelo.app/Contents/MacOS/Mirelo", &outcome, &unsized, nullptr, 0, &error),
            MIRELO_ERROR_USAGE);
  EXPECT_NE(std::strstr(error.message, "failure.size is 0"), nullptr) << error.message;
  EXPECT_EQ(mirelo_client_last_failure(client, dir.path().c_str(), &unsized, &error), MIRELO_ERROR_USAGE);
  // The refused call left the struct alone, so `recorded` is still the 0 it started with.
  EXPECT_EQ(unsized.recorded, 0);
  mirelo_client_free(client);
}

// The ids of the events after `cursor`, which moves past them.
std::vector<std::string> idsSince(const fs::path& parent, mirelo_event_cursor& cursor) {
  mirelo_event_list* list = nullptr;
  mirelo_error error;
  EXPECT_EQ(mirelo_events_read(parent.c_str(), &cursor, &list, &error), MIRELO_OK) << error.message;
  std::vector<std::string> ids;
  for (size_t i = 0; i < mirelo_event_list_count(list); ++i) {
    mirelo_event event{};
    event.size = sizeof event;
    EXPECT_EQ(mirelo_event_list_get(list, i, &event, &error), MIRELO_OK) << error.message;
    ids.push_back(std::string(event.id) + (event.rotated ? "(rotated)" : ""));
  }
  mirelo_event_list_cursor(list, &cursor);
  mirelo_event_list_free(list);
  return ids;
}

// Events since a cursor: each read gives what was logged after the one before, also across a
// rotation; a line still being written waits for its line feed; a cursor that is not one of
// this log's (rotated away twice, or at no line's end) reads the whole log again.
TEST(CInterface, EventsSinceACursor) {
  mirelo::testing::TempDir dir;
  const fs::path current = dir.path() / "launcher-events.jsonl";
  const fs::path rotated = dir.path() / "launcher-events.1.jsonl";
  const auto line = [](const std::string& id) {
    return R"({"schema":1,"id":")" + id + R"(","outcome":"update-failed","stage":"preparing","at":"t"})" "\n";
  };
  const auto append = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
  };
  // A zeroed cursor starts from the beginning. With no log file yet, the read is empty and still
  // succeeds.
  mirelo_event_cursor cursor{};
  using Ids = std::vector<std::string>;
  EXPECT_EQ(idsSince(dir.path(), cursor), Ids{}) << "no log yet";
  append(current, line("a") + line("b"));
  EXPECT_EQ(idsSince(dir.path(), cursor), (Ids{"a", "b"}));
  EXPECT_EQ(idsSince(dir.path(), cursor), Ids{}) << "nothing new";
  const std::string partial = line("c");
  // Only the first 20 bytes of c's line are appended, with no line feed. It is not returned, and
  // the cursor stays before it.
  append(current, partial.substr(0, 20));
  EXPECT_EQ(idsSince(dir.path(), cursor), Ids{}) << "a line without its line feed";
  // The rest of c's line completes it. The "not json" line after it is skipped, and d follows.
  append(current, partial.substr(20) + "not json\n" + line("d"));
  EXPECT_EQ(idsSince(dir.path(), cursor), (Ids{"c", "d"}));
  const mirelo_event_cursor beforeRotation = cursor;

  // The helper rotates by renaming the log: what came after the cursor in the older
  // generation comes first, then the fresh log.
  append(current, line("e"));
  // Renaming makes the older generation hold a to e. The cursor taken before the rename still
  // points after d in that file.
  fs::rename(current, rotated);
  append(current, line("f"));
  mirelo_event_cursor afterRotation = beforeRotation;
  // The read continues after d in the renamed file, giving e tagged rotated, and then starts the
  // fresh log with f.
  EXPECT_EQ(idsSince(dir.path(), afterRotation), (Ids{"e(rotated)", "f"}));
  EXPECT_EQ(idsSince(dir.path(), afterRotation), Ids{});
  // The C++ interface moves its cursor the same way.
  EventCursor typed{beforeRotation};
  const auto events = readEvents(dir.path(), typed);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "e");
  EXPECT_TRUE(events[0].rotated);
  EXPECT_EQ(events[1].id, "f");
  EXPECT_TRUE(readEvents(dir.path(), typed).empty());

  // A cursor inside a line, and one whose log was rotated away twice, read everything.
  mirelo_event_cursor inside = afterRotation;
  // This changes the opaque cursor so that, as the comment above says, it points at no line's end.
  // The reader then discards it and reads the whole log again.
  inside.opaque[2] -= 3;
  // Read from scratch, a to e sit in the rotated file and only f in the current one.
  const Ids everything{"a(rotated)", "b(rotated)", "c(rotated)", "d(rotated)", "e(rotated)", "f"};
  EXPECT_EQ(idsSince(dir.path(), inside), everything);
  mirelo_event_cursor gone = beforeRotation;
  // The second rename pushes the generation that held a to e out of reach. The rotated file now
  // holds f and the current one g, so the old cursor matches neither, and everything left is read.
  fs::rename(current, rotated);
  append(current, line("g"));
  EXPECT_EQ(idsSince(dir.path(), gone), (Ids{"f(rotated)", "g"}));
}

// The calls the C++ interface needs beyond the whole update, on directories where nothing
// waits: their answers when there is nothing, and their refusals.
TEST(CInterface, CallsOfTheRelaunchedApplicationAndOfHousekeeping) {
  mirelo::testing::TempDir dir;
  const fs::path parent = dir.path() / "updates";
  const fs::path job = parent / "prepare-1";
  fs::create_directories(job);
  mirelo::testing::writeFile(job / "active.lock", "");
  const std::string helper = mirelo::testing::programPath("mirelo-update-helper").string();
  mirelo_client* client = nullptr;
  mirelo_error error;
  // The parent is given with a trailing slash. The client keeps it without one, as the check below
  // shows.
  ASSERT_EQ(mirelo_client_new(helper.c_str(), (parent.string() + "/").c_str(), &client, &error), MIRELO_OK);
  EXPECT_EQ(fs::path(mirelo_client_parent(client)), parent) << "without its trailing slash";
  const char* executable = "/A/Mirelo.app/Contents/MacOS/Mirelo";

  char session[MIRELO_PATH_SIZE];
  std::memset(session, 'x', sizeof session);
  int found = 7;
  // With no waiting session, found is set to 0 and the buffer to an empty string. Both start with
  // other values so the writes are visible.
  ASSERT_EQ(mirelo_client_find_waiting_session(client, executable, "2.0.0", session, sizeof session, &found, &error),
            MIRELO_OK)
      << error.message;
  EXPECT_EQ(found, 0);
  EXPECT_STREQ(session, "");
  // Here a null buffer with size 0 is refused, unlike in rollback. A found session's path has to
  // go somewhere.
  EXPECT_EQ(mirelo_client_find_waiting_session(client, executable, "2.0.0", nullptr, 0, &found, &error),
            MIRELO_ERROR_USAGE);

  mirelo_confirm_options confirm{};
  confirm.size = sizeof confirm;
  confirm.executable = executable;
  confirm.version = "2.0.0";
  int confirmed = 7;
  std::memset(session, 'x', sizeof session);
  ASSERT_EQ(mirelo_client_confirm(client, &confirm, session, sizeof session, &confirmed, &error), MIRELO_OK)
      << error.message;
  EXPECT_EQ(confirmed, 0);
  EXPECT_STREQ(session, "");
  // A size of 0 is refused. So is a missing version, which the message names.
  confirm.size = 0;
  EXPECT_EQ(mirelo_client_confirm(client, &confirm, nullptr, 0, &confirmed, &error), MIRELO_ERROR_USAGE);
  confirm.size = sizeof confirm;
  confirm.version = nullptr;
  EXPECT_EQ(mirelo_client_confirm(client, &confirm, nullptr, 0, &confirmed, &error), MIRELO_ERROR_USAGE);
  EXPECT_STREQ(error.message, "Missing argument: version");

  for (const char* phase : {"installing", "bogus"}) {
    SCOPED_TRACE(phase);
    // Both phase names are refused for this preparation directory, and no phase file is left
    // behind.
    EXPECT_EQ(mirelo_client_write_phase(client, job.c_str(), phase, &error), MIRELO_ERROR_USAGE);
    EXPECT_FALSE(fs::exists(job / "phase"));
  }

  // A discard with its report: nothing named, nothing removed; no helper report to read
  // afterwards in a preparation directory; busy while a helper holds the lock.
  int busy = 7;
  mirelo_discard_report* report = nullptr;
  // Nothing is named for removal, so every list of the report is empty and an index of 0 gives
  // null.
  ASSERT_EQ(mirelo_client_discard_report(client, job.c_str(), &busy, &report, &error), MIRELO_OK) << error.message;
  EXPECT_EQ(busy, 0);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(mirelo_discard_report_count(report, MIRELO_DISCARD_REMOVED), 0u);
  EXPECT_EQ(mirelo_discard_report_path(report, MIRELO_DISCARD_KEPT, 0), nullptr);
  EXPECT_EQ(mirelo_discard_report_count(report, static_cast<mirelo_discard_list>(9)), 0u);
  mirelo_discard_report_free(report);
  // Discarding a preparation directory leaves no helper report behind, so the handle comes back
  // null with MIRELO_OK.
  ASSERT_EQ(mirelo_client_last_discard_report(client, job.c_str(), &report, &error), MIRELO_OK) << error.message;
  EXPECT_EQ(report, nullptr);
  {
    // Holding an exclusive flock on active.lock stands in for a running helper. The discard then
    // says busy and gives no report. The lock ends when `held` closes its descriptor at the end of
    // the block.
    const UniqueFd held(::open((job / "active.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(mirelo_client_discard_report(client, job.c_str(), &busy, &report, &error), MIRELO_OK) << error.message;
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(report, nullptr);
  }
  mirelo_discard_report_free(nullptr);
  // A null session gives a helper pid of 0.
  EXPECT_EQ(mirelo_session_helper_pid(nullptr), 0);
  mirelo_client_free(client);
}

// The record of a prepared update through its handle, from the directory or the file; none
// where there is no usable record.
TEST(CInterface, PreparedRecordThroughItsHandle) {
  mirelo::testing::TempDir dir;
  contract::PreparedRecord record;
  record.version = "2.0.0";
  record.tag = "stable-2.0.0";
  record.target = "/A/Mirelo.app";
  record.staging = "/A/.mirelo-update-1";
  record.stagingDevice = 2049;
  // 2^40 does not fit in 32 bits. The check below shows the inode travels whole as a 64-bit
  // number.
  record.stagingInode = 1ull << 40;
  record.bundle = "/A/.mirelo-update-1/prepared";
  record.candidateInode = 77;
  record.inventory = "inv";
  record.cdhash = "abc";
  mirelo::testing::writeFile(dir.path() / "prepared.json", contract::recordText(record));
  // Both the directory and the file path inside it must give the same record.
  for (const fs::path& path : {dir.path(), dir.path() / "prepared.json"}) {
    SCOPED_TRACE(path);
    mirelo_prepared* prepared = nullptr;
    mirelo_error error;
    ASSERT_EQ(mirelo_prepared_read(path.c_str(), &prepared, &error), MIRELO_OK) << error.message;
    ASSERT_NE(prepared, nullptr);
    EXPECT_STREQ(mirelo_prepared_text(prepared, MIRELO_PREPARED_VERSION), "2.0.0");
    EXPECT_STREQ(mirelo_prepared_text(prepared, MIRELO_PREPARED_TAG), "stable-2.0.0");
    EXPECT_STREQ(mirelo_prepared_text(prepared, MIRELO_PREPARED_STAGING), "/A/.mirelo-update-1");
    EXPECT_STREQ(mirelo_prepared_text(prepared, MIRELO_PREPARED_CDHASH), "abc");
    // An unknown field reads as an empty string, and an unknown number field as 0, rather than
    // being refused.
    EXPECT_STREQ(mirelo_prepared_text(prepared, static_cast<mirelo_prepared_text_field>(99)), "");
    EXPECT_EQ(mirelo_prepared_number(prepared, MIRELO_PREPARED_STAGING_INODE), 1ull << 40);
    EXPECT_EQ(mirelo_prepared_number(prepared, MIRELO_PREPARED_STAGING_DEVICE), 2049u);
    EXPECT_EQ(mirelo_prepared_number(prepared, MIRELO_PREPARED_SCHEMA), 1u);
    EXPECT_EQ(mirelo_prepared_number(prepared, static_cast<mirelo_prepared_number_field>(99)), 0u);
    mirelo_prepared_free(prepared);
    const auto typed = readPrepared(path);
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->bundle, record.bundle);
    EXPECT_EQ(typed->candidateInode, 77u);
  }
  // A link in place of the record, and a folder without one.
  const fs::path linked = dir.path() / "linked";
  fs::create_directory(linked);
  // A symbolic link in place of prepared.json does not count as a record. Neither does a folder
  // without one. Both give MIRELO_OK with a null handle, not an error.
  fs::create_symlink(dir.path() / "prepared.json", linked / "prepared.json");
  for (const fs::path& path : {linked, dir.path() / "nothing"}) {
    mirelo_prepared* prepared = nullptr;
    mirelo_error error;
    ASSERT_EQ(mirelo_prepared_read(path.c_str(), &prepared, &error), MIRELO_OK) << error.message;
    EXPECT_EQ(prepared, nullptr) << path;
  }
}

// A mirelo_cancel ends the one operation it was given to: requested before the call (it
// stays), or from the progress callback while the helper works.
TEST(CInterface, ACancelEndsItsOperation) {
  mirelo::testing::TempDir dir;
  const fs::path parent = dir / "updates";
  fs::create_directories(parent);
  const fs::path helper = dir / "slow-helper";
  mirelo::testing::writeFile(helper, "#!/bin/sh\ntrap 'exit 5' TERM\ni=0\nwhile [ $i -lt 30 ]; do sleep 0.05; "
                                     "i=$((i+1)); done\nexit 5\n");
  fs::permissions(helper, fs::perms(0755));
  mirelo_client* client = nullptr;
  mirelo_error error;
  ASSERT_EQ(mirelo_client_new(helper.c_str(), parent.c_str(), &client, &error), MIRELO_OK) << error.message;
  // The first run requests the cancel before the call, and it stays requested. The second requests
  // it from the first progress call, while the helper runs.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "requested before" : "requested while it runs");
    mirelo_cancel* cancel = mirelo_cancel_new();
    ASSERT_NE(cancel, nullptr);
    if (before) mirelo_cancel_request(cancel);
    char job[MIRELO_PATH_SIZE];
    ASSERT_EQ(mirelo_client_create_work_directory(client, "prepare", job, sizeof job, &error), MIRELO_OK);
    mirelo_prepare_options options{};
    options.size = sizeof options;
    options.archive = "/d/Mirelo-2.0.0.zip";
    options.executable = "/A/Mirelo.app/Contents/MacOS/Mirelo";
    options.version = "2.0.0";
    options.tag = "t";
    options.cancel = cancel;
    // progress_data is the cancel itself, so the first progress call requests it and ends the
    // preparation.
    options.progress = [](void* data, unsigned long long) { mirelo_cancel_request(static_cast<mirelo_cancel*>(data)); };
    options.progress_data = cancel;
    mirelo_prepare_outcome outcome = MIRELO_PREPARED;
    ASSERT_EQ(mirelo_client_prepare(client, job, &options, &outcome, nullptr, &error), MIRELO_OK) << error.message;
    EXPECT_EQ(outcome, MIRELO_PREPARE_CANCELLED);
    mirelo_cancel_free(cancel);
  }
  // Null cancels are accepted by both request and free.
  mirelo_cancel_request(nullptr);
  mirelo_cancel_free(nullptr);
  mirelo_client_free(client);
}

// `at_quit` reaches the request as "relaunch": false; 0, or a caller whose struct ends before
// the member (an older size, whatever lies beyond it), asks for today's relaunch, and the
// request is then the bytes it always was, without the member.
TEST(CInterface, InstallAtQuitReachesTheRequestWithinTheOptionsSize) {
  mirelo::testing::TempDir dir;
  const fs::path parent = dir / "updates";
  fs::create_directories(parent);
  // A helper whose session gets ready at once and ends on SIGTERM; every probe finds it free.
  const fs::path helper = dir / "ready-helper";
  // The --probe branch exits 1, so every probe finds the session free. The --run branch writes
  // .ready and renames it to ready, so the file appears whole, and loops until TERM, on which it
  // exits 0.
  mirelo::testing::writeFile(helper, "#!/bin/sh\ncase \"$1\" in\n--probe) exit 1 ;;\n"
                                     "--run) trap 'exit 0' TERM\n"
                                     "  printf ready > \"$2/.ready\" && mv \"$2/.ready\" \"$2/ready\"\n"
                                     "  while :; do sleep 0.05; done ;;\nesac\nexit 2\n");
  fs::permissions(helper, fs::perms(0755));
  mirelo_client* client = nullptr;
  mirelo_error error;
  ASSERT_EQ(mirelo_client_new(helper.c_str(), parent.c_str(), &client, &error), MIRELO_OK) << error.message;

  const struct {
    size_t size;
    int atQuit;
    std::optional<bool> relaunch;  // the request's member; nothing when absent
  } cases[] = {
      {sizeof(mirelo_install_options), 1, false},
      {sizeof(mirelo_install_options), 0, std::nullopt},
      {offsetof(mirelo_install_options, at_quit), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, at_quit " + std::to_string(c.atQuit));
    char directory[MIRELO_PATH_SIZE];
    ASSERT_EQ(mirelo_client_create_work_directory(client, "install", directory, sizeof directory, &error), MIRELO_OK);
    mirelo_install_options options{};
    options.size = c.size;
    options.archive = "/d/Mirelo-2.0.0.zip";
    options.executable = "/A/Mirelo.app/Contents/MacOS/Mirelo";
    options.version = "2.0.0";
    // The test's own pid is a process that is alive while the session waits.
    options.pid = ::getpid();
    options.ready_limit_ms = 30000;
    options.at_quit = c.atQuit;
    mirelo_install_outcome outcome = MIRELO_INSTALL_FAILED;
    mirelo_session* session = nullptr;
    ASSERT_EQ(mirelo_client_install(client, directory, &options, &outcome, nullptr, &session, &error), MIRELO_OK)
        << error.message;
    ASSERT_EQ(outcome, MIRELO_INSTALL_READY);
    // The request the client wrote is read back to see whether "relaunch" is there, and with which
    // value.
    const json request = json::parse(mirelo::testing::readFile(fs::path(directory) / "native-install.json"));
    EXPECT_EQ(request.contains("relaunch"), c.relaunch.has_value()) << request.dump();
    if (c.relaunch) {
      EXPECT_EQ(request["relaunch"], *c.relaunch);
    }
    // The helper traps TERM and exits 0, so the wait must report exit code 0 within its limit.
    mirelo_session_terminate(session);
    int exitCode = -1;
    EXPECT_EQ(mirelo_session_wait(session, 30000, &exitCode, &error), MIRELO_OK) << error.message;
    EXPECT_EQ(exitCode, 0);
    mirelo_session_free(session);
  }
  mirelo_client_free(client);
}

// Through the inline C++ layer: what the observer throws ends the operation (the helper is
// told to stop and waited for) and arrives at the caller as it was thrown; a stop token that
// was stopped before the call ends it too.
TEST(CInterface, TheCxxLayerEndsAnOperationForItsObserverAndItsStopToken) {
  mirelo::testing::TempDir dir;
  const fs::path parent = dir / "updates";
  fs::create_directories(parent);
  const fs::path helper = dir / "slow-helper";
  mirelo::testing::writeFile(helper, "#!/bin/sh\ntrap 'exit 5' TERM\ni=0\nwhile [ $i -lt 30 ]; do sleep 0.05; "
                                     "i=$((i+1)); done\nexit 5\n");
  fs::permissions(helper, fs::perms(0755));
  const UpdateClient client(helper, parent);
  const PrepareRequest request{"/d/Mirelo-2.0.0.zip", "/A/Mirelo.app/Contents/MacOS/Mirelo", "2.0.0", "t"};
  int calls = 0;
  // The observer throws on its second call. The check below shows it is not called again after
  // that.
  const auto throwing = [&](std::chrono::steady_clock::duration) {
    if (++calls == 2) throw std::out_of_range("the observer's own");
  };
  try {
    (void)client.prepare(client.createWorkDirectory("prepare"), request, {}, throwing);
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "the observer's own");
  }
  EXPECT_EQ(calls, 2) << "called on after it threw";
  std::stop_source stopped;
  // A token stopped before the call ends the preparation as cancelled, not with an error.
  stopped.request_stop();
  EXPECT_EQ(client.prepare(client.createWorkDirectory("prepare"), request, stopped.get_token()).kind,
            PrepareOutcome::Kind::kCancelled);
}

// The C and C++ enumerators of the failure codes are the same numbers, and every reason the
// helper can record has one: its code names it in both directions.
TEST(CFailureCodes, EveryReasonOfTheHelperHasItsEnumeratorInCAndCxx) {
  const struct {
    mirelo_failure_code c;
    FailureCode cxx;
  } pairs[] = {
      {MIRELO_FAILURE_NATIVE_ERROR, FailureCode::kNativeError},
      {MIRELO_FAILURE_NO_SPACE, FailureCode::kNoSpace},
      {MIRELO_FAILURE_CANCELLED, FailureCode::kCancelled},
      {MIRELO_FAILURE_INVALID_REQUEST, FailureCode::kInvalidRequest},
      {MIRELO_FAILURE_UNREADABLE_RECORD, FailureCode::kUnreadableRecord},
      {MIRELO_FAILURE_CANNOT_RECORD, FailureCode::kCannotRecord},
      {MIRELO_FAILURE_UNEXPECTED_FOLDER, FailureCode::kUnexpectedFolder},
      {MIRELO_FAILURE_CANNOT_INSPECT_FOLDER, FailureCode::kCannotInspectFolder},
      {MIRELO_FAILURE_CANNOT_REMOVE_FOLDER, FailureCode::kCannotRemoveFolder},
      {MIRELO_FAILURE_FOLDER_IDENTITY_CHANGED, FailureCode::kFolderIdentityChanged},
      {MIRELO_FAILURE_FOLDER_NOT_WRITABLE, FailureCode::kFolderNotWritable},
      {MIRELO_FAILURE_START_NOT_CONFIRMED, FailureCode::kStartNotConfirmed},
      {MIRELO_FAILURE_CANNOT_OPEN_VOLUME, FailureCode::kCannotOpenVolume},
      {MIRELO_FAILURE_CANNOT_INSPECT_VOLUME, FailureCode::kCannotInspectVolume},
      {MIRELO_FAILURE_NOT_LOCAL_VOLUME, FailureCode::kNotLocalVolume},
      {MIRELO_FAILURE_INVALID_ARCHIVE, FailureCode::kInvalidArchive},
      {MIRELO_FAILURE_UNSAFE_ENTRY, FailureCode::kUnsafeEntry},
      {MIRELO_FAILURE_NOT_ONE_APPLICATION, FailureCode::kNotOneApplication},
      {MIRELO_FAILURE_CANNOT_INSPECT_LINK, FailureCode::kCannotInspectLink},
      {MIRELO_FAILURE_AMBIGUOUS_LINK, FailureCode::kAmbiguousLink},
      {MIRELO_FAILURE_DUPLICATE_LINK, FailureCode::kDuplicateLink},
      {MIRELO_FAILURE_UNSAFE_PATH, FailureCode::kUnsafePath},
      {MIRELO_FAILURE_UNSAFE_LINK, FailureCode::kUnsafeLink},
      {MIRELO_FAILURE_LINK_ESCAPES, FailureCode::kLinkEscapes},
      {MIRELO_FAILURE_ESCAPES, FailureCode::kEscapes},
      {MIRELO_FAILURE_PREPARATION_FAILED, FailureCode::kPreparationFailed},
      {MIRELO_FAILURE_CANNOT_OPEN_FILE, FailureCode::kCannotOpenFile},
      {MIRELO_FAILURE_CANNOT_FLUSH_FILE, FailureCode::kCannotFlushFile},
      {MIRELO_FAILURE_CANNOT_FLUSH_VOLUME, FailureCode::kCannotFlushVolume},
      {MIRELO_FAILURE_IDENTITY_MISMATCH, FailureCode::kIdentityMismatch},
      {MIRELO_FAILURE_NOT_NEWER, FailureCode::kNotNewer},
      {MIRELO_FAILURE_CANNOT_VERIFY_INSTALLED, FailureCode::kCannotVerifyInstalled},
      {MIRELO_FAILURE_SIGNATURE_MISMATCH, FailureCode::kSignatureMismatch},
      {MIRELO_FAILURE_CANNOT_READ_SIGNATURE, FailureCode::kCannotReadSignature},
      {MIRELO_FAILURE_CANNOT_INSPECT_UPDATE, FailureCode::kCannotInspectUpdate},
      {MIRELO_FAILURE_UNEXPECTED_ENTRY, FailureCode::kUnexpectedEntry},
      {MIRELO_FAILURE_CANNOT_PARK, FailureCode::kCannotPark},
      {MIRELO_FAILURE_PREPARED_CHANGED, FailureCode::kPreparedChanged},
      {MIRELO_FAILURE_SIGNATURE_CHANGED, FailureCode::kSignatureChanged},
      {MIRELO_FAILURE_PREPARED_MISMATCH, FailureCode::kPreparedMismatch},
      {MIRELO_FAILURE_INVALID_DELTA, FailureCode::kInvalidDelta},
      {MIRELO_FAILURE_OTHER_DELTA_BASE, FailureCode::kOtherDeltaBase},
      {MIRELO_FAILURE_DELTA_TARGET_MISMATCH, FailureCode::kDeltaTargetMismatch},
      {MIRELO_FAILURE_STILL_RUNNING, FailureCode::kStillRunning},
      {MIRELO_FAILURE_REPLACEMENT_FAILED, FailureCode::kReplacementFailed},
      {MIRELO_FAILURE_PREVIOUS_CHANGED, FailureCode::kPreviousChanged},
      {MIRELO_FAILURE_DID_NOT_START, FailureCode::kDidNotStart},
      {MIRELO_FAILURE_INSTALLED_CHANGED, FailureCode::kInstalledChanged},
  };
  std::set<int> numbers;
  for (const auto& pair : pairs) {
    // Each pair must have the same number, a number not used before, and the same name in C and
    // C++.
    EXPECT_EQ(static_cast<int>(pair.c), static_cast<int>(pair.cxx));
    EXPECT_TRUE(numbers.insert(pair.c).second) << pair.c;
    EXPECT_EQ(mirelo_failure_code_name(pair.c), std::string(failureCodeName(pair.cxx)));
  }
  std::set<int> named;
  for (const contract::ReasonCode& reason : contract::kReasonCodes) {
    SCOPED_TRACE(std::string(reason.code));
    const std::string code(reason.code);
    // Every reason the contract knows must map to a known C code, among the listed ones. The code
    // must name it back in C, and the C++ lookup must agree.
    const mirelo_failure_code c = mirelo_failure_code_of(code.c_str());
    EXPECT_NE(c, MIRELO_FAILURE_UNKNOWN);
    EXPECT_TRUE(numbers.count(c));
    EXPECT_STREQ(mirelo_failure_code_name(c), code.c_str());
    EXPECT_EQ(failureCodeOf(code), static_cast<FailureCode>(c));
    named.insert(c);
  }
  // Every enumerator but the errors of the system, whose codes vary, names a reason.
  EXPECT_EQ(named.size() + 1, std::size(pairs));
  // Codes of the form native-error-N map to MIRELO_FAILURE_NATIVE_ERROR. Its own name is empty
  // because N varies.
  EXPECT_EQ(mirelo_failure_code_of("native-error-28"), MIRELO_FAILURE_NATIVE_ERROR);
  EXPECT_STREQ(mirelo_failure_code_name(MIRELO_FAILURE_NATIVE_ERROR), "");
  // An unknown code, a null pointer and an out-of-range enumerator all fall back: to
  // MIRELO_FAILURE_UNKNOWN, or to an empty name.
  EXPECT_EQ(mirelo_failure_code_of("a-reason-of-a-later-helper"), MIRELO_FAILURE_UNKNOWN);
  EXPECT_EQ(mirelo_failure_code_of(nullptr), MIRELO_FAILURE_UNKNOWN);
  EXPECT_STREQ(mirelo_failure_code_name(static_cast<mirelo_failure_code>(9999)), "");
}

}  // namespace
}  // namespace mirelo::client
