// The shape of the server's JSON answers and the program-wide error for an
// answer with HTTP status 400 or above.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/corvi/core/http.h"

namespace corvi::core {

struct validationError {
  std::string Code;
  std::string Message;
  std::string Param;
};
CORVI_JSON_RECORD(validationError, CORVI_JSON_FIELD(Code, "code"), CORVI_JSON_FIELD(Message, "message"),
                  CORVI_JSON_FIELD(Param, "param"))

// The meta block of an envelope; every key is written when encoded.
struct responseMeta {
  std::int64_t Status = 0;  // Go int: 64 bits
  std::string Message;
  std::string ErrorCode;
  // Absent or null in the answer: written back as null, an empty map as {}.
  std::optional<std::map<std::string, validationError>> ValidationErrors;
};
CORVI_JSON_RECORD(responseMeta, CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(Message, "message"),
                  CORVI_JSON_FIELD(ErrorCode, "errorCode"),
                  CORVI_JSON_FIELD(ValidationErrors, "validationErrors"))

// The server's answer: "meta" and "data", the data's type chosen per request.
template <class T>
struct envelope {
  responseMeta Meta;
  T Data{};
};
template <class T>
auto corviJsonFields(const envelope<T>*) {
  using Self = envelope<T>;
  return base::json::record("envelope", CORVI_JSON_FIELD(Meta, "meta"), CORVI_JSON_FIELD(Data, "data"));
}

// An answer with HTTP status 400 or above; callers find it in error chains.
class httpStatusError final : public base::ErrorNode {
 public:
  httpStatusError(int statusCode, responseMeta meta, std::string body)
      : StatusCode(statusCode), Meta(std::move(meta)), Body(std::move(body)) {}
  std::string message() const override;

  int StatusCode;
  responseMeta Meta;
  std::string Body;
};

base::Error newHTTPStatusError(int statusCode, responseMeta meta, std::string body);

// The meta block of an answer body; zero when the body is blank or is not
// an envelope. Never fails.
responseMeta decodeResponseMeta(std::string_view body);

// The five results of doJSON. Which carry values depends on where the call
// ended: a transport failure leaves status 0; a read failure keeps the
// status; a decode failure keeps status and body; an answer of 400 or above
// keeps everything and adds an httpStatusError.
template <class T>
struct jsonResult {
  T data{};
  responseMeta meta;
  int status = 0;
  std::string body;
  base::Error err;
};

// Sends one JSON request (the body already encoded, or none) and reads the
// whole answer; the status test is left to the caller.
jsonResult<base::json::RawJSON> sendJSONRequest(const base::Context& ctx, const httpClient& client,
                                                std::string_view method, const std::string& url,
                                                const headerMap& headers, std::optional<std::string> body);

template <class T>
jsonResult<T> decodeJSONAnswer(jsonResult<base::json::RawJSON> sent) {
  jsonResult<T> out;
  out.status = sent.status;
  out.body = std::move(sent.body);
  if (sent.err) {  // nothing was read: no body to hand back
    out.err = std::move(sent.err);
    return out;
  }
  // Decode before the status test: an error page that is not JSON gives the decode error.
  if (!base::trimSpace(out.body).empty()) {
    envelope<T> decoded;
    if (auto err = base::json::unmarshal(out.body, decoded)) {
      out.err = err;
      return out;
    }
    out.data = std::move(decoded.Data);
    out.meta = std::move(decoded.Meta);
  }
  if (out.status >= 400) out.err = newHTTPStatusError(out.status, out.meta, out.body);
  return out;
}

// The generic JSON request: Accept (and with a body Content-Type)
// "application/json", then the caller's header values appended.
template <class T>
jsonResult<T> doJSON(const base::Context& ctx, const httpClient& client, std::string_view method,
                     const std::string& url, const headerMap& headers = {}) {
  return decodeJSONAnswer<T>(sendJSONRequest(ctx, client, method, url, headers, std::nullopt));
}

template <class T, class B>
jsonResult<T> doJSON(const base::Context& ctx, const httpClient& client, std::string_view method,
                     const std::string& url, const headerMap& headers, const B& body) {
  auto encoded = base::json::marshal(body);
  if (!encoded.ok()) {
    jsonResult<T> out;
    out.err = encoded.err();
    return out;
  }
  return decodeJSONAnswer<T>(sendJSONRequest(ctx, client, method, url, headers, std::move(encoded.value())));
}

}  // namespace corvi::core
