// The producer on real signed bundles: several bases in one command, the same bytes whatever
// the threads, the cache or the run, the share of the full archive, the memory bound, and the
// check that every delta makes the new bundle before it is written.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.h"
#include "tools/delta/delta_writer.h"
#include "tools/delta/release.h"

namespace mirelo::delta {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::mustRun;
using testing::ProcessResult;
using testing::runProcess;
using testing::tool;

size_t filesIn(const fs::path& bundle) {
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) count += entry.is_regular_file() && !entry.is_symlink();
  return count;
}

std::string codeHashOf(const fs::path& bundle) {
  const ProcessResult shown = runProcess({tool("mirelo-codesign"), "show", bundle.string()});
  const auto at = shown.out.find("cdhash=");
  return at == std::string::npos ? "" : shown.out.substr(at + 7, 40);
}

// Three releases of the sample application, each made from the one before as a release is
// (a few resources edited, one added, the version raised, signed again), and an unrelated
// bundle of the same name whose files share nothing with them.
class Releases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    key_ = root() / "key.pem";
    mustRun({tool("mirelo-codesign"), "keygen", key_.string()});
    mustRun({tool("mirelo-sample-app"), "bundle", "--identifier", "com.mirelo.desktop", "--version", "1.0.0", "--files",
             "24", "--bytes", "2400000", "--key", key_.string(), (root() / "1.0.0").string()});
    derive("1.0.0", "1.1.0", {"resource-00003.dat"});
    derive("1.1.0", "1.2.0", {"resource-00005.dat", "resource-00011.dat"});
    derive("1.2.0", "2.0.0", {"resource-00007.dat"});
    mustRun({tool("mirelo-sample-app"), "bundle", "--identifier", "com.mirelo.desktop", "--version", "1.5.0", "--files",
             "24", "--bytes", "2400000", "--key", key_.string(), (root() / "unrelated").string()});
    mustRun({tool("mirelo-sample-app"), "archive", bundle("2.0.0").string(), (root() / "full.zip").string()});
  }
  static void TearDownTestSuite() { delete dir_; }

  static fs::path root() { return dir_->path(); }
  static fs::path bundle(const std::string& version) { return root() / version / "Mirelo.app"; }

  static void derive(const std::string& from, const std::string& to, const std::vector<std::string>& edited) {
    const fs::path out = bundle(to);
    fs::create_directories(out.parent_path());
    fs::copy(bundle(from), out, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    testing::replaceInFile(out / "Contents/Info.plist", from, to);
    testing::replaceInFile(out / "Contents/MacOS/Mirelo", from, to);
    for (const auto& entry : fs::recursive_directory_iterator(out / "Contents/Resources")) {
      for (const std::string& name : edited) {
        if (entry.path().filename() != name) continue;
        testing::rewriteFile(entry.path(), [&](std::string& content) {
          content.replace(content.size() / 3, 9, "EDITED-" + to.substr(0, 2));
        });
      }
    }
    testing::writeFile(out / "Contents/Resources" / ("notes-" + to + ".txt"), "What changed in " + to + ".\n");
    mustRun({tool("mirelo-codesign"), "sign", "--key", key_.string(), out.string()});
  }

  static ProcessResult create(const std::vector<std::string>& bases, const fs::path& out,
                              const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {tool("mirelo-delta"), "create"};
    for (const std::string& base : bases) {
      argv.push_back("--base");
      argv.push_back(bundle(base).string());
    }
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(bundle("2.0.0").string());
    argv.push_back(out.string());
    return runProcess(argv);
  }

  static json summaryOf(const fs::path& out) { return json::parse(testing::readFile(out / "summary.json")); }

  static inline testing::TempDir* dir_ = nullptr;
  static inline fs::path key_;
};

TEST_F(Releases, OneCommandMakesOneDeltaPerBaseNamedByTheHashesWithASummary) {
  const fs::path out = root() / "one-command";
  const ProcessResult made = create({"1.0.0", "1.1.0", "1.2.0"}, out, {"--full-archive", (root() / "full.zip").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string target = codeHashOf(bundle("2.0.0"));
  const json summary = summaryOf(out);
  EXPECT_EQ(summary["target"], target);
  EXPECT_EQ(summary["targetVersion"], "2.0.0");
  EXPECT_EQ(summary["maxShare"], "7/8");
  EXPECT_EQ(summary["fullArchiveBytes"], fs::file_size(root() / "full.zip"));
  ASSERT_EQ(summary["deltas"].size(), 3u);
  std::vector<std::string> expected = {"summary.json"};
  size_t i = 0;
  for (const std::string version : {"1.0.0", "1.1.0", "1.2.0"}) {
    SCOPED_TRACE(version);
    const json& entry = summary["deltas"][i++];
    const std::string file = codeHashOf(bundle(version)) + "-" + target + ".delta.zip";
    expected.push_back(file);
    EXPECT_EQ(entry["file"], file);
    EXPECT_EQ(entry["baseVersion"], version);
    EXPECT_EQ(entry["baseHash"], codeHashOf(bundle(version)));
    EXPECT_EQ(entry["kept"], true);
    EXPECT_FALSE(entry.contains("reason"));
    EXPECT_EQ(entry["bytes"], fs::file_size(out / file));
    EXPECT_GT(entry["peakMemoryBytes"].get<uint64_t>(), 0u);
    EXPECT_GE(entry["seconds"].get<double>(), 0.0);
    // Every file of the new bundle counted once, under one method; older bases need more.
    const json& files = entry["files"];
    EXPECT_EQ(files["unchanged"].get<size_t>() + files["patched-zstd"].get<size_t>() +
                  files["patched-suffix"].get<size_t>() + files["new"].get<size_t>(),
              filesIn(bundle("2.0.0")));
    // The same bytes as the form with one base, which `show` reads with the tool's version.
    const fs::path single = root() / ("single-" + version + ".zip");
    mustRun({tool("mirelo-delta"), "create", bundle(version).string(), bundle("2.0.0").string(), single.string()});
    EXPECT_EQ(testing::readFile(single), testing::readFile(out / file));
    const ProcessResult shown = runProcess({tool("mirelo-delta"), "show", (out / file).string()});
    EXPECT_NE(shown.out.find("\nproducer=mirelo-delta " MIRELO_TEST_VERSION "\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\ncodecs=zstd "), std::string::npos) << shown.out;
  }
  // The older the base, the more the delta carries.
  EXPECT_LT(summary["deltas"][0]["files"]["unchanged"], summary["deltas"][2]["files"]["unchanged"]);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::namesIn(out), expected);
  EXPECT_NE(made.out.find("kept " + expected[0]), std::string::npos) << made.out;
}

// Threads, a cache (empty, then full, then damaged), the memory bound where it changes
// nothing, and a second run: the same bytes every time.
TEST_F(Releases, TheSameBytesWhateverTheRunTheThreadsOrTheCache) {
  const fs::path reference = root() / "bytes-reference";
  ASSERT_EQ(create({"1.0.0", "1.2.0"}, reference, {"--jobs", "1"}).exitCode, 0);
  const fs::path cache = root() / "bytes-cache";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::function<void()> before = {};
  };
  const Case cases[] = {
      {"again", {"--jobs", "1"}},
      {"two threads", {"--jobs", "2"}},
      {"more threads than files", {"--jobs", "64"}},
      {"the cores", {}},
      {"an empty cache", {"--jobs", "2", "--cache", cache.string()}},
      {"a full cache", {"--jobs", "2", "--cache", cache.string()}},
      {"a damaged cache",
       {"--jobs", "2", "--cache", cache.string()},
       [&] {
         bool first = true;
         for (const auto& entry : fs::directory_iterator(cache)) {
           // One cut short, the others' payload bytes changed under their recorded digest.
           std::string text = testing::readFile(entry.path());
           text = first ? text.substr(0, text.size() / 2) : text.substr(0, text.size() - 1) + "!";
           first = false;
           fs::remove(entry.path());
           testing::writeFile(entry.path(), text);
         }
       }},
      {"a bound that every file fits", {"--max-memory", "4000000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    const fs::path out = root() / (std::string("bytes-") + c.name);
    const ProcessResult made = create({"1.0.0", "1.2.0"}, out, c.options);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const std::string& name : testing::namesIn(reference)) {
      if (name == "summary.json") continue;
      EXPECT_EQ(testing::readFile(out / name), testing::readFile(reference / name)) << name;
    }
    const json summary = summaryOf(out);
    const uint64_t hits = summary["deltas"][0]["cacheHits"].get<uint64_t>() + summary["deltas"][1]["cacheHits"].get<uint64_t>();
    // Within one run the second base already finds what the first shares with it.
    if (std::string(c.name) == "a full cache") {
      EXPECT_GT(hits, 0u);
    }
    if (std::find(c.options.begin(), c.options.end(), "--cache") == c.options.end()) {
      EXPECT_EQ(hits, 0u);
    }
  }
}

TEST_F(Releases, ADeltaAboveItsShareOfTheFullArchiveIsNotWritten) {
  const fs::path out = root() / "share";
  const std::string target = codeHashOf(bundle("2.0.0"));
  const std::string unrelated = codeHashOf(root() / "unrelated/Mirelo.app");
  // A delta of that name left from an earlier run does not stay to be published.
  fs::create_directories(out);
  testing::writeFile(out / (unrelated + "-" + target + ".delta.zip"), "stale");
  std::vector<std::string> argv = {tool("mirelo-delta"), "create", "--base", bundle("1.2.0").string(), "--base",
                                   (root() / "unrelated/Mirelo.app").string(), bundle("2.0.0").string(), out.string()};
  const ProcessResult made = runProcess(argv);
  EXPECT_EQ(made.exitCode, 3) << made.err;
  EXPECT_NE(made.out.find("dropped " + unrelated), std::string::npos) << made.out;
  json summary = summaryOf(out);
  EXPECT_EQ(summary["deltas"][0]["kept"], true);
  EXPECT_EQ(summary["deltas"][1]["kept"], false);
  EXPECT_NE(summary["deltas"][1]["reason"].get<std::string>().find("more than 7/8 of the full archive"), std::string::npos);
  EXPECT_EQ(testing::namesIn(out), (std::vector<std::string>{codeHashOf(bundle("1.2.0")) + "-" + target + ".delta.zip",
                                                             "summary.json"}));

  // The share is the option's, and the summary may go elsewhere.
  const fs::path elsewhere = root() / "share-summary.json";
  const ProcessResult tight = create({"1.2.0"}, root() / "share-tight", {"--max-share", "1/1000", "--summary", elsewhere.string()});
  EXPECT_EQ(tight.exitCode, 3);
  summary = json::parse(testing::readFile(elsewhere));
  EXPECT_EQ(summary["maxShare"], "1/1000");
  EXPECT_NE(summary["deltas"][0]["reason"].get<std::string>().find("more than 1/1000"), std::string::npos);
  EXPECT_EQ(testing::namesIn(root() / "share-tight"), std::vector<std::string>{});
  EXPECT_EQ(create({"1.2.0"}, root() / "share-loose", {"--max-share", "1/1"}).exitCode, 0);
}

TEST_F(Releases, EveryPairMustGoUpOrNothingIsMade) {
  const fs::path out = root() / "not-newer";
  const ProcessResult made = runProcess({tool("mirelo-delta"), "create", "--base", bundle("1.0.0").string(), "--base",
                                         bundle("2.0.0").string(), bundle("1.2.0").string(), out.string()});
  EXPECT_EQ(made.exitCode, 1);
  EXPECT_NE(made.err.find("is not newer than the base's \"2.0.0\""), std::string::npos) << made.err;
  EXPECT_FALSE(testing::present(out));
}

// A file whose patch needs more than the bound goes whole, within the bound, with the reason;
// one that cannot even be compressed within it fails the command, never the process.
TEST_F(Releases, AFileOverTheMemoryBoundIsSentWhole) {
  const uint64_t size = fs::file_size(bundle("2.0.0") / "Contents/Resources/group-07/set-00/resource-00007.dat");
  // The largest files of the bundle are the resources, all of one size (bar the executable).
  const uint64_t patch = patchMemoryEstimate(size, size);
  const uint64_t whole = patchMemoryEstimate(0, size);
  ASSERT_LT(whole, patch);
  CreateOptions options;
  options.jobs = 2;
  options.maxMemory = (patch + whole) / 2;
  const DeltaSummary bounded = createDelta(bundle("1.2.0"), bundle("2.0.0"), root() / "bounded.zip", options);
  ASSERT_FALSE(bounded.sentWhole.empty());
  for (const WholeFile& file : bounded.sentWhole) {
    EXPECT_NE(file.reason.find("more than the bound of " + std::to_string(options.maxMemory)), std::string::npos);
  }
  EXPECT_EQ(bounded.sentWhole[0].path, "Contents/Resources/group-07/set-00/resource-00007.dat");
  for (const DeltaItem& item : bounded.manifest.items) {
    if (item.path == bounded.sentWhole[0].path) {
      EXPECT_EQ(item.source, Source::kNew);
    }
  }
  EXPECT_GT(bounded.patched, 0u);  // the small files still fit

  // Below what compressing in memory takes: compressed as it is read, at a level that fits.
  options.maxMemory = whole - 1;
  const DeltaSummary streamed = createDelta(bundle("1.2.0"), bundle("2.0.0"), root() / "streamed.zip", options);
  ASSERT_FALSE(streamed.sentWhole.empty());
  EXPECT_NE(streamed.sentWhole[0].reason.find("compressed as it is read, at level"), std::string::npos);

  const ProcessResult tiny = create({"1.2.0"}, root() / "tiny", {"--max-memory", "1000"});
  EXPECT_EQ(tiny.exitCode, 1);
  EXPECT_NE(tiny.err.find("even compressing it alone needs about"), std::string::npos) << tiny.err;
  EXPECT_EQ(testing::namesIn(root() / "tiny"), std::vector<std::string>{});

  const ProcessResult byTool =
      create({"1.2.0"}, root() / "bound-tool", {"--max-memory", std::to_string((patch + whole) / 2)});
  ASSERT_EQ(byTool.exitCode, 0) << byTool.err;
  const json entry = summaryOf(root() / "bound-tool")["deltas"][0];
  EXPECT_EQ(entry["files"]["sent-whole-over-memory"], bounded.sentWhole.size());
  EXPECT_EQ(entry["sentWhole"][0]["path"], "Contents/Resources/group-07/set-00/resource-00007.dat");
}

// Whatever goes wrong between a codec and the archive, the check finds it and nothing is
// written: damaged frames, a payload in another's place, and a frame that decodes well to
// the wrong content.
TEST_F(Releases, TheCheckCatchesADamagedCodecOutput) {
  struct Case {
    const char* name;
    std::function<void(std::vector<DeltaMember>&)> damage;
  };
  const Case cases[] = {
      {"a byte changed", [](std::vector<DeltaMember>& m) { m[0].bytes[m[0].bytes.size() / 2] ^= 0x40; }},
      {"cut short", [](std::vector<DeltaMember>& m) { m[0].bytes.resize(m[0].bytes.size() - 3); }},
      {"empty", [](std::vector<DeltaMember>& m) { m.back().bytes.clear(); }},
      {"two payloads swapped", [](std::vector<DeltaMember>& m) { std::swap(m[0].bytes, m[1].bytes); }},
      {"a good frame of other content", [](std::vector<DeltaMember>& m) { m.back().bytes = compressPayload("other", {}); }},
      {"a payload missing", [](std::vector<DeltaMember>& m) { m.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateOptions options;
    options.alterPayloadsForTesting = [&](std::vector<DeltaMember>& members) {
      ASSERT_GE(members.size(), 2u);
      c.damage(members);
    };
    const fs::path out = root() / "checked.zip";
    try {
      createDelta(bundle("1.2.0"), bundle("2.0.0"), out, options);
      ADD_FAILURE() << "written";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("the delta does not make the new bundle"), std::string::npos)
          << error.what();
    }
    EXPECT_FALSE(testing::present(out));
  }
}

// --no-producer-record leaves "producer" and "codecs" out of the manifest, for helpers that
// refuse members they do not know, in both forms of the command; the items and payloads stay
// those of the recorded delta, and the summary still names the tool.
TEST_F(Releases, TheProducerRecordCanBeLeftOut) {
  const fs::path recorded = root() / "recorded.zip";
  mustRun({tool("mirelo-delta"), "create", bundle("1.2.0").string(), bundle("2.0.0").string(), recorded.string()});
  const DeltaSummary withRecord = inspectDelta(recorded);
  ASSERT_FALSE(withRecord.manifest.producer.empty());
  ASSERT_FALSE(withRecord.manifest.codecs.empty());

  const fs::path single = root() / "unrecorded.zip";
  const fs::path folder = root() / "unrecorded";
  const std::string file = codeHashOf(bundle("1.2.0")) + "-" + codeHashOf(bundle("2.0.0")) + ".delta.zip";
  const struct {
    const char* name;
    std::vector<std::string> argv;
    fs::path made;
  } cases[] = {
      {"one base",
       {tool("mirelo-delta"), "create", "--no-producer-record", bundle("1.2.0").string(), bundle("2.0.0").string(),
        single.string()},
       single},
      {"with --base",
       {tool("mirelo-delta"), "create", "--base", bundle("1.2.0").string(), "--no-producer-record",
        bundle("2.0.0").string(), folder.string()},
       folder / file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult made = runProcess(c.argv);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const DeltaSummary without = inspectDelta(c.made);
    EXPECT_EQ(without.manifest.producer, "");
    EXPECT_EQ(without.manifest.codecs, "");
    EXPECT_EQ(without.manifest.items, withRecord.manifest.items);
    EXPECT_EQ(without.payloadBytes, withRecord.payloadBytes);
    EXPECT_LT(without.manifestBytes, withRecord.manifestBytes);
    const ProcessResult shown = runProcess({tool("mirelo-delta"), "show", c.made.string()});
    EXPECT_EQ(shown.out.find("producer="), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("codecs="), std::string::npos) << shown.out;
  }
  EXPECT_EQ(summaryOf(folder)["producer"], "mirelo-delta " MIRELO_TEST_VERSION);
}

// The cache pays once for what bases share, and only for the same tool version.
TEST_F(Releases, TheCacheIsKeyedByDigestsMethodAndToolVersion) {
  const fs::path cache = root() / "keyed-cache";
  CreateOptions options;
  options.cache = cache;
  options.producer = "mirelo-delta 9.0.0";
  const DeltaSummary first = createDelta(bundle("1.2.0"), bundle("2.0.0"), root() / "keyed-1.zip", options);
  EXPECT_EQ(first.cacheHits, 0u);
  const DeltaSummary again = createDelta(bundle("1.2.0"), bundle("2.0.0"), root() / "keyed-2.zip", options);
  EXPECT_EQ(again.cacheHits, again.patched + again.added);
  EXPECT_EQ(testing::readFile(root() / "keyed-1.zip"), testing::readFile(root() / "keyed-2.zip"));
  // 1.1.0 shares with 1.2.0 the base of the files that 2.0.0 changed and 1.2.0 did not.
  const DeltaSummary older = createDelta(bundle("1.1.0"), bundle("2.0.0"), root() / "keyed-3.zip", options);
  EXPECT_GT(older.cacheHits, 0u);
  EXPECT_LT(older.cacheHits, older.patched + older.added);
  options.producer = "mirelo-delta 9.0.1";
  EXPECT_EQ(createDelta(bundle("1.2.0"), bundle("2.0.0"), root() / "keyed-4.zip", options).cacheHits, 0u);
}

}  // namespace
}  // namespace mirelo::delta
