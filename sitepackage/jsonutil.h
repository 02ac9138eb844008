// JSON helpers of the library (only for .cpp files: pulls in base/json.h).
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "sitepackage/manifest.h"

namespace corvi::sitepackage {

CORVI_JSON_RECORD(License, CORVI_JSON_FIELD(Expression, "expression"), CORVI_JSON_OMITEMPTY(File, "file"))
CORVI_JSON_RECORD(ManifestFile, CORVI_JSON_FIELD(Path, "path"), CORVI_JSON_FIELD(Size, "size"),
                  CORVI_JSON_FIELD(SHA256, "sha256"))
CORVI_JSON_RECORD(Manifest, CORVI_JSON_FIELD(SchemaVersion, "schemaVersion"), CORVI_JSON_FIELD(Type, "type"),
                  CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Publisher, "publisher"),
                  CORVI_JSON_FIELD(Site, "site"), CORVI_JSON_FIELD(Version, "version"),
                  CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(VaruvavavavivContractVersion, "varuvavavavivContractVersion"),
                  CORVI_JSON_OMITEMPTY(RequiredCapabilities, "requiredCapabilities"),
                  CORVI_JSON_FIELD(License, "license"), CORVI_JSON_FIELD(Files, "files"))

// The first JSON value of a stream as a decoder reads it (Go's
// json.Decoder): its text, or none when the text ends inside it.
std::optional<std::string_view> firstJSONValue(std::string_view text);
// Only JSON white space (space, tab, CR, LF).
bool isJSONSpace(std::string_view text);

// Key matching of the record binder: exact or ASCII case-insensitive.
bool keyMatches(std::string_view key, std::string_view name);
// Refuses object members that are none of `known` (matched exactly or
// without regard to ASCII case, as the record binder matches them).
bool onlyKnownMembers(const base::json::Value& object, std::initializer_list<std::string_view> known);

// Go's DisallowUnknownFields for any declared record type: true when no
// object bound to a record, at any depth, has a member that matches none of
// its fields. Values of the wrong type pass here; the decode refuses them.
template <class T>
concept jsonRecord = requires(const T* p) { corviJsonFields(p); };

template <class T>
struct strictMembers {
  static bool ok(const base::json::Value&) { return true; }
};
template <class T>
struct strictMembers<std::optional<T>> {
  static bool ok(const base::json::Value& v) { return strictMembers<T>::ok(v); }
};
template <class T>
struct strictMembers<std::vector<T>> {
  static bool ok(const base::json::Value& v) {
    if (!v.is_array()) return true;
    for (const auto& e : v) {
      if (!strictMembers<T>::ok(e)) return false;
    }
    return true;
  }
};
template <class T>
struct strictMembers<std::map<std::string, T>> {
  static bool ok(const base::json::Value& v) {
    if (!v.is_object()) return true;
    for (const auto& item : v.items()) {
      if (!strictMembers<T>::ok(item.value())) return false;
    }
    return true;
  }
};
template <jsonRecord T>
struct strictMembers<T> {
  static bool ok(const base::json::Value& v) {
    if (!v.is_object()) return true;
    const auto spec = corviJsonFields(static_cast<const T*>(nullptr));
    for (const auto& item : v.items()) {
      // The binder's rule: an exact key wins over a case-insensitive one.
      int matched = 0;  // 0 none, 1 member known and clean, -1 known but not clean
      const auto check = [&](bool exact) {
        std::apply(
            [&](const auto&... f) {
              ((matched == 0 && (exact ? f.key == item.key() : keyMatches(item.key(), f.key))
                    ? (matched = strictMembers<std::remove_cvref_t<decltype(std::declval<const T&>().*(f.member))>>::ok(
                                     item.value())
                                     ? 1
                                     : -1)
                    : 0),
               ...);
            },
            spec.fields);
      };
      check(true);
      if (matched == 0) check(false);
      if (matched != 1) return false;
    }
    return true;
  }
};

}  // namespace corvi::sitepackage
