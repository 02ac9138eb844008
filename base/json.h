// JSON with Go's encoding/json semantics: a strict parser with Go's error
// texts, a writer that escapes and formats numbers as Go does, and a binder
// for records (Go structs) declared with CORVI_JSON_RECORD.
//
// Declaring a record (in the record's own namespace, after the struct):
//
//   struct responseMeta {
//     int64_t Status = 0;
//     std::string Message;
//     std::map<std::string, validationError> ValidationErrors;
//   };
//   CORVI_JSON_RECORD(responseMeta,
//                     CORVI_JSON_FIELD(Status, "status"),
//                     CORVI_JSON_OMITEMPTY(Message, "message"),  // ",omitempty"
//                     CORVI_JSON_FIELD(ValidationErrors, "validationErrors"))
//
// A class template declares its fields by hand, naming itself `Self`:
//
//   template <class T> auto corviJsonFields(const envelope<T>*) {
//     using Self = envelope<T>;
//     return corvi::base::json::record("envelope", CORVI_JSON_FIELD(Meta, "meta"),
//                                      CORVI_JSON_FIELD(Data, "data"));
//   }
//
// Field types and the Go types they stand for (names used in decode errors):
//   std::string string | bool bool | int int | int64_t int64 | uint64_t uint64
//   double float64 | a record: its name | Value interface {} | RawJSON json.RawMessage
//   std::vector<T> []T: never nil, an empty one is written as []
//   std::optional<std::vector<T>> []T that may be nil: nullopt is written as null
//   std::map<std::string, T> map[string]T: never nil, written sorted by key
//   std::optional<std::map<std::string, T>> map[string]T that may be nil
//   std::optional<T> *T: nullopt is written as null
// Omit-when-empty drops "", 0, false, empty vectors and maps, nullopt (an
// optional vector or map also when it holds an empty one), a null Value and
// an empty RawJSON; a record is never empty.
//
// Decoding follows json.Unmarshal: the whole text is checked first (syntax
// errors win), unknown keys are ignored, keys match fields exactly or else
// without regard to ASCII case, null sets optionals, vectors, maps and Values
// to nil (cleared), a RawJSON to "null", and leaves everything else
// unchanged; a fraction, exponent or overflow into an integer fails; a map
// decodes into the existing map (each member replaced whole), a vector is
// replaced.
// Unlike Go, decoding stops at the first type error; `out` is then partly set.
// With disallowUnknownFields (Go's Decoder.DisallowUnknownFields) a member
// that no field of its record takes is such an error too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvi::base::json {

// A generic JSON value. Objects keep their members sorted by key bytes.
// From parse(), integers that fit stay int64/uint64, other numbers are
// doubles; every number of a Value is written back as a float64.
using Value = nlohmann::json;

// Go's json.RawMessage: the exact bytes of one JSON value.
struct RawJSON {
  std::string bytes;
  bool operator==(const RawJSON&) const = default;
};

// *json.SyntaxError: message() is Go's text ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", ...).
class SyntaxError final : public ErrorNode {
 public:
  SyntaxError(std::string text, std::int64_t offset) : text_(std::move(text)), offset_(offset) {}
  std::string message() const override { return text_; }
  // Bytes read before the error, as Go's Offset.
  std::int64_t offset() const { return offset_; }

 private:
  std::string text_;
  std::int64_t offset_;
};

// *json.UnmarshalTypeError: "json: cannot unmarshal string into Go struct
// field responseMeta.status of type int64".
class UnmarshalTypeError final : public ErrorNode {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string structName,
                     std::string field);
  std::string message() const override;
  const std::string& value() const { return value_; }  // "string", "number 1.5", ...
  const std::string& type() const { return type_; }    // Go type name
  const std::string& structName() const { return struct_; }
  const std::string& field() const { return field_; }  // JSON keys from the root, dot-joined

 private:
  std::string value_, type_, struct_, field_;
};

// Parses one JSON value; whitespace around it is allowed, anything else is
// an error with Go's text.
Result<Value> parse(std::string_view text);
bool valid(std::string_view text);

// json.Compact; with escapeHTML also "<", ">", "&", U+2028 and U+2029 are
// escaped (as Marshal writes a RawMessage). Fails on invalid JSON.
Result<std::string> compact(std::string_view text, bool escapeHTML = true);

// Go's Marshal / MarshalIndent (prefix "") of a generic value. A non-finite
// number (never produced by parse) is written as null; marshal() reports it.
std::string encode(const Value& v);
std::string encodeIndent(const Value& v, std::string_view indent = "  ");

template <class T>
Result<std::string> marshal(const T& v);
template <class T>
Result<std::string> marshalIndent(const T& v, std::string_view indent = "  ");
struct DecodeOptions {
  bool disallowUnknownFields = false;
};

template <class T>
Error unmarshal(std::string_view text, T& out, DecodeOptions options = {});
// Decodes an already parsed value (integers of it exactly as stored).
template <class T>
Error unmarshalValue(const Value& v, T& out);

// ---- record declarations ----

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, false};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, OmitEmpty) {
  return {key, member, true};
}

template <class... F>
struct Record {
  std::string_view name;
  std::tuple<F...> fields;
};

template <class... F>
constexpr Record<F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

#define CORVI_JSON_RECORD(Type, ...)                                         \
  inline auto corviJsonFields(const Type*) {                                 \
    using Self [[maybe_unused]] = Type;                                      \
    return ::corvi::base::json::record(#Type __VA_OPT__(, ) __VA_ARGS__);    \
  }
#define CORVI_JSON_FIELD(member, key) ::corvi::base::json::field(key, &Self::member)
#define CORVI_JSON_OMITEMPTY(member, key) \
  ::corvi::base::json::field(key, &Self::member, ::corvi::base::json::omitEmpty)

// ---- machinery behind the templates ----
namespace detail {

class Encoder {
 public:
  std::string out;
  Error err;                   // the first failure; the output is then unusable
  bool exactIntegers = false;  // integers of a Value as integers, not float64

  void string(std::string_view s);
  void number(double f);
  void integer(std::int64_t i);
  void unsignedInteger(std::uint64_t u);
  void boolean(bool b) { out += b ? "true" : "false"; }
  void null() { out += "null"; }
  void value(const Value& v);
  void raw(const RawJSON& r);
};

// Walks a text that has already been checked.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // First byte of the next value: '{' '[' '"' 't' 'f' 'n' or a number's.
  char peek();
  std::string_view skip();  // one value; its exact text
  std::string string();     // a string value, unescaped, bad UTF-8 as U+FFFD
  std::string_view number();
  bool boolean();
  void null();
  void beginObject();
  bool nextMember(std::string& key);  // false after the closing brace
  void beginArray();
  bool nextElement();  // false after the closing bracket

 private:
  void space();
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Where a decode is, for the texts of type errors.
struct DecodeContext {
  std::string_view structName;
  std::vector<std::string_view> fields;
  bool disallowUnknownFields = false;
  Error typeError(std::string value, std::string type) const;
  Error mismatch(char token, std::string type) const;  // value named after the token
  Error unknownField(std::string_view key) const;       // json: unknown field "key"
};

Error checkValid(std::string_view text);
std::string indent(std::string_view compactText, std::string_view indent);
std::string encodeExact(const Value& v);
bool asciiEqualFold(std::string_view a, std::string_view b);

Error decodeString(Reader& r, std::string& out, DecodeContext& ctx);
Error decodeBool(Reader& r, bool& out, DecodeContext& ctx);
Error decodeDouble(Reader& r, double& out, DecodeContext& ctx);
Error decodeSigned(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                   const char* type, DecodeContext& ctx);
Error decodeUnsigned(Reader& r, std::uint64_t& out, std::uint64_t max, const char* type,
                     DecodeContext& ctx);
Error decodeGeneric(Reader& r, Value& out, DecodeContext& ctx);
Error decodeRaw(Reader& r, RawJSON& out);

template <class T>
struct Codec;  // unsupported types fail to compile here

template <class T>
concept IsRecord = requires(const T* p) { corviJsonFields(p); };

template <class T>
struct IsSliceOrMap : std::false_type {};
template <class T>
struct IsSliceOrMap<std::vector<T>> : std::true_type {};
template <class T>
struct IsSliceOrMap<std::map<std::string, T>> : std::true_type {};

template <>
struct Codec<std::string> {
  static std::string name() { return "string"; }
  static bool empty(const std::string& v) { return v.empty(); }
  static void encode(Encoder& e, const std::string& v) { e.string(v); }
  static Error decode(Reader& r, std::string& out, DecodeContext& ctx) {
    return decodeString(r, out, ctx);
  }
};

template <>
struct Codec<bool> {
  static std::string name() { return "bool"; }
  static bool empty(bool v) { return !v; }
  static void encode(Encoder& e, bool v) { e.boolean(v); }
  static Error decode(Reader& r, bool& out, DecodeContext& ctx) { return decodeBool(r, out, ctx); }
};

template <>
struct Codec<double> {
  static std::string name() { return "float64"; }
  static bool empty(double v) { return v == 0; }
  static void encode(Encoder& e, double v) { e.number(v); }
  static Error decode(Reader& r, double& out, DecodeContext& ctx) {
    return decodeDouble(r, out, ctx);
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static std::string name() {
    constexpr std::size_t bits = sizeof(T) * 8;
    std::string n = std::is_signed_v<T> ? "int" : "uint";
    return bits == 32 ? n : n + std::to_string(bits);  // C++ int stands for Go int
  }
  static bool empty(T v) { return v == 0; }
  static void encode(Encoder& e, T v) {
    if constexpr (std::is_signed_v<T>) {
      e.integer(v);
    } else {
      e.unsignedInteger(v);
    }
  }
  static Error decode(Reader& r, T& out, DecodeContext& ctx) {
    using L = std::numeric_limits<T>;
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = out;
      Error err = decodeSigned(r, v, L::min(), L::max(), name().c_str(), ctx);
      out = static_cast<T>(v);
      return err;
    } else {
      std::uint64_t v = out;
      Error err = decodeUnsigned(r, v, L::max(), name().c_str(), ctx);
      out = static_cast<T>(v);
      return err;
    }
  }
};

template <>
struct Codec<Value> {
  static std::string name() { return "interface {}"; }
  static bool empty(const Value& v) { return v.is_null() || v.is_discarded(); }
  static void encode(Encoder& e, const Value& v) { e.value(v); }
  static Error decode(Reader& r, Value& out, DecodeContext& ctx) {
    return decodeGeneric(r, out, ctx);
  }
};

template <>
struct Codec<RawJSON> {
  static std::string name() { return "json.RawMessage"; }
  static bool empty(const RawJSON& v) { return v.bytes.empty(); }
  static void encode(Encoder& e, const RawJSON& v) { e.raw(v); }
  static Error decode(Reader& r, RawJSON& out, DecodeContext&) { return decodeRaw(r, out); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string name() { return Codec<T>::name(); }  // Go names the pointed-to type
  static bool empty(const std::optional<T>& v) {
    if constexpr (IsSliceOrMap<T>::value) {
      return !v || Codec<T>::empty(*v);
    } else {
      return !v;
    }
  }
  static void encode(Encoder& e, const std::optional<T>& v) {
    if (v) {
      Codec<T>::encode(e, *v);
    } else {
      e.null();
    }
  }
  static Error decode(Reader& r, std::optional<T>& out, DecodeContext& ctx) {
    if (r.peek() == 'n') {
      r.null();
      out.reset();
      return Error();
    }
    if (!out) out.emplace();
    return Codec<T>::decode(r, *out, ctx);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string name() { return "[]" + Codec<T>::name(); }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static void encode(Encoder& e, const std::vector<T>& v) {
    e.out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) e.out += ',';
      Codec<T>::encode(e, v[i]);
    }
    e.out += ']';
  }
  static Error decode(Reader& r, std::vector<T>& out, DecodeContext& ctx) {
    char c = r.peek();
    if (c == 'n') {
      r.null();
      out.clear();
      return Error();
    }
    if (c != '[') return ctx.mismatch(c, name());
    r.beginArray();
    std::size_t n = 0;
    // Existing elements are decoded into, as Go reuses a slice's elements.
    for (; r.nextElement(); ++n) {
      if (n == out.size()) out.emplace_back();
      if (Error err = Codec<T>::decode(r, out[n], ctx)) return err;
    }
    out.resize(n);
    return Error();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string name() { return "map[string]" + Codec<T>::name(); }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
  static void encode(Encoder& e, const std::map<std::string, T>& v) {
    e.out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) e.out += ',';
      first = false;
      e.string(key);
      e.out += ':';
      Codec<T>::encode(e, item);
    }
    e.out += '}';
  }
  static Error decode(Reader& r, std::map<std::string, T>& out, DecodeContext& ctx) {
    char c = r.peek();
    if (c == 'n') {
      r.null();
      out.clear();
      return Error();
    }
    if (c != '{') return ctx.mismatch(c, name());
    r.beginObject();
    std::string key;
    while (r.nextMember(key)) {
      T item{};
      Error err = Codec<T>::decode(r, item, ctx);
      out.insert_or_assign(key, std::move(item));
      if (err) return err;
    }
    return Error();
  }
};

template <IsRecord T>
struct Codec<T> {
  static auto spec() { return corviJsonFields(static_cast<const T*>(nullptr)); }
  static std::string name() { return std::string(spec().name); }
  static bool empty(const T&) { return false; }

  static void encode(Encoder& e, const T& v) {
    e.out += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (encodeField(e, v, f, first), ...); }, spec().fields);
    e.out += '}';
  }

  static Error decode(Reader& r, T& out, DecodeContext& ctx) {
    char c = r.peek();
    if (c == 'n') {
      r.null();
      return Error();
    }
    if (c != '{') return ctx.mismatch(c, name());
    const auto s = spec();
    const auto keys = std::apply(
        [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
        s.fields);
    r.beginObject();
    std::string key;
    while (r.nextMember(key)) {
      std::size_t index = find(keys, key);
      if (index == keys.size()) {
        if (ctx.disallowUnknownFields) return ctx.unknownField(key);
        r.skip();
        continue;
      }
      const std::string_view outerStruct = ctx.structName;
      const std::size_t depth = ctx.fields.size();
      ctx.structName = s.name;
      ctx.fields.push_back(keys[index]);
      Error err;
      std::apply(
          [&](const auto&... f) {
            std::size_t i = 0;
            ((i++ == index ? (err = decodeField(r, out, f, ctx), 0) : 0), ...);
          },
          s.fields);
      ctx.structName = outerStruct;
      ctx.fields.resize(depth);
      if (err) return err;
    }
    return Error();
  }

 private:
  template <class F>
  static void encodeField(Encoder& e, const T& v, const F& f, bool& first) {
    const auto& member = v.*(f.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if (f.omitEmpty && Codec<M>::empty(member)) return;
    if (!first) e.out += ',';
    first = false;
    e.string(f.key);
    e.out += ':';
    Codec<M>::encode(e, member);
  }

  template <class F>
  static Error decodeField(Reader& r, T& out, const F& f, DecodeContext& ctx) {
    auto& member = out.*(f.member);
    return Codec<std::remove_cvref_t<decltype(member)>>::decode(r, member, ctx);
  }

  template <std::size_t N>
  static std::size_t find(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return i;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (asciiEqualFold(keys[i], key)) return i;
    }
    return N;
  }
};

}  // namespace detail

template <class T>
Result<std::string> marshal(const T& v) {
  detail::Encoder e;
  detail::Codec<T>::encode(e, v);
  if (e.err) return e.err;
  return std::move(e.out);
}

template <class T>
Result<std::string> marshalIndent(const T& v, std::string_view indent) {
  auto text = marshal(v);
  if (!text.ok()) return text.err();
  return detail::indent(*text, indent);
}

namespace detail {
// Decodes a text that has passed the syntax check.
template <class T>
Error decodeChecked(std::string_view text, T& out, DecodeOptions options) {
  Reader r(text);
  DecodeContext ctx;
  ctx.disallowUnknownFields = options.disallowUnknownFields;
  return Codec<T>::decode(r, out, ctx);
}
}  // namespace detail

template <class T>
Error unmarshal(std::string_view text, T& out, DecodeOptions options) {
  if (Error err = detail::checkValid(text)) return err;
  return detail::decodeChecked(text, out, options);
}

template <class T>
Error unmarshalValue(const Value& v, T& out) {
  return unmarshal(detail::encodeExact(v), out);
}

}  // namespace corvi::base::json
