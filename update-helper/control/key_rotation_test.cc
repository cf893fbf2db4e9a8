// A developer's signing key rotated, end to end with the real programs: updates signed with
// a new key are taken when their sealed lineage leads there from the installed application's
// key, through a background preparation, a session from the archive and the adoption of a
// parked candidate; everything else is refused as a signature mismatch; once a rotated
// version is installed its older keys are refused; and the previous version, signed with the
// older key, can still be put back.

#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codesign/codesign.h"
#include "codesign/ed25519.h"
#include "codesign/lineage.h"
#include "codesign/lineage_testing.h"
#include "platform/sha256.h"
#include "testing/test_support.h"
#include "update-helper/control/session_fixture.h"

namespace mirelo {
namespace {

using namespace session_testing;
namespace fs = std::filesystem;

class KeyRotation : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    middle_ = machine_.makeKey("middle.pem");
    newest_ = machine_.makeKey("newest.pem");
    stranger_ = machine_.makeKey("stranger.pem");
    oneStep_ = rotate(key_, middle_, {}, "one-step.lineage");
    twoSteps_ = rotate(middle_, newest_, oneStep_, "two-steps.lineage");
  }

  // `mirelo-codesign rotate` from `old` to `next`, onto `in` when given.
  fs::path rotate(const fs::path& old, const fs::path& next, const fs::path& in, const std::string& name) {
    std::vector<std::string> argv = {tool("mirelo-codesign"), "rotate", "--key", old, "--new-key", next};
    if (!in.empty()) argv.insert(argv.end(), {"--lineage", in});
    argv.push_back(root_ / name);
    mustRun(argv);
    return root_ / name;
  }

  static std::string publicKeyHex(const fs::path& key) {
    return lowerHex(codesign::PrivateKey::fromPem(testing::readFile(key)).publicKey());
  }

  // A bundle of `version` signed with `key` and carrying `lineage` (none when empty), in a
  // folder of its own; `change`, when given, alters the signed bundle.
  fs::path bundleOf(const std::string& version, const fs::path& key, const fs::path& lineage,
                    const std::function<void(const fs::path&)>& change = {}, std::vector<std::string> options = {}) {
    if (!lineage.empty()) options.insert(options.end(), {"--lineage", lineage.string()});
    const fs::path folder = root_ / "bundles" / std::to_string(++made_);
    fs::create_directories(folder);
    machine_.makeBundle(folder, {.version = version, .key = key, .options = options});
    if (change) change(folder / "Mirelo.app");
    return folder / "Mirelo.app";
  }

  // The same, as an update archive.
  fs::path archiveOf(const std::string& version, const fs::path& key, const fs::path& lineage,
                     const std::function<void(const fs::path&)>& change = {}, std::vector<std::string> options = {}) {
    const fs::path bundle = bundleOf(version, key, lineage, change, std::move(options));
    const fs::path archive = downloads_ / ("Mirelo-" + version + "-" + std::to_string(made_) + ".zip");
    mustRun({tool("mirelo-sample-app"), "archive", bundle.string(), archive.string()});
    return archive;
  }

  // A background preparation of `archive` as `version`: "" when it prepared the update, else
  // the reason it recorded. A refusal leaves no staging folder.
  // With `delta`, the preparation tries that delta first.
  std::string prepareWith(const fs::path& archive, const std::string& version, const fs::path& delta = {}) {
    fs::remove(prepare_ / "failure.json");
    json request = {{"archive", archive.string()}, {"executable", executable()}, {"version", version},
                    {"tag", "stable-" + version}};
    if (!delta.empty()) request["delta"] = delta.string();
    testing::writeFile(prepare_ / "request.json", request.dump());
    const ProcessResult result = testing::runProcess({tool("mirelo-update-helper"), "--prepare", prepare_});
    if (result.exitCode == 0) return "";
    EXPECT_EQ(result.exitCode, 1) << whyPreparationFailed(result);
    EXPECT_TRUE(stagingFolders(applications_).empty());
    const json record = json::parse(testing::readFile(prepare_ / "failure.json"));
    EXPECT_EQ(record["stage"], "background");
    return record["reason"].get<std::string>();
  }

  // A session that updates to `version` from `archive`, adopting the preparation when
  // `prepared`: "" when it installed and relaunched the update, which confirmed, else the
  // reason it recorded. The event log is cleared first.
  std::string updateWith(const fs::path& archive, const std::string& version, bool prepared = false) {
    nextRound();
    for (const char* name : {"failure.json", "staging.json", "previous.json"}) fs::remove(session_ / name);
    fs::remove(jobs_ / "launcher-events.jsonl");
    json r = {{"archive", archive.string()}, {"executable", executable()}, {"version", version},
              {"pid", application_->pid()}};
    if (prepared) r["prepared"] = prepare_.string();
    writeRequest(r.dump());
    startSession();
    EXPECT_TRUE(waitUntil([&] { return isReady() || finished(); }));
    if (!isReady()) {
      EXPECT_EQ(exitCode(), 0);
      const json record = failure();
      EXPECT_EQ(record["stage"], "preparing");
      EXPECT_TRUE(stagingFolders(applications_).empty());
      return record["reason"].get<std::string>();
    }
    writePhase("installing");
    quitApplication();
    EXPECT_EQ(exitCode(), 0) << failureText();
    EXPECT_EQ(startedLog(), version + "\n");
    EXPECT_EQ(phase(), "complete");
    expectInstalled(version);
    EXPECT_TRUE(stagingFolders(applications_).empty());
    return fs::exists(session_ / "failure.json") ? failureText() : "";
  }

  // The installed application's signing key, and its lineage ("" without one).
  std::string installedShown(const std::string& field) const {
    const ProcessResult result = testing::runProcess({tool("mirelo-codesign"), "show", installed().string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string& shown = result.out;
    const size_t start = shown.find(field + "=");
    if (start == std::string::npos) return "";
    return shown.substr(start + field.size() + 1, shown.find('\n', start) - start - field.size() - 1);
  }
  std::string installedKey() const {
    const std::string requirement = installedShown("requirement");
    return requirement.substr(requirement.size() - 65, 64);
  }

  fs::path middle_, newest_, stranger_, oneStep_, twoSteps_;
  int made_ = 0;
};

// One rotation and two: each prepared in the background and adopted by a session, and
// installed by a session from the archive, the installed application then signed with the
// new key and carrying its lineage.
TEST_F(KeyRotation, UpdatesSignedAfterOneOrTwoRotationsAreInstalled) {
  const struct {
    const char* name;
    fs::path key, lineage;
  } cases[] = {{"one rotation", middle_, oneStep_}, {"two rotations", newest_, twoSteps_}};
  std::string lineageShown = publicKeyHex(key_) + "," + publicKeyHex(middle_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = archiveOf("2.0.0", c.key, c.lineage);
    ASSERT_EQ(prepareWith(archive, "2.0.0"), "");
    EXPECT_EQ(updateWith(archive, "2.0.0", true), "");
    EXPECT_TRUE(events().empty()) << "the parked candidate was adopted, no fallback";
    EXPECT_EQ(installedKey(), publicKeyHex(c.key));
    EXPECT_EQ(installedShown("lineage"), lineageShown);

    reinstallPreviousVersion();
    EXPECT_EQ(updateWith(archive, "2.0.0"), "");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(installedKey(), publicKeyHex(c.key));
    reinstallPreviousVersion();
    lineageShown += "," + publicKeyHex(newest_);
  }
}

// A delta from the installed version to a rotated one is taken like its archive; a delta to
// a version of the new key without its lineage fails its verification, and so does the
// archive that the preparation falls back to.
TEST_F(KeyRotation, DeltasToARotatedVersion) {
  const auto deltaTo = [&](const fs::path& bundle) {
    const fs::path delta = downloads_ / ("delta-" + std::to_string(made_) + ".zip");
    mustRun({tool("mirelo-delta"), "create", installed().string(), bundle.string(), delta.string()});
    return delta;
  };
  fs::remove(jobs_ / "launcher-events.jsonl");
  const fs::path rotated = bundleOf("2.0.0", middle_, oneStep_);
  EXPECT_EQ(prepareWith(downloads_ / "no-archive.zip", "2.0.0", deltaTo(rotated)), "");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(updateWith(downloads_ / "no-archive.zip", "2.0.0", true), "");
  EXPECT_EQ(installedKey(), publicKeyHex(middle_));

  reinstallPreviousVersion();
  fs::remove(jobs_ / "launcher-events.jsonl");
  const fs::path unrotated = bundleOf("2.0.0", middle_, {});
  const fs::path archive = archiveOf("2.0.0", middle_, {});
  EXPECT_EQ(prepareWith(archive, "2.0.0", deltaTo(unrotated)), "Update signature mismatch");
  expectOneEvent("update-delta-fallback", "delta-verification", "update-signature-mismatch");
  expectInstalled("1.0.0");
}

// Everything that is not a lineage sealed by the update's own signature and leading from the
// installed key to the signing key is a signature mismatch, in a preparation and in a session
// alike, and the installed application stays as it was.
TEST_F(KeyRotation, AnythingElseIsASignatureMismatch) {
  const std::string installedHex = publicKeyHex(key_);
  // A lineage that claims the installed key without its holder: a step from a key of the
  // stranger's own, with the installed key written in its place.
  const std::string forged = [&] {
    const std::string own = codesign::generatePrivateKey();
    const std::string ownHex = lowerHex(codesign::PrivateKey::fromPem(own).publicKey());
    std::string text = codesign::KeyLineage::rotate(nullptr, own, testing::readFile(stranger_)).encode();
    text.replace(text.find(ownHex), ownHex.size(), installedHex);
    return text;
  }();
  const struct {
    const char* name;
    fs::path archive;
  } cases[] = {
      {"the new key without a lineage", archiveOf("2.0.0", middle_, {})},
      {"a forged step", archiveOf("2.0.0", stranger_, {},
                                  [&](const fs::path& bundle) {
                                    codesign::sealKeyLineageForTesting(bundle, forged, testing::readFile(stranger_));
                                  })},
      {"a lineage without the installed key", archiveOf("2.0.0", newest_, rotate(middle_, newest_, {}, "late.lineage"))},
      {"the lineage changed after signing", archiveOf("2.0.0", middle_, oneStep_,
                                                      [&](const fs::path& bundle) {
                                                        testing::writeFile(bundle / "Contents/_CodeSignature/KeyLineage",
                                                                           testing::readFile(twoSteps_));
                                                      })},
      {"the lineage removed after signing",
       archiveOf("2.0.0", middle_, oneStep_,
                 [&](const fs::path& bundle) { fs::remove(bundle / "Contents/_CodeSignature/KeyLineage"); })},
      {"a lineage added after signing", archiveOf("2.0.0", middle_, {},
                                                  [&](const fs::path& bundle) {
                                                    fs::copy_file(oneStep_,
                                                                  bundle / "Contents/_CodeSignature/KeyLineage");
                                                  })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepareWith(c.archive, "2.0.0"), "Update signature mismatch");
    EXPECT_EQ(updateWith(c.archive, "2.0.0"), "Update signature mismatch");
    expectInstalled("1.0.0");
    EXPECT_EQ(installedKey(), installedHex);
  }
}

// Once a version signed with the new key is installed, its requirement names that key: an
// update signed with the old one is refused, while later rotations onward still arrive.
TEST_F(KeyRotation, OnceInstalledTheOldKeyIsRetired) {
  ASSERT_EQ(updateWith(archiveOf("2.0.0", middle_, oneStep_), "2.0.0"), "");
  const fs::path oldKey = archiveOf("3.0.0", key_, {});
  EXPECT_EQ(prepareWith(oldKey, "3.0.0"), "Update signature mismatch");
  EXPECT_EQ(updateWith(oldKey, "3.0.0"), "Update signature mismatch");
  EXPECT_EQ(versionOf(installed()), "2.0.0");
  EXPECT_EQ(installedKey(), publicKeyHex(middle_));

  const fs::path onward = archiveOf("3.0.0", newest_, twoSteps_);
  ASSERT_EQ(prepareWith(onward, "3.0.0"), "");
  EXPECT_EQ(updateWith(onward, "3.0.0", true), "");
  EXPECT_EQ(installedKey(), publicKeyHex(newest_));
  const fs::path middleKey = archiveOf("4.0.0", middle_, oneStep_);
  EXPECT_EQ(prepareWith(middleKey, "4.0.0"), "Update signature mismatch");
  EXPECT_EQ(updateWith(middleKey, "4.0.0"), "Update signature mismatch");
  EXPECT_EQ(versionOf(installed()), "3.0.0");
}

// A rotated version that cannot start: the session puts the previous version, signed with
// the old key, back by itself; and after a session killed once it swapped, `--roll-back` puts
// it back, but not a previous version of another developer put in its place.
TEST_F(KeyRotation, ThePreviousVersionOfTheOldKeyCanBePutBack) {
  const fs::path broken = archiveOf("2.0.0", middle_, oneStep_, {}, {"--fails-to-start"});
  // A session of `broken` that gets as far as the exchange and the relaunch.
  const auto install = [&](bool confirm, const std::string& graceMs) {
    nextRound();
    for (const char* name : {"failure.json", "staging.json", "previous.json"}) fs::remove(session_ / name);
    writeRequest(json{{"archive", broken.string()}, {"executable", executable()}, {"version", "2.0.0"},
                      {"pid", application_->pid()}}
                     .dump());
    startSession(confirm, {"MIRELO_SESSION_GRACE_MS_FOR_TESTING=" + graceMs});
    waitReady();
    writePhase("installing");
    quitApplication();
  };
  {
    SCOPED_TRACE("in the session");
    install(true, "1000");
    EXPECT_EQ(exitCode(60), 0);
    expectInstalled("1.0.0");
    EXPECT_EQ(installedKey(), publicKeyHex(key_));
    EXPECT_TRUE(waitUntil([&] { return startedLog() == "2.0.0\n1.0.0\n"; })) << startedLog();
    // The previous version, started again, confirms to this session directory after it notes
    // its start; the next round must not begin before that "complete" is written, or it
    // reads as that round's own phase.
    EXPECT_TRUE(waitUntil([&] { return phase() == "complete"; })) << phase();
    EXPECT_EQ(failure(), (json{{"stage", "awaiting-startup"}, {"reason", "Updated application did not start"}}));
    EXPECT_TRUE(stagingFolders(applications_).empty());
  }

  const auto killedAfterTheSwap = [&] {
    install(false, "600000");
    ASSERT_TRUE(waitUntil([&] { return startedLog() == "2.0.0\n"; })) << failureText();
    helper_->signal(SIGKILL);
    exitCode();
    EXPECT_EQ(installedKey(), publicKeyHex(middle_));
  };
  const auto rollBack = [&] {
    return testing::runProcess({tool("mirelo-update-helper"), "--roll-back", session_.string()});
  };
  {
    SCOPED_TRACE("--roll-back, the previous version replaced by one of another developer");
    killedAfterTheSwap();
    const std::vector<fs::path> staging = stagingFolders(applications_);
    ASSERT_EQ(staging.size(), 1u);
    const fs::path previous = staging[0] / "Mirelo.app";
    fs::remove_all(previous);
    machine_.makeBundle(staging[0], {.version = "1.0.0", .key = stranger_});
    const ProcessResult refused = rollBack();
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(failure()["reason"], "Previous version changed") << failureText();
    EXPECT_EQ(versionOf(installed()), "2.0.0");

    // The developer's own previous version back in its place is taken.
    fs::remove_all(previous);
    makeBundle(staging[0], "1.0.0");
    const ProcessResult result = rollBack();
    EXPECT_EQ(result.exitCode, 0) << failureText();
    expectInstalled("1.0.0");
    EXPECT_EQ(installedKey(), publicKeyHex(key_));
    EXPECT_TRUE(stagingFolders(applications_).empty());
  }
}

// A rotated version installed with "keep-previous" and confirmed: `--go-back` puts the kept
// previous version, signed with the old key, back, but not one of another developer put in
// its place.
TEST_F(KeyRotation, TheKeptVersionOfTheOldKeyCanBeGoneBackTo) {
  const fs::path rotated = archiveOf("2.0.0", middle_, oneStep_);
  writeRequest(json{{"archive", rotated.string()}, {"executable", executable()}, {"version", "2.0.0"},
                    {"pid", application_->pid()}, {"keep-previous", true}}
                   .dump());
  startSession();
  waitReady();
  writePhase("installing");
  quitApplication();
  EXPECT_EQ(exitCode(), 0) << failureText();
  EXPECT_EQ(phase(), "complete");
  EXPECT_EQ(installedKey(), publicKeyHex(middle_));
  const std::vector<fs::path> staging = stagingFolders(applications_);
  ASSERT_EQ(staging.size(), 1u);
  const fs::path kept = staging[0] / "Mirelo.app";
  const fs::path saved = root_ / "kept-copy.app";
  fs::rename(kept, saved);
  machine_.makeBundle(staging[0], {.version = "1.0.0", .key = stranger_});
  const auto goBack = [&] {
    return testing::runProcess({tool("mirelo-update-helper"), "--go-back", session_.string()});
  };
  EXPECT_EQ(goBack().exitCode, 1);
  EXPECT_EQ(failure()["stage"], "go-back");
  EXPECT_EQ(failure()["reason"], "Previous version changed") << failureText();
  EXPECT_EQ(installedKey(), publicKeyHex(middle_));

  fs::remove_all(kept);
  fs::rename(saved, kept);
  const ProcessResult result = goBack();
  EXPECT_EQ(result.exitCode, 0) << failureText();
  expectInstalled("1.0.0");
  EXPECT_EQ(installedKey(), publicKeyHex(key_));
  EXPECT_TRUE(stagingFolders(applications_).empty());
}

}  // namespace
}  // namespace mirelo
