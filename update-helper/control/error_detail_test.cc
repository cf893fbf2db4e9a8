// What failure.json says when a system call fails: the real helper runs under strace, which
// makes one call fail with a chosen errno, and the record must keep the fixed reason and name
// the cause in its detail (the errno's text, the call and the file or folder it was made on).
// One row per call site whose cause used to be lost on its way to the record.

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/pattern.h"
#include "update-helper/control/session_fixture.h"

namespace mirelo {
namespace {

using namespace session_testing;
using testing::kNoLeakCheckUnderTrace;

enum class Flow {
  kPrepare,  // --prepare on the preparation directory; the main thread does all the work
  kRun,      // --run on the session directory, built from the archive; the exchange and its
             // flushes run on the main thread, which alone is traced
};

// The object whose call is made to fail, and what the detail must name for it.
enum class Object {
  kNone,          // nothing is injected: the machine itself is set up to fail
  kApplications,  // the folder that holds the installed application
  kInstalled,     // the installed application's bundle
  kInstalledInfo, // its Contents/Info.plist (the volume flush after the exchange)
  kStaging,       // the staging folder itself
  kPendingRecord, // the temporary file of a record in the preparation directory
  kParked,        // the candidate's rename to "prepared"
};

enum class Setup { kNormal, kArchiveNotAZip, kInstalledUnsigned };

struct Row {
  const char* name;
  Flow flow;
  Setup setup;
  const char* syscall;  // the system call made to fail
  Object object;
  int error;
  const char* operation;  // how the detail names the call
  const char* stage;
  const char* reason;
  std::vector<std::string> alsoNamed;  // further fragments the detail must hold
};

const Row kRows[] = {
    {"statfs_of_the_applications_folder", Flow::kPrepare, Setup::kNormal, "statfs", Object::kApplications, EIO,
     "statfs", "background", "Cannot inspect update volume", {}},
    {"access_to_the_applications_folder", Flow::kPrepare, Setup::kNormal, "access", Object::kApplications, EROFS,
     "access", "background", "Update folder is not writable", {}},
    {"mkdir_of_the_staging_folder", Flow::kPrepare, Setup::kNormal, "mkdir", Object::kStaging, ENOSPC, "mkdir",
     "background", "native-error-28", {}},
    {"openat_of_the_staging_folder", Flow::kPrepare, Setup::kNormal, "openat", Object::kStaging, EACCES, "open",
     "background", "Update folder identity changed", {}},
    {"write_of_a_record", Flow::kPrepare, Setup::kNormal, "write", Object::kPendingRecord, ENOSPC, "write",
     "background", "Cannot record prepared update", {}},
    {"fsync_of_a_record", Flow::kPrepare, Setup::kNormal, "fsync", Object::kPendingRecord, EIO, "fsync",
     "background", "Cannot flush update file", {}},
    {"syncfs_after_the_extraction", Flow::kPrepare, Setup::kNormal, "syncfs", Object::kStaging, EIO, "syncfs",
     "background", "Cannot durably flush update", {}},
    {"renameat2_that_parks_the_candidate", Flow::kPrepare, Setup::kNormal, "renameat2", Object::kParked, EXDEV,
     "renameat2", "background", "Cannot park prepared update", {"/prepared"}},
    {"renameat2_of_the_exchange", Flow::kRun, Setup::kNormal, "renameat2", Object::kInstalled, EBUSY, "renameat2",
     "replacement-or-relaunch", "Atomic replacement failed", {}},
    {"fsync_of_the_applications_folder_after_the_exchange", Flow::kRun, Setup::kNormal, "fsync",
     Object::kApplications, EIO, "fsync", "replacement-or-relaunch", "Cannot flush update file", {}},
    {"syncfs_after_the_exchange", Flow::kRun, Setup::kNormal, "syncfs", Object::kInstalledInfo, EIO, "syncfs",
     "replacement-or-relaunch", "Cannot durably flush update", {}},
    // A failing tool is named with its status and the first line of its standard error.
    {"tool_that_fails", Flow::kPrepare, Setup::kArchiveNotAZip, "", Object::kNone, 0, "", "background",
     "Update preparation failed", {"/usr/bin/zipinfo exited with status 9: End-of-central-directory signature not found"}},
    // A signature that cannot be read says why in the signature's own words.
    {"installed_application_without_a_signature", Flow::kPrepare, Setup::kInstalledUnsigned, "", Object::kNone, 0, "",
     "background", "Cannot verify installed application identity", {"Mirelo.app: code object is not signed at all"}},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ErrorDetail : public Session, public ::testing::WithParamInterface<Row> {
 protected:
  fs::path applications() const { return fs::canonical(applications_); }

  // The exact path strace matches the call by (-P), for the objects whose path is known.
  std::optional<fs::path> knownPath(Object object) const {
    switch (object) {
      case Object::kApplications:
        return applications();
      case Object::kInstalled:
        return applications() / "Mirelo.app";
      case Object::kInstalledInfo:
        return applications() / "Mirelo.app/Contents/Info.plist";
      default:
        return std::nullopt;
    }
  }

  // For the objects whose name is new in every run, how the call's traced arguments show it.
  static std::string tracedPattern(Object object) {
    switch (object) {
      case Object::kStaging:
        return R"(/\.mirelo-update-[0-9A-F-]{36}["<>])";
      case Object::kPendingRecord:
        return R"(/\.pending-[0-9A-F-]{36}>)";
      case Object::kParked:
        return R"(/prepared")";
      default:
        return "$^";
    }
  }

  // How the detail names the object: its path, or the part of it that is the same in every run.
  std::string objectText(Object object) const {
    switch (object) {
      case Object::kStaging:
      case Object::kParked:
        return (applications() / ".mirelo-update-").string();
      case Object::kPendingRecord:
        return (prepare_ / ".pending-").string();
      default:
        return knownPath(object)->string();
    }
  }

  void writePrepareRequest() {
    testing::writeFile(prepare_ / "request.json", json{{"archive", archive_.string()},
                                                       {"executable", executable()},
                                                       {"version", "2.0.0"},
                                                       {"tag", "stable-2.0.0"}}
                                                      .dump());
  }

  testing::ProcessResult prepareUnder(const std::vector<std::string>& strace) {
    std::vector<std::string> argv = {"/usr/bin/env", kNoLeakCheckUnderTrace};
    argv.insert(argv.end(), strace.begin(), strace.end());
    argv.insert(argv.end(), {tool("mirelo-update-helper"), "--prepare", prepare_.string()});
    return testing::runProcess(argv);
  }

  // The position among the traced process's calls of `syscall` of the first one whose
  // arguments match `pattern`: a successful preparation is traced once, and an identical
  // one then fails at that very call. Nothing when no call matches.
  std::optional<int> callNumber(const std::string& syscall, const std::string& pattern) {
    const Pattern found("(?s).*" + pattern + ".*");
    const fs::path trace = root_ / "trace";
    const testing::ProcessResult traced =
        prepareUnder({"strace", "-qq", "-y", "-s", "0", "-o", trace.string(), "-e", "trace=" + syscall});
    EXPECT_EQ(traced.exitCode, 0) << traced.err;
    // The next preparation starts from the same directory: no record, no staging folder.
    EXPECT_EQ(testing::runProcess({tool("mirelo-update-helper"), "--discard", prepare_.string()}).exitCode, 0);
    std::ifstream lines(trace);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(syscall + "(", 0) != 0) continue;
      ++number;
      const std::string arguments = line.substr(0, line.rfind(") = "));
      if (found.matchesWhole(arguments)) return number;
    }
    return std::nullopt;
  }
};

TEST_P(ErrorDetail, NamesTheCauseBesideTheFixedReason) {
  if (testing::runShell("command -v strace").exitCode != 0) GTEST_SKIP() << "strace is not installed";
  const Row& row = GetParam();
  const fs::path work = row.flow == Flow::kPrepare ? prepare_ : session_;

  if (row.setup == Setup::kArchiveNotAZip) testing::writeFile(archive_, "not a ZIP archive\n");
  if (row.setup == Setup::kInstalledUnsigned) fs::remove_all(installed() / "Contents/_CodeSignature");

  std::vector<std::string> strace;
  if (*row.syscall != '\0') {
    const std::string name = ::strerrorname_np(row.error);
    std::string when = "1";
    strace = {"strace", "-qq", "-o", "/dev/null"};
    if (const std::optional<fs::path> path = knownPath(row.object)) {
      // Only calls on this very path are counted and made to fail.
      strace.insert(strace.end(), {"-P", path->string()});
    } else {
      ASSERT_EQ(row.flow, Flow::kPrepare) << "a run's calls are chosen by path";
      writePrepareRequest();
      const std::optional<int> number = callNumber(row.syscall, tracedPattern(row.object));
      ASSERT_TRUE(number.has_value()) << "no " << row.syscall << " call on that object";
      when = std::to_string(*number);
    }
    strace.insert(strace.end(), {"-e", std::string("trace=") + row.syscall, "-e",
                                 std::string("inject=") + row.syscall + ":error=" + name + ":when=" + when});
  }

  if (row.flow == Flow::kPrepare) {
    writePrepareRequest();
    const testing::ProcessResult result = prepareUnder(strace);
    EXPECT_EQ(result.exitCode, 1) << result.err;
  } else {
    writeRequest(request(false).dump());
    std::vector<std::string> wrapped = {kNoLeakCheckUnderTrace};
    wrapped.insert(wrapped.end(), strace.begin(), strace.end());
    // env starts strace, which starts the helper with the session's environment.
    startSession(true, wrapped);
    waitReady();
    writePhase("installing");
    quitApplication();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(session_ / "failure.json"); }, 30s)) << "no failure.json";
  }

  const json record = json::parse(testing::readFile(work / "failure.json"));
  EXPECT_EQ(record["stage"], row.stage);
  EXPECT_EQ(record["reason"], row.reason);
  ASSERT_TRUE(record.contains("detail") && record["detail"].is_string()) << record.dump();
  const std::string detail = record["detail"];
  if (*row.syscall != '\0') {
    EXPECT_NE(detail.find(std::string(row.operation) + " /"), std::string::npos) << detail;
    EXPECT_NE(detail.find(objectText(row.object)), std::string::npos) << detail;
    EXPECT_NE(detail.find(std::strerror(row.error)), std::string::npos) << detail;
  }
  for (const std::string& fragment : row.alsoNamed) {
    EXPECT_NE(detail.find(fragment), std::string::npos) << detail;
  }

  if (row.flow == Flow::kRun && sessionsShowAWindow()) {
    // An expired session with a window waits for "Close"; it is strace's child.
    const std::string children = testing::readFile("/proc/" + std::to_string(helper_->pid()) + "/task/" +
                                                   std::to_string(helper_->pid()) + "/children");
    if (!children.empty()) ::kill(std::stoi(children), SIGTERM);
  }
  if (row.flow == Flow::kRun) {
    EXPECT_EQ(exitCode(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ErrorDetail, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirelo
