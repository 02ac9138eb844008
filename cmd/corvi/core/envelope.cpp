/*
 * Sends a JSON request and collects its raw answer, and separately pulls the meta block from a
 * body. sendJSONRequest stops at the first failure and returns what it has gathered so far.
 * decodeJSONAnswer then decodes that result and calls newHTTPStatusError where the status calls
 * for it.
 */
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
  // A true result is an error, and a partly filled envelope is then dropped for a zero meta.
  if (base::json::unmarshal(trimmed, decoded)) return {};
  return decoded.Meta;
}

jsonResult<base::json::RawJSON> sendJSONRequest(const base::Context& ctx, const httpClient& client,
                                                std::string_view method, const std::string& url,
                                                const headerMap& headers, std::optional<std::string> body) {
  jsonResult<base::json::RawJSON> out;
  const bool hasBody = body.has_value();
  auto req = newHTTPRequest(ctx, method, url, std::move(body));
  if (!req.ok()) {
    out.err = req.err();
    return out;
  }
  req->header["Accept"] = {"application/json"};
  if (hasBody) req->header["Content-Type"] = {"application/json"};
  // Values add to the defaults instead of replacing them: a caller's Accept of text/plain goes in
  // after application/json.
  for (const auto& [name, values] : headers) {
    auto& target = req->header[canonicalHeaderKey(name)];
    target.insert(target.end(), values.begin(), values.end());
  }
  auto resp = client.send(*req);
  if (!resp.ok()) {
    out.err = resp.err();
    return out;
  }
  // Stored before the bodyErr test, so a failed read still reports the status.
  out.status = resp->statusCode;
  if (resp->bodyErr) {
    out.err = resp->bodyErr;
    return out;
  }
  out.body = std::move(resp->body);
  return out;
}

}  // namespace corvi::core
