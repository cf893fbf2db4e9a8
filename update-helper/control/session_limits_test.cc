// The descriptors that a session needs, end to end with the real programs: a session whose
// hard limit is 64 descriptors installs an update from the archive, from a prepared
// candidate and from a delta; the smallest limit that a session accepts is enough for a
// whole update, and one less is refused before anything is done.

#include <iostream>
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

// Closes every descriptor of the shell above its standard streams.
const std::string kOnlyStandardStreams =
    "for fd in /proc/$$/fd/*; do n=${fd##*/}; if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\"; fi; done; ";

class DescriptorLimit : public Session {
 protected:
  // Starts `--run` with `limit` as its soft and hard descriptor limit and nothing open but its
  // standard streams; the relaunched version confirms.
  void startSessionWithin(int limit) {
    exit_.reset();
    helper_.emplace(std::vector<std::string>{
        "/bin/bash", "-c",
        kOnlyStandardStreams + "exec env MIRELO_SAMPLE_STARTED=\"$1\" MIRELO_SAMPLE_CONFIRM=\"$2\" "
                               "/usr/bin/prlimit --nofile=$0:$0 -- \"$3\" --run \"$2\" 2>\"$4\"",
        std::to_string(limit), (root_ / "started.log").string(), session_.string(), tool("mirelo-update-helper"),
        (root_ / "helper.stderr").string()});
  }

  // 2.0.0 made from the installed 1.0.0 the way a release is (the version raised, signed
  // again), and the delta between them: most files unchanged, so the build clones them.
  fs::path makeDelta() {
    const fs::path bundle = root_ / "new" / "Mirelo.app";
    fs::create_directories(bundle.parent_path());
    fs::copy(installed(), bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* file : {"Contents/Info.plist", "Contents/MacOS/Mirelo"}) {
      std::string text = testing::readFile(bundle / file);
      for (size_t at = 0; (at = text.find("1.0.0", at)) != std::string::npos;) text.replace(at, 5, "2.0.0");
      const fs::perms mode = fs::status(bundle / file).permissions();
      fs::remove(bundle / file);
      testing::writeFile(bundle / file, text);
      fs::permissions(bundle / file, mode);
    }
    mustRun({tool("mirelo-codesign"), "sign", "--key", key_.string(), bundle.string()});
    const fs::path delta = downloads_ / "Mirelo-2.0.0.delta.zip";
    mustRun({tool("mirelo-delta"), "create", installed().string(), bundle.string(), delta.string()});
    return delta;
  }
};

// With 64 descriptors (soft and hard) the whole session runs, with its window where a
// display is, whichever way it gets its candidate.
TEST_F(DescriptorLimit, ASessionRunsWithin64Descriptors) {
  const fs::path delta = makeDelta();
  // The delta first: it was made from the application installed now.
  for (const char* way : {"from a delta", "from the archive", "adopting a prepared candidate"}) {
    SCOPED_TRACE(way);
    if (way != std::string("from a delta")) {
      nextRound();
      reinstallPreviousVersion();
    }
    for (const char* name : {"failure.json", "native-install.json"}) fs::remove(session_ / name);
    json r = request(false);
    if (way == std::string("adopting a prepared candidate")) {
      prepareInBackground();
      r = request(true);
    } else if (way == std::string("from a delta")) {
      r["delta"] = delta.string();
      r["archive"] = (downloads_ / "never-downloaded.zip").string();
    }
    writeRequest(r.dump());
    startSessionWithin(64);
    installAndConfirm();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(helperErrorOutput(), "");
  }
}

// The smallest limit that the session accepts (with its window where a display is) is found
// by trying: below it the session records native-error-24 at once and ends, changing
// nothing; at it, the session becomes ready and a whole update goes through.
TEST_F(DescriptorLimit, TheSmallestAcceptedLimitIsEnoughForAWholeUpdate) {
  writeRequest(request(false).dump());
  // Whether the session accepts `limit`: it becomes ready (and is cancelled), or it refuses.
  const auto accepts = [&](int limit) {
    for (const char* name : {"failure.json", "ready", "phase"}) fs::remove(session_ / name);
    startSessionWithin(limit);
    EXPECT_TRUE(waitUntil([&] { return isReady() || finished(); }));
    if (isReady()) {
      writePhase("cancel");
      EXPECT_EQ(exitCode(), 0);
      EXPECT_FALSE(fs::exists(session_ / "failure.json")) << failureText();
      return true;
    }
    EXPECT_EQ(exitCode(), 0);
    EXPECT_EQ(failure(), (json{{"stage", "preparing"}, {"reason", "native-error-24"}}));
    EXPECT_EQ(helperErrorOutput(), "");
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_EQ(probe(session_), 1);
    return false;
  };
  int refused = 8, accepted = 64;
  ASSERT_TRUE(accepts(accepted));
  ASSERT_FALSE(accepts(refused));
  while (accepted - refused > 1) {
    const int limit = (refused + accepted) / 2;
    (accepts(limit) ? accepted : refused) = limit;
  }
  RecordProperty("smallest_accepted_limit", accepted);
  std::cout << "smallest accepted limit: " << accepted << "\n";
  for (const char* name : {"failure.json", "ready", "phase"}) fs::remove(session_ / name);
  // Each refusal logged its failure.
  fs::remove(jobs_ / "launcher-events.jsonl");
  nextRound();
  writeRequest(request(false).dump());
  startSessionWithin(accepted);
  installAndConfirm();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(helperErrorOutput(), "");
}

}  // namespace
}  // namespace mirelo
