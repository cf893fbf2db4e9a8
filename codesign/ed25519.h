#pragma once

// Ed25519 keys and signatures (libcrypto), for signing bundles and key lineages and for
// checking both.

#include <memory>
#include <string>
#include <string_view>

#include "codesign/codesign.h"

struct evp_pkey_st;

namespace mirelo::codesign {

// A private Ed25519 key.
class PrivateKey {
 public:
  // Reads a PKCS#8 PEM private key. Throws InstallFailure::invalid when it is not an Ed25519
  // private key in that form.
  static PrivateKey fromPem(std::string_view pem);

  PublicKey publicKey() const;
  // The 64-byte signature over `message`.
  std::string sign(std::string_view message) const;

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const noexcept;
  };
  explicit PrivateKey(std::unique_ptr<evp_pkey_st, Free> key) : key_(std::move(key)) {}
  std::unique_ptr<evp_pkey_st, Free> key_;
};

// Whether `signature` is `key`'s Ed25519 signature over `message`.
bool verifySignature(const PublicKey& key, std::string_view message, std::string_view signature);

}  // namespace mirelo::codesign
