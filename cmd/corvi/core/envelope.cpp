#include "cmd/corvi/core/envelope.h"

#include "base/format.h"
#include "base/text.h"

namespace corvi::core {

std::string httpStatusError::message() const {
  if (StatusCode <= 0) return "api request failed";
  return base::format("api request returned HTTP %d", StatusCode);
}

base::Error newHTTPStatusError(int statusCode, responseMeta meta, std::string body) {
  return base::makeError<httpStatusError>(statusCode, std::move(meta), std::move(body));
}

responseMeta decodeResponseMeta(std::string_view body) {
  std::string trimmed = base::trimSpace(body);
  if (trimmed.empty()) return {};
  envelope<base::json::RawJSON> decoded;
  if (base::json::unmarshal(trimmed, decoded)) return {};
  return decoded.Meta;
}

}  // namespace corvi::core
