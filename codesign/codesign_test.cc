/*
 * Exercises the signer and the StaticCode verifier on a small bundle made in a temporary folder.
 * The fixture's bundle holds a relative folder link and an unsigned nested Kit.framework, and it
 * is signed through the testing tool with one of two generated keys. The central test runs a list
 * of tampering cases against a fixed set of validity flag combinations and compares a string with
 * one letter per combination. Further tests cover signing information and requirements, nested
 * signing, sealed digests, the KnownDigests shortcut, refusals when the signature cannot be read,
 * requirement parsing, signing-time mode refusals, and the canonical seal text.
 */
#include "codesign/codesign.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codesign/codesign_format.h"
#include "platform/sha256.h"
#include "testing/bundle_fixture.h"
#include "testing/test_support.h"

namespace mirelo::codesign {
namespace {

namespace fs = std::filesystem;
using mirelo::testing::readFile;
using mirelo::testing::TempDir;
using mirelo::testing::writeFile;

// The flag sets of the matrix, in the order of the expectation strings below.
constexpr uint32_t kColumns[] = {
    0,
    kDoNotValidateResources,
    kStrictValidate,
    kDoNotValidateResources | kStrictValidate,
    kCheckNestedCode,
    kDoNotValidateResources | kCheckNestedCode,
    kCheckAllArchitectures | kCheckNestedCode | kStrictValidate,
};

class CodesignTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Two independent keys are made so that tests can re-sign the bundle, or only its nested
    // framework, under a different developer.
    key_ = mirelo::testing::makeSigningKey(dir_ / "developer.pem");
    otherKey_ = mirelo::testing::makeSigningKey(dir_ / "other.pem");
    bundle_ = dir_ / "Mirelo.app";
    makeBundle();
  }

  // An unsigned bundle with a link inside it and a nested framework.
  void makeBundle() {
    mirelo::testing::writeBundle(bundle_);
    // The link is relative and points at a folder, so the seal records it as a link rather than
    // walking into it.
    fs::create_directory_symlink("en.lproj", bundle_ / "Contents/Resources/current");
    fs::path kit = bundle_ / "Contents/Frameworks/Kit.framework";
    fs::create_directories(kit / "Contents/Resources");
    // Kit gets an identifier but no executable and no signature of its own; signing the outer
    // bundle must sign it first.
    writeFile(kit / "Contents/Info.plist", mirelo::testing::infoPlistXml({{"CFBundleIdentifier", "com.example.kit"}}));
    writeFile(kit / "Contents/Resources/data.txt", "kit data\n");
  }

  void sign(const fs::path& key) { mirelo::testing::signWithTool(key, bundle_); }

  // "P" when the check passes, "F" when it throws, one letter per column.
  std::string outcomes() const {
    std::string result;
    for (uint32_t flags : kColumns) {
      // A fresh StaticCode is made for every column, so no state read for one flag set carries
      // over to the next.
      try {
        StaticCode::createWithPath(bundle_).checkValidity(flags, nullptr);
        result += 'P';
      } catch (const InstallFailure&) {
        result += 'F';
      }
    }
    return result;
  }

  TempDir dir_;
  fs::path key_;
  fs::path otherKey_;
  fs::path bundle_;
};

// ASSERT_EQ inside a void helper returns only from the helper, and the calling test continues
// after the failure.
void chmodTo(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

void flipLastByte(const fs::path& file) {
  std::string bytes = readFile(file);
  // Toggling the lowest bit keeps the file's length, so only a check of the content can catch the
  // change.
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  writeFile(file, bytes);
}

TEST_F(CodesignTest, TamperingAgainstTheValidityFlags) {
  struct Case {
    const char* name;
    // Cases with true are changed before signing, so the change itself gets sealed; they test what
    // validation accepts, not whether tampering is caught.
    bool beforeSigning;  // the change is made before the bundle is signed
    std::function<void(CodesignTest&, const fs::path&)> change;
    // Columns: 0, 4, 16, 4|16, 8, 4|8, 1|8|16.
    const char* expected;
  };
  // How to read the strings: FPFPFPF fails wherever resources are validated. PPFFPPF fails only
  // under kStrictValidate. FPFFFPF also fails under strict when resources are skipped, which is
  // the mode and kind cases. FFFFFFF marks changes the code directory or signature covers. PPPPF..
  // marks changes seen only with kCheckNestedCode.
  const Case cases[] = {
      {"untouched", false, [](CodesignTest&, const fs::path&) {}, "PPPPPPP"},
      {"resource changed", false,
       [](CodesignTest&, const fs::path& b) { writeFile(b / "Contents/Resources/readme.txt", "changed\n"); },
       "FPFPFPF"},
      {"resource removed", false,
       [](CodesignTest&, const fs::path& b) { fs::remove(b / "Contents/Resources/en.lproj/strings.txt"); },
       "FPFPFPF"},
      {"file added", false,
       [](CodesignTest&, const fs::path& b) { writeFile(b / "Contents/Resources/extra.txt", "x"); }, "PPFFPPF"},
      {"hidden file added", false, [](CodesignTest&, const fs::path& b) { writeFile(b / "Contents/.hidden", "x"); },
       "PPFFPPF"},
      {"empty folder added", false,
       [](CodesignTest&, const fs::path& b) { fs::create_directory(b / "Contents/Resources/empty"); }, "PPFFPPF"},
      {"sealed folder removed", false,
       [](CodesignTest&, const fs::path& b) { fs::remove_all(b / "Contents/Resources/en.lproj"); }, "FPFPFPF"},
      // Modes: a sealed file's mode is part of the seal; nothing may be writable by group
      // or others or carry set-id bits, and folders must give their owner full access,
      // whatever the seal says.
      {"resource made executable", false, [](CodesignTest&, const fs::path& b) { chmodTo(b / "Contents/Resources/readme.txt", 0755); },
       "FPFPFPF"},
      {"resource world-writable", false, [](CodesignTest&, const fs::path& b) { chmodTo(b / "Contents/Resources/readme.txt", 0666); },
       "FPFFFPF"},
      {"resource set-user-id", false, [](CodesignTest&, const fs::path& b) { chmodTo(b / "Contents/Resources/readme.txt", 04644); },
       "FPFFFPF"},
      {"folder world-writable", false, [](CodesignTest&, const fs::path& b) { chmodTo(b / "Contents/Resources", 0777); },
       "FPFFFPF"},
      {"folder without owner write", false, [](CodesignTest&, const fs::path& b) { chmodTo(b / "Contents/Resources", 0555); },
       "FPFFFPF"},
      {"signature folder world-writable", false,
       [](CodesignTest&, const fs::path& b) { chmodTo(b / "Contents/_CodeSignature", 0777); }, "FPFFFPF"},
      {"bundle folder world-writable", false, [](CodesignTest&, const fs::path& b) { chmodTo(b, 0777); }, "FFFFFFF"},
      {"main executable not executable", false, [](CodesignTest&, const fs::path& b) { chmodTo(b / "Contents/MacOS/Mirelo", 0644); },
       "FFFFFFF"},
      {"Info.plist world-writable", false, [](CodesignTest&, const fs::path& b) { chmodTo(b / "Contents/Info.plist", 0646); },
       "FFFFFFF"},
      {"nested Info.plist world-writable", false,
       [](CodesignTest&, const fs::path& b) { chmodTo(b / "Contents/Frameworks/Kit.framework/Contents/Info.plist", 0666); },
       "PPPPFFF"},
      {"link retargeted", false,
       [](CodesignTest&, const fs::path& b) {
         // The seal holds the digest of the link's text, so the new text "readme.txt" no longer
         // matches, although both targets exist.
         fs::remove(b / "Contents/Resources/current");
         fs::create_symlink("readme.txt", b / "Contents/Resources/current");
       },
       "FPFPFPF"},
      {"file replaced by a link", false,
       [](CodesignTest&, const fs::path& b) {
         // The same path now holds a link instead of a file. Strict validation refuses this even
         // when resources are not validated.
         fs::remove(b / "Contents/Resources/readme.txt");
         fs::create_symlink("en.lproj/strings.txt", b / "Contents/Resources/readme.txt");
       },
       "FPFFFPF"},
      {"folder replaced by a link to a copy", false,
       [](CodesignTest& t, const fs::path& b) {
         // copy_symlinks keeps the link inside Resources as a link, so the copy has identical
         // content and the refusal comes only from the link standing in for the folder.
         fs::copy(b / "Contents/Resources", t.dir_ / "copy", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         fs::remove_all(b / "Contents/Resources");
         fs::create_directory_symlink(t.dir_ / "copy", b / "Contents/Resources");
       },
       "FPFFFPF"},
      {"Info.plist changed", false,
       [](CodesignTest&, const fs::path& b) {
         // A single appended space changes the Info.plist digest held in the code directory, so
         // every column fails.
         writeFile(b / "Contents/Info.plist", readFile(b / "Contents/Info.plist") + " ");
       },
       "FFFFFFF"},
      {"Info.plist replaced by a link to a copy", false,
       [](CodesignTest& t, const fs::path& b) {
         // The copy is byte-identical, yet every column fails because Info.plist is now a link.
         fs::copy_file(b / "Contents/Info.plist", t.dir_ / "Info.plist");
         fs::remove(b / "Contents/Info.plist");
         fs::create_symlink(t.dir_ / "Info.plist", b / "Contents/Info.plist");
       },
       "FFFFFFF"},
      {"executable changed", false,
       [](CodesignTest&, const fs::path& b) { writeFile(b / "Contents/MacOS/Mirelo", "#!/bin/sh\nexit 1\n"); },
       "FFFFFFF"},
      {"signature corrupted", false,
       [](CodesignTest&, const fs::path& b) { flipLastByte(b / "Contents/_CodeSignature/CodeSignature"); }, "FFFFFFF"},
      {"code directory edited", false,
       [](CodesignTest&, const fs::path& b) {
         std::string text = readFile(b / "Contents/_CodeSignature/CodeDirectory");
         // 18 is the length of "com.example.mirelo". The replacement changes one letter and keeps
         // the length, so only the signature over the directory can catch it.
         text.replace(text.find("com.example.mirelo"), 18, "com.example.mirelO");
         writeFile(b / "Contents/_CodeSignature/CodeDirectory", text);
       },
       "FFFFFFF"},
      {"seal edited", false,
       [](CodesignTest&, const fs::path& b) {
         std::string text = readFile(b / "Contents/_CodeSignature/CodeResources");
         // Erases the first line that starts with "file ", through its newline. The seal no longer
         // matches the hash the code directory holds for it, so every column fails.
         text.erase(text.find("file "), text.find('\n', text.find("file ")) - text.find("file ") + 1);
         writeFile(b / "Contents/_CodeSignature/CodeResources", text);
       },
       "FFFFFFF"},
      {"file added to the signature folder", false,
       [](CodesignTest&, const fs::path& b) { writeFile(b / "Contents/_CodeSignature/extra", "x"); }, "PPFFPPF"},
      {"nested resource changed", false,
       [](CodesignTest&, const fs::path& b) {
         // The outer seal holds only Kit's code-directory hash, so a change inside Kit is seen
         // only when nested code is checked, and not when resources are skipped as well.
         writeFile(b / "Contents/Frameworks/Kit.framework/Contents/Resources/data.txt", "changed\n");
       },
       "PPPPFPF"},
      {"nested Info.plist changed", false,
       [](CodesignTest&, const fs::path& b) {
         fs::path plist = b / "Contents/Frameworks/Kit.framework/Contents/Info.plist";
         // Unlike a nested resource, the nested Info.plist also fails in the column with
         // kDoNotValidateResources and kCheckNestedCode, as it does for the outer bundle.
         writeFile(plist, readFile(plist) + " ");
       },
       "PPPPFFF"},
      {"nested bundle signed again by another key", false,
       [](CodesignTest& t, const fs::path& b) {
         // Re-signing rewrites Kit's code directory, so the hash in the outer seal no longer
         // matches, even with the nested check off.
         mirelo::testing::signWithTool(t.otherKey_, b / "Contents/Frameworks/Kit.framework");
       },
       "FPFPFPF"},
      {"sealed link leading outside", true,
       [](CodesignTest&, const fs::path& b) { fs::create_symlink("../../../outside", b / "Contents/Resources/out"); },
       "PPFFPPF"},
      {"sealed absolute link", true,
       [](CodesignTest&, const fs::path& b) { fs::create_symlink("/etc/hosts", b / "Contents/Resources/hosts"); },
       "PPFFPPF"},
      // Read as text, "self/../../.." ends at the bundle folder; through the link "self"
      // (the folder it sits in) it ends one level above the bundle.
      {"sealed link leading outside through another link", true,
       [](CodesignTest&, const fs::path& b) {
         // "self" points at its own folder, Resources; both links exist when the bundle is signed.
         fs::create_symlink(".", b / "Contents/Resources/self");
         fs::create_symlink("self/../../..", b / "Contents/Resources/up");
       },
       "PPFFPPF"},
      {"sealed links that stay inside", true,
       [](CodesignTest&, const fs::path& b) {
         // "parent" names "self" before that link exists. "dangling" passes through a missing
         // folder, yet its text stays inside the bundle, and all seven columns accept it.
         fs::create_symlink("self/..", b / "Contents/Resources/parent");
         fs::create_symlink(".", b / "Contents/Resources/self");
         fs::create_symlink("../Resources/missing/../../MacOS", b / "Contents/Resources/dangling");
       },
       "PPPPPPP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(bundle_.c_str(), 0755);
    fs::remove_all(bundle_);
    // Leftovers from the link cases are removed because fs::copy and copy_file refuse a target
    // that already exists.
    fs::remove_all(dir_ / "copy");
    fs::remove(dir_ / "Info.plist");
    makeBundle();
    // A change is applied either before or after the signing, never both.
    if (c.beforeSigning) c.change(*this, bundle_);
    sign(key_);
    if (!c.beforeSigning) c.change(*this, bundle_);
    EXPECT_EQ(outcomes(), c.expected);
  }
}

}  // namespace
}  // namespace mirelo::codesign

namespace mirelo::codesign {
namespace {

// Also shows that signing is deterministic: the same key and content give byte-identical code
// directories.
TEST_F(CodesignTest, SigningInformationAndDesignatedRequirement) {
  sign(key_);
  StaticCode code = StaticCode::createWithPath(bundle_);
  SigningInformation info = code.signingInformation();
  EXPECT_EQ(info.identifier, "com.example.mirelo");

  // The unique identifier is the first 20 bytes of SHA-256 over the code directory's bytes.
  std::string directory = readFile(bundle_ / "Contents/_CodeSignature/CodeDirectory");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(directory.data()), directory.size(), digest);
  // The unique value is the first 20 bytes of SHA-256 over the CodeDirectory file's bytes.
  EXPECT_EQ(info.unique, std::vector<unsigned char>(digest, digest + 20));

  // The public key in the requirement is the one in the PEM key file.
  std::string pem = mirelo::testing::runShell("openssl pkey -in '" + key_.string() +
                                              "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'")
                        .out;
  // 64 hex digits are the 32 raw Ed25519 key bytes, which tail -c 32 takes from the end of the DER
  // public key.
  ASSERT_EQ(pem.size(), 64u);
  Requirement requirement = code.designatedRequirement();
  // The designated requirement joins the identifier and the lower-case hex key in this one text
  // form.
  EXPECT_EQ(requirement.text(), "identifier \"com.example.mirelo\" and key \"" + pem + "\"");
  EXPECT_NO_THROW(code.checkValidity(kCheckAllArchitectures | kCheckNestedCode | kStrictValidate, &requirement));

  // Signing again with the same key leaves the same code directory.
  sign(key_);
  // Nothing in the code directory varies between runs.
  EXPECT_EQ(readFile(bundle_ / "Contents/_CodeSignature/CodeDirectory"), directory);
}

TEST_F(CodesignTest, RequirementsOfAnotherDeveloperOrApplication) {
  sign(key_);
  Requirement ours = StaticCode::createWithPath(bundle_).designatedRequirement();
  sign(otherKey_);
  StaticCode code = StaticCode::createWithPath(bundle_);
  EXPECT_NO_THROW(code.checkValidity(0, nullptr));
  // A requirement naming the first key fails once the bundle is signed by the second, also when
  // resources are skipped, so kDoNotValidateResources does not bypass the requirement.
  EXPECT_THROW(code.checkValidity(0, &ours), InstallFailure);
  EXPECT_THROW(code.checkValidity(kDoNotValidateResources, &ours), InstallFailure);

  Requirement theirs = code.designatedRequirement();
  // Same key, different identifier: both parts of a requirement must match.
  Requirement otherApplication("com.example.other", theirs.key());
  EXPECT_NO_THROW(code.checkValidity(0, &theirs));
  EXPECT_THROW(code.checkValidity(0, &otherApplication), InstallFailure);
}

TEST_F(CodesignTest, NestedBundlesAreSignedOnTheirOwn) {
  sign(key_);
  StaticCode kit = StaticCode::createWithPath(bundle_ / "Contents/Frameworks/Kit.framework");
  EXPECT_EQ(kit.signingInformation().identifier, "com.example.kit");
  EXPECT_NO_THROW(kit.checkValidity(kStrictValidate, nullptr));
  // The outer seal names the nested bundle once, not the files inside it.
  std::string seal = readFile(bundle_ / "Contents/_CodeSignature/CodeResources");
  // The outer seal holds Kit as a single "nested " line and none of the files inside it.
  EXPECT_NE(seal.find("nested "), std::string::npos);
  EXPECT_EQ(seal.find("data.txt"), std::string::npos);
}

TEST_F(CodesignTest, SealedDigestsReachIntoNestedBundlesThroughTheirHashes) {
  sign(key_);
  const auto digestOf = [](const std::string& bytes) { return Sha256::of(bytes); };
  const std::map<std::string, Sha256Digest> sealed = StaticCode::createWithPath(bundle_).sealedFileDigests();
  // Info.plist and the executable come from the code directory, not the seal, yet they appear in
  // the map with the seal's paths.
  EXPECT_EQ(sealed.at("Contents/Info.plist"), digestOf(readFile(bundle_ / "Contents/Info.plist")));
  EXPECT_EQ(sealed.at("Contents/MacOS/Mirelo"), digestOf("#!/bin/sh\nexit 0\n"));
  EXPECT_EQ(sealed.at("Contents/Resources/readme.txt"), digestOf(readFile(bundle_ / "Contents/Resources/readme.txt")));
  // Files inside Kit are reported under their full path from the outer bundle, reached through
  // Kit's own signature.
  EXPECT_EQ(sealed.at("Contents/Frameworks/Kit.framework/Contents/Resources/data.txt"), digestOf("kit data\n"));
  EXPECT_EQ(sealed.count("Contents/Resources/current"), 0u) << "a link is not a file";
  EXPECT_EQ(sealed.count("Contents/_CodeSignature/CodeResources"), 0u);

  // Each link of the chain must hold: a nested bundle signed again is no longer the one
  // that the outer seal names, and a seal that is not the one its code directory names
  // vouches for nothing.
  const fs::path kit = bundle_ / "Contents/Frameworks/Kit.framework";
  // Only Kit is re-signed, so the outer seal's hash for Kit no longer matches and the whole
  // listing is refused.
  mirelo::testing::signWithTool(otherKey_, kit);
  EXPECT_THROW(StaticCode::createWithPath(bundle_).sealedFileDigests(), InstallFailure);
  sign(key_);
  EXPECT_NO_THROW(StaticCode::createWithPath(bundle_).sealedFileDigests());
  const fs::path seal = bundle_ / "Contents/_CodeSignature/CodeResources";
  // Appending a line changes the seal's bytes away from the hash in the code directory.
  writeFile(seal, readFile(seal) + "folder Contents/Extra\n");
  EXPECT_THROW(StaticCode::createWithPath(bundle_).sealedFileDigests(), InstallFailure);
}

TEST_F(CodesignTest, KnownDigestsStandForAFileOnlyWhileItIsUnchanged) {
  sign(key_);
  const fs::path file = bundle_ / "Contents/Resources/readme.txt";
  const std::string content = readFile(file);
  const auto remember = [&](KnownDigests& known, const std::string& bytes) {
    struct stat status;
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    // The entry is keyed by the file's whole lstat result. The steps below show that a chmod, and
    // a write whose modification time is put back, both stop it from matching.
    known.remember(status, Sha256::of(bytes));
  };
  const auto check = [&](const KnownDigests& known) {
    StaticCode::createWithPath(bundle_).checkValidity(kStrictValidate | kCheckNestedCode, nullptr, &known);
  };
  // Let the clock move past the signing, so that any later change moves the file's times.
  ::usleep(20'000);

  // A remembered digest is used instead of the file: a wrong one fails a sound file.
  KnownDigests wrong;
  remember(wrong, "something else\n");
  EXPECT_THROW(check(wrong), InstallFailure);
  // Once the file's mode was touched, the entry no longer stands for it and the file is read.
  ::chmod(file.c_str(), 0644);
  // The same wrong entry now passes, because the file is read again and its real digest matches
  // the seal.
  EXPECT_NO_THROW(check(wrong));

  // A right digest stands for the file until its content changes, even when the change
  // puts the modification time back.
  KnownDigests right;
  remember(right, content);
  EXPECT_NO_THROW(check(right));
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ::usleep(20'000);
  std::string changed = content;
  // Toggling 0x20 flips the case of a letter and keeps the length.
  changed[0] = static_cast<char>(changed[0] ^ 0x20);
  writeFile(file, changed);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Both access and modification times go back to their values from before the write, so only
  // another stat field can show the change.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_THROW(check(right), InstallFailure);
}

TEST_F(CodesignTest, NoObjectWithoutAReadableSignature) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    int code;  // the errno the refusal keeps; 0 for a signature that was read but is none
               // (a link where a folder must be: O_DIRECTORY | O_NOFOLLOW fails with ENOTDIR)
  };
  const Case cases[] = {
      {"never signed", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); }, ENOENT},
      {"code directory missing",
       [](const fs::path& b) { fs::remove(b / "Contents/_CodeSignature/CodeDirectory"); }, ENOENT},
      {"signature truncated",
       [](const fs::path& b) { writeFile(b / "Contents/_CodeSignature/CodeSignature", "short"); }, 0},
      {"code directory garbled",
       [](const fs::path& b) { writeFile(b / "Contents/_CodeSignature/CodeDirectory", "x\n"); }, 0},
      {"signature folder is a link",
       [](const fs::path& b) {
         // The real folder is moved outside the bundle, and the link points at it by an absolute
         // path.
         fs::rename(b / "Contents/_CodeSignature", b.parent_path() / "sig");
         fs::create_directory_symlink(b.parent_path() / "sig", b / "Contents/_CodeSignature");
       }, ENOTDIR},
      {"bundle is a link",
       [](const fs::path& b) {
         fs::rename(b, b.parent_path() / "Real.app");
         fs::create_directory_symlink(b.parent_path() / "Real.app", b);
       }, ENOTDIR},
      {"bundle missing", [](const fs::path& b) { fs::remove_all(b); }, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link cases leave Real.app and sig beside the bundle, and they must be removed because
    // the next rename expects no folder at those paths.
    fs::remove_all(bundle_);
    fs::remove_all(dir_ / "Real.app");
    fs::remove_all(dir_ / "sig");
    makeBundle();
    sign(key_);
    c.change(bundle_);
    try {
      (void)StaticCode::createWithPath(bundle_);
      ADD_FAILURE() << "no refusal";
    } catch (const InstallFailure& failure) {
      // InstallFailure keeps an error code; its value is compared with the errno the case expects.
      EXPECT_EQ(failure.code().value(), c.code) << failure.what();
    }
  }
}

// Bits outside the known flags are refused.
TEST_F(CodesignTest, UnknownFlagsAreRefused) {
  sign(key_);
  StaticCode code = StaticCode::createWithPath(bundle_);
  EXPECT_NO_THROW(code.checkValidity(kCheckAllArchitectures, nullptr));
  // 2 and 32 are in none of the flag sets used in the matrix columns.
  EXPECT_THROW(code.checkValidity(2, nullptr), InstallFailure);
  EXPECT_THROW(code.checkValidity(32, nullptr), InstallFailure);
}

// Whitespace between tokens may vary and hex digits may be upper-case; both come out in the single
// canonical form. Refused: a short key, any trailing clause, an empty or unquoted identifier,
// missing separation before key, a non-hex digit, the reversed order, and an empty text.
TEST(RequirementTest, ParsesTheRequirementLanguage) {
  const std::string key(64, 'a');
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  const Case cases[] = {
      {"identifier \"com.example.app\" and key \"" + key + "\"",
       "identifier \"com.example.app\" and key \"" + key + "\""},
      {"  identifier  \"a b\"\tand\nkey \"" + std::string(64, 'F') + "\" ",
       "identifier \"a b\" and key \"" + std::string(64, 'f') + "\""},
      {"identifier \"com.example.app\" and key \"" + key.substr(2) + "\"", ""},
      {"identifier \"com.example.app\" and key \"" + key + "\" or true", ""},
      {"identifier \"\" and key \"" + key + "\"", ""},
      {"identifier com.example.app and key \"" + key + "\"", ""},
      {"identifier \"com.example.app\" andkey \"" + key + "\"", ""},
      {"identifier \"com.example.app\" and key \"" + std::string(63, 'a') + "g\"", ""},
      {"key \"" + key + "\" and identifier \"com.example.app\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.canonical.empty()) {
      EXPECT_THROW(Requirement::parse(c.text), InstallFailure);
    } else {
      EXPECT_EQ(Requirement::parse(c.text).text(), c.canonical);
    }
  }
}


TEST_F(CodesignTest, SigningRefusesModesThatCouldNotBeChecked) {
  struct Case {
    const char* item;
    mode_t mode;
  };
  // Refused in turn: writable by group, writable by others, setgid, a group-writable folder, a
  // sticky folder, a folder without owner write, a world-writable executable, and a bundle root
  // writable by others.
  const Case cases[] = {
      {"Contents/Resources/readme.txt", 0664}, {"Contents/Resources/readme.txt", 0646},
      {"Contents/Resources/readme.txt", 02644}, {"Contents/Resources", 0775},
      {"Contents/Resources", 01755},          {"Contents/Resources", 0555},
      {"Contents/MacOS/Mirelo", 0777},        {"", 0757},
  };
  const std::string key = readFile(key_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + std::to_string(c.mode));
    ::chmod(bundle_.c_str(), 0755);
    fs::remove_all(bundle_);
    makeBundle();
    // An empty item joins to the bundle folder itself, so the last case changes the root's mode.
    chmodTo(bundle_ / c.item, c.mode);
    EXPECT_THROW(signBundle(bundle_, key), InstallFailure);
    // The refusal comes from the tree walk, which runs before the signature folder is created.
    EXPECT_FALSE(fs::exists(bundle_ / "Contents/_CodeSignature/CodeDirectory"));
  }
  // The same bundle with ordinary modes signs, also where the umask is permissive.
  ::chmod(bundle_.c_str(), 0755);
  fs::remove_all(bundle_);
  makeBundle();
  // With umask 0, new files would get exactly the modes they are created with; the signature files
  // still end up valid.
  mode_t previous = ::umask(0);
  EXPECT_NO_THROW(signBundle(bundle_, key));
  ::umask(previous);
  // Every known flag except the one that skips resources, so this is the strictest check.
  EXPECT_NO_THROW(StaticCode::createWithPath(bundle_).checkValidity(kValidityFlags & ~kDoNotValidateResources, nullptr));
}

TEST(SealFormat, NestedBundlesOnlyInTheirFourPlaces) {
  const std::string cdhash(40, 'a');
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"Contents/Frameworks/Kit.framework", true}, {"Contents/PlugIns/P.plugin", true},
      {"Contents/Helpers/H.app", true},            {"Contents/XPCServices/X.xpc", true},
      {"Contents/Resources/Kit.framework", false}, {"Contents/Frameworks", false},
      {"Contents/Frameworks/Kit.framework/Versions/A", false}, {"Frameworks/Kit.framework", false},
      {"Contents/MacOS/Helper.app", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A nested line carries a 40-hex-digit cdhash and the path. Only a bundle directly under
    // Frameworks, PlugIns, Helpers or XPCServices inside Contents is accepted.
    const std::string seal = "mirelo-resource-seal 2\nnested " + cdhash + " " + c.path + "\n";
    if (c.accepted) {
      EXPECT_EQ(format::parseSeal(seal).size(), 1u);
    } else {
      EXPECT_THROW(format::parseSeal(seal), InstallFailure);
    }
  }
  // Sealed modes that the permission rule refuses make the seal malformed.
  const std::string digest(64, 'b');
  // A file line holds a 64-hex-digit digest, a four-digit octal mode and the path.
  EXPECT_EQ(format::parseSeal("mirelo-resource-seal 2\nfile " + digest + " 0755 a\n").at("a").mode, 0755u);
  // 755 has the same value as the accepted 0755 and is still refused, so a mode has exactly one
  // spelling; the others are group-writable, setuid, or not octal.
  for (const char* mode : {"0775", "4755", "755", "0o75", "0758"}) {
    SCOPED_TRACE(mode);
    EXPECT_THROW(format::parseSeal("mirelo-resource-seal 2\nfile " + digest + " " + mode + " a\n"), InstallFailure);
  }
}

}  // namespace
}  // namespace mirelo::codesign

namespace mirelo::codesign {
namespace {

// The signature texts are canonical: a name has one encoding, so a seal or code directory
// that parses always encodes back to the very bytes that were signed.
TEST(SignatureFormatTest, EachNameHasOneEncoding) {
  // An escape must use upper-case hex and only for a byte that needs escaping; a raw control byte
  // or a cut-off escape is refused.
  const std::string digest(64, 'a');
  const struct {
    const char* name;
    std::string path;  // as written in the seal
    bool parses;
  } cases[] = {
      {"plain", "Contents/Resources/a.txt", true},
      {"escaped space and percent", "Contents/Resources/b%20100%25.txt", true},
      {"escaped control byte", "Contents/Resources/nested%1F", true},
      {"lower-case escape", "Contents/Resources/nested%1f", false},
      {"lower-case escape of a percent sign", "Contents/a%2f", false},
      {"escape of a byte that needs none", "Contents/%41.txt", false},
      {"raw control byte", "Contents/a\x01", false},
      {"escape cut short", "Contents/a%2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seal = "mirelo-resource-seal 2\nfile " + digest + " 0644 " + c.path + "\n";
    if (!c.parses) {
      EXPECT_THROW(format::parseSeal(seal), InstallFailure);
      continue;
    }
    // Each accepted seal re-encodes to exactly the text it was parsed from.
    EXPECT_EQ(format::encodeSeal(format::parseSeal(seal)), seal);
  }
}

}  // namespace
}  // namespace mirelo::codesign
