#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/dynlib.h"
#include "base/format.h"

namespace corvi::base::crypto {

namespace {

constexpr std::size_t kTagSize = 16;

// libcrypto has tens of thousands of relocations to bind; opening it on
// first use keeps that cost off every command that never seals or draws
// random bytes.
struct cryptoLibrary {
  decltype(&::EVP_Digest) Digest;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_aes_256_gcm) aes_256_gcm;
  decltype(&::EVP_CIPHER_CTX_new) CIPHER_CTX_new;
  decltype(&::EVP_CIPHER_CTX_free) CIPHER_CTX_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) CIPHER_CTX_ctrl;
  decltype(&::EVP_EncryptInit_ex) EncryptInit_ex;
  decltype(&::EVP_EncryptUpdate) EncryptUpdate;
  decltype(&::EVP_EncryptFinal_ex) EncryptFinal_ex;
  decltype(&::EVP_DecryptInit_ex) DecryptInit_ex;
  decltype(&::EVP_DecryptUpdate) DecryptUpdate;
  decltype(&::EVP_DecryptFinal_ex) DecryptFinal_ex;
  decltype(&::RAND_bytes) RAND_bytes;
  decltype(&::OPENSSL_init_crypto) init_crypto;
  decltype(&::OSSL_LIB_CTX_get0_global_default) LIB_CTX_get0_global_default;

  void bind(symbolBinder& b) {
    b("EVP_Digest", Digest);
    b("EVP_sha256", sha256);
    b("EVP_aes_256_gcm", aes_256_gcm);
    b("EVP_CIPHER_CTX_new", CIPHER_CTX_new);
    b("EVP_CIPHER_CTX_free", CIPHER_CTX_free);
    b("EVP_CIPHER_CTX_ctrl", CIPHER_CTX_ctrl);
    b("EVP_EncryptInit_ex", EncryptInit_ex);
    b("EVP_EncryptUpdate", EncryptUpdate);
    b("EVP_EncryptFinal_ex", EncryptFinal_ex);
    b("EVP_DecryptInit_ex", DecryptInit_ex);
    b("EVP_DecryptUpdate", DecryptUpdate);
    b("EVP_DecryptFinal_ex", DecryptFinal_ex);
    b("RAND_bytes", RAND_bytes);
    b("OPENSSL_init_crypto", init_crypto);
    b("OSSL_LIB_CTX_get0_global_default", LIB_CTX_get0_global_default);
  }

  // libcrypto sets itself up on first use, on whichever thread comes first;
  // when memory runs out during that, it can leave its global state half
  // made, and threads that use it then crash. Set up here, on one thread,
  // with a first digest, and a library that could not be set up is one
  // that could not be loaded.
  Error init() const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (init_crypto(0, nullptr) != 1 || LIB_CTX_get0_global_default() == nullptr ||
        Digest("", 0, md, &len, sha256(), nullptr) != 1) {
      return newError("libcrypto.so.3: initialization failed");
    }
    return Error();
  }
};

Result<const cryptoLibrary*> loadCrypto() {
  return loadSharedLibrary<cryptoLibrary>("libcrypto.so.3", bindNow);
}

// The library, or the error that says why it is unusable.
Result<const cryptoLibrary*> library() {
  Result<const cryptoLibrary*> lib = loadCrypto();
  if (!lib.ok()) return errorf("crypto: cannot load libcrypto: %w", lib.err());
  return lib;
}

Error authFailed() { return newError("cipher: message authentication failed"); }
Error cipherFailed() { return newError("aes-256-gcm: cipher failure"); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::string> gcm(bool encrypt, std::string_view key, std::string_view nonce, std::string_view input,
                        std::string_view aad) {
  Result<const cryptoLibrary*> loaded = library();
  if (!loaded.ok()) return loaded.err();
  const cryptoLibrary* lib = *loaded;
  // Other sizes would make OpenSSL read past the buffers.
  if (key.size() != 32 || nonce.size() != 12) return cipherFailed();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(lib->CIPHER_CTX_free)> ctx(lib->CIPHER_CTX_new(), lib->CIPHER_CTX_free);
  if (!ctx) return cipherFailed();
  std::string_view data = encrypt ? input : input.substr(0, input.size() - kTagSize);
  int ok = encrypt ? lib->EncryptInit_ex(ctx.get(), lib->aes_256_gcm(), nullptr, bytes(key), bytes(nonce))
                   : lib->DecryptInit_ex(ctx.get(), lib->aes_256_gcm(), nullptr, bytes(key), bytes(nonce));
  if (ok != 1) return cipherFailed();
  int n = 0;
  auto update = encrypt ? lib->EncryptUpdate : lib->DecryptUpdate;
  if (!aad.empty() && update(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return cipherFailed();
  }
  std::string out(data.size() + kTagSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (update(ctx.get(), buf, &n, bytes(data), static_cast<int>(data.size())) != 1) return cipherFailed();
  int total = n;
  if (encrypt) {
    if (lib->EncryptFinal_ex(ctx.get(), buf + total, &n) != 1) return cipherFailed();
    total += n;
    if (lib->CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, buf + total) != 1) return cipherFailed();
    out.resize(static_cast<std::size_t>(total) + kTagSize);
    return out;
  }
  std::string tag(input.substr(input.size() - kTagSize));
  if (lib->CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return cipherFailed();
  if (lib->DecryptFinal_ex(ctx.get(), buf + total, &n) != 1) return authFailed();
  out.resize(static_cast<std::size_t>(total + n));
  return out;
}

}  // namespace

Result<std::string> randomBytes(std::size_t n) {
  Result<const cryptoLibrary*> loaded = library();
  if (!loaded.ok()) return loaded.err();
  const cryptoLibrary* lib = *loaded;
  std::string out(n, '\0');
  if (lib->RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return newError("random source failure");
  }
  return out;
}

Result<std::string> aes256gcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                  std::string_view aad) {
  return gcm(true, key, nonce, plaintext, aad);
}

Result<std::string> aes256gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                  std::string_view aad) {
  if (sealed.size() < kTagSize) return authFailed();
  return gcm(false, key, nonce, sealed, aad);
}

}  // namespace corvi::base::crypto
