#pragma once

// For tests only: a signature whose key lineage is whatever the signer wrote, as a signer who
// holds his own key but not the keys of the lineage he claims could make one. The signing
// tool refuses such a lineage; the checks must too.

#include <filesystem>
#include <string>
#include <string_view>

#include "codesign/codesign_format.h"
#include "codesign/ed25519.h"
#include "platform/fs.h"
#include "platform/tree.h"

namespace mirelo::codesign {

// Puts `lineageBytes` into the signed bundle `bundle` as its KeyLineage, seals it into the
// code directory, and signs that with `signerPem` as the bundle's signing key. The seal and
// the nested bundles stay as they were signed.
inline void sealKeyLineageForTesting(const std::filesystem::path& bundle, std::string_view lineageBytes,
                                     std::string_view signerPem) {
  const PrivateKey signer = PrivateKey::fromPem(signerPem);
  const std::filesystem::path folder = bundle / format::kSignatureFolder;
  const UniqueFd directoryFile = fs::tryOpenReadOnly((folder / format::kDirectoryName).string());
  format::Directory directory = format::parseDirectory(readAll(directoryFile.get(), format::kMaxFileBytes));
  directory.key = signer.publicKey();
  directory.lineage = Sha256::of(lineageBytes);
  const std::string directoryBytes = format::encodeDirectory(directory);
  fs::writeFileAtomically((folder / format::kLineageName).string(), lineageBytes, 0644);
  fs::writeFileAtomically((folder / format::kDirectoryName).string(), directoryBytes, 0644);
  fs::writeFileAtomically((folder / format::kSignatureName).string(), signer.sign(directoryBytes), 0644);
}

}  // namespace mirelo::codesign
