/*
 * Wraps libcrypto's EVP interface for Ed25519: loading a PEM private key, deriving its raw public
 * key, signing and verifying messages, and generating new keys as PKCS#8 PEM. Every libcrypto
 * object is held in a unique_ptr with its free function, so every error path releases it.
 */
#include "codesign/ed25519.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace mirelo::codesign {

// Defined here so the header needs only the forward-declared evp_pkey_st.
void PrivateKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

PrivateKey PrivateKey::fromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) throw InstallFailure::invalid("cannot read the signing key");
  std::unique_ptr<evp_pkey_st, Free> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Unreadable PEM and keys of any other type are both refused.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw InstallFailure::invalid("the signing key is not an Ed25519 private key in PEM form");
  }
  return PrivateKey(std::move(key));
}

PublicKey PrivateKey::publicKey() const {
  PublicKey raw{};
  size_t length = raw.size();
  // The length must come back as exactly the size of PublicKey.
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1 || length != raw.size()) {
    throw InstallFailure::invalid("cannot derive the public key");
  }
  return raw;
}

std::string PrivateKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the whole message in one shot with no separate digest, hence the null digest and
  // EVP_DigestSign.
  std::string signature(64, '\0');
  size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64) {
    throw InstallFailure::invalid("signing failed");
  }
  return signature;
}

// A failure to build the key or the context counts as a bad signature, not an error.
bool verifySignature(const PublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!publicKey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace mirelo::codesign

namespace mirelo::codesign {

// Returns a fresh Ed25519 key as unencrypted PKCS#8 PEM text, a form that fromPem reads.
std::string generatePrivateKey() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) throw InstallFailure::invalid("cannot generate an Ed25519 key");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw InstallFailure::invalid("cannot encode the key");
  }
  char* data = nullptr;
  // The data stays owned by the BIO and is copied out before the BIO is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace mirelo::codesign
