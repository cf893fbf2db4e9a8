// Building a bundle from an installed one and payloads, on real folders: what a good delta
// makes, and how every lie of a hostile one is caught before anything it made is trusted.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "codesign/codesign.h"
#include "contract/failure_reasons.h"
#include "platform/sha256.h"
#include "platform/tree.h"
#include "testing/test_support.h"
#include "tools/delta/delta_writer.h"
#include "tools/delta/suffix_diff.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/install/delta/delta_apply.h"
#include "update-format/delta/delta_codec.h"

namespace mirelo::delta {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  testing::writeFile(path, content);
}

std::string sha(const std::string& text) { return lowerHex(Sha256::of(text)); }

// Uses lstat so a link's own mode is read, and keeps only permission, setuid, setgid and sticky
// bits, so 0755 compares directly; a failed lstat yields 0.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// An installed bundle, a folder of payloads, and the manifest of a good delta between them,
// on the folder of temporary files or on a loop-mounted volume of the type that the test's
// parameter names (where unchanged files are cloned by sharing extents).
class DeltaApply : public ::testing::TestWithParam<std::string> {
 protected:
  // With an empty parameter the paths keep their defaults under dir_; otherwise a loop volume is
  // mounted and all three paths move onto it, and the staging folder is made again there because
  // the one made by into_'s initialiser is on the temporary folder.
  void SetUp() override {
    if (!GetParam().empty()) {
      volume_ = std::make_unique<testing::LoopVolume>(dir_.path(), GetParam());
      if (!volume_->mounted()) GTEST_SKIP() << volume_->error();
      base_ = volume_->path() / "Installed.app";
      payloads_ = volume_->path() / "delta";
      into_ = volume_->path() / "staging";
      fs::create_directories(into_);
    }
    writeFile(base_ / "Contents/Info.plist", kOldPlist);
    writeFile(base_ / "Contents/Resources/big.dat", std::string(300000, 'r'));
    writeFile(base_ / "Contents/Real/inside.txt", "inside");
    fs::create_symlink("Info.plist", base_ / "Contents/plist-link");
    fs::create_directory_symlink("Real", base_ / "Contents/Linked");
    fs::create_directories(payloads_ / "payloads");

    manifest_.bundle = "New.app";
    // Tests below address items by position: 1 is the patched Info.plist with payload 1, 3 and 4
    // are the unchanged files (4 taken from another base path), 5 is the added file with payload
    // 2; each folder comes before what it holds.
    manifest_.items = {
        folder("Contents", 0755),
        patched("Contents/Info.plist", kNewPlist, "Contents/Info.plist", kOldPlist, 1),
        folder("Contents/Resources", 0750),
        unchanged("Contents/Resources/big.dat", std::string(300000, 'r'), "Contents/Resources/big.dat"),
        unchanged("Contents/Resources/moved.txt", "inside", "Contents/Real/inside.txt"),
        added("Contents/Resources/added.txt", "brand new", 2),
        link("Contents/Resources/current", "big.dat"),
    };
  }

  DeltaItem folder(const std::string& path, uint32_t mode) {
    DeltaItem item;
    item.path = path;
    item.kind = ItemKind::kFolder;
    item.mode = mode;
    return item;
  }
  DeltaItem link(const std::string& path, const std::string& target) {
    DeltaItem item;
    item.path = path;
    item.kind = ItemKind::kLink;
    item.target = target;
    return item;
  }
  DeltaItem file(const std::string& path, const std::string& content) {
    DeltaItem item;
    item.path = path;
    item.kind = ItemKind::kFile;
    item.mode = 0644;
    item.size = content.size();
    item.sha256 = sha(content);
    return item;
  }
  DeltaItem unchanged(const std::string& path, const std::string& content, const std::string& basePath) {
    DeltaItem item = file(path, content);
    item.source = Source::kUnchanged;
    item.basePath = basePath;
    return item;
  }
  // The payload is written now, compressed against the base content, and baseSha256 is taken from
  // that same content, so the delta stays good until a test changes one side.
  DeltaItem patched(const std::string& path, const std::string& content, const std::string& basePath,
                    const std::string& baseContent, size_t number) {
    DeltaItem item = file(path, content);
    item.source = Source::kPatched;
    item.basePath = basePath;
    item.baseSha256 = sha(baseContent);
    item.payload = payloadName(number);
    writeFile(payloads_ / item.payload, compressPayload(content, baseContent));
    return item;
  }
  DeltaItem added(const std::string& path, const std::string& content, size_t number) {
    DeltaItem item = file(path, content);
    item.source = Source::kNew;
    item.payload = payloadName(number);
    writeFile(payloads_ / item.payload, compressPayload(content, {}));
    return item;
  }

  ApplyStatistics apply(const std::function<void()>& watch = {}, codesign::KnownDigests* known = nullptr) {
    const UniqueFd base = openFolder(base_.string(), false);
    const UniqueFd payloads = openFolder(payloads_.string(), false);
    const UniqueFd into = openFolder(into_.string(), false);
    return applyDelta(manifest_, base.get(), payloads.get(), into.get(), watch, known);
  }

  // Applying the manifest fails with an invalid delta.
  void expectRefused() {
    try {
      apply();
      ADD_FAILURE() << "applied";
    } catch (const InstallFailure& failure) {
      EXPECT_EQ(failure.message(), contract::kInvalidDeltaMessage) << failure.detail();
    }
  }

  static constexpr const char* kOldPlist = "<plist><string>1.0.0</string></plist>\n";
  static constexpr const char* kNewPlist = "<plist><string>2.0.0</string></plist>\n";

  testing::TempDir dir_;
  std::unique_ptr<testing::LoopVolume> volume_;
  fs::path base_ = dir_ / "Installed.app";
  fs::path payloads_ = dir_ / "delta";
  // applyDelta builds inside a folder that must already exist, so the default staging folder is
  // created as the member is initialised.
  fs::path into_ = [this] {
    fs::create_directories(dir_ / "staging");
    return dir_ / "staging";
  }();
  DeltaManifest manifest_;
};

TEST_P(DeltaApply, BuildsEveryKindOfItemWithItsContentAndMode) {
  codesign::KnownDigests known;
  const ApplyStatistics statistics = apply({}, &known);
  const fs::path built = into_ / "New.app";
  EXPECT_EQ(readFile(built / "Contents/Info.plist"), kNewPlist);
  EXPECT_EQ(readFile(built / "Contents/Resources/big.dat"), std::string(300000, 'r'));
  EXPECT_EQ(readFile(built / "Contents/Resources/moved.txt"), "inside");
  EXPECT_EQ(readFile(built / "Contents/Resources/added.txt"), "brand new");
  EXPECT_EQ(fs::read_symlink(built / "Contents/Resources/current"), "big.dat");
  EXPECT_EQ(modeOf(built), 0755u);
  EXPECT_EQ(modeOf(built / "Contents/Resources"), 0750u);
  EXPECT_EQ(modeOf(built / "Contents/Info.plist"), 0644u);
  // Each of the two unchanged items is either cloned or copied; on the temporary folder which one
  // depends on its filesystem, so only the volumes assert cloning.
  EXPECT_EQ(statistics.cloned + statistics.copied, 2u);
  if (GetParam() == "btrfs" || GetParam() == "xfs") {
    EXPECT_EQ(statistics.cloned, 2u) << "extents are shared";
  }
  EXPECT_EQ(statistics.decoded, 2u);
  // Every file's checked digest is known for the signature check, and only while the file
  // stays as it was built.
  EXPECT_EQ(known.size(), 4u);
  for (const char* path : {"Contents/Info.plist", "Contents/Resources/big.dat", "Contents/Resources/moved.txt",
                           "Contents/Resources/added.txt"}) {
    SCOPED_TRACE(path);
    struct stat status {};
    ASSERT_EQ(::lstat((built / path).c_str(), &status), 0);
    // The lookup is by the file's current status, so a digest is found only while that status
    // matches the one the build kept.
    const std::optional<Sha256Digest> digest = known.find(status);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, Sha256::of(readFile(built / path)));
  }
  // The installed bundle is untouched.
  EXPECT_EQ(readFile(base_ / "Contents/Info.plist"), kOldPlist);
}

TEST_P(DeltaApply, BuildsASuffixPatchedFileAndRefusesAPayloadOfTheOtherMethod) {
  const std::string zstdPatch = readFile(payloads_ / "payloads/000001");
  writeFile(payloads_ / "payloads/000001", *makeSuffixPatch(kOldPlist, kNewPlist));
  manifest_.items[1].patch = PatchMethod::kSuffix;
  apply();
  EXPECT_EQ(readFile(into_ / "New.app/Contents/Info.plist"), kNewPlist);

  // A suffix patch read as a zstd patch, and the other way round.
  fs::remove_all(into_ / "New.app");
  manifest_.items[1].patch = PatchMethod::kZstdPrefix;
  expectRefused();
  fs::remove_all(into_ / "New.app");
  writeFile(payloads_ / "payloads/000001", zstdPatch);
  manifest_.items[1].patch = PatchMethod::kSuffix;
  expectRefused();
}

TEST_P(DeltaApply, RefusesBaseItemsThatAreLinksMissingOrNotFiles) {
  ::mkfifo((base_ / "Contents/pipe").c_str(), 0644);
  // The cases are a link to a file, a path through the folder link Linked that reaches the same
  // content as Contents/Real/inside.txt, a name that does not exist, the FIFO and a folder; each
  // becomes the base of item 4, moved.txt.
  const char* bases[] = {"Contents/plist-link", "Contents/Linked/inside.txt", "Contents/missing", "Contents/pipe",
                         "Contents/Real"};
  for (const char* basePath : bases) {
    SCOPED_TRACE(basePath);
    fs::remove_all(into_ / "New.app");
    manifest_.items[4].basePath = basePath;
    expectRefused();
  }
}

TEST_P(DeltaApply, RefusesContentThatIsNotWhatTheManifestDeclares) {
  struct Case {
    const char* name;
    std::function<void(DeltaManifest&)> change;
  };
  const DeltaManifest good = manifest_;
  // Item 3 is the unchanged big.dat, item 1 the patched plist and item 5 the added file; for item
  // 5 a size one short makes the payload decode to more than declared, and one over to less.
  const Case cases[] = {
      {"an installed file changed since", [](DeltaManifest& m) { m.items[3].sha256 = sha("other"); }},
      {"an unchanged size that lies", [](DeltaManifest& m) { m.items[3].size -= 1; }},
      {"a patch base that is another", [](DeltaManifest& m) { m.items[1].baseSha256 = sha("other"); }},
      {"a payload larger than declared", [](DeltaManifest& m) { m.items[5].size -= 1; }},
      {"a payload smaller than declared", [](DeltaManifest& m) { m.items[5].size += 1; }},
      {"a huge declared size", [](DeltaManifest& m) { m.items[5].size = kMaxItemSize; }},
      {"a payload of other content", [](DeltaManifest& m) { m.items[5].sha256 = sha("brand newer"); }},
      {"a payload that is missing", [](DeltaManifest& m) { m.items[5].payload = "payloads/000099"; }},
      {"a payload patched from nothing", [](DeltaManifest& m) {
         // Payload 1 is the zstd patch whose content is kNewPlist, and size and digest are set to
         // match it, so only the missing base (item 5 is new and has none) can make the decode
         // fail.
         m.items[5].payload = "payloads/000001";
         m.items[5].size = std::string(kNewPlist).size();
         m.items[5].sha256 = sha(kNewPlist);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(into_ / "New.app");
    manifest_ = good;
    c.change(manifest_);
    expectRefused();
  }
}

TEST_P(DeltaApply, RefusesAPayloadThatIsALinkOrCorrupt) {
  // The real payload is moved aside and reached through a relative link, so its content is right
  // and only the link can make the build refuse it.
  fs::rename(payloads_ / "payloads/000002", payloads_ / "real");
  fs::create_symlink("../real", payloads_ / "payloads/000002");
  expectRefused();

  fs::remove_all(into_ / "New.app");
  fs::remove(payloads_ / "payloads/000002");
  std::string corrupt = readFile(payloads_ / "real");
  corrupt[corrupt.size() / 2] ^= 0x55;
  writeFile(payloads_ / "payloads/000002", corrupt);
  expectRefused();
}

TEST_P(DeltaApply, AWatchThatThrowsStopsTheBuild) {
  // The watch is called before each item: the third call throws, and a count of exactly three
  // shows that nothing calls it again once it has thrown.
  int calls = 0;
  EXPECT_THROW(apply([&] {
                 if (++calls == 3) throw InstallFailure::cancelled();
               }),
               InstallFailure);
  EXPECT_EQ(calls, 3);
}

// A process of the user writes into each file as soon as the builder has made it (the same
// size, the modification time put back), racing the checks; large files make the checks
// slow enough to lose that race. Whatever the build then says, a digest it remembers for the
// signature check is never one that the file on disk does not have.
TEST_P(DeltaApply, ADigestItRemembersIsAlwaysOfWhatTheDiskHolds) {
  const std::string large(24 << 20, 'L');
  writeFile(base_ / "Contents/Resources/large.dat", large);
  manifest_.items.push_back(unchanged("Contents/Resources/large.dat", large, "Contents/Resources/large.dat"));
  manifest_.items.push_back(unchanged("Contents/Resources/large-copy.dat", large, "Contents/Resources/large.dat"));
  manifest_.items.push_back(added("Contents/Resources/large-new.dat", std::string(8 << 20, 'N'), 3));
  // A link as the last item means the watch runs once more after the last file exists, so that
  // file too can be altered before the build ends.
  manifest_.items.push_back(link("Contents/Resources/last", "large.dat"));

  const fs::path built = into_ / manifest_.bundle;
  std::set<ino_t> altered;
  // Runs as the watch: each regular file with content that was not yet altered gets its first byte
  // overwritten in place, keeping its size, and its access and modification times are put back, so
  // neither size nor time shows the change.
  const auto alter = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(built)) {
      // is_regular_file follows links, so links to files such as current are skipped by
      // is_symlink; an empty file is skipped because a one-byte write would change its size.
      if (!entry.is_regular_file() || entry.is_symlink() || fs::file_size(entry.path()) == 0) continue;
      struct stat before {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &before), 0);
      if (!altered.insert(before.st_ino).second) continue;
      const UniqueFd fd(::open(entry.path().c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd) << entry.path();
      ASSERT_EQ(::pwrite(fd.get(), "#", 1, 0), 1);
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
  };
  codesign::KnownDigests known;
  // Either outcome is accepted: the build may notice the change and refuse, or finish; only the
  // digests it kept are checked below.
  try {
    apply(alter, &known);
  } catch (const InstallFailure& failure) {
    EXPECT_EQ(failure.message(), contract::kInvalidDeltaMessage) << failure.detail();
  }
  for (const auto& entry : fs::recursive_directory_iterator(built)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    struct stat now {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &now), 0);
    if (const std::optional<Sha256Digest> digest = known.find(now)) {
      EXPECT_EQ(lowerHex(*digest), sha(readFile(entry.path()))) << entry.path();
    }
  }
  // At least one file must have been altered, otherwise the race never ran and the checks above
  // prove nothing.
  EXPECT_FALSE(altered.empty());
}

// A file larger than 128 MiB, the bound of a patch's base until the window grew with the
// base: patched with a window above 2^27 against the installed file, on the folder of
// temporary files only (the loop volumes are small).
class LargeDeltaApply : public DeltaApply {};

TEST_P(LargeDeltaApply, PatchesAFileLargerThan128MiB) {
  // (129 << 20) + 12345 is 135278649 bytes; 12345 leaves 1 after a multiple of 8, so the fill
  // below leaves the last byte zero.
  const size_t size = (size_t{129} << 20) + 12345;
  std::string old(size, '\0');
  // A xorshift generator with shifts 13, 7 and 17 fills the base with bytes that do not compress,
  // so a small patch can only come from matches in the installed file.
  uint64_t state = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(old.data() + i, &state, 8);
  }
  std::string changed = old;
  // Three six-byte edits at 4096, the middle and 1000 from the end keep the length, and the
  // appended text makes the new file 8 bytes longer than the base.
  for (const size_t at : {size_t{4096}, size / 2, size - 1000}) changed.replace(at, 6, "EDITED");
  changed += "appended";
  writeFile(base_ / "Contents/Resources/huge.bin", old);
  DeltaItem item = file("Contents/Resources/huge.bin", changed);
  item.source = Source::kPatched;
  item.basePath = item.path;
  item.baseSha256 = sha(old);
  item.payload = payloadName(3);
  // Level 1 keeps the test quick; the window is the one any level gets.
  const std::string payload = compressPayload(changed, old, 1);
  old.clear();
  old.shrink_to_fit();
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, payload.data(), payload.size()), 0u);
  // The frame's header must ask for a window above 2^kMaxWindowLog, so the build passes only if it
  // accepts a window sized to its base.
  EXPECT_GT(header.windowSize, uint64_t{1} << kMaxWindowLog);
  EXPECT_LT(payload.size(), size_t{1} << 20) << "the patch is made of matches in the installed file";
  writeFile(payloads_ / item.payload, payload);
  manifest_.items.push_back(item);

  apply();
  EXPECT_EQ(sha(readFile(into_ / "New.app/Contents/Resources/huge.bin")), item.sha256);

  // The same payload against an installed file that is not the declared one is refused.
  fs::remove_all(into_ / "New.app");
  // Flipping the lowest bit of the last byte keeps the size but no longer matches baseSha256.
  testing::rewriteFile(base_ / "Contents/Resources/huge.bin", [](std::string& content) { content[content.size() - 1] ^= 1; });
  expectRefused();
}

INSTANTIATE_TEST_SUITE_P(TemporaryFolder, LargeDeltaApply, ::testing::Values(""));

INSTANTIATE_TEST_SUITE_P(Volumes, DeltaApply, ::testing::Values("", "btrfs", "xfs"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.empty() ? std::string("TemporaryFolder") : info.param;
                         });

}  // namespace
}  // namespace mirelo::delta
