// Building a bundle from an installed one and payloads, on real folders: what a good delta
// makes, and how every lie of a hostile one is caught before anything it made is trusted.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "platform/tree.h"
#include "testing/test_support.h"
#include "tools/delta/delta_writer.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/install/delta/delta_apply.h"

namespace mirelo::delta {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  testing::writeFile(path, content);
}

std::string sha(const std::string& text) { return lowerHex(Sha256::of(text)); }

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// An installed bundle, a folder of payloads, and the manifest of a good delta between them.
class DeltaApply : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(base_ / "Contents/Info.plist", kOldPlist);
    writeFile(base_ / "Contents/Resources/big.dat", std::string(300000, 'r'));
    writeFile(base_ / "Contents/Real/inside.txt", "inside");
    fs::create_symlink("Info.plist", base_ / "Contents/plist-link");
    fs::create_directory_symlink("Real", base_ / "Contents/Linked");
    fs::create_directories(payloads_ / "payloads");

    manifest_.bundle = "New.app";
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

  ApplyStatistics apply(const std::function<void()>& watch = {}) {
    const UniqueFd base = openFolder(base_.string(), false);
    const UniqueFd payloads = openFolder(payloads_.string(), false);
    const UniqueFd into = openFolder(into_.string(), false);
    return applyDelta(manifest_, base.get(), payloads.get(), into.get(), watch);
  }

  // Applying the manifest fails with an invalid delta.
  void expectRefused() {
    try {
      apply();
      ADD_FAILURE() << "applied";
    } catch (const InstallFailure& failure) {
      EXPECT_EQ(failure.message(), kInvalidDelta) << failure.detail();
    }
  }

  static constexpr const char* kOldPlist = "<plist><string>1.0.0</string></plist>\n";
  static constexpr const char* kNewPlist = "<plist><string>2.0.0</string></plist>\n";

  testing::TempDir dir_;
  fs::path base_ = dir_ / "Installed.app";
  fs::path payloads_ = dir_ / "delta";
  fs::path into_ = [this] {
    fs::create_directories(dir_ / "staging");
    return dir_ / "staging";
  }();
  DeltaManifest manifest_;
};

TEST_F(DeltaApply, BuildsEveryKindOfItemWithItsContentAndMode) {
  const ApplyStatistics statistics = apply();
  const fs::path built = into_ / "New.app";
  EXPECT_EQ(readFile(built / "Contents/Info.plist"), kNewPlist);
  EXPECT_EQ(readFile(built / "Contents/Resources/big.dat"), std::string(300000, 'r'));
  EXPECT_EQ(readFile(built / "Contents/Resources/moved.txt"), "inside");
  EXPECT_EQ(readFile(built / "Contents/Resources/added.txt"), "brand new");
  EXPECT_EQ(fs::read_symlink(built / "Contents/Resources/current"), "big.dat");
  EXPECT_EQ(modeOf(built), 0755u);
  EXPECT_EQ(modeOf(built / "Contents/Resources"), 0750u);
  EXPECT_EQ(modeOf(built / "Contents/Info.plist"), 0644u);
  EXPECT_EQ(statistics.cloned + statistics.copied, 2u);
  EXPECT_EQ(statistics.decoded, 2u);
  // The installed bundle is untouched.
  EXPECT_EQ(readFile(base_ / "Contents/Info.plist"), kOldPlist);
}

TEST_F(DeltaApply, RefusesBaseItemsThatAreLinksMissingOrNotFiles) {
  ::mkfifo((base_ / "Contents/pipe").c_str(), 0644);
  const char* bases[] = {"Contents/plist-link", "Contents/Linked/inside.txt", "Contents/missing", "Contents/pipe",
                         "Contents/Real"};
  for (const char* basePath : bases) {
    SCOPED_TRACE(basePath);
    fs::remove_all(into_ / "New.app");
    manifest_.items[4].basePath = basePath;
    expectRefused();
  }
}

TEST_F(DeltaApply, RefusesContentThatIsNotWhatTheManifestDeclares) {
  struct Case {
    const char* name;
    std::function<void(DeltaManifest&)> change;
  };
  const DeltaManifest good = manifest_;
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

TEST_F(DeltaApply, RefusesAPayloadThatIsALinkOrCorrupt) {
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

TEST_F(DeltaApply, AWatchThatThrowsStopsTheBuild) {
  int calls = 0;
  EXPECT_THROW(apply([&] {
                 if (++calls == 3) throw InstallFailure::cancelled();
               }),
               InstallFailure);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace mirelo::delta
