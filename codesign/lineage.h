#pragma once

// The key lineage: how a developer moves from one signing key to the next without
// stranding the copies signed with the old one.
//
// A lineage is the chain of public keys a developer has signed with, oldest first. Each step
// to a next key carries two Ed25519 signatures over the same rotation statement, one by the
// key before (the old key hands over) and one by the next key (its holder takes over):
//
//   mirelo-key-rotation 1\n
//   from <previous public key, 64 hex>\n
//   to <next public key, 64 hex>\n
//
// The file is text, one field per line, each ending in "\n", hex in lower case:
//
//   mirelo-key-lineage 1
//   key <first public key, 64 hex>
//   step <next public key, 64 hex> <signature by the previous key, 128 hex> <signature by the next key, 128 hex>
//   ...
//
// At least one step and at most kMostLineageSteps; no key appears twice. A bundle signed with
// the newest key may carry its lineage as Contents/_CodeSignature/KeyLineage, sealed by a
// `lineage` line of its code directory (codesign_format.h); a requirement that names any key
// of that lineage is then satisfied by the bundle (codesign.h, Requirement).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "codesign/codesign.h"

namespace mirelo::codesign {

inline constexpr size_t kMostLineageSteps = 64;
// Far above what 64 steps take (under 24 KiB), and small enough to read whole.
inline constexpr size_t kMostLineageBytes = 64u << 10;

// A key lineage whose every step has been checked: a value of this type always holds a chain
// in which each key was handed over by the one before it and accepted by itself.
class KeyLineage {
 public:
  // Reads the text above, strictly, and checks every step's two signatures. Throws
  // InstallFailure::invalid naming what is wrong ("malformed key lineage: ...", "key lineage
  // step N ...").
  static KeyLineage parse(std::string_view bytes);

  // The lineage `base` (none: a new one that starts at the old key) with one more step, from
  // its newest key, which `oldKey` must hold, to `newKey`. Both keys are PKCS#8 PEM
  // private keys. Throws InstallFailure::invalid.
  static KeyLineage rotate(const KeyLineage* base, std::string_view oldKeyPem, std::string_view newKeyPem);

  // The text above; parse(encode()) gives the same lineage back.
  std::string encode() const;

  // Every key, oldest first; the last is the newest.
  const std::vector<PublicKey>& keys() const { return keys_; }
  const PublicKey& newest() const { return keys_.back(); }
  bool contains(const PublicKey& key) const;

 private:
  struct Step {
    std::string previousSignature;  // 64 raw bytes
    std::string nextSignature;      // 64 raw bytes
  };
  KeyLineage() = default;

  std::vector<PublicKey> keys_;
  std::vector<Step> steps_;  // steps_[i] leads from keys_[i] to keys_[i + 1]
};

// The exact bytes that both signatures of a step from `from` to `to` cover.
std::string rotationStatement(const PublicKey& from, const PublicKey& to);

}  // namespace mirelo::codesign
