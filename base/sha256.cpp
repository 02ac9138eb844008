// SHA-256 from GNU Nettle. Its x86-64 build picks the CPU's SHA
// instructions at run time and fast assembly elsewhere. It is linked in
// from its archive where there is one: opening the shared library cost a
// command that hashes (`build`, `validate` of a small package) more than
// all its hashing.
#include "base/crypto.h"

#include <nettle/sha2.h>

namespace corvi::base::crypto {

static_assert(SHA256_DIGEST_SIZE == kSHA256Size);

Error sha256(std::string_view data, std::array<unsigned char, kSHA256Size>& out) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  sha256_digest(&ctx, out.size(), out.data());
  return Error();
}

Result<std::string> sha256(std::string_view data) {
  std::array<unsigned char, kSHA256Size> md;
  if (Error err = sha256(data, md)) return err;
  return std::string(reinterpret_cast<const char*>(md.data()), md.size());
}

}  // namespace corvi::base::crypto
