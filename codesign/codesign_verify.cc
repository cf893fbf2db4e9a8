/*
 * Verifies a signed bundle folder against its signature folder. StaticCode::open reads the code
 * directory, its 64-byte Ed25519 signature, the resource seal and an optional key lineage into a
 * Parsed record. checkValidity then checks the signature, Info.plist, the main executable, the
 * seal's digest, the lineage and an optional Requirement before it walks the tree. The walk in
 * checkResources compares each entry with its seal entry, hands regular files to ParallelChecks
 * for hashing, and counts matches so that missing items are found afterwards. With
 * kCheckNestedCode, nested bundles are validated again by a recursive checkValidity, and
 * KnownDigests lets a caller skip hashing files whose status has not changed.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include "codesign/codesign.h"
#include "codesign/codesign_format.h"
#include "codesign/ed25519.h"
#include "codesign/lineage.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/parallel_checks.h"
#include "platform/tree.h"

namespace mirelo::codesign {

using format::Seal;
using format::SealKind;

namespace {

// Links are resolved by hand, by their target texts; a longer chain than this is refused.
constexpr int kMaxLinkHops = 40;

// Only the message of the error code is kept, not the what() text.
std::string describe(const std::system_error& error) { return error.code().message(); }

// Reads one file of the signature folder, capped at format::kMaxFileBytes. Open, stat, file-type
// and read failures each become InstallFailure::invalid, and the errno or system error code goes
// with it where there is one.
std::string readSignatureFile(int folderFd, const char* name) {
  const UniqueFd fd = fs::tryOpenFileAt(folderFd, name);
  struct stat status {};
  if (!fd) {
    // errno is copied at once, before building the message can change it.
    const int error = errno;
    throw InstallFailure::invalid(std::string("signature file ") + name + " is missing or unreadable")
        .withCode(errnoCode(error));
  }
  try {
    status = fs::statOf(fd.get());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(std::string("signature file ") + name + " is missing or unreadable")
        .withCodeOf(error);
  }
  // Anything other than a regular file is refused, so a folder or device with this name is not
  // read.
  if (!S_ISREG(status.st_mode)) {
    throw InstallFailure::invalid(std::string("signature file ") + name + " is missing or unreadable");
  }
  try {
    return readAll(fd.get(), format::kMaxFileBytes);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(std::string("signature file ") + name + " cannot be read: " + describe(error))
        .withCodeOf(error);
  }
}

// Splits at '/' and drops empty parts, so "a//b/" gives {"a", "b"} and "" gives no parts at all.
std::deque<std::string> split(std::string_view path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Rejoins parts with single slashes; an empty deque gives the empty path.
std::string join(const std::deque<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

// Whether the link at `linkPath` (relative to the bundle folder) resolves to a place inside
// the bundle. The target is resolved component by component against the tree, reading the
// target of every link met on the way instead of letting the system follow it; the bundle
// folder itself counts as inside, and a component that does not exist ends the lookups (the
// rest is folded as text).
bool staysInside(int rootFd, const std::string& linkPath, const std::string& target) {
  // An empty or absolute target is refused outright.
  if (target.empty() || target.front() == '/') return false;
  std::deque<std::string> place = split(linkPath);
  // Resolution starts from the folder that holds the link, so the link's own name is dropped.
  place.pop_back();
  std::deque<std::string> pending = split(target);
  int hops = 0;
  bool exists = true;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    // A ".." with nothing left to pop would climb above the bundle folder.
    if (part == "..") {
      if (place.empty()) return false;
      place.pop_back();
      continue;
    }
    place.push_back(std::move(part));
    // Once a component is missing, later parts are only folded as text, with no more lookups.
    if (!exists) continue;
    std::string here = join(place);
    const std::optional<struct stat> status = fs::tryStatAt(rootFd, here);
    if (!status) {
      exists = false;
      continue;
    }
    // Plain files and folders are taken as they are; only links are expanded.
    if (!S_ISLNK(status->st_mode)) continue;
    // Each link met costs one hop, and the 41st refuses. This also ends loops such as a link that
    // points to itself.
    if (++hops > kMaxLinkHops) return false;
    std::string next;
    try {
      next = format::linkTarget(rootFd, here.c_str());
    } catch (const std::system_error&) {
      return false;
    }
    // A link met on the way must also have a relative target; an absolute one is refused even if
    // it would land inside.
    if (next.empty() || next.front() == '/') return false;
    // The link's name is replaced by its target's parts, which go ahead of the remaining parts.
    // Example: for link x/l with target ../y, where y links to z, ".." leaves the bundle folder as
    // the place and "y" is found to be a link, so it is dropped and "z" is resolved next, ending
    // at z.
    place.pop_back();
    std::deque<std::string> inner = split(next);
    pending.insert(pending.begin(), inner.begin(), inner.end());
  }
  // The final place does not have to exist.
  return true;
}

// Whether a computed digest is the raw digest that the seal holds.
bool matchesSeal(const Sha256Digest& digest, std::string_view sealed) {
  // The seal holds raw bytes, not hex, so the digest's bytes are compared as text; a sealed value
  // of any other length never matches.
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()) == sealed;
}

// A sealed file handed from the walk to the checks that hash it on the other cores
// (ParallelChecks): its open descriptor and the digest it must have.
struct SealedFile {
  UniqueFd fd;
  std::string path;
  // Raw digest bytes copied from the seal entry.
  std::string digest;
};

// Runs on a ParallelChecks worker. A digest mismatch or a hashing error becomes
// InstallFailure::invalid that names the path.
void checkSealedFile(SealedFile& file) {
  try {
    const Sha256Digest digest = format::hashRegularFile(file.fd.get(), file.path);
    if (!matchesSeal(digest, file.digest)) {
      throw InstallFailure::invalid("sealed resource was modified: " + file.path);
    }
  } catch (const InstallFailure&) {
    // Caught before the generic handler so that an InstallFailure is not wrapped a second time.
    throw;
  } catch (const std::exception& error) {
    throw InstallFailure::invalid("cannot check " + file.path + ": " + error.what()).withCodeOf(error);
  }
}

// The names allowed in the signature folder under strict validation. The whole rest of the path is
// compared, so nothing in a subfolder of the signature folder matches.
bool isSignatureFile(std::string_view name) {
  return name == format::kDirectoryName || name == format::kResourcesName || name == format::kSignatureName ||
         name == format::kLineageName;
}

// The key lineage of a signature folder: nothing when there is no such entry, its bytes
// when it is a regular file of at most kMostLineageBytes; anything else is refused.
std::optional<std::string> readLineageFile(int signatureFolderFd) {
  if (!fs::tryStatAt(signatureFolderFd, format::kLineageName)) return std::nullopt;
  try {
    return fs::readSmallFileAt(signatureFolderFd, format::kLineageName, kMostLineageBytes);
  } catch (const std::system_error& error) {
    // file_too_large gets its own message naming the limit; other errors quote the system message.
    const std::string why = error.code() == std::errc::file_too_large
                                ? "is larger than " + std::to_string(kMostLineageBytes) + " bytes"
                                : "cannot be read: " + describe(error);
    throw InstallFailure::invalid(std::string("signature file ") + format::kLineageName + " " + why).withCodeOf(error);
  }
}

void skipSpace(std::string_view text, size_t& at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
}

// A literal prefix match; no word boundary is required after the word.
bool expectWord(std::string_view text, size_t& at, std::string_view word) {
  if (text.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

// Reads a double-quoted value with no escapes, so the value ends at the next quote. On failure
// `at` is left unchanged.
std::optional<std::string> quoted(std::string_view text, size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  size_t end = text.find('"', at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(at + 1, end - at - 1));
  at = end + 1;
  return value;
}

}  // namespace

// Only regular files are kept, keyed by device and inode, and a later call for the same file
// replaces the entry. The stored status is the one taken before hashing, so find can tell whether
// the file changed since then.
void KnownDigests::remember(const struct stat& before, const Sha256Digest& digest) {
  if (!S_ISREG(before.st_mode)) return;
  // The mutex lets several threads remember and find digests at the same time.
  std::lock_guard lock(mutex_);
  entries_[{before.st_dev, before.st_ino}] = Entry{before, digest};
}

// A hit needs the same device and inode, and fs::unchangedSince must accept the stored status
// against the current one; otherwise the caller hashes the file again.
std::optional<Sha256Digest> KnownDigests::find(const struct stat& status) const {
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto found = entries_.find({status.st_dev, status.st_ino});
  if (found == entries_.end() || !fs::unchangedSince(found->second.status, status)) return std::nullopt;
  return found->second.digest;
}

size_t KnownDigests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The raw bytes are kept beside their parsed forms because the signature, the seal digest and the
// cdhash are all computed over the bytes.
struct StaticCode::Parsed {
  std::string directoryBytes;
  std::string signature;
  std::string sealBytes;
  format::Directory directory;
  Seal seal;
  std::optional<std::string> lineageBytes;  // KeyLineage, when the signature folder has one
};

Requirement::Requirement(std::string identifier, const PublicKey& key) : identifier_(std::move(identifier)), key_(key) {}

// Accepts only the form identifier "ID" and key "HEX", with free whitespace around the parts. Any
// deviation throws the same malformed-requirement failure, which quotes the whole text.
Requirement Requirement::parse(std::string_view text) {
  size_t at = 0;
  auto fail = [&]() -> InstallFailure { return InstallFailure::invalid("malformed requirement: " + std::string(text)); };
  skipSpace(text, at);
  if (!expectWord(text, at, "identifier")) throw fail();
  skipSpace(text, at);
  std::optional<std::string> identifier = quoted(text, at);
  if (!identifier || !format::isValidIdentifier(*identifier)) throw fail();
  skipSpace(text, at);
  if (!expectWord(text, at, "and")) throw fail();
  // At least one whitespace character must follow "and", so "andkey" is refused.
  size_t before = at;
  skipSpace(text, at);
  if (at == before || !expectWord(text, at, "key")) throw fail();
  skipSpace(text, at);
  std::optional<std::string> keyText = quoted(text, at);
  if (!keyText) throw fail();
  // The hex must decode to the size of a PublicKey.
  std::optional<std::string> raw = format::fromHex(*keyText, PublicKey().size(), true);
  if (!raw) throw fail();
  skipSpace(text, at);
  // Trailing text other than whitespace is refused.
  if (at != text.size()) throw fail();
  PublicKey key{};
  std::memcpy(key.data(), raw->data(), key.size());
  return Requirement(std::move(*identifier), key);
}

// Identifiers must match exactly. The key satisfies the requirement if it is the required key, or
// if it is the newest key of the given lineage and the required key appears anywhere in that
// lineage. A bundle signed after a key rotation therefore still satisfies a requirement that names
// an older key.
bool Requirement::isSatisfiedBy(std::string_view identifier, const PublicKey& key, const KeyLineage* lineage) const {
  if (identifier != identifier_) return false;
  return key == key_ || (lineage != nullptr && lineage->newest() == key && lineage->contains(key_));
}

// Writes the form that parse accepts, with the key in lowercase hex.
std::string Requirement::text() const {
  return "identifier \"" + identifier_ + "\" and key \"" + lowerHex(key_) + "\"";
}

StaticCode::StaticCode(std::filesystem::path path, UniqueFd folder, std::unique_ptr<const Parsed> parsed)
    : path_(std::move(path)), folder_(std::move(folder)), parsed_(std::move(parsed)) {}
StaticCode::StaticCode(StaticCode&&) noexcept = default;
StaticCode& StaticCode::operator=(StaticCode&&) noexcept = default;
StaticCode::~StaticCode() = default;

// Failures to open the bundle folder become InstallFailure carrying the system error.
StaticCode StaticCode::createWithPath(const std::filesystem::path& bundle) {
  UniqueFd folder;
  try {
    folder = openFolder(bundle, false);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid("cannot open bundle folder: " + describe(error)).withCodeOf(error);
  }
  return open(bundle, std::move(folder));
}

// Reads and parses the signature folder of an already open bundle folder and keeps the folder
// descriptor for later checks. The signature is not checked here, but parse errors, unreadable
// files and a signature of the wrong length throw at once.
StaticCode StaticCode::open(std::filesystem::path path, UniqueFd folder) {
  UniqueFd signatureFolder;
  try {
    signatureFolder = openFolderBeneath(folder.get(), format::kSignatureFolder);
  } catch (const std::system_error& error) {
    // Any failure to open the signature folder is reported as code that is not signed at all.
    throw InstallFailure::invalid("code object is not signed at all").withCodeOf(error);
  }
  auto parsed = std::make_unique<Parsed>();
  parsed->directoryBytes = readSignatureFile(signatureFolder.get(), format::kDirectoryName);
  parsed->signature = readSignatureFile(signatureFolder.get(), format::kSignatureName);
  parsed->sealBytes = readSignatureFile(signatureFolder.get(), format::kResourcesName);
  parsed->directory = format::parseDirectory(parsed->directoryBytes);
  parsed->seal = format::parseSeal(parsed->sealBytes);
  parsed->lineageBytes = readLineageFile(signatureFolder.get());
  // An Ed25519 signature is 64 bytes. This test comes after parsing, so parse errors are reported
  // first.
  if (parsed->signature.size() != 64) throw InstallFailure::invalid("malformed signature");
  return StaticCode(std::move(path), std::move(folder), std::move(parsed));
}

// Built from the code directory as read, without checking the signature.
Requirement StaticCode::designatedRequirement() const {
  return Requirement(parsed_->directory.identifier, parsed_->directory.key);
}

std::optional<KeyLineage> StaticCode::keyLineage() const {
  // A bundle whose code directory seals no lineage has none; a stray KeyLineage file is for
  // checkValidity to refuse, and the signature of such a bundle is not looked at here.
  if (!parsed_->directory.lineage) return std::nullopt;
  // Unlike sealedLineage, this checks the directory signature first, so the lineage digest it
  // compares comes from a directory the signing key signed.
  if (!verifySignature(parsed_->directory.key, parsed_->directoryBytes, parsed_->signature)) {
    throw InstallFailure::invalid("invalid signature (code or signature have been modified)");
  }
  return sealedLineage();
}

// Ties the lineage file to the code directory. Each of these throws: a file with no sealed digest,
// a sealed digest with no file, a digest mismatch, a parse failure, or a lineage that does not end
// at the signing key. Both callers check the directory signature before calling this.
std::optional<KeyLineage> StaticCode::sealedLineage() const {
  const format::Directory& directory = parsed_->directory;
  const std::optional<std::string>& bytes = parsed_->lineageBytes;
  if (!directory.lineage) {
    if (bytes) throw InstallFailure::invalid("invalid signature: the key lineage is not sealed by the code directory");
    return std::nullopt;
  }
  if (!bytes) throw InstallFailure::invalid("invalid signature: the sealed key lineage is missing");
  if (Sha256::of(*bytes) != *directory.lineage) {
    throw InstallFailure::invalid("invalid signature: the key lineage does not match the signature");
  }
  std::optional<KeyLineage> lineage;
  try {
    lineage.emplace(KeyLineage::parse(*bytes));
  } catch (const InstallFailure& error) {
    // Parse failures are rewrapped under an invalid-signature message; only the text is kept, not
    // the error code.
    throw InstallFailure::invalid(std::string("invalid signature: ") + error.what());
  }
  if (lineage->newest() != directory.key) {
    throw InstallFailure::invalid("invalid signature: the key lineage does not end at the signing key");
  }
  return lineage;
}

SigningInformation StaticCode::signingInformation() const {
  // cdhashOf gives the hash as a byte string, which is copied into the vector byte for byte.
  std::string cdhash = format::cdhashOf(parsed_->directoryBytes);
  return SigningInformation{parsed_->directory.identifier, std::vector<unsigned char>(cdhash.begin(), cdhash.end())};
}

// Checks run in order: the flags, the directory signature, the bundle folder's mode, the
// Info.plist and executable digests and modes, the seal bytes' digest, the lineage and the
// requirement. Only then come the tree walk and the nested bundles. The first failure throws;
// success returns nothing.
void StaticCode::checkValidity(uint32_t flags, const Requirement* requirement, const KnownDigests* known) const {
  // Any bit outside kValidityFlags is refused, not ignored.
  if ((flags & ~kValidityFlags) != 0) throw InstallFailure::invalid("invalid validity flags");
  const format::Directory& directory = parsed_->directory;
  if (!verifySignature(directory.key, parsed_->directoryBytes, parsed_->signature)) {
    throw InstallFailure::invalid("invalid signature (code or signature have been modified)");
  }
  struct stat rootStatus;
  try {
    rootStatus = fs::statOf(folder_.get());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid("cannot examine the bundle folder").withCodeOf(error);
  }
  if (std::optional<std::string> refused = format::refusedMode(rootStatus.st_mode)) {
    throw InstallFailure::invalid("the bundle folder " + *refused);
  }
  const format::FileDigest plist = format::hashBeneath(folder_.get(), format::kInfoPlist);
  if (plist.digest != directory.infoPlist || plist.mode != directory.infoPlistMode) {
    throw InstallFailure::invalid("Info.plist does not match the signature");
  }
  if (directory.executable) {
    const format::FileDigest program = format::hashBeneath(folder_.get(), format::kExecutableFolder + *directory.executable);
    if (program.digest != directory.executableDigest || program.mode != directory.executableMode) {
      throw InstallFailure::invalid("main executable does not match the signature");
    }
  }
  if (Sha256::of(parsed_->sealBytes) != directory.resources) {
    throw InstallFailure::invalid("resource seal does not match the signature");
  }
  // Checked even with no requirement, so a stray or mismatched lineage file fails validity.
  const std::optional<KeyLineage> lineage = sealedLineage();
  if (requirement != nullptr &&
      !requirement->isSatisfiedBy(directory.identifier, directory.key, lineage ? &*lineage : nullptr)) {
    throw InstallFailure::invalid("code does not satisfy the requirement");
  }
  // The walk is skipped only when kDoNotValidateResources is set without kStrictValidate, because
  // strict checking alone still needs the walk to find unsealed files.
  if ((flags & kDoNotValidateResources) == 0 || (flags & kStrictValidate) != 0) checkResources(flags, known);
  // Nested bundles get the same flags and known digests but no requirement.
  if ((flags & kCheckNestedCode) != 0) checkNested(flags, known);
}

// Every sealed file digest of this bundle and, recursively, of its nested bundles, keyed by path
// from this bundle's folder. The directory signature is not checked here.
std::map<std::string, Sha256Digest> StaticCode::sealedFileDigests() const {
  std::map<std::string, Sha256Digest> digests;
  collectSealedDigests("", digests);
  return digests;
}

// The seal bytes must match the directory's digest before the seal is used. Info.plist and the
// executable come from the directory and sealed files from the seal. Each nested bundle adds its
// own entries under prefix + path + "/", while links and folders add nothing.
void StaticCode::collectSealedDigests(const std::string& prefix, std::map<std::string, Sha256Digest>& digests) const {
  const format::Directory& directory = parsed_->directory;
  if (Sha256::of(parsed_->sealBytes) != directory.resources) {
    throw InstallFailure::invalid("resource seal does not match the signature");
  }
  digests[prefix + format::kInfoPlist] = directory.infoPlist;
  if (directory.executable) digests[prefix + format::kExecutableFolder + *directory.executable] = directory.executableDigest;
  for (const auto& [path, seal] : parsed_->seal) {
    if (seal.kind == SealKind::kFile) {
      Sha256Digest digest{};
      std::memcpy(digest.data(), seal.digest.data(), digest.size());
      digests[prefix + path] = digest;
    } else if (seal.kind == SealKind::kNested) {
      UniqueFd nestedFolder;
      try {
        nestedFolder = openFolderBeneath(folder_.get(), path);
      } catch (const std::system_error& error) {
        throw InstallFailure::invalid("nested code is missing: " + prefix + path).withCodeOf(error);
      }
      const StaticCode nested = open(path_ / path, std::move(nestedFolder));
      // A nested bundle's cdhash must equal its seal digest before its digests are taken.
      if (format::cdhashOf(nested.parsed_->directoryBytes) != seal.digest) {
        throw InstallFailure::invalid("nested code was modified: " + prefix + path);
      }
      nested.collectSealedDigests(prefix + path + "/", digests);
    }
  }
}

// Walks the whole tree once. `validate` turns on content checks: modes, digests, link targets,
// nested cdhashes and the count of missing items. `strict` refuses anything the seal does not list
// and any link that leaves the bundle. The kind of each sealed entry is checked in every mode.
void StaticCode::checkResources(uint32_t flags, const KnownDigests* known) const {
  const bool validate = (flags & kDoNotValidateResources) == 0;
  const bool strict = (flags & kStrictValidate) != 0;
  const format::Directory& directory = parsed_->directory;
  const std::string signaturePrefix = std::string(format::kSignatureFolder) + "/";
  // Empty when there is no main executable, so no walked path is skipped for it.
  const std::string executable =
      directory.executable ? format::kExecutableFolder + *directory.executable : std::string();
  // Counts walked paths found in the seal, so sealed items that were never met can be detected.
  size_t found = 0;

  UniqueFd root;
  try {
    // The walk takes ownership of the descriptor moved into it, so it gets a reopened copy and
    // folder_ stays usable.
    root = fs::reopenFolder(folder_.get());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid("cannot walk the bundle: " + describe(error)).withCodeOf(error);
  }
  // Sealed files are hashed on the other cores while the walk goes on.
  ParallelChecks<SealedFile> files(checkSealedFile);
  std::optional<TreeWalk> walk;
  try {
    walk.emplace(std::move(root), false);
    while (const WalkEntry* entry = walk->next()) {
      const std::string& path = entry->path;
      if (entry->statError != 0) {
        const std::error_code code = errnoCode(entry->statError);
        throw InstallFailure::invalid(path + " cannot be examined: " + code.message()).withCode(code);
      }
      // A mode refused by format::refusedMode fails the whole check, whether the entry is sealed
      // or not.
      if (std::optional<std::string> refused = format::refusedMode(entry->status.st_mode)) {
        throw InstallFailure::invalid(path + " " + *refused);
      }
      // Contents of the signature folder are never sealed. In strict mode only regular files with
      // the known signature names may sit directly in it.
      if (path.compare(0, signaturePrefix.size(), signaturePrefix) == 0) {
        if (strict && !(entry->isRegularFile() && isSignatureFile(path.substr(signaturePrefix.size())))) {
          throw InstallFailure::invalid("file not in the signature: " + path);
        }
        continue;
      }
      // The directory itself covers these, and checkValidity has already checked them.
      if (path == format::kSignatureFolder || path == format::kInfoPlist || path == executable) continue;

      auto sealed = parsed_->seal.find(path);
      if (sealed == parsed_->seal.end()) {
        if (strict) throw InstallFailure::invalid("file not in the resource seal: " + path);
        continue;
      }
      ++found;
      const format::SealEntry& seal = sealed->second;
      switch (seal.kind) {
        case SealKind::kFile: {
          if (!entry->isRegularFile()) throw InstallFailure::invalid("sealed resource was replaced: " + path);
          if (!validate) break;
          // Only the permission bits are compared with the seal's mode.
          if ((entry->status.st_mode & 0777) != seal.mode) {
            throw InstallFailure::invalid("sealed resource changed its mode: " + path);
          }
          // A digest the caller already knows for this unchanged file saves hashing it again.
          if (known != nullptr) {
            if (const std::optional<Sha256Digest> digest = known->find(entry->status)) {
              if (!matchesSeal(*digest, seal.digest)) {
                throw InstallFailure::invalid("sealed resource was modified: " + path);
              }
              break;
            }
          }
          // The file is opened through the parent descriptor from the walk, and the open
          // descriptor travels with the job to the hashing worker.
          UniqueFd fd = fs::tryOpenFileAt(entry->parentFd, entry->name);
          if (!fd) {
            const int error = errno;
            throw InstallFailure::invalid(path + " cannot be opened: " + std::generic_category().message(error))
                .withCode(errnoCode(error));
          }
          // Hashing is left to ParallelChecks, and the walk goes on at once.
          files.add(SealedFile{std::move(fd), path, seal.digest});
          break;
        }
        case SealKind::kLink: {
          if (!entry->isLink()) throw InstallFailure::invalid("sealed resource was replaced: " + path);
          // Strict mode reads the target even without validation, because the inside check needs
          // it.
          if (!validate && !strict) break;
          std::string target = format::linkTarget(entry->parentFd, entry->name);
          if (validate) {
            // The seal holds the digest of the target text, not of what the link points to.
            Sha256Digest digest = Sha256::of(target);
            if (!matchesSeal(digest, seal.digest)) {
              throw InstallFailure::invalid("sealed link was retargeted: " + path);
            }
          }
          if (strict && !staysInside(folder_.get(), path, target)) {
            throw InstallFailure::invalid("link points outside the bundle: " + path);
          }
          break;
        }
        case SealKind::kFolder:
          if (!entry->isDirectory()) throw InstallFailure::invalid("sealed folder was replaced: " + path);
          break;
        case SealKind::kNested: {
          if (!entry->isDirectory()) throw InstallFailure::invalid("nested code was replaced: " + path);
          // The walk skips the nested bundle's contents and compares only its code directory's
          // cdhash; checkNested covers its insides.
          walk->skipDescendants();
          if (!validate) break;
          std::string bytes;
          try {
            UniqueFd fd = openFileBeneath(entry->parentFd, std::string(entry->name) + "/" +
                                                               format::kSignatureFolder + "/" + format::kDirectoryName);
            bytes = readAll(fd.get(), format::kMaxFileBytes);
          } catch (const std::system_error& error) {
            throw InstallFailure::invalid("nested code is not signed: " + path).withCodeOf(error);
          }
          if (format::cdhashOf(bytes) != seal.digest) throw InstallFailure::invalid("nested code was modified: " + path);
          break;
        }
      }
    }
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid("cannot walk the bundle: " + describe(error)).withCodeOf(error);
  }
  // Queued hashes are completed before the missing-item check.
  files.finish();
  // Each walked path is counted at most once, so a count below the seal's size means some sealed
  // item was never met.
  if (validate && found != parsed_->seal.size()) {
    // Name the first sealed item that the walk did not meet.
    for (const auto& [path, seal] : parsed_->seal) {
      const bool present = fs::tryStatAt(folder_.get(), path).has_value();
      if (!present) throw InstallFailure::invalid("sealed resource is missing: " + path);
    }
    // Reached when every sealed path exists but some were not counted, for instance a path inside
    // the signature folder or under a skipped nested bundle.
    throw InstallFailure::invalid("sealed resources are missing");
  }
}

// Opens each nested bundle that format::forEachNestedBundle yields and validates it fully, with
// the same flags and known digests but no requirement. Because the flags still include
// kCheckNestedCode, the check goes down every level, and each failure is rewrapped with the path
// of the bundle that failed.
void StaticCode::checkNested(uint32_t flags, const KnownDigests* known) const {
  try {
    format::forEachNestedBundle(folder_.get(), [&](const std::string& path, UniqueFd nestedFolder) {
      try {
        StaticCode nested = open(path_ / path, std::move(nestedFolder));
        nested.checkValidity(flags, nullptr, known);
      } catch (const InstallFailure& error) {
        throw InstallFailure::invalid("nested code is not valid: " + path + ": " + error.what()).withCodeOf(error);
      } catch (const std::system_error& error) {
        throw InstallFailure::invalid("nested code is not valid: " + path + ": " + describe(error)).withCodeOf(error);
      }
    });
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid("cannot walk the nested code: " + describe(error)).withCodeOf(error);
  }
}

}  // namespace mirelo::codesign
