// Base64 as Go's encoding/base64 encodes and decodes it. The decoder is
// our own because it must reject what Go rejects (OpenSSL's is lax):
// only '\r' and '\n' are skipped; any other stray byte or bad padding is
// "illegal base64 data at input byte N". Non-zero trailing bits are
// accepted, as with Go's default (non-strict) encodings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvi::base::base64 {

enum class Encoding {
  Std,     // StdEncoding: '+' '/', padded
  RawStd,  // RawStdEncoding: '+' '/', no padding
  URL,     // URLEncoding: '-' '_', padded
  RawURL,  // RawURLEncoding: '-' '_', no padding
};

std::string encode(Encoding enc, std::string_view data);
Result<std::string> decode(Encoding enc, std::string_view text);

inline std::string encodeStd(std::string_view d) { return encode(Encoding::Std, d); }
inline Result<std::string> decodeStd(std::string_view t) { return decode(Encoding::Std, t); }
inline std::string encodeRawStd(std::string_view d) { return encode(Encoding::RawStd, d); }
inline Result<std::string> decodeRawStd(std::string_view t) { return decode(Encoding::RawStd, t); }
inline std::string encodeURL(std::string_view d) { return encode(Encoding::URL, d); }
inline Result<std::string> decodeURL(std::string_view t) { return decode(Encoding::URL, t); }
inline std::string encodeRawURL(std::string_view d) { return encode(Encoding::RawURL, d); }
inline Result<std::string> decodeRawURL(std::string_view t) { return decode(Encoding::RawURL, t); }

}  // namespace corvi::base::base64
