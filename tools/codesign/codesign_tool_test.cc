// Black-box tests of mirelo-codesign: the commands, their output and exit statuses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/bundle_fixture.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

ProcessResult codesign(std::vector<std::string> args) {
  args.insert(args.begin(), testing::programPath("mirelo-codesign").string());
  return testing::runProcess(args);
}

std::string field(const std::string& shown, const std::string& name) {
  size_t start = shown.find(name + "=");
  if (start == std::string::npos) return "";
  start += name.size() + 1;
  return shown.substr(start, shown.find('\n', start) - start);
}

class CodesignToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessResult keygen = codesign({"keygen", key_.string()});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    testing::writeBundle(bundle_, {"com.example.tool", "3.1", "Tool"});
    fs::create_directories(bundle_ / "Contents/PlugIns/Share.appex/Contents");
    writeFile(bundle_ / "Contents/PlugIns/Share.appex/Contents/Info.plist",
              testing::infoPlistXml({{"CFBundleIdentifier", "com.example.tool.share"}}));
  }

  TempDir dir_;
  fs::path key_ = dir_ / "key.pem";
  fs::path bundle_ = dir_ / "Tool.app";
};

TEST_F(CodesignToolTest, KeygenWritesAPrivatePkcs8Key) {
  struct stat status;
  ASSERT_EQ(::stat(key_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  std::string pem = readFile(key_);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(testing::runShell("openssl pkey -in '" + key_.string() + "' -noout -text | grep -q ED25519").exitCode, 0);

  // An existing key is never replaced.
  ProcessResult again = codesign({"keygen", key_.string()});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_FALSE(again.err.empty());
  EXPECT_EQ(readFile(key_), pem);
}

TEST_F(CodesignToolTest, SignShowAndVerify) {
  ProcessResult signed_ = codesign({"sign", "--key", key_.string(), bundle_.string()});
  ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
  EXPECT_TRUE(fs::is_regular_file(bundle_ / "Contents/PlugIns/Share.appex/Contents/_CodeSignature/CodeDirectory"));

  ProcessResult shown = codesign({"show", bundle_.string()});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 3);
  EXPECT_EQ(shown.out.rfind("identifier=com.example.tool\ncdhash=", 0), 0u);
  std::string cdhash = field(shown.out, "cdhash");
  EXPECT_EQ(cdhash.size(), 40u);
  EXPECT_EQ(cdhash.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string directoryHash =
      testing::runShell("sha256sum '" + (bundle_ / "Contents/_CodeSignature/CodeDirectory").string() + "' | cut -c1-40")
          .out;
  EXPECT_EQ(cdhash + "\n", directoryHash);
  std::string requirement = field(shown.out, "requirement");
  EXPECT_EQ(requirement.rfind("identifier \"com.example.tool\" and key \"", 0), 0u);

  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--strict"}, {"--nested"}, {"--no-resources"},
        {"--strict", "--nested", "--requirement", requirement}}) {
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(bundle_.string());
    ProcessResult verified = codesign(args);
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
  }
}

TEST_F(CodesignToolTest, VerifyFailsWithTheReason) {
  ASSERT_EQ(codesign({"sign", "--key", key_.string(), bundle_.string()}).exitCode, 0);
  std::string requirement = field(codesign({"show", bundle_.string()}).out, "requirement");
  writeFile(bundle_ / "Contents/Resources/added.txt", "x");
  fs::path plugin = bundle_ / "Contents/PlugIns/Share.appex/Contents/Info.plist";
  writeFile(plugin, readFile(plugin) + "\n");

  struct Case {
    std::vector<std::string> options;
    int exitCode;
    std::string reason;
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{"--strict"}, 1, "file not in the resource seal: Contents/Resources/added.txt"},
      {{"--nested"}, 1, "nested code is not valid"},
      {{"--requirement", "identifier \"com.example.other\"" + requirement.substr(requirement.find(" and"))},
       1,
       "does not satisfy"},
      {{"--requirement", "nonsense"}, 1, "malformed requirement"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(bundle_.string());
    SCOPED_TRACE(c.options.empty() ? "no options" : c.options[0]);
    ProcessResult verified = codesign(args);
    EXPECT_EQ(verified.exitCode, c.exitCode);
    EXPECT_NE(verified.err.find(c.reason), std::string::npos) << verified.err;
  }

  fs::remove_all(bundle_ / "Contents/_CodeSignature");
  ProcessResult unsigned_ = codesign({"verify", bundle_.string()});
  EXPECT_EQ(unsigned_.exitCode, 1);
  EXPECT_NE(unsigned_.err.find("not signed"), std::string::npos);
  EXPECT_EQ(codesign({"show", bundle_.string()}).exitCode, 1);
}

TEST_F(CodesignToolTest, SigningNeedsAnIdentifierAndAKey) {
  writeFile(dir_ / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(codesign({"sign", "--key", (dir_ / "not-a-key.pem").string(), bundle_.string()}).exitCode, 1);
  EXPECT_EQ(codesign({"sign", "--key", (dir_ / "missing.pem").string(), bundle_.string()}).exitCode, 1);

  writeFile(bundle_ / "Contents/Info.plist", testing::infoPlistXml({{"CFBundleName", "Tool"}}));
  ProcessResult noIdentifier = codesign({"sign", "--key", key_.string(), bundle_.string()});
  EXPECT_EQ(noIdentifier.exitCode, 1);
  EXPECT_NE(noIdentifier.err.find("CFBundleIdentifier"), std::string::npos);
}

// Two rotations, old -> middle -> new: each lineage file as rotate wrote it, the bundle signed
// with the newest key and its lineage, what show prints, and verify taking a requirement of
// every key of the lineage and of no other.
TEST_F(CodesignToolTest, RotateSignShowAndVerifyWithALineage) {
  const fs::path middle = dir_ / "middle.pem", newest = dir_ / "newest.pem", stranger = dir_ / "stranger.pem";
  for (const fs::path& key : {middle, newest, stranger}) ASSERT_EQ(codesign({"keygen", key.string()}).exitCode, 0);
  const auto publicKeyOf = [&](const fs::path& key) {
    ProcessResult shown;
    const TempDir scratch;
    testing::writeBundle(scratch / "K.app", {"com.example.tool", "1", "Tool"});
    EXPECT_EQ(codesign({"sign", "--key", key.string(), (scratch / "K.app").string()}).exitCode, 0);
    const std::string requirement = field(codesign({"show", (scratch / "K.app").string()}).out, "requirement");
    return requirement.substr(requirement.size() - 65, 64);
  };
  const std::string oldHex = publicKeyOf(key_), middleHex = publicKeyOf(middle), newHex = publicKeyOf(newest);

  const fs::path lineage = dir_ / "app.lineage";
  ProcessResult first = codesign({"rotate", "--key", key_.string(), "--new-key", middle.string(), lineage.string()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out + first.err, "");
  const std::string one = readFile(lineage);
  EXPECT_EQ(one.rfind("mirelo-key-lineage 1\nkey " + oldHex + "\nstep " + middleHex + " ", 0), 0u) << one;
  // In place: the lineage it reads is the one it replaces.
  ProcessResult second = codesign({"rotate", "--key", middle.string(), "--new-key", newest.string(), "--lineage",
                                   lineage.string(), lineage.string()});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const std::string two = readFile(lineage);
  EXPECT_EQ(two.rfind(one + "step " + newHex + " ", 0), 0u) << two;

  ProcessResult signed_ = codesign({"sign", "--key", newest.string(), "--lineage", lineage.string(), bundle_.string()});
  ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
  ProcessResult shown = codesign({"show", bundle_.string()});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 4);
  EXPECT_EQ(field(shown.out, "requirement"), "identifier \"com.example.tool\" and key \"" + newHex + "\"");
  EXPECT_EQ(field(shown.out, "lineage"), oldHex + "," + middleHex + "," + newHex);

  const std::string strangerHex = publicKeyOf(stranger);
  for (const auto& [hex, exitCode] : {std::pair{oldHex, 0}, {middleHex, 0}, {newHex, 0}, {strangerHex, 1}}) {
    ProcessResult verified = codesign({"verify", "--strict", "--nested", "--requirement",
                                       "identifier \"com.example.tool\" and key \"" + hex + "\"", bundle_.string()});
    EXPECT_EQ(verified.exitCode, exitCode) << hex << ": " << verified.err;
  }

  // Refused: signing with a key that is not the lineage's newest, rotating from a key that is
  // not its newest, and a lineage that is not one.
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  writeFile(dir_ / "broken.lineage", two.substr(0, two.size() - 2) + "\n");
  const Case refused[] = {
      {{"sign", "--key", middle.string(), "--lineage", lineage.string(), bundle_.string()}, "is not the signing key"},
      {{"rotate", "--key", middle.string(), "--new-key", stranger.string(), "--lineage", lineage.string(),
        (dir_ / "out.lineage").string()},
       "is not the old key"},
      {{"rotate", "--key", newest.string(), "--new-key", key_.string(), "--lineage", lineage.string(),
        (dir_ / "out.lineage").string()},
       "already in the lineage"},
      {{"sign", "--key", newest.string(), "--lineage", (dir_ / "broken.lineage").string(), bundle_.string()},
       "broken.lineage: malformed key lineage"},
      {{"sign", "--key", newest.string(), "--lineage", (dir_ / "missing.lineage").string(), bundle_.string()},
       "missing.lineage: No such file"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    ProcessResult result = codesign(c.args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.lineage"));
  EXPECT_EQ(field(codesign({"show", bundle_.string()}).out, "lineage"), oldHex + "," + middleHex + "," + newHex);

  // Changed after signing, the bundle is refused and shows no lineage.
  writeFile(bundle_ / "Contents/_CodeSignature/KeyLineage", one);
  ProcessResult changed = codesign({"verify", bundle_.string()});
  EXPECT_EQ(changed.exitCode, 1);
  EXPECT_NE(changed.err.find("the key lineage does not match the signature"), std::string::npos) << changed.err;
  EXPECT_EQ(codesign({"show", bundle_.string()}).exitCode, 1);
}

TEST_F(CodesignToolTest, MalformedCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"keygen"}, {"sign", bundle_.string()}, {"sign", "--key", key_.string()}, {"verify"},
      {"verify", "--fast", bundle_.string()}, {"show"}, {"frobnicate", bundle_.string()},
      {"sign", "--key", key_.string(), "--new-key", key_.string(), bundle_.string()},
      {"verify", "--lineage", "x", bundle_.string()},
      {"rotate", "--key", key_.string(), "out.lineage"},
      {"rotate", "--new-key", key_.string(), "out.lineage"},
      {"rotate", "--key", key_.string(), "--new-key", key_.string()},
      {"rotate", "--key", key_.string(), "--new-key", key_.string(), "a.lineage", "b.lineage"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    ProcessResult result = codesign(args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace mirelo
