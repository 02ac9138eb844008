// SHA-256 from GNU Nettle. Its x86-64 build picks the CPU's SHA
// instructions at run time and fast assembly elsewhere, and it loads in a
// fraction of libcrypto's time, so `build` and `validate` of a small
// package stay quick and never load libcrypto.
#include "base/crypto.h"

#include <nettle/sha2.h>

#include "base/dynlib.h"

namespace corvi::base::crypto {

namespace {

static_assert(SHA256_DIGEST_SIZE == kSHA256Size);

// Opened on first use, like libcurl and libcrypto: a command that never
// hashes never maps it.
struct nettleLibrary {
  decltype(&::nettle_sha256_init) init;
  decltype(&::nettle_sha256_update) update;
  decltype(&::nettle_sha256_digest) digest;

  void bind(symbolBinder& b) {
    b("nettle_sha256_init", init);
    b("nettle_sha256_update", update);
    b("nettle_sha256_digest", digest);
  }
};

}  // namespace

Error sha256(std::string_view data, std::array<unsigned char, kSHA256Size>& out) {
  Result<const nettleLibrary*> lib = loadSharedLibrary<nettleLibrary>("libnettle.so.8", bindLazily);
  if (!lib.ok()) return errorf("crypto: cannot load libnettle: %w", lib.err());
  sha256_ctx ctx;
  (*lib)->init(&ctx);
  (*lib)->update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  (*lib)->digest(&ctx, out.size(), out.data());
  return Error();
}

Result<std::string> sha256(std::string_view data) {
  std::array<unsigned char, kSHA256Size> md;
  if (Error err = sha256(data, md)) return err;
  return std::string(reinterpret_cast<const char*>(md.data()), md.size());
}

}  // namespace corvi::base::crypto
