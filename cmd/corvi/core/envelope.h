// The shape of the server's JSON answers and the program-wide error for an
// answer with HTTP status 400 or above.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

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
  int Status = 0;
  std::string Message;
  std::string ErrorCode;
  std::map<std::string, validationError> ValidationErrors;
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

}  // namespace corvi::core
