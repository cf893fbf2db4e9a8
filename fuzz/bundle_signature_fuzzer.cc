// Feeds arbitrary signature files to the signature check of a real bundle on disk. A small
// bundle is signed once with a fixed key; each input then replaces one of its three
// signature files (the first byte says which; the rest is the file), and the bundle is
// checked strictly against its own designated requirement. In a fourth way the input is the
// resource seal and the code directory is re-signed over it, so the check must compare the
// fuzzed seal with the bundle's content rather than stop at the digest. In a fifth way the
// input replaces the key lineage of a second bundle, signed with a second key that the
// first one handed over to, and that bundle is checked against the first key's requirement.
//
// Property: a bundle verifies only when the replaced file is byte for byte the one that
// signing wrote. (The formats are canonical, so no other text describes the same content.)

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "codesign/codesign.h"
#include "codesign/codesign_format.h"
#include "codesign/lineage.h"
#include "platform/sha256.h"

namespace {

namespace fs = std::filesystem;
namespace codesign = mirelo::codesign;
using mirelo::fuzz::require;

// A throwaway Ed25519 key: the target needs the same signature on every run, so that the
// seeds stay meaningful.
constexpr char kKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIIn98gFz8XsuzmU9Qxone9iLEFObR7N4+JcmUaL7msQu\n"
    "-----END PRIVATE KEY-----\n";

// The key that the first one hands over to, for the bundle that carries a lineage.
constexpr char kNextKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIHMK7ICM9HG/p9aBzYDVTDZfaZixvUqurWnO0ehtyS1v\n"
    "-----END PRIVATE KEY-----\n";

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string signBytes(std::string_view message) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kKeyPem, -1), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t length = signature.size();
  if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    std::abort();
  }
  return signature;
}

struct Fixture {
  fs::path bundle;
  fs::path folder;  // Contents/_CodeSignature
  std::string files[3];  // CodeDirectory, CodeResources, CodeSignature as signed
  std::optional<codesign::Requirement> requirement;
  // The same bundle signed with the next key and the lineage from the first key to it.
  fs::path rotated;
  std::string lineage;  // its KeyLineage as signed
};

const char* const kNames[3] = {codesign::format::kDirectoryName, codesign::format::kResourcesName,
                               codesign::format::kSignatureName};

Fixture makeFixture() {
  char root[] = "/tmp/mirelo-signature-fuzz-XXXXXX";
  if (!::mkdtemp(root)) std::abort();
  static const fs::path remove = root;
  std::atexit([] { fs::remove_all(remove); });
  Fixture f;
  f.bundle = fs::path(root) / "Fuzz.app";
  fs::create_directories(f.bundle / "Contents/MacOS");
  fs::create_directories(f.bundle / "Contents/Resources/nested folder");
  writeFile(f.bundle / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>com.mirelo.fuzz</string>"
            "<key>CFBundleExecutable</key><string>Fuzz</string>"
            "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>\n");
  writeFile(f.bundle / "Contents/MacOS/Fuzz", "#!/bin/sh\nexit 0\n");
  fs::permissions(f.bundle / "Contents/MacOS/Fuzz", fs::perms::owner_all);
  writeFile(f.bundle / "Contents/Resources/a.txt", "alpha");
  writeFile(f.bundle / "Contents/Resources/nested folder/b 100%.txt", "beta");
  fs::create_symlink("a.txt", f.bundle / "Contents/Resources/link");
  codesign::signBundle(f.bundle, kKeyPem);
  f.folder = f.bundle / codesign::format::kSignatureFolder;
  for (int i = 0; i < 3; ++i) f.files[i] = readFile(f.folder / kNames[i]);
  const codesign::StaticCode code = codesign::StaticCode::createWithPath(f.bundle);
  f.requirement = code.designatedRequirement();
  code.checkValidity(codesign::kCheckNestedCode | codesign::kStrictValidate, &*f.requirement);

  f.rotated = fs::path(root) / "Rotated.app";
  fs::copy(f.bundle, f.rotated, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const codesign::KeyLineage lineage = codesign::KeyLineage::rotate(nullptr, kKeyPem, kNextKeyPem);
  codesign::signBundle(f.rotated, kNextKeyPem, &lineage);
  f.lineage = readFile(f.rotated / codesign::format::kSignatureFolder / codesign::format::kLineageName);
  codesign::StaticCode::createWithPath(f.rotated)
      .checkValidity(codesign::kCheckNestedCode | codesign::kStrictValidate, &*f.requirement);
  return f;
}

Fixture& fixture() {
  static Fixture f = makeFixture();
  return f;
}

bool verifies(const Fixture& f, const fs::path& bundle) {
  try {
    const codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
    code.checkValidity(codesign::kCheckNestedCode | codesign::kStrictValidate, &*f.requirement);
    return true;
  } catch (const mirelo::InstallFailure&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const int way = data[0] % 5;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  if (way < 3) {
    writeFile(f.folder / kNames[way], input);
    const bool valid = verifies(f, f.bundle);
    writeFile(f.folder / kNames[way], f.files[way]);
    require(!valid || input == f.files[way], "a bundle with a changed signature file never verifies");
    return 0;
  }

  if (way == 4) {
    const fs::path file = f.rotated / codesign::format::kSignatureFolder / codesign::format::kLineageName;
    writeFile(file, input);
    const bool valid = verifies(f, f.rotated);
    writeFile(file, f.lineage);
    require(!valid || input == f.lineage, "a bundle with a changed key lineage never satisfies the former key");
    return 0;
  }

  // The seal, with a code directory and signature that vouch for it.
  codesign::format::Directory directory = codesign::format::parseDirectory(f.files[0]);
  directory.resources = mirelo::Sha256::of(input);
  const std::string directoryBytes = codesign::format::encodeDirectory(directory);
  writeFile(f.folder / kNames[0], directoryBytes);
  writeFile(f.folder / kNames[1], input);
  writeFile(f.folder / kNames[2], signBytes(directoryBytes));
  const bool valid = verifies(f, f.bundle);
  for (int i = 0; i < 3; ++i) writeFile(f.folder / kNames[i], f.files[i]);
  require(!valid || input == f.files[1], "a signed seal verifies only when it matches the content");
  return 0;
}
