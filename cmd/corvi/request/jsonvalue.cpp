/*
 * Reads values out of JSON whose shape is not known in advance. Each member reader finds its key
 * through memberOf and passes the result to the value reader of the same type, so a missing key
 * takes the same path as a value of the wrong type.
 */
#include "cmd/corvi/request/jsonvalue.h"

namespace corvi::request {

std::string stringOf(const base::json::Value& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool boolOf(const base::json::Value& value) { return value.is_boolean() && value.get<bool>(); }

double numberOf(const base::json::Value& value) {
  return value.is_number() ? value.get<double>() : 0;
}

namespace {

const base::json::Value& memberOf(const base::json::Value& object, std::string_view key) {
  // Static, so the returned reference outlives the call; being null, it fails each of the three
  // type checks.
  static const base::json::Value absent;
  if (!object.is_object()) return absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

}  // namespace

std::string stringMember(const base::json::Value& object, std::string_view key) {
  return stringOf(memberOf(object, key));
}

bool boolMember(const base::json::Value& object, std::string_view key) {
  return boolOf(memberOf(object, key));
}

double numberMember(const base::json::Value& object, std::string_view key) {
  return numberOf(memberOf(object, key));
}

}  // namespace corvi::request
