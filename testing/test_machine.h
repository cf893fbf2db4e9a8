#pragma once

// The machine that the end-to-end tests of the helper and the client run on: under one fresh
// folder, a developer's signing key, the folder that holds the installed application, which
// the real mirelo-sample-app made and signed, and a downloads folder for the archives of its
// updates. The fixtures of those tests add their own work folders and processes around it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/test_support.h"

namespace mirelo::testing {

// The bundle identifier of the sample application.
inline constexpr char kSampleIdentifier[] = "com.mirelo.desktop";

// What `mirelo-sample-app bundle` makes: a version of the sample application signed with
// `key`, of `files` files of `bytes` bytes each.
struct SampleApp {
  std::string version;
  std::filesystem::path key = {};  // empty: the machine's developer key
  std::string identifier = kSampleIdentifier;
  int files = 40;
  int bytes = 100000;
  std::vector<std::string> options = {};  // passed to mirelo-sample-app as they are (--fails-to-start, say)
};

class TestMachine {
 public:
  TestMachine() = default;
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path applications() const { return root() / "Applications"; }
  std::filesystem::path downloads() const { return root() / "downloads"; }
  // The developer's key, "developer.pem"; there once setUp has run.
  std::filesystem::path key() const { return root() / "developer.pem"; }
  std::filesystem::path installed() const { return applications() / "Mirelo.app"; }
  std::filesystem::path executable() const { return installed() / "Contents/MacOS/Mirelo"; }

  // Makes the developer's key, the applications and downloads folders, and installs the
  // sample application `installed`.
  void setUp(const SampleApp& installed);

  // A new signing key `name` in the root folder.
  std::filesystem::path makeKey(const std::string& name) const;
  // The sample application as `app` says, made in `out` (as `out`/Mirelo.app).
  void makeBundle(const std::filesystem::path& out, const SampleApp& app) const;
  // An update archive of `app` in the downloads folder, named `name`.
  std::filesystem::path makeArchive(const SampleApp& app, const std::string& name) const;

 private:
  TempDir dir_;
};

// The names that the tests on the machine use everywhere, brought in with
// `using namespace testing::machine_names;`. (`fs` stays each file's own: beside the
// platform's mirelo::fs an alias seen through a using-directive would be ambiguous.)
namespace machine_names {
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::mustRun;
using testing::namesIn;
using testing::ProcessResult;
using testing::stagingFolders;
using testing::tool;
using testing::versionOf;
using testing::waitUntil;
}  // namespace machine_names

}  // namespace mirelo::testing
