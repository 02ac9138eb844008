// Go's DisallowUnknownFields for the record binder: checks a parsed value
// for object members no field of the target record would take, so a
// decoder can refuse them before binding.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"

namespace corvi::base::json {

// Key matching of the record binder: exact or ASCII case-insensitive.
bool keyMatches(std::string_view key, std::string_view name);
// Refuses object members that are none of `known` (matched exactly or
// without regard to ASCII case, as the record binder matches them).
bool onlyKnownMembers(const Value& object, std::initializer_list<std::string_view> known);

// A type declared with CORVI_JSON_RECORD (or its fields by hand).
template <class T>
concept jsonRecord = requires(const T* p) { corviJsonFields(p); };

// strictMembers<T>::ok(v) is true when no object bound to a record, at any
// depth of T, has a member that matches none of its fields. Values of the
// wrong type pass here; the decode refuses them.
template <class T>
struct strictMembers {
  static bool ok(const Value&) { return true; }
};
template <class T>
struct strictMembers<std::optional<T>> {
  static bool ok(const Value& v) { return strictMembers<T>::ok(v); }
};
template <class T>
struct strictMembers<std::vector<T>> {
  static bool ok(const Value& v) {
    if (!v.is_array()) return true;
    for (const auto& e : v) {
      if (!strictMembers<T>::ok(e)) return false;
    }
    return true;
  }
};
template <class T>
struct strictMembers<std::map<std::string, T>> {
  static bool ok(const Value& v) {
    if (!v.is_object()) return true;
    for (const auto& item : v.items()) {
      if (!strictMembers<T>::ok(item.value())) return false;
    }
    return true;
  }
};
template <jsonRecord T>
struct strictMembers<T> {
  static bool ok(const Value& v) {
    if (!v.is_object()) return true;
    const auto spec = corviJsonFields(static_cast<const T*>(nullptr));
    for (const auto& item : v.items()) {
      // The binder's rule: an exact key wins over a case-insensitive one.
      int matched = 0;  // 0 none, 1 member known and clean, -1 known but not clean
      const auto check = [&](bool exact) {
        std::apply(
            [&](const auto&... f) {
              ((matched == 0 && (exact ? f.key == item.key() : keyMatches(item.key(), f.key))
                    ? (matched = strictMembers<std::remove_cvref_t<
                                     decltype(std::declval<const T&>().*(f.member))>>::ok(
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

}  // namespace corvi::base::json
