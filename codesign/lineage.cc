/*
 * Builds, encodes and checks key lineages: chains of Ed25519 public keys in which each step to a
 * new key carries a rotation statement signed by both the previous key and the new one. parse
 * reads the line format that encode writes and verifies both signatures of every step. rotate
 * appends one step signed with the two private keys. contains and newest let a requirement accept
 * a key that was rotated from the required one. Keys may not repeat, and the number of steps is
 * capped by kMostLineageSteps.
 */
#include "codesign/lineage.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "codesign/codesign_format.h"
#include "codesign/ed25519.h"
#include "platform/sha256.h"

namespace mirelo::codesign {
namespace {

const char kLineageMagic[] = "mirelo-key-lineage 1";
const char kStatementMagic[] = "mirelo-key-rotation 1";
constexpr size_t kSignatureBytes = 64;

[[noreturn]] void malformed(const std::string& why) { throw InstallFailure::invalid("malformed key lineage: " + why); }

// The hex must decode to exactly the size of a PublicKey.
std::optional<PublicKey> keyFromHex(std::string_view text) {
  std::optional<std::string> raw = format::fromHex(text, PublicKey().size());
  if (!raw) return std::nullopt;
  PublicKey key{};
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

// Cuts `text` at its first space; nothing when there is none.
std::optional<std::pair<std::string_view, std::string_view>> cut(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::make_pair(text.substr(0, space), text.substr(space + 1));
}

}  // namespace

// The exact text that both keys sign for one step, for example "mirelo-key-rotation 1\nfrom
// HEX\nto HEX\n". parse and rotate build it the same way, so any change to it invalidates every
// existing lineage.
std::string rotationStatement(const PublicKey& from, const PublicKey& to) {
  return std::string(kStatementMagic) + "\nfrom " + lowerHex(from) + "\nto " + lowerHex(to) + "\n";
}

bool KeyLineage::contains(const PublicKey& key) const {
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

// The format has one item per newline-terminated line: the magic line, then "key HEX" for the
// first key, then one "step NEWKEY PREVSIG NEXTSIG" line per rotation.
KeyLineage KeyLineage::parse(std::string_view bytes) {
  if (bytes.size() > kMostLineageBytes) malformed("larger than " + std::to_string(kMostLineageBytes) + " bytes");
  std::vector<std::string_view> lines;
  // Every line, the last included, must end in a newline; empty input gives no lines.
  for (size_t start = 0; start < bytes.size();) {
    const size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) malformed("the last line does not end in a newline");
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || lines[0] != kLineageMagic) malformed("it does not begin with \"" + std::string(kLineageMagic) + "\"");
  if (lines.size() < 3) malformed("it has no step");
  // lines.size() - 2 is the step count, leaving out the magic line and the first-key line.
  if (lines.size() - 2 > kMostLineageSteps) {
    malformed("more than " + std::to_string(kMostLineageSteps) + " steps");
  }
  KeyLineage lineage;
  const auto first = cut(lines[1]);
  std::optional<PublicKey> firstKey;
  if (!first || first->first != "key" || !(firstKey = keyFromHex(first->second))) malformed("line 2 is not a key");
  lineage.keys_.push_back(*firstKey);
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string where = "line " + std::to_string(i + 1);
    const auto label = cut(lines[i]);
    if (!label || label->first != "step") malformed(where + " is not a step");
    const auto key = cut(label->second);
    const auto signatures = key ? cut(key->second) : std::nullopt;
    if (!signatures) malformed(where + " is not a step");
    std::optional<PublicKey> next = keyFromHex(key->first);
    std::optional<std::string> previousSignature = format::fromHex(signatures->first, kSignatureBytes);
    std::optional<std::string> nextSignature = format::fromHex(signatures->second, kSignatureBytes);
    if (!next || !previousSignature || !nextSignature) malformed(where + " is not a step");
    // A key may appear only once, which keeps the chain free of loops.
    if (lineage.contains(*next)) malformed(where + " names a key that came before");
    lineage.keys_.push_back(*next);
    lineage.steps_.push_back(Step{std::move(*previousSignature), std::move(*nextSignature)});
  }
  // Signatures are checked only after the whole text has parsed. Step i links key i to key i + 1,
  // and both signatures cover the same statement.
  for (size_t i = 0; i < lineage.steps_.size(); ++i) {
    const std::string statement = rotationStatement(lineage.keys_[i], lineage.keys_[i + 1]);
    const std::string step = "key lineage step " + std::to_string(i + 1) + " (to " + lowerHex(lineage.keys_[i + 1]) + ")";
    if (!verifySignature(lineage.keys_[i], statement, lineage.steps_[i].previousSignature)) {
      throw InstallFailure::invalid(step + " is not signed by the key before it");
    }
    if (!verifySignature(lineage.keys_[i + 1], statement, lineage.steps_[i].nextSignature)) {
      throw InstallFailure::invalid(step + " is not signed by its own key");
    }
  }
  return lineage;
}

// Without a base, the lineage starts at the old key's public key; with one, the old key must be
// the base's newest key. The result is a copy with one more step, and base itself is not changed.
KeyLineage KeyLineage::rotate(const KeyLineage* base, std::string_view oldKeyPem, std::string_view newKeyPem) {
  const PrivateKey oldKey = PrivateKey::fromPem(oldKeyPem);
  const PrivateKey newKey = PrivateKey::fromPem(newKeyPem);
  const PublicKey from = oldKey.publicKey();
  const PublicKey to = newKey.publicKey();
  KeyLineage lineage;
  if (base != nullptr) {
    lineage = *base;
    if (lineage.newest() != from) {
      throw InstallFailure::invalid("the lineage's newest key " + lowerHex(lineage.newest()) + " is not the old key " +
                                    lowerHex(from));
    }
  } else {
    lineage.keys_.push_back(from);
  }
  if (lineage.contains(to)) throw InstallFailure::invalid("the new key " + lowerHex(to) + " is already in the lineage");
  // The step count is checked before appending, so rotate never builds more than kMostLineageSteps
  // steps.
  if (lineage.steps_.size() >= kMostLineageSteps) {
    throw InstallFailure::invalid("the lineage has " + std::to_string(kMostLineageSteps) + " steps, the most it may have");
  }
  const std::string statement = rotationStatement(from, to);
  lineage.keys_.push_back(to);
  lineage.steps_.push_back(Step{oldKey.sign(statement), newKey.sign(statement)});
  return lineage;
}

// Writes the format that parse reads; keys_[i + 1] is the key that step i leads to.
std::string KeyLineage::encode() const {
  std::string out = std::string(kLineageMagic) + "\nkey " + lowerHex(keys_.front()) + "\n";
  for (size_t i = 0; i < steps_.size(); ++i) {
    out += "step " + lowerHex(keys_[i + 1]) + " " + format::toHex(steps_[i].previousSignature) + " " +
           format::toHex(steps_[i].nextSignature) + "\n";
  }
  return out;
}

}  // namespace mirelo::codesign
