// SHA-256 from GNU Nettle, linked in; AES-256-GCM and random bytes from
// libcrypto, which is opened on first use so that commands needing neither
// start faster. When it cannot be, those calls fail with an error that
// cannotLoadLibrary (base/dynlib.h) tells apart, which callers pass on as
// it is.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvi::base::crypto {

inline constexpr std::size_t kSHA256Size = 32;

// The raw 32-byte digest. Never fails.
Result<std::string> sha256(std::string_view data);
// The same into `out`, with nothing allocated: for many small inputs.
// Never fails; the error keeps the callers' shape.
Error sha256(std::string_view data, std::array<unsigned char, kSHA256Size>& out);

// n bytes from the system's secure random source.
Result<std::string> randomBytes(std::size_t n);

// key is 32 bytes and nonce 12; the result is the ciphertext followed by
// the 16-byte tag. Errors: "aes-256-gcm: cipher failure".
Result<std::string> aes256gcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                  std::string_view aad);
// The inverse of aes256gcmSeal. Errors: "cipher: message authentication
// failed" for a short or forged input, "aes-256-gcm: cipher failure".
Result<std::string> aes256gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                  std::string_view aad);

}  // namespace corvi::base::crypto
