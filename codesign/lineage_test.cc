/*
 * Tests the key lineage from both ends: building chains by rotation and reading their text back,
 * refusing text that is malformed or wrongly signed, and sealing a lineage into a bundle's
 * signature so that a requirement naming any of its keys is satisfied. Private keys come from one
 * shared list made on first use, so key i is the same key in every test, and chain(n) rotates from
 * key 0 through key n. Refusal cases are built by hand with stepLine, whose two signatures may
 * come from any keys. The bundle tests sign a temporary bundle that holds a nested framework, and
 * check it under every combination of the validity flags.
 */
#include "codesign/lineage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codesign/codesign.h"
#include "codesign/codesign_format.h"
#include "codesign/ed25519.h"
#include "codesign/lineage_testing.h"
#include "platform/sha256.h"
#include "testing/bundle_fixture.h"
#include "testing/test_support.h"

namespace mirelo::codesign {
namespace {

using mirelo::testing::readFile;
using mirelo::testing::writeFile;
namespace fs = std::filesystem;

// Keys made once for the whole file: key generation is the slow part.
const std::vector<std::string>& keyPems() {
  // Sixty-six keys: chain(64) uses keys 0 through 64, and the tests of a 65th step need key 65.
  static const std::vector<std::string> pems = [] {
    std::vector<std::string> made;
    for (int i = 0; i < 66; ++i) made.push_back(generatePrivateKey());
    return made;
  }();
  return pems;
}
// at() throws std::out_of_range for an index past the list instead of reading beyond it.
const std::string& pem(size_t i) { return keyPems().at(i); }
PublicKey publicKey(size_t i) { return PrivateKey::fromPem(pem(i)).publicKey(); }
std::string hex(size_t i) { return lowerHex(publicKey(i)); }

// The lineage from key 0 through keys 1 .. steps.
KeyLineage chain(size_t steps) {
  std::optional<KeyLineage> lineage;
  // Each round passes the lineage so far, or null on the first round so that rotate starts a new
  // lineage at key i - 1, and adds the step from key i - 1 to key i.
  for (size_t i = 1; i <= steps; ++i) lineage = KeyLineage::rotate(lineage ? &*lineage : nullptr, pem(i - 1), pem(i));
  return *lineage;
}

std::string signatureHex(size_t signer, const std::string& message) {
  return format::toHex(PrivateKey::fromPem(pem(signer)).sign(message));
}

// A step line from key `from` to key `to`, signed by `previousSigner` and `nextSigner`.
std::string stepLine(size_t from, size_t to, size_t previousSigner, size_t nextSigner) {
  // The statement follows the keys named, while the signers are chosen apart, so a case can forge
  // either half: stepLine(0, 1, 3, 1) has key 3 sign where key 0 should.
  const std::string statement = rotationStatement(publicKey(from), publicKey(to));
  return "step " + hex(to) + " " + signatureHex(previousSigner, statement) + " " + signatureHex(nextSigner, statement) +
         "\n";
}

// Returns the message of the InstallFailure the action throws, or "" when it throws none; any
// other exception passes on to the test.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const InstallFailure& error) {
    return error.what();
  }
  return "";
}

TEST(KeyLineageTest, RotationsMakeAChainThatReadsBackAsWritten) {
  const KeyLineage one = chain(1);
  EXPECT_EQ(one.keys(), (std::vector<PublicKey>{publicKey(0), publicKey(1)}));
  // The text, field by field, and both signatures over the domain-separated statement.
  const std::string statement = "mirelo-key-rotation 1\nfrom " + hex(0) + "\nto " + hex(1) + "\n";
  EXPECT_EQ(rotationStatement(publicKey(0), publicKey(1)), statement);
  const std::string text = one.encode();
  const std::string prefix = "mirelo-key-lineage 1\nkey " + hex(0) + "\nstep " + hex(1) + " ";
  // rfind(prefix, 0) is 0 only when the text begins with prefix; the size check then leaves room
  // for just two 128-hex signatures, the space between them and the final newline.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  ASSERT_EQ(text.size(), prefix.size() + 128 + 1 + 128 + 1);
  EXPECT_EQ(text.back(), '\n');
  // The signature by the old key starts right after the prefix, the one by the new key 129
  // characters later, past 128 hex and one space.
  const std::optional<std::string> byOld = format::fromHex(text.substr(prefix.size(), 128), 64);
  const std::optional<std::string> byNew = format::fromHex(text.substr(prefix.size() + 129, 128), 64);
  ASSERT_TRUE(byOld && byNew);
  EXPECT_TRUE(verifySignature(publicKey(0), statement, *byOld));
  EXPECT_TRUE(verifySignature(publicKey(1), statement, *byNew));
  // A signature by key 0 does not pass as key 1's, so the two halves of a step cannot stand in for
  // each other.
  EXPECT_FALSE(verifySignature(publicKey(1), statement, *byOld));

  const KeyLineage two = KeyLineage::rotate(&one, pem(1), pem(2));
  EXPECT_EQ(two.keys(), (std::vector<PublicKey>{publicKey(0), publicKey(1), publicKey(2)}));
  // two's text beginning with one's whole text shows that a rotation keeps the earlier steps byte
  // for byte and only appends.
  EXPECT_EQ(two.encode().rfind(text, 0), 0u) << "a rotation appends one step";
  EXPECT_EQ(KeyLineage::parse(two.encode()).encode(), two.encode());
  EXPECT_TRUE(two.contains(publicKey(0)));
  EXPECT_FALSE(two.contains(publicKey(3)));
  EXPECT_EQ(two.newest(), publicKey(2));

  // A rotation starts at the newest key and goes to a key not yet in the lineage.
  EXPECT_NE(failureOf([&] { KeyLineage::rotate(&two, pem(1), pem(3)); }).find("is not the old key"), std::string::npos);
  EXPECT_NE(failureOf([&] { KeyLineage::rotate(&two, pem(2), pem(0)); }).find("already in the lineage"),
            std::string::npos);
  EXPECT_NE(failureOf([&] { KeyLineage::rotate(nullptr, pem(0), pem(0)); }).find("already in the lineage"),
            std::string::npos);
  EXPECT_NE(failureOf([&] { KeyLineage::rotate(nullptr, "not a key", pem(0)); }).find("not an Ed25519 private key"),
            std::string::npos);
}

TEST(KeyLineageTest, SixtyFourStepsAndNoMore) {
  // kMostLineageSteps is 64, so this chain holds 65 keys, 0 through 64.
  const KeyLineage longest = chain(kMostLineageSteps);
  EXPECT_EQ(longest.keys().size(), kMostLineageSteps + 1);
  EXPECT_EQ(KeyLineage::parse(longest.encode()).keys(), longest.keys());
  // rotate refuses a 65th step, and parse below refuses the same step written by hand, so neither
  // path yields 65 steps.
  EXPECT_NE(failureOf([&] { KeyLineage::rotate(&longest, pem(64), pem(65)); }).find("the most it may have"),
            std::string::npos);
  // A 65th step, well formed and well signed, is still one too many.
  EXPECT_NE(failureOf([&] { KeyLineage::parse(longest.encode() + stepLine(64, 65, 64, 65)); }).find("more than 64 steps"),
            std::string::npos);
}

TEST(KeyLineageTest, AnythingButAWellSignedChainIsRefused) {
  const std::string good = chain(2).encode();
  const std::string head = "mirelo-key-lineage 1\nkey " + hex(0) + "\n";
  const std::string step1 = stepLine(0, 1, 0, 1);
  const std::string step2 = stepLine(1, 2, 1, 2);
  // Anchors the cases: head, step1 and step2 are exactly what encode gives, so each case differs
  // from good text only by its own change.
  ASSERT_EQ(good, head + step1 + step2);
  // Upper-cases every character, to show that only lower-case hex is accepted.
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  // Each reason need only appear within the message. "step " is 5 characters and a key 64, so
  // step1.substr(70) starts at the first signature, and step2.substr(69) keeps step 2 from the
  // space before its signatures, putting signatures made over 1 to 2 on a step from 0 to 1.
  // head.substr(0, 20) is the first line without its newline, so "\r\n" ends it.
  const Case cases[] = {
      {"empty", "", "malformed key lineage"},
      {"another format", "mirelo-key-lineage 2\nkey " + hex(0) + "\n" + step1, "does not begin with"},
      {"no step", head, "has no step"},
      {"last line unended", good.substr(0, good.size() - 1), "does not end in a newline"},
      {"carriage returns", head.substr(0, 20) + "\r\n" + head.substr(21) + step1, "does not begin with"},
      {"key in upper case", "mirelo-key-lineage 1\nkey " + upper(hex(0)) + "\n" + step1, "line 2 is not a key"},
      {"signature in upper case", head + "step " + hex(1) + " " + upper(step1.substr(70)), "line 3 is not a step"},
      {"two spaces", head + "step  " + step1.substr(5), "line 3 is not a step"},
      {"short signature", head + step1.substr(0, step1.size() - 3) + "\n", "line 3 is not a step"},
      {"a third signature", head + step1.substr(0, step1.size() - 1) + " " + std::string(128, 'a') + "\n",
       "line 3 is not a step"},
      {"unknown line", good + "comment\n", "line 5 is not a step"},
      {"blank line", head + step1 + "\n", "line 4 is not a step"},
      {"key twice", head + step1 + stepLine(1, 0, 1, 0), "names a key that came before"},
      {"step to the first key", head + stepLine(0, 0, 0, 0), "names a key that came before"},
      {"forged by the key before", head + stepLine(0, 1, 3, 1), "step 1 (to " + hex(1) + ") is not signed by the key before it"},
      {"forged by the next key", head + stepLine(0, 1, 0, 3), "step 1 (to " + hex(1) + ") is not signed by its own key"},
      {"signatures swapped", head + stepLine(0, 1, 1, 0), "not signed by the key before it"},
      {"second step forged", head + step1 + stepLine(1, 2, 0, 2), "step 2 (to " + hex(2) + ") is not signed by the key before it"},
      {"a step that skips a key", head + stepLine(1, 2, 1, 2), "step 1 (to " + hex(2) + ") is not signed by the key before it"},
      {"statement of another step", head + "step " + hex(1) + step2.substr(4 + 1 + 64), "is not signed by the key before it"},
      {"too large", good + std::string(kMostLineageBytes, 'x'), "larger than 65536 bytes"},
  };
  // When parse accepts, failure is empty and find of any non-empty reason gives npos, so the case
  // fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = failureOf([&] { KeyLineage::parse(c.text); });
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
  }
}

class LineageBundleTest : public ::testing::Test {
 public:
  // The nested framework with an identifier of its own gives signing a nested bundle, which the
  // tests then find signed but without a lineage.
  void SetUp() override {
    mirelo::testing::writeBundle(bundle_);
    const fs::path kit = bundle_ / "Contents/Frameworks/Kit.framework";
    fs::create_directories(kit / "Contents");
    writeFile(kit / "Contents/Info.plist", mirelo::testing::infoPlistXml({{"CFBundleIdentifier", "com.example.kit"}}));
  }

  Requirement requirementOf(size_t key, const std::string& identifier = "com.example.mirelo") const {
    return Requirement(identifier, publicKey(key));
  }

  // What checking the bundle against `requirement` says under every combination of the
  // validity flags, for a lineage counts alike under each: "" when it passes under all of
  // them, else the first failure.
  std::string check(const Requirement* requirement) const {
    // Values from 0 to kValidityFlags that have no bit outside it are exactly its subsets, so each
    // combination of flags is tried once and the first failure is returned.
    for (uint32_t flags = 0; flags <= kValidityFlags; ++flags) {
      if ((flags & ~kValidityFlags) != 0) continue;
      const std::string failure =
          failureOf([&] { StaticCode::createWithPath(bundle_).checkValidity(flags, requirement); });
      if (!failure.empty()) return failure;
    }
    return "";
  }

  void sealLineage(const std::string& bytes, size_t signer) { sealKeyLineageForTesting(bundle_, bytes, pem(signer)); }

  // dir_ is declared before bundle_ and lineageFile_, which are built from it in declaration
  // order.
  mirelo::testing::TempDir dir_;
  fs::path bundle_ = dir_ / "Mirelo.app";
  fs::path lineageFile_ = bundle_ / format::kSignatureFolder / format::kLineageName;
};

TEST_F(LineageBundleTest, EveryKeyOfTheSealedLineageIsSatisfiedAndNoOther) {
  const KeyLineage lineage = chain(2);
  // Signed with key 2, the newest, so the designated requirement names key 2 alone while the
  // sealed lineage also carries keys 0 and 1.
  signBundle(bundle_, pem(2), &lineage);
  const StaticCode code = StaticCode::createWithPath(bundle_);
  EXPECT_EQ(code.designatedRequirement().text(), requirementOf(2).text());
  const std::optional<KeyLineage> sealed = code.keyLineage();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->keys(), lineage.keys());
  EXPECT_EQ(readFile(lineageFile_), lineage.encode());
  // The nested bundle keeps a signature of its own, without a lineage.
  EXPECT_FALSE(StaticCode::createWithPath(bundle_ / "Contents/Frameworks/Kit.framework").keyLineage());

  // Every key of the lineage, the oldest included, satisfies its requirement; key 3 and another
  // identifier with key 0 do not, and no requirement at all passes.
  for (size_t key : {0, 1, 2}) {
    SCOPED_TRACE(key);
    const Requirement requirement = requirementOf(key);
    EXPECT_EQ(check(&requirement), "");
  }
  const Requirement stranger = requirementOf(3);
  EXPECT_NE(check(&stranger).find("does not satisfy the requirement"), std::string::npos);
  const Requirement otherApplication = requirementOf(0, "com.example.other");
  EXPECT_NE(check(&otherApplication).find("does not satisfy the requirement"), std::string::npos);
  EXPECT_EQ(check(nullptr), "");
}

// A requirement names one key: a bundle signed with an older key of a lineage, with or
// without that lineage, never satisfies the requirement of a newer one.
TEST_F(LineageBundleTest, RotationIsOneWay) {
  const Requirement newest = requirementOf(2);
  // First key 0 alone, then key 1 with the lineage from 0 to 1; key 2 is in neither, so its
  // requirement fails both times.
  signBundle(bundle_, pem(0));
  EXPECT_NE(check(&newest).find("does not satisfy the requirement"), std::string::npos);
  const KeyLineage one = chain(1);
  signBundle(bundle_, pem(1), &one);
  EXPECT_NE(check(&newest).find("does not satisfy the requirement"), std::string::npos);
}

TEST_F(LineageBundleTest, SigningSealsTheLineageOrNone) {
  signBundle(bundle_, pem(2));
  const std::string plain = readFile(bundle_ / "Contents/_CodeSignature/CodeDirectory");
  EXPECT_EQ(plain.find("lineage"), std::string::npos);
  EXPECT_FALSE(fs::exists(lineageFile_));

  const KeyLineage lineage = chain(2);
  signBundle(bundle_, pem(2), &lineage);
  const std::string sealed = readFile(bundle_ / "Contents/_CodeSignature/CodeDirectory");
  // Sealing adds only one line after an unsealed directory's text: "lineage" and the SHA-256 of
  // the lineage text in lower-case hex.
  EXPECT_EQ(sealed, plain + "lineage " + lowerHex(Sha256::of(lineage.encode())) + "\n");

  // Signed again without one, the bundle has exactly the signature it had before.
  signBundle(bundle_, pem(2));
  EXPECT_EQ(readFile(bundle_ / "Contents/_CodeSignature/CodeDirectory"), plain);
  EXPECT_FALSE(fs::exists(lineageFile_));

  // A lineage that does not end at the signing key is refused before anything is written.
  fs::remove_all(bundle_ / "Contents/_CodeSignature");
  fs::remove_all(bundle_ / "Contents/Frameworks/Kit.framework/Contents/_CodeSignature");
  EXPECT_NE(failureOf([&] { signBundle(bundle_, pem(1), &lineage); }).find("is not the signing key"), std::string::npos);
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/_CodeSignature"));
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/Frameworks/Kit.framework/Contents/_CodeSignature"));
}

TEST_F(LineageBundleTest, ALineageThatIsNotExactlyTheSealedOneIsRefused) {
  const KeyLineage lineage = chain(2);
  const Requirement first = requirementOf(0);
  const Requirement own = requirementOf(2);
  struct Case {
    const char* name;
    bool withLineage;  // signed with the lineage 0 -> 1 -> 2, else with none
    std::function<void(LineageBundleTest&)> change;
    const char* reason;
  };
  // Each case signs afresh with key 2, with or without the lineage, then changes the signature
  // folder; sealLineage writes a code directory signed by key 2 that seals any text given.
  const Case cases[] = {
      {"changed after signing", true,
       [](LineageBundleTest& t) {
         std::string bytes = readFile(t.lineageFile_);
         // Swaps the middle byte between 'a' and 'b', so the file's hash differs from the one the
         // code directory seals.
         bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == 'a' ? 'b' : 'a';
         writeFile(t.lineageFile_, bytes);
       },
       "the key lineage does not match the signature"},
      {"replaced by another good lineage", true,
       [](LineageBundleTest& t) { writeFile(t.lineageFile_, KeyLineage::rotate(nullptr, pem(0), pem(2)).encode()); },
       "the key lineage does not match the signature"},
      {"removed after signing", true, [](LineageBundleTest& t) { fs::remove(t.lineageFile_); },
       "the sealed key lineage is missing"},
      {"a folder instead", true,
       [](LineageBundleTest& t) {
         fs::remove(t.lineageFile_);
         fs::create_directory(t.lineageFile_);
       },
       "signature file KeyLineage cannot be read"},
      {"added after signing", false, [&](LineageBundleTest& t) { writeFile(t.lineageFile_, lineage.encode()); },
       "the key lineage is not sealed by the code directory"},
      {"too large", true,
       [](LineageBundleTest& t) { writeFile(t.lineageFile_, std::string(kMostLineageBytes + 1, 'x')); },
       "signature file KeyLineage is larger than 65536 bytes"},
      {"a forged step, sealed by the signer", false,
       [](LineageBundleTest& t) {
         // Key 2 signs both halves of a step from key 0, so the seal and the directory signature
         // are good and only the step's own signature by key 0 fails.
         t.sealLineage("mirelo-key-lineage 1\nkey " + hex(0) + "\n" + stepLine(0, 2, 2, 2), 2);
       },
       "invalid signature: key lineage step 1"},
      {"a lineage that ends at another key, sealed by the signer", false,
       [](LineageBundleTest& t) { t.sealLineage(chain(1).encode(), 2); },
       "the key lineage does not end at the signing key"},
      {"the code directory's lineage line removed", true,
       [](LineageBundleTest& t) {
         const fs::path file = t.bundle_ / "Contents/_CodeSignature/CodeDirectory";
         const std::string bytes = readFile(file);
         // Cuts the code directory at its last "lineage " line, dropping it and everything after,
         // so the signature over the directory no longer matches.
         writeFile(file, bytes.substr(0, bytes.rfind("lineage ")));
       },
       "invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_ / "Contents/_CodeSignature");
    signBundle(bundle_, pem(2), c.withLineage ? &lineage : nullptr);
    c.change(*this);
    // Each case must fail the same way for a requirement naming the oldest key, one naming the
    // signing key, and none.
    for (const Requirement* requirement : {&first, &own, static_cast<const Requirement*>(nullptr)}) {
      std::string failure;
      try {
        // createWithPath runs outside check here and may throw; the catch below then takes its
        // message as the case's failure.
        const StaticCode code = StaticCode::createWithPath(bundle_);
        failure = check(requirement);
        // The lineage is the bundle's only where the code directory seals one.
        const bool sealed = readFile(bundle_ / "Contents/_CodeSignature/CodeDirectory").find("\nlineage ") !=
                            std::string::npos;
        // keyLineage throws just when the directory seals a lineage, since every sealed case here
        // is wrong, while an unsealed file is not the bundle's lineage.
        EXPECT_EQ(failureOf([&] { code.keyLineage(); }).empty(), !sealed);
      } catch (const InstallFailure& error) {
        failure = error.what();
      }
      EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    }
  }
}

}  // namespace
}  // namespace mirelo::codesign
