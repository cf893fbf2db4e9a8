// End-to-end tests of delta updates: real deltas made by mirelo-delta from a real signed
// installation, used by `--prepare` and by `--run`, and the fallback to the full archive for
// every way a delta can fail, hostile deltas made as an attacker would make them included.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.h"
#include "tools/delta/delta_writer.h"
#include "tools/delta/sliced_diff.h"
#include "tools/delta/suffix_diff.h"
#include "update-helper/control/session_fixture.h"
#include "update-format/delta/delta_test_frames.h"

namespace mirelo {
namespace {

using namespace session_testing;
namespace fs = std::filesystem;

// The code-directory hash of a bundle, as the signing tool shows it.
std::string codeHashOf(const fs::path& bundle) {
  const ProcessResult shown = testing::runProcess({tool("mirelo-codesign"), "show", bundle.string()});
  const auto at = shown.out.find("cdhash=");
  return at == std::string::npos ? "" : shown.out.substr(at + 7, 40);
}

// The session's machine, with the installed application's next version made from it the way
// a release is: a few files edited, one added, the version raised, signed again, and the
// delta between the two made by the tool.
class DeltaUpdate : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    newBundle_ = deriveNewVersion(key_);
    delta_ = makeDelta(installed(), newBundle_, "Mirelo-2.0.0.delta.zip");
  }

  fs::path deriveNewVersion(const fs::path& key, const std::string& name = "new", const std::string& version = "2.0.0") {
    const fs::path bundle = root_ / name / "Mirelo.app";
    fs::create_directories(bundle.parent_path());
    fs::copy(installed(), bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    testing::replaceInFile(bundle / "Contents/Info.plist", "1.0.0", version);
    testing::replaceInFile(bundle / "Contents/MacOS/Mirelo", "1.0.0", version);
    for (const auto& entry : fs::recursive_directory_iterator(bundle / "Contents/Resources")) {
      if (entry.path().filename() == "resource-00003.dat" || entry.path().filename() == "resource-00011.dat") {
        std::string content = testing::readFile(entry.path());
        content.replace(content.size() / 2, 6, "EDITED");
        fs::remove(entry.path());
        testing::writeFile(entry.path(), content);
      }
    }
    testing::writeFile(bundle / "Contents/Resources/whats-new.txt", "Everything is faster.\n");
    mustRun({tool("mirelo-codesign"), "sign", "--key", key.string(), bundle.string()});
    return bundle;
  }

  fs::path makeDelta(const fs::path& base, const fs::path& target, const std::string& name) {
    const fs::path delta = downloads_ / name;
    mustRun({tool("mirelo-delta"), "create", base.string(), target.string(), delta.string()});
    return delta;
  }
  // A well-formed delta whose base is the new version itself, not the installed one; made
  // with the library, since the tool refuses a delta that does not go up.
  fs::path deltaOfAnotherBase(const std::string& name) {
    const fs::path delta = downloads_ / name;
    delta::createDelta(newBundle_, newBundle_, delta);
    return delta;
  }

  // The delta rewritten after `change` has altered its manifest and payloads.
  fs::path craft(const std::string& name,
                 const std::function<void(delta::DeltaManifest&, std::vector<delta::DeltaMember>&)>& change,
                 const fs::path& from = {}) {
    const fs::path source = from.empty() ? delta_ : from;
    delta::DeltaSummary summary = delta::inspectDelta(source);
    std::vector<delta::DeltaMember> members;
    for (const delta::DeltaItem& item : summary.manifest.items) {
      if (item.payload.empty()) continue;
      const ProcessResult read =
          testing::runProcess({"/usr/bin/unzip", "-p", source.string(), "Mirelo.app/" + item.payload});
      members.push_back(delta::DeltaMember{item.payload, read.out});
    }
    change(summary.manifest, members);
    const fs::path out = downloads_ / name;
    delta::writeDeltaArchive(out, summary.manifest.bundle, delta::encodeManifest(summary.manifest), members);
    return out;
  }

  static delta::DeltaItem& firstOf(delta::DeltaManifest& manifest, delta::Source source) {
    for (delta::DeltaItem& item : manifest.items) {
      if (item.kind == delta::ItemKind::kFile && item.source == source) return item;
    }
    throw std::runtime_error("no such item");
  }

  json prepareRequest(const fs::path& delta, const fs::path& archive) const {
    return json{{"archive", archive.string()}, {"delta", delta.string()}, {"executable", executable()},
                {"version", "2.0.0"}, {"tag", "stable-2.0.0"}};
  }
  ProcessResult prepareWith(const json& request) {
    testing::writeFile(prepare_ / "request.json", request.dump());
    return testing::runProcess({tool("mirelo-update-helper"), "--prepare", prepare_.string()});
  }
  json prepared() const { return json::parse(testing::readFile(prepare_ / "prepared.json")); }

  fs::path newBundle_, delta_;
  // Where no archive is: a delta that works never needs one.
  fs::path noArchive_ = root_ / "downloads/never-downloaded.zip";
};

TEST_F(DeltaUpdate, TheToolShowsWhatItMadeAndMakesTheSameBytesAgain) {
  const ProcessResult shown = testing::runProcess({tool("mirelo-delta"), "show", delta_.string()});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("base=" + codeHashOf(installed()) + "\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("target=" + codeHashOf(newBundle_) + "\n"), std::string::npos) << shown.out;
  // Patched: Info.plist, the executable, two resources, the code directory and the seal.
  // New: one resource and the signature (which shares nothing with the old one). The other
  // 39 files, the nested framework's signature among them, are taken as they are.
  EXPECT_NE(shown.out.find("unchanged=39\npatched=6\nnew=2\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("delta-bytes=" + std::to_string(fs::file_size(delta_)) + "\n"), std::string::npos);
  EXPECT_LT(fs::file_size(delta_), fs::file_size(archive_) / 4);

  const fs::path again = makeDelta(installed(), newBundle_, "again.zip");
  EXPECT_EQ(testing::readFile(again), testing::readFile(delta_));

  const ProcessResult bad = testing::runProcess({tool("mirelo-delta"), "show", archive_.string()});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("mirelo-delta: "), std::string::npos);
}

TEST_F(DeltaUpdate, PrepareBuildsFromTheDeltaAndTheSessionInstallsIt) {
  const ProcessResult result = prepareWith(prepareRequest(delta_, noArchive_));
  ASSERT_EQ(result.exitCode, 0) << whyPreparationFailed(result);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_TRUE(events().empty());
  const json record = prepared();
  EXPECT_EQ(record["cdhash"], codeHashOf(newBundle_));
  EXPECT_EQ(record["bundle"], "Mirelo.app");
  const fs::path staging = record["staging"].get<std::string>();
  EXPECT_EQ(testing::namesIn(staging), std::vector<std::string>{"prepared"});
  EXPECT_EQ(stagingFolders(applications_), std::vector<fs::path>{staging});
  const ProcessResult verify = testing::runProcess(
      {tool("mirelo-codesign"), "verify", "--strict", "--nested", (staging / "prepared").string()});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;

  // The session adopts it like any prepared candidate.
  writeRequest(request(true).dump());
  startSession();
  installAndConfirm();
  EXPECT_EQ(codeHashOf(installed()), codeHashOf(newBundle_));
  EXPECT_TRUE(events().empty());
}

// Every patched file of the release as a suffix patch: the preparation builds the same
// bundle from them.
TEST_F(DeltaUpdate, PrepareBuildsFromADeltaOfSuffixPatches) {
  size_t suffixPatched = 0;
  const fs::path suffixDelta =
      craft("suffix.zip", [&](delta::DeltaManifest& m, std::vector<delta::DeltaMember>& members) {
        for (delta::DeltaItem& item : m.items) {
          if (item.kind != delta::ItemKind::kFile || item.source != delta::Source::kPatched) continue;
          const std::string base = testing::readFile(installed() / item.basePath);
          const std::string target = testing::readFile(newBundle_ / item.path);
          for (delta::DeltaMember& member : members) {
            if (member.name == item.payload) member.bytes = *delta::makeSuffixPatch(base, target);
          }
          item.patch = delta::PatchMethod::kSuffix;
          ++suffixPatched;
        }
      });
  ASSERT_GT(suffixPatched, 0u);
  const ProcessResult shown = testing::runProcess({tool("mirelo-delta"), "show", suffixDelta.string()});
  EXPECT_NE(shown.out.find("patched-zstd=0\npatched-suffix=" + std::to_string(suffixPatched) + "\n"),
            std::string::npos)
      << shown.out;

  const ProcessResult result = prepareWith(prepareRequest(suffixDelta, noArchive_));
  ASSERT_EQ(result.exitCode, 0) << whyPreparationFailed(result);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(prepared()["cdhash"], codeHashOf(newBundle_));
  const fs::path candidate = fs::path(prepared()["staging"].get<std::string>()) / "prepared";
  const ProcessResult verify =
      testing::runProcess({tool("mirelo-codesign"), "verify", "--strict", "--nested", candidate.string()});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
}

// The tool picks the suffix patch for a program whose code moved, and the zstd patch where
// that is smaller.
TEST_F(DeltaUpdate, TheToolPicksTheSuffixPatchForAProgramWhoseCodeMoved) {
  if (!fs::exists("/usr/bin/gcc")) GTEST_SKIP() << "gcc is missing";
  std::vector<fs::path> bundles;
  for (const bool second : {false, true}) {
    const fs::path bundle = root_ / (second ? "program-2" : "program-1") / "Mirelo.app";
    fs::create_directories(bundle.parent_path());
    fs::copy(second ? newBundle_ : installed(), bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path source = root_ / (second ? "tool-2.c" : "tool-1.c");
    testing::writeFile(source, delta_testing::smallProgramSource(second));
    mustRun({"/usr/bin/gcc", "-O2", "-o", (bundle / "Contents/MacOS/mirelo-tool").string(), source.string()});
    mustRun({tool("mirelo-codesign"), "sign", "--key", key_.string(), bundle.string()});
    bundles.push_back(bundle);
  }
  const fs::path made = makeDelta(bundles[0], bundles[1], "program.zip");
  const ProcessResult shown = testing::runProcess({tool("mirelo-delta"), "show", made.string()});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  // The program more than the release's six patched files; the program alone by suffix.
  EXPECT_NE(shown.out.find("patched=7\nnew=2\npatched-zstd=6\npatched-suffix=1\n"), std::string::npos) << shown.out;
}

// A library larger than one piece's prefix: its new version is stretches of the old one out
// of order, edited, with bytes the old one lacks. Its patch in slices is a small fraction of
// its size, and the preparation builds the new bundle from it.
TEST_F(DeltaUpdate, ALargeLibraryIsPatchedInSlicesAndBuiltFromThem) {
  constexpr size_t kMiB = size_t{1} << 20;
  std::string old(36 * kMiB, '\0');
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < old.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(old.data() + i, &state, 8);
  }
  std::string edited = old.substr(0, 12 * kMiB);
  for (size_t i = 0; i < edited.size(); i += 8192) edited[i] = static_cast<char>(~edited[i]);
  const std::string library = old.substr(20 * kMiB) + edited + old.substr(30 * kMiB, kMiB) + "new code" +
                              old.substr(12 * kMiB, 4 * kMiB);
  const std::string path = "Contents/Resources/libengine.so";
  testing::writeFile(installed() / path, old);
  testing::writeFile(newBundle_ / path, library);
  for (const fs::path& bundle : {installed(), newBundle_}) {
    mustRun({tool("mirelo-codesign"), "sign", "--key", key_.string(), bundle.string()});
  }
  // The tool's own choice here is the smaller suffix patch.
  const fs::path made = makeDelta(installed(), newBundle_, "made.zip");
  const fs::path sliced = craft(
      "sliced.zip",
      [&](delta::DeltaManifest& m, std::vector<delta::DeltaMember>& members) {
        for (delta::DeltaItem& item : m.items) {
          if (item.path != path) continue;
          ASSERT_EQ(item.source, delta::Source::kPatched);
          for (delta::DeltaMember& member : members) {
            if (member.name == item.payload) member.bytes = delta::makeSlicedPatch(old, library, 3);
          }
          item.patch = delta::PatchMethod::kSliced;
        }
      },
      made);
  EXPECT_LT(fs::file_size(sliced), kMiB);
  const ProcessResult shown = testing::runProcess({tool("mirelo-delta"), "show", sliced.string()});
  EXPECT_NE(shown.out.find("patched-sliced=1\n"), std::string::npos) << shown.out;

  const ProcessResult result = prepareWith(prepareRequest(sliced, noArchive_));
  ASSERT_EQ(result.exitCode, 0) << whyPreparationFailed(result);
  EXPECT_EQ(prepared()["cdhash"], codeHashOf(newBundle_));
  const fs::path candidate = fs::path(prepared()["staging"].get<std::string>()) / "prepared";
  EXPECT_TRUE(testing::readFile(candidate / path) == library);
  const ProcessResult verify =
      testing::runProcess({tool("mirelo-codesign"), "verify", "--strict", "--nested", candidate.string()});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
}

// After "ready" a process of the user rewrites the candidate's program in its staging folder,
// keeping its size and times, and waits for the exchange: whether the candidate came from the
// archive, from a preparation (adopted, after adoption's whole check) or from a delta, the
// exchange is undone and nothing of it is ever started. The previous version stays installed
// and whole, and the session expires as after any failed swap.
TEST_F(DeltaUpdate, ACandidateChangedAfterReadinessIsNeverInstalledNorStarted) {
  enum class Source { kArchive, kAdopted, kDelta };
  for (const Source source : {Source::kArchive, Source::kAdopted, Source::kDelta}) {
    SCOPED_TRACE(source == Source::kArchive ? "from the archive" : source == Source::kAdopted ? "adopted" : "from the delta");
    nextRound();
    for (const char* name : {"failure.json", "staging.json", "previous.json", "native-install.json"}) {
      fs::remove(session_ / name);
    }
    fs::remove(jobs_ / "launcher-events.jsonl");
    if (source == Source::kAdopted) prepareInBackground();
    json r = request(source == Source::kAdopted);
    if (source == Source::kDelta) r["delta"] = delta_.string();
    writeRequest(r.dump());
    startSession();
    waitReady();
    const std::vector<fs::path> staging = stagingFolders(applications_);
    ASSERT_EQ(staging.size(), 1u);
    flipByteKeepingTimes(staging[0] / "Mirelo.app/Contents/MacOS/Mirelo");
    writePhase("installing");
    quitApplication();
    ASSERT_TRUE(waitUntil([&] { return phase() == "expired"; })) << failureText();
    EXPECT_EQ(failure(), (json{{"stage", "replacement-or-relaunch"}, {"reason", "Atomic replacement failed"}}));
    expectOneEvent("update-relaunch-failed", "replacement-or-relaunch", "atomic-replacement-failed");
    expectInstalled("1.0.0");
    EXPECT_EQ(startedLog(), "");
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_FALSE(fs::exists(session_ / "previous.json"));
    expectExpiredSessionToEnd();
    EXPECT_EQ(startedLog(), "");
  }
}

// A process of the user rewrites every resource of the candidate that a delta build makes,
// as soon as it sees it (same size, times put back), while `--prepare` builds it; strace holds
// the build up after each change of a mode, the last step of a file, so that the writer gets
// in before the file's check. The preparation fails (there is no archive to fall back on),
// and it never parks a candidate that does not verify strictly.
TEST_F(DeltaUpdate, APreparationRacedByAWriterParksOnlyWhatVerifies) {
  if (testing::runShell("command -v strace").exitCode != 0) GTEST_SKIP() << "strace is not installed";
  std::atomic<bool> done = false;
  std::atomic<int> altered = 0;
  std::thread writer([&] {
    std::set<std::pair<dev_t, ino_t>> seen;
    while (!done) {
      std::error_code error;
      for (const fs::path& staging : stagingFolders(applications_)) {
        for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
          struct stat status {};
          // A file still private to the build (0600) is being made: a byte written into it
          // now may be overwritten by its content, and what is checked is the content as
          // finished. The race is with a finished file, whose mode is set before its check.
          if (it->path().parent_path().filename() != "Resources" || ::lstat(it->path().c_str(), &status) != 0 ||
              !S_ISREG(status.st_mode) || status.st_size == 0 || (status.st_mode & 0777) == 0600 ||
              !seen.insert({status.st_dev, status.st_ino}).second) {
            continue;
          }
          const UniqueFd fd(::open(it->path().c_str(), O_WRONLY | O_CLOEXEC));
          if (!fd || ::pwrite(fd.get(), "#", 1, status.st_size / 2) != 1) continue;
          const struct timespec times[2] = {status.st_atim, status.st_mtim};
          ::futimens(fd.get(), times);
          ++altered;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  testing::writeFile(prepare_ / "request.json", prepareRequest(delta_, noArchive_).dump());
  const ProcessResult result = testing::runProcess(
      {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E", testing::kNoLeakCheckUnderTrace, "-e", "trace=fchmod",
       "-e", "inject=fchmod:delay_exit=50000", tool("mirelo-update-helper"), "--prepare", prepare_.string()});
  done = true;
  writer.join();
  EXPECT_GT(altered.load(), 0);
  if (result.exitCode == 0) {
    const fs::path parked = fs::path(prepared()["staging"].get<std::string>()) / "prepared";
    const ProcessResult verify =
        testing::runProcess({tool("mirelo-codesign"), "verify", "--strict", "--nested", parked.string()});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
  }
  EXPECT_EQ(result.exitCode, 1) << whyPreparationFailed(result);
  EXPECT_TRUE(stagingFolders(applications_).empty());
}

TEST_F(DeltaUpdate, TheSessionBuildsFromTheDeltaWhenNothingWasPrepared) {
  json r = request(false);
  r["archive"] = noArchive_.string();
  r["delta"] = delta_.string();
  writeRequest(r.dump());
  startSession();
  installAndConfirm();
  EXPECT_EQ(codeHashOf(installed()), codeHashOf(newBundle_));
  EXPECT_TRUE(events().empty());
}

TEST_F(DeltaUpdate, EveryWayADeltaFailsFallsBackToTheArchiveInTheSameRun) {
  const fs::path stranger = machine_.makeKey("stranger.pem");
  const fs::path foreign = deriveNewVersion(stranger, "foreign");
  const fs::path garbage = downloads_ / "garbage.zip";
  testing::writeFile(garbage, std::string(5000, 'x'));

  struct Case {
    const char* name;
    fs::path delta;
    const char* stage;
    const char* kind;
  };
  using delta::DeltaManifest;
  using delta::DeltaMember;
  using delta::Source;
  const Case cases[] = {
      {"another base", deltaOfAnotherBase("other-base.zip"), "delta-inspection",
       "delta-base-is-not-the-installed-application"},
      {"not an archive", garbage, "delta-inspection", "update-preparation-failed"},
      {"missing", downloads_ / "missing.zip", "delta-inspection", "update-preparation-failed"},
      {"a path that escapes", craft("escape.zip", [](DeltaManifest& m, auto&) {
         firstOf(m, Source::kNew).path = "../../escaped.txt";
       }), "delta-inspection", "invalid-update-delta"},
      {"a link out of the bundle", craft("link-out.zip", [](DeltaManifest& m, auto&) {
         delta::DeltaItem link;
         link.path = "Contents/evil";
         link.kind = delta::ItemKind::kLink;
         link.target = "../../../../../../etc";
         m.items.insert(m.items.begin() + 1, link);
       }), "delta-inspection", "archive-link-escapes-bundle"},
      {"a base item that is a link", craft("base-link.zip", [](DeltaManifest& m, auto&) {
         delta::DeltaItem& item = firstOf(m, Source::kUnchanged);
         item.basePath = "Contents/Frameworks/libMireloKit";
         item.sha256 = std::string(64, '0');
       }), "delta-application", "invalid-update-delta"},
      {"an item that the base's seal does not vouch for", craft("unsealed.zip", [](DeltaManifest& m, auto&) {
         delta::DeltaItem& item = firstOf(m, Source::kUnchanged);
         item.basePath = "Contents/Frameworks/libMireloKit";
         item.sha256.clear();
       }), "delta-inspection", "invalid-update-delta"},
      {"a size that lies", craft("size-lies.zip", [](DeltaManifest& m, auto&) {
         firstOf(m, Source::kPatched).size -= 1;
       }), "delta-application", "invalid-update-delta"},
      {"a huge declared size", craft("huge.zip", [](DeltaManifest& m, auto&) {
         firstOf(m, Source::kNew).size = uint64_t{1} << 39;
       }), "delta-inspection", "not-enough-disk-space"},
      {"a window too large", craft("window.zip", [](DeltaManifest& m, std::vector<DeltaMember>& members) {
         const delta::DeltaItem& item = firstOf(m, Source::kNew);
         for (DeltaMember& member : members) {
           if (member.name == item.payload) member.bytes = delta_testing::frameWithWindow("Everything is faster.\n", 28);
         }
       }), "delta-application", "invalid-update-delta"},
      {"a zstd patch declared a suffix patch", craft("not-suffix.zip", [](DeltaManifest& m, auto&) {
         firstOf(m, Source::kPatched).patch = delta::PatchMethod::kSuffix;
       }), "delta-application", "invalid-update-delta"},
      {"a corrupt payload", craft("corrupt.zip", [](DeltaManifest&, std::vector<DeltaMember>& members) {
         std::string& bytes = members.front().bytes;
         bytes[bytes.size() - 2] = static_cast<char>(bytes[bytes.size() - 2] ^ 0x5A);
       }), "delta-application", "invalid-update-delta"},
      {"a bundle of another developer", makeDelta(installed(), foreign, "foreign.zip"), "delta-verification",
       "update-signature-mismatch"},
  };
  const std::string archiveHash = [&] {
    testing::TempDir scratch;
    mustRun({"/usr/bin/unzip", "-qq", archive_.string(), "-d", scratch.path().string()});
    return codeHashOf(scratch / "Mirelo.app");
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(jobs_ / "launcher-events.jsonl");
    const ProcessResult result = prepareWith(prepareRequest(c.delta, archive_));
    ASSERT_EQ(result.exitCode, 0) << whyPreparationFailed(result);
    // The candidate is the archive's, and nothing of the delta's attempt is left.
    EXPECT_EQ(prepared()["cdhash"], archiveHash);
    EXPECT_EQ(stagingFolders(applications_).size(), 1u);
    EXPECT_FALSE(fs::exists(prepare_ / "claim.json"));
    expectOneEvent("update-delta-fallback", c.stage, c.kind);
  }
  // Nothing outside the applications folder was touched by the attempts.
  EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(applications_ / "escaped.txt"));
}

TEST_F(DeltaUpdate, AnInstalledFileChangedSinceSigningIsNeverTakenIntoTheCandidate) {
  // The delta leaves the digests of unchanged items to the installed bundle's seal; an
  // installed file changed behind the seal's back (same size, other bytes) must not be
  // cloned into the new version.
  const delta::DeltaSummary summary = delta::inspectDelta(delta_);
  const delta::DeltaItem* unchanged = nullptr;
  for (const delta::DeltaItem& item : summary.manifest.items) {
    if (item.kind == delta::ItemKind::kFile && item.source == delta::Source::kUnchanged && item.sha256.empty() &&
        item.size > 0) {
      unchanged = &item;
      break;
    }
  }
  ASSERT_NE(unchanged, nullptr) << "the delta leaves no digest to the seal";
  const fs::path file = installed() / unchanged->basePath;
  std::string content = testing::readFile(file);
  content[0] = static_cast<char>(content[0] ^ 0x20);
  const fs::perms mode = fs::status(file).permissions();
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  testing::writeFile(file, content);
  fs::permissions(file, mode);

  const ProcessResult result = prepareWith(prepareRequest(delta_, archive_));
  ASSERT_EQ(result.exitCode, 0) << whyPreparationFailed(result);
  expectOneEvent("update-delta-fallback", "delta-application", "invalid-update-delta");
  EXPECT_EQ(stagingFolders(applications_).size(), 1u);
}

// A volume that failed to make the delta's candidate durable would take the archive's files
// too, and a later flush would not report the lost write-back again: the preparation fails.
TEST_F(DeltaUpdate, AFailedVolumeFlushFailsThePreparationWithoutAFallback) {
  if (testing::runShell("/usr/bin/strace -qq -o /dev/null true 2>/dev/null").exitCode != 0) {
    GTEST_SKIP() << "strace is missing or may not trace here";
  }
  testing::writeFile(prepare_ / "request.json", prepareRequest(delta_, archive_).dump());
  for (const char* when : {"1", "2"}) {
    SCOPED_TRACE(std::string("flush ") + when);
    const ProcessResult result = testing::runProcess(
        {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E", testing::kNoLeakCheckUnderTrace, "-e",
         std::string("inject=syncfs:error=EIO:when=") + when, tool("mirelo-update-helper"), "--prepare",
         prepare_.string()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const json record = json::parse(testing::readFile(prepare_ / "failure.json"));
    EXPECT_EQ(record["reason"], "Cannot durably flush update");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(stagingFolders(applications_).empty());
    EXPECT_FALSE(fs::exists(prepare_ / "claim.json"));
  }
}

TEST_F(DeltaUpdate, TheSessionFallsBackToTheArchiveWithOneEvent) {
  json r = request(false);
  r["delta"] = deltaOfAnotherBase("other-base.zip").string();
  writeRequest(r.dump());
  startSession();
  installAndConfirm();
  const std::vector<json> lines = events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "update-delta-fallback");
  EXPECT_EQ(lines[0]["stage"], "delta-inspection");
  EXPECT_EQ(lines[0]["kind"], "delta-base-is-not-the-installed-application");
}

TEST_F(DeltaUpdate, WithoutTheArchiveAFailedDeltaFailsThePreparation) {
  const ProcessResult result = prepareWith(prepareRequest(deltaOfAnotherBase("other.zip"), noArchive_));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(fs::exists(prepare_ / "failure.json"));
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_FALSE(fs::exists(prepare_ / "claim.json"));
}

// A delta that builds a correctly signed older release, or the installed one again, as a
// hostile feed would hand out (the tool refuses to make one; the library does not ask): the
// preparation and the session both refuse the candidate it builds, and the archive of the
// same version after it.
TEST_F(DeltaUpdate, ADeltaToAVersionThatIsNotNewerIsRefused) {
  const char kNotNewer[] = "Update is not newer than the installed version";
  for (const char* version : {"1.0.0", "0.9.0"}) {
    SCOPED_TRACE(version);
    const fs::path older = deriveNewVersion(key_, std::string("release-") + version, version);
    const fs::path delta = downloads_ / (std::string("Mirelo-") + version + ".delta.zip");
    const ProcessResult refused =
        testing::runProcess({tool("mirelo-delta"), "create", installed().string(), older.string(), delta.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("is not newer than the base's \"1.0.0\""), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(delta));
    delta::createDelta(installed(), older, delta);
    const fs::path archive = makeArchive(version);

    // Through a preparation: the delta's refusal is logged as its fallback; the archive then
    // is refused the same way, or, where there is none, fails as a missing archive.
    for (const bool withArchive : {false, true}) {
      fs::remove(jobs_ / "launcher-events.jsonl");
      json r = prepareRequest(delta, withArchive ? archive : noArchive_);
      r["version"] = version;
      const ProcessResult result = prepareWith(r);
      EXPECT_EQ(result.exitCode, 1);
      const json record = json::parse(testing::readFile(prepare_ / "failure.json"));
      EXPECT_EQ(record["reason"], withArchive ? kNotNewer : "Update preparation failed");
      const std::vector<json> lines = events();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["outcome"], "update-delta-fallback");
      EXPECT_EQ(lines[0]["kind"], "update-is-not-newer-than-the-installed-version");
      EXPECT_FALSE(fs::exists(prepare_ / "prepared.json"));
      EXPECT_TRUE(stagingFolders(applications_).empty());
    }

    // Through a session.
    fs::remove(jobs_ / "launcher-events.jsonl");
    fs::remove(session_ / "failure.json");
    nextRound();
    json r = request(false);
    r["archive"] = archive.string();
    r["delta"] = delta.string();
    r["version"] = version;
    writeRequest(r.dump());
    startSession();
    EXPECT_EQ(exitCode(), 0);
    EXPECT_EQ(failure(), (json{{"stage", "preparing"}, {"reason", kNotNewer}}));
    const std::vector<json> lines = events();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["outcome"], "update-delta-fallback");
    EXPECT_EQ(lines[1]["outcome"], "update-preparation-failed");
    EXPECT_EQ(startedLog(), "");
    expectInstalled("1.0.0");
    EXPECT_TRUE(stagingFolders(applications_).empty());
  }
}

TEST_F(DeltaUpdate, ACancelledDeltaBuildStaysCancelled) {
  // A bundle large enough that the delta build is still running when SIGTERM comes.
  fs::remove_all(installed());
  machine_.makeBundle(applications_, {.version = "1.0.0", .key = key_, .files = 3000, .bytes = 30000000});
  const fs::path bundle = deriveNewVersion(key_, "large");
  const fs::path delta = makeDelta(installed(), bundle, "large.zip");
  testing::writeFile(prepare_ / "request.json", prepareRequest(delta, archive_).dump());
  testing::BackgroundProcess process({tool("mirelo-update-helper"), "--prepare", prepare_.string()});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(prepare_ / "claim.json") || process.waitFor(0).has_value(); }, 60s));
  process.signal(SIGTERM);
  const auto status = process.waitFor(30);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 5);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(prepare_ / "failure.json"));
  EXPECT_FALSE(fs::exists(prepare_ / "prepared.json"));
  EXPECT_FALSE(fs::exists(prepare_ / "claim.json"));
  EXPECT_TRUE(stagingFolders(applications_).empty());
}

}  // namespace
}  // namespace mirelo
