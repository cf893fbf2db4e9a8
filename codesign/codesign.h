#pragma once

// Code signatures of our own, standing in for the platform's code-signing services.
//
// A bundle is signed with a developer's Ed25519 key. The signature is three files in
// "Contents/_CodeSignature/" (format: codesign/codesign_format.h):
//   CodeDirectory  the bundle identifier, the signer's public key, and the SHA-256 of
//                  Contents/Info.plist, of the main executable and of CodeResources;
//   CodeResources  the resource seal: every other file and link of the bundle with the
//                  SHA-256 of its content or link target, and each nested bundle with the
//                  hash of its own code directory;
//   CodeSignature  the 64-byte Ed25519 signature over the exact bytes of CodeDirectory;
//   KeyLineage     only in a bundle signed after a key rotation: the chain of keys that leads
//                  to the signing key (codesign/lineage.h), sealed by the code directory.
// The unique identifier of a signature (the cdhash) is the first 20 bytes of the SHA-256 of
// the code directory. Nothing here ever follows a link inside a bundle: files are opened
// component by component with O_NOFOLLOW, and links are sealed and checked by their target
// text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/install_failure.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"

namespace mirelo::codesign {

// Validity flags, with the values of the platform's code-signing services.
inline constexpr uint32_t kCheckAllArchitectures = 1;  // accepted: there is one architecture
inline constexpr uint32_t kDoNotValidateResources = 4;  // skip the resource seal's files
inline constexpr uint32_t kCheckNestedCode = 8;         // nested bundles must be valid too
inline constexpr uint32_t kStrictValidate = 16;         // nothing unsealed, no link leads out
inline constexpr uint32_t kValidityFlags =
    kCheckAllArchitectures | kDoNotValidateResources | kCheckNestedCode | kStrictValidate;

using PublicKey = std::array<unsigned char, 32>;
class KeyLineage;

// Every failure of this layer (no signature, a broken one, a bundle that does not match it,
// an unsatisfied requirement, a malformed requirement text, a key that cannot be used) is an
// InstallFailure::invalid whose text says why, naming the file, for the signing tool to show
// and for the install engine to keep as the detail of its own fixed message. Reading the
// bundle's files fails the same way, with the errno's text in the message: a signature that
// cannot be read is as unusable as a broken one.

// A code requirement: `identifier "<bundle identifier>" and key "<64 lower-case hex digits>"`.
// A bundle satisfies it when its signed identifier matches exactly and either its signing key
// is the key named, or the bundle carries a sealed key lineage (lineage.h) that ends at its
// signing key and holds the key named: every step from that key on was handed over by the
// key before it. A requirement never names more than one key, so a bundle signed by an
// older key of a lineage never satisfies the requirement of a newer one.
class Requirement {
 public:
  Requirement(std::string identifier, const PublicKey& key);

  // Parses the requirement language above (any whitespace between the tokens; the key in
  // either case). Throws InstallFailure::invalid.
  static Requirement parse(std::string_view text);

  const std::string& identifier() const { return identifier_; }
  const PublicKey& key() const { return key_; }
  // The canonical text, with the key in lower case.
  std::string text() const;

  // `lineage` is the bundle's checked lineage, when it has one.
  bool isSatisfiedBy(std::string_view identifier, const PublicKey& key, const KeyLineage* lineage = nullptr) const;

 private:
  std::string identifier_;
  PublicKey key_;
};

// Content digests that this process has just computed itself, for files whose bytes it wrote
// or read moments before, so that a signature check need not read them again. An entry is
// used only for the very file it was taken from: the same device and inode with the same
// size, modification time and change time. Any write to the file, or a change of its mode,
// moves its change time, which no unprivileged process can set back, and the entry is then
// ignored and the file read as usual. Safe to fill from several threads.
class KnownDigests {
 public:
  // Remembers `digest` for the regular file whose fstat status was `before`, taken before
  // the bytes that `digest` covers were read from that file (never after: a write between
  // the read and the status would then go unseen).
  void remember(const struct stat& before, const Sha256Digest& digest);
  // The digest remembered for the file whose lstat status is `status`, when it still is
  // that file as it was.
  std::optional<Sha256Digest> find(const struct stat& status) const;
  size_t size() const;

 private:
  struct Entry {
    struct stat status;  // fstat of the file when its digest was remembered
    Sha256Digest digest;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, Entry> entries_;
};

struct SigningInformation {
  std::string identifier;
  // The code-directory hash (20 bytes).
  std::vector<unsigned char> unique;
};

// A signed bundle on disk, known by the folder that was opened when the object was made; its
// code directory, signature and seal are read once, at creation.
class StaticCode {
 public:
  // Opens the bundle folder (the path's last component must not be a link) and reads its
  // signature. Throws InstallFailure::invalid when there is no readable, well-formed signature.
  static StaticCode createWithPath(const std::filesystem::path& bundle);

  StaticCode(StaticCode&&) noexcept;
  StaticCode& operator=(StaticCode&&) noexcept;
  ~StaticCode();

  const std::filesystem::path& path() const { return path_; }

  // `identifier "<signed identifier>" and key "<signing key>"`: the newest key, also for a
  // bundle that carries a key lineage.
  Requirement designatedRequirement() const;

  // The bundle's key lineage, when its code directory seals one: the code directory's
  // signature verified, the lineage file there and matching its seal, every step checked and
  // its newest key the signing key. Nothing for a bundle whose code directory seals none (a
  // KeyLineage file it does not seal is refused by checkValidity, not here). Throws
  // InstallFailure::invalid when any of that does not hold.
  std::optional<KeyLineage> keyLineage() const;

  // Checks the signature with `flags` (kValidityFlags bits) and, when given, `requirement`.
  // Always: the signature verifies, the Info.plist, executable and seal digests match, and a
  // key lineage is there exactly when the code directory seals one, and holds (keyLineage()).
  // Unless kDoNotValidateResources: every sealed file, link and nested bundle is present and
  // matches. kStrictValidate: nothing exists that the seal does not list and no link inside
  // the bundle leads outside it. kCheckNestedCode: every nested bundle is valid under the
  // same flags. Throws InstallFailure::invalid with the first failure found.
  // `known`, when given, holds digests of files that the caller has just computed itself
  // (see KnownDigests); a sealed file found there is compared by that digest instead of
  // being read again.
  void checkValidity(uint32_t flags, const Requirement* requirement, const KnownDigests* known = nullptr) const;

  // The content digest that the signature seals for every regular file of the bundle, by
  // path relative to the bundle: Contents/Info.plist and the main executable from the code
  // directory, every other file from the resource seal, and the files of each nested bundle
  // from its own seal, reached through the nested code-directory hash that the outer seal
  // names. The resource seal must match the code directory's digest of it and each nested
  // code directory the hash named for it, so that every digest here is vouched for by this
  // bundle's code directory; the files themselves are not read, and the Ed25519 signature is
  // not checked (callers know the code directory by its hash). Throws
  // InstallFailure::invalid when a link in that chain does not hold.
  std::map<std::string, Sha256Digest> sealedFileDigests() const;

  SigningInformation signingInformation() const;

 private:
  struct Parsed;
  static StaticCode open(std::filesystem::path path, UniqueFd folder);
  StaticCode(std::filesystem::path path, UniqueFd folder, std::unique_ptr<const Parsed> parsed);

  // keyLineage() without the check of the code directory's signature, which the caller made.
  std::optional<KeyLineage> sealedLineage() const;
  void checkResources(uint32_t flags, const KnownDigests* known) const;
  void checkNested(uint32_t flags, const KnownDigests* known) const;
  void collectSealedDigests(const std::string& prefix, std::map<std::string, Sha256Digest>& digests) const;

  std::filesystem::path path_;
  UniqueFd folder_;
  std::unique_ptr<const Parsed> parsed_;
};

// A new Ed25519 private key as PKCS#8 PEM text.
std::string generatePrivateKey();

// Signs `bundle` with the PKCS#8 PEM private key: nested bundles (folders with their own
// Contents/Info.plist directly under Contents/Frameworks, PlugIns, Helpers or XPCServices)
// first, each on its own, then the bundle. The identifier is the bundle's
// CFBundleIdentifier. With `lineage`, whose newest key must be the signing key, the bundle
// (not its nested bundles) carries that lineage, sealed; without, it carries none. Throws
// InstallFailure::invalid or std::system_error.
void signBundle(const std::filesystem::path& bundle, std::string_view privateKeyPem,
                const KeyLineage* lineage = nullptr);

}  // namespace mirelo::codesign
