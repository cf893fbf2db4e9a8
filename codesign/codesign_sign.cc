/*
 * Signs a bundle folder in place and writes its signature into Contents/_CodeSignature. The sign
 * step first checks Info.plist and the bundle's modes, then signs every nested bundle on its own,
 * with no lineage. It then walks the tree into a seal that records each file's digest and mode,
 * each folder, each link's target text and each nested bundle's code-directory hash. A code
 * directory holds the identifier, the public key, the Info.plist and executable digests and the
 * hashes of the seal and lineage; its encoded bytes are what the key signs. signBundle is the
 * entry point: it loads the PEM key and checks the lineage before anything is written.
 */
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

#include "codesign/codesign.h"
#include "codesign/codesign_format.h"
#include "codesign/ed25519.h"
#include "codesign/lineage.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/property_list.h"
#include "platform/tree.h"

namespace mirelo::codesign {
namespace {

using format::SealKind;

// The digest's raw bytes are copied one char per byte, with no hex encoding.
std::string digestBytes(const Sha256Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Refuses an item that the permission rule of the format does not allow.
void requireSignableMode(const std::filesystem::path& bundle, const std::string& path, mode_t mode) {
  // The optional holds the reason, which is appended after "it ". An empty path stands for the
  // bundle root and is shown as ".".
  if (std::optional<std::string> refused = format::refusedMode(mode)) {
    throw InstallFailure::invalid(bundle.string() + ": cannot sign " + (path.empty() ? std::string(".") : path) + ": it " +
                         *refused);
  }
}

// The files of the signature are the bundle's too: the umask must not leave them writable
// by others.
void writeSignatureFile(const std::filesystem::path& folder, int folderFd, const char* name, std::string_view bytes) {
  // The umask can strip bits from the mode given at creation, so the explicit chmod afterwards
  // makes the final mode exactly 0644, whatever umask is in force.
  fs::writeFileAtomically((folder / name).string(), bytes, 0644);
  if (const int error = fs::setModeAt(folderFd, name, 0644); error != 0) throwErrno(error, "fchmodat");
}

// Recursive: a nested bundle is signed through this same function with a null lineage, so only the
// outermost bundle can carry one. Any refusal here throws before the signature folder is touched.
void sign(const std::filesystem::path& bundle, const PrivateKey& key, const KeyLineage* lineage) {
  UniqueFd folder = openFolder(bundle, false);
  std::optional<PropertyListDictionary> info = PropertyListDictionary::readBundleInfo(bundle);
  if (!info) throw InstallFailure::invalid(bundle.string() + ": Contents/Info.plist is missing or not a dictionary");
  std::optional<std::string> identifier = info->string("CFBundleIdentifier");
  if (!identifier || !format::isValidIdentifier(*identifier)) {
    throw InstallFailure::invalid(bundle.string() + ": no usable CFBundleIdentifier in Contents/Info.plist");
  }
  std::optional<std::string> executable = info->string("CFBundleExecutable");
  // CFBundleExecutable is optional, but when present it is joined onto the executable folder
  // below, so it must be a plain name.
  if (executable && !format::isPlainName(*executable)) {
    throw InstallFailure::invalid(bundle.string() + ": CFBundleExecutable is not a plain file name");
  }

  // The root is checked through its open descriptor because the walk below only yields entries
  // beneath it.
  const struct stat rootStatus = fs::statOf(folder.get());
  requireSignableMode(bundle, "", rootStatus.st_mode);

  // Nested bundles first, so that their code directories are final when the seal names them.
  std::set<std::string> nested;
  // Each nested path is recorded so that the walk seals it as one entry instead of descending into
  // it.
  format::forEachNestedBundle(folder.get(), [&](const std::string& path, UniqueFd) {
    sign(bundle / path, key, nullptr);
    nested.insert(path);
  });

  const std::string signaturePrefix = std::string(format::kSignatureFolder);
  const std::string executablePath = executable ? format::kExecutableFolder + *executable : std::string();
  format::Seal seal;
  // The walk takes its own descriptor, which keeps folder open for the hashBeneath calls after the
  // loop.
  UniqueFd root = fs::reopenFolder(folder.get());
  TreeWalk walk(std::move(root), false);
  while (const WalkEntry* entry = walk.next()) {
    const std::string& path = entry->path;
    if (entry->statError != 0) throwErrno(entry->statError, "fstatat");
    // The mode check runs before any skip, so the signature folder and nested bundle folders must
    // pass the permission rule too.
    requireSignableMode(bundle, path, entry->status.st_mode);
    // The signature folder is rewritten after the seal is built, so its contents cannot be sealed.
    if (path == signaturePrefix) {
      walk.skipDescendants();
      continue;
    }
    // Info.plist and the executable are hashed straight into the code directory, not into the
    // seal.
    if (path == format::kInfoPlist || path == executablePath) continue;
    // A nested bundle is sealed as the hash of its own CodeDirectory, which was just rewritten
    // above. Re-signing it with another key therefore changes the outer seal's value.
    if (nested.count(path) != 0) {
      walk.skipDescendants();
      UniqueFd fd = openFileBeneath(
          entry->parentFd, std::string(entry->name) + "/" + format::kSignatureFolder + "/" + format::kDirectoryName);
      seal.emplace(path, format::SealEntry{SealKind::kNested, format::cdhashOf(readAll(fd.get(), format::kMaxFileBytes))});
    } else if (entry->isDirectory()) {
      seal.emplace(path, format::SealEntry{SealKind::kFolder, {}});
    } else if (entry->isRegularFile()) {
      UniqueFd fd = fs::tryOpenFileAt(entry->parentFd, entry->name);
      if (!fd) throwErrno("openat");
      // Only the permission bits of the mode are kept; the file-type bits are dropped.
      seal.emplace(path, format::SealEntry{SealKind::kFile, digestBytes(format::hashRegularFile(fd.get(), path)),
                                           entry->status.st_mode & 0777});
    } else if (entry->isLink()) {
      // A link is sealed by the digest of its target text, not of what it points at.
      seal.emplace(path, format::SealEntry{SealKind::kLink,
                                           digestBytes(Sha256::of(format::linkTarget(entry->parentFd, entry->name)))});
    } else {
      // Sockets, FIFOs and device nodes fall through to here and stop the signing.
      throw InstallFailure::invalid(bundle.string() + ": cannot seal " + path + ": not a file, folder or link");
    }
  }

  // The seal is encoded first because the code directory carries its SHA-256 in resources.
  std::string sealBytes = format::encodeSeal(seal);
  format::Directory directory;
  directory.identifier = *identifier;
  directory.key = key.publicKey();
  // The lineage is encoded once, so the bytes that are hashed into the directory are the same
  // bytes written to disk.
  const std::string lineageBytes = lineage != nullptr ? lineage->encode() : std::string();
  const format::FileDigest plist = format::hashBeneath(folder.get(), format::kInfoPlist);
  directory.infoPlist = plist.digest;
  directory.infoPlistMode = plist.mode;
  if (executable) {
    const format::FileDigest program = format::hashBeneath(folder.get(), executablePath);
    directory.executable = executable;
    directory.executableDigest = program.digest;
    directory.executableMode = program.mode;
  }
  directory.resources = Sha256::of(sealBytes);
  if (lineage != nullptr) directory.lineage = Sha256::of(lineageBytes);
  std::string directoryBytes = format::encodeDirectory(directory);
  // The signature covers the exact encoded directory bytes, so the directory must be written
  // unchanged.
  std::string signature = key.sign(directoryBytes);

  UniqueFd contents = openFolderBeneath(folder.get(), "Contents");
  // EEXIST is accepted so that an already signed bundle can be signed again; the chmod after the
  // open resets a mode left by an earlier run or by the umask.
  if (const int error = fs::makeFolderAt(contents.get(), "_CodeSignature", 0755); error != 0 && error != EEXIST) {
    throwErrno(error, "mkdirat");
  }
  UniqueFd signatureFolder = openFolderBeneath(contents.get(), "_CodeSignature");
  if (const int error = fs::setModeOf(signatureFolder.get(), 0755); error != 0) throwErrno(error, "fchmod");
  const std::filesystem::path signaturePath = bundle / format::kSignatureFolder;
  writeSignatureFile(signaturePath, signatureFolder.get(), format::kResourcesName, sealBytes);
  writeSignatureFile(signaturePath, signatureFolder.get(), format::kSignatureName, signature);
  if (lineage != nullptr) {
    writeSignatureFile(signaturePath, signatureFolder.get(), format::kLineageName, lineageBytes);
  } else if (const int error = fs::removeFileAt(signatureFolder.get(), format::kLineageName); error != 0 && error != ENOENT) {
    // A lineage left from an earlier signing would no longer be sealed.
    throwErrno(error, "unlinkat");
  }
  // The code directory is written last, after every file whose hash it holds.
  writeSignatureFile(signaturePath, signatureFolder.get(), format::kDirectoryName, directoryBytes);
}

}  // namespace

// lineage may be null. With a null lineage, a lineage file left from an earlier signing is
// removed.
void signBundle(const std::filesystem::path& bundle, std::string_view privateKeyPem, const KeyLineage* lineage) {
  const PrivateKey key = PrivateKey::fromPem(privateKeyPem);
  // Refused before anything is written: a bundle whose lineage does not end at its signing
  // key could never be checked.
  if (lineage != nullptr && lineage->newest() != key.publicKey()) {
    // The two keys are printed in lower-case hex so that a mismatch can be read from the message.
    throw InstallFailure::invalid(bundle.string() + ": the lineage's newest key " + lowerHex(lineage->newest()) +
                                  " is not the signing key " + lowerHex(key.publicKey()));
  }
  sign(bundle, key, lineage);
}

}  // namespace mirelo::codesign
