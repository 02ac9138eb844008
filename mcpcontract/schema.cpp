/*
 * Checks JSON schemas and then validates instances against them, for a limited set of keywords.
 * Compiling walks the whole schema once and refuses unknown keywords, malformed values and
 * references that leave the document or lead nowhere. Validation comes second and relies on that:
 * it reads keyword values and follows references without testing them again. Both walks keep the
 * root schema at hand because a reference is resolved from the top, however deep it stands. The
 * compile step reports what is wrong and where, while validation answers only yes or no.
 */
#include "mcpcontract/schema.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <string_view>

#include "base/format.h"

namespace corvi::mcpcontract {
namespace {

using base::json::Value;

// Keywords that only describe: accepted with any value, never asserted.
const std::set<std::string, std::less<>>& annotationKeywords() {
  // Built once, on first use. With "format" in this set, {"format":"email"} lets every string
  // pass.
  static const std::set<std::string, std::less<>> words = {
      "$schema", "$id",     "$comment",        "$anchor",          "title",         "description",
      "default", "examples", "format",         "contentEncoding",  "contentMediaType", "contentSchema",
      "readOnly", "writeOnly", "deprecated"};
  return words;
}

// The names a schema may use for "type". hasType takes whatever its six tests leave over as
// "null", so a name added here needs a test there too.
const std::set<std::string, std::less<>>& typeNames() {
  static const std::set<std::string, std::less<>> names = {"string",  "number", "integer", "boolean",
                                                           "object",  "array",  "null"};
  return names;
}

// Nested schemas may refer to each other in a cycle; an instance is finite,
// but a reference that consumes nothing is not.
constexpr int maxValidationDepth = 256;

// The path is kept without its "#", so the root, an empty path, prints as "#" and a nested one as
// "#/properties/a".
base::Error schemaError(std::string_view where, std::string_view what) {
  return base::errorf("jsonschema: %s at %q", what, where.empty() ? std::string("#") : "#" + std::string(where));
}

// A JSON pointer fragment ("#/$defs/a~1b") inside `root`; null when absent.
const Value* resolvePointer(const Value& root, std::string_view ref) {
  // The caller has made sure of the leading '#'. What is left must be empty, meaning the root
  // itself, or start with '/'; an anchor name such as "#item" yields null.
  ref.remove_prefix(1);  // '#'
  const Value* at = &root;
  if (ref.empty()) return at;
  if (ref.front() != '/') return nullptr;
  ref.remove_prefix(1);
  while (true) {
    auto slash = ref.find('/');
    std::string token;
    // Undoes the pointer escapes in one pass from the left: "a~1b" becomes "a/b", and "~01"
    // becomes "~1", not "/". The token was cut at the slash before this, so a decoded slash cannot
    // split it.
    for (std::size_t i = 0; i < ref.substr(0, slash).size(); ++i) {
      char c = ref[i];
      if (c == '~' && i + 1 < ref.size() && (ref[i + 1] == '0' || ref[i + 1] == '1')) {
        token += ref[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += c;
      }
    }
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An array is indexed by plain digits only, so "-" or "+1" finds nothing.
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      std::size_t index = std::stoul(token);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    // Without a further slash this token was the last one and its value is the target. Otherwise
    // the token and its slash are dropped: "$defs/s" leaves "s" for the next round, now looked up
    // inside the value of "$defs".
    if (slash == std::string_view::npos) return at;
    ref.remove_prefix(slash + 1);
  }
}

bool isNonNegativeInteger(const Value& v) {
  // Unsigned numbers come first because the integer test below holds for them too, and reading one
  // beyond the signed range as int64 could make it look negative. Whole floats count as integers,
  // so 3.0 passes while 3.5 and -1 do not.
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && d >= 0 && std::floor(d) == d;
  }
  return false;
}

// Walks a schema and the schemas nested in it, stopping at the first error. It keeps only a
// reference to the root, which must outlive it.
class schemaChecker {
 public:
  explicit schemaChecker(const Value& root) : root_(root) {}

  base::Error check(const Value& s, const std::string& where) {
    // A boolean is a complete schema: true admits every instance, false none.
    if (s.is_boolean()) return {};
    if (!s.is_object()) return schemaError(where, "schema must be an object or a boolean");
    for (const auto& [key, v] : s.items()) {
      std::string at = where + "/" + key;
      if (auto err = checkKeyword(key, v, at)) return err;
    }
    return {};
  }

 private:
  // Checks the shape of one keyword's value and descends where it holds schemas. The validator
  // reads these values without checking their shape, so a keyword added there needs its check
  // here. An unknown keyword is an error, because ignoring it would let a misspelt limit go
  // unenforced without notice.
  base::Error checkKeyword(const std::string& key, const Value& v, const std::string& at) {
    if (annotationKeywords().count(key)) return {};
    if (key == "type") {
      auto known = [](const Value& t) { return t.is_string() && typeNames().count(t.get<std::string>()) > 0; };
      if (known(v)) return {};
      // An empty list falls through to the error; it would name no type an instance could have.
      if (v.is_array() && !v.empty()) {
        for (const auto& t : v) {
          if (!known(t)) return schemaError(at, "unknown type");
        }
        return {};
      }
      return schemaError(at, "unknown type");
    }
    if (key == "enum") return v.is_array() ? base::Error() : schemaError(at, "enum must be an array");
    if (key == "const") return {};
    if (key == "properties" || key == "$defs" || key == "definitions") {
      if (!v.is_object()) return schemaError(at, "must be an object of schemas");
      for (const auto& [name, sub] : v.items()) {
        if (auto err = check(sub, at + "/" + name)) return err;
      }
      return {};
    }
    // Each of these holds a single schema, so "additionalProperties": false passes as a boolean
    // schema.
    if (key == "additionalProperties" || key == "items" || key == "not") return check(v, at);
    if (key == "prefixItems" || key == "allOf" || key == "anyOf" || key == "oneOf") {
      if (!v.is_array() || v.empty()) return schemaError(at, "must be a non-empty array of schemas");
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (auto err = check(v[i], at + "/" + std::to_string(i))) return err;
      }
      return {};
    }
    if (key == "required") {
      if (!v.is_array()) return schemaError(at, "required must be an array of strings");
      for (const auto& name : v) {
        if (!name.is_string()) return schemaError(at, "required must be an array of strings");
      }
      return {};
    }
    if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems" ||
        key == "minProperties" || key == "maxProperties") {
      return isNonNegativeInteger(v) ? base::Error() : schemaError(at, "must be a non-negative integer");
    }
    if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum") {
      return v.is_number() ? base::Error() : schemaError(at, "must be a number");
    }
    if (key == "multipleOf") {
      // Zero must be refused because validation divides by this number.
      return v.is_number() && v.get<double>() > 0 ? base::Error() : schemaError(at, "must be a positive number");
    }
    if (key == "uniqueItems") return v.is_boolean() ? base::Error() : schemaError(at, "must be a boolean");
    if (key == "$ref") {
      if (!v.is_string()) return schemaError(at, "$ref must be a string");
      const auto& ref = v.get_ref<const std::string&>();
      // Whatever does not start with '#', the empty string included, counts as external. Wrapping
      // with %w keeps the inner error reachable through unwrap.
      if (ref.empty() || ref.front() != '#') {
        return base::errorf("jsonschema: %q: %w", ref, base::newError(externalReferenceText));
      }
      // Resolving here is what lets validation dereference the result without a null test. The
      // target is not entered from here, so a schema that refers to itself, such as {"$ref":"#"},
      // does not loop at this stage.
      if (resolvePointer(root_, ref) == nullptr) return schemaError(at, "unresolved reference");
      return {};
    }
    return schemaError(at, base::format("unsupported keyword %q", key));
  }

  const Value& root_;
};

double numberOf(const Value& v) { return v.get<double>(); }

// Goes by value, not by how the number was written: 5.0 is an integer, 5.5 is not.
bool isInteger(const Value& v) {
  if (v.is_number_integer()) return true;  // signed and unsigned
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool hasType(const Value& v, std::string_view type) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return isInteger(v);
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  return v.is_null();
}

// Code points of valid UTF-8 (the parser replaced invalid bytes already).
std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a code point, and the others start one. "é" is C3 A9 in
  // UTF-8: C3 counts, A9 does not, so the length is 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class instanceValidator {
 public:
  explicit instanceValidator(const Value& root) : root_(root) {}

  // All keywords of a schema must hold, so an empty object admits everything. The depth grows with
  // each nested schema, through plain properties as well as references. For {"$ref":"#"} the
  // instance never gets smaller, and the walk ends with false once the depth passes 256.
  bool valid(const Value& s, const Value& v, int depth) const {
    if (depth > maxValidationDepth) return false;
    if (s.is_boolean()) return s.get<bool>();
    for (const auto& [key, k] : s.items()) {
      if (!keywordHolds(s, key, k, v, depth)) return false;
    }
    return true;
  }

 private:
  bool keywordHolds(const Value& s, const std::string& key, const Value& k, const Value& v, int depth) const {
    // A text annotation such as "description" must not be read as a limit.
    if (annotationKeywords().count(key)) return true;
    if (key == "type") {
      if (k.is_string()) return hasType(v, k.get_ref<const std::string&>());
      for (const auto& t : k) {
        if (hasType(v, t.get_ref<const std::string&>())) return true;
      }
      return false;
    }
    if (key == "enum") {
      for (const auto& option : k) {
        if (option == v) return true;
      }
      return false;
    }
    if (key == "const") return k == v;
    // The reference is one keyword among others: those beside it in the same object are still
    // checked by the loop in valid.
    if (key == "$ref") return valid(*resolvePointer(root_, k.get_ref<const std::string&>()), v, depth + 1);
    if (key == "allOf" || key == "anyOf" || key == "oneOf") {
      std::size_t matched = 0;
      // Counts the matches without stopping early, as oneOf needs the exact number. With two of
      // three branches matching, anyOf holds while allOf and oneOf fail.
      for (const auto& sub : k) matched += valid(sub, v, depth + 1);
      if (key == "allOf") return matched == k.size();
      if (key == "anyOf") return matched > 0;
      return matched == 1;
    }
    if (key == "not") return !valid(k, v, depth + 1);
    // The keywords above apply to any instance. From here the instance's type decides, and an
    // object or array ignores limits meant for other types: minLength does not refuse an array.
    if (v.is_object()) return objectKeywordHolds(s, key, k, v, depth);
    if (v.is_array()) return arrayKeywordHolds(s, key, k, v, depth);
    if (v.is_string()) {
      if (key == "minLength") return codePoints(v.get_ref<const std::string&>()) >= k.get<double>();
      if (key == "maxLength") return codePoints(v.get_ref<const std::string&>()) <= k.get<double>();
    }
    if (v.is_number()) {
      double x = numberOf(v), limit = numberOf(k);
      if (key == "minimum") return x >= limit;
      if (key == "maximum") return x <= limit;
      if (key == "exclusiveMinimum") return x > limit;
      if (key == "exclusiveMaximum") return x < limit;
      if (key == "multipleOf") {
        double q = x / limit;
        // The finite test is needed because infinity equals its own floor, so an overflowing
        // quotient would otherwise pass.
        return std::isfinite(q) && std::floor(q) == q;
      }
    }
    return true;  // annotations, $defs, and keywords of other instance types
  }

  bool objectKeywordHolds(const Value& s, const std::string& key, const Value& k, const Value& v, int depth) const {
    if (key == "required") {
      for (const auto& name : k) {
        if (!v.contains(name.get_ref<const std::string&>())) return false;
      }
      return true;
    }
    if (key == "minProperties") return v.size() >= k.get<double>();
    if (key == "maxProperties") return v.size() <= k.get<double>();
    if (key == "properties") {
      for (const auto& [name, sub] : k.items()) {
        auto it = v.find(name);
        // An absent property passes; demanding its presence is the job of "required".
        if (it != v.end() && !valid(sub, *it, depth + 1)) return false;
      }
      return true;
    }
    if (key == "additionalProperties") {
      // Looks at the neighbouring "properties" of the same schema object only, so names declared
      // inside an allOf branch or behind a reference still count as additional. With the value
      // false, the first such member fails.
      auto declared = s.find("properties");
      for (const auto& [name, member] : v.items()) {
        if (declared != s.end() && declared->contains(name)) continue;
        if (!valid(k, member, depth + 1)) return false;
      }
      return true;
    }
    return true;
  }

  bool arrayKeywordHolds(const Value& s, const std::string& key, const Value& k, const Value& v, int depth) const {
    if (key == "minItems") return v.size() >= k.get<double>();
    if (key == "maxItems") return v.size() <= k.get<double>();
    if (key == "uniqueItems") {
      if (!k.get<bool>()) return true;
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Starting at i + 1 compares each pair once and no element with itself.
        for (std::size_t j = i + 1; j < v.size(); ++j) {
          if (v[i] == v[j]) return false;
        }
      }
      return true;
    }
    if (key == "prefixItems") {
      // Stops at the shorter of the two: a missing element is no failure, and extra ones are left
      // to "items".
      for (std::size_t i = 0; i < k.size() && i < v.size(); ++i) {
        if (!valid(k[i], v[i], depth + 1)) return false;
      }
      return true;
    }
    if (key == "items") {
      auto prefix = s.find("prefixItems");
      // "items" covers only what "prefixItems" does not: with two prefix schemas and five
      // elements, indexes 2 to 4 are checked here.
      std::size_t from = prefix != s.end() ? prefix->size() : 0;
      for (std::size_t i = from; i < v.size(); ++i) {
        if (!valid(k, v[i], depth + 1)) return false;
      }
      return true;
    }
    return true;
  }

  const Value& root_;
};

}  // namespace

bool compiledSchema::validate(const Value& instance) const {
  // The root serves twice, as the schema to start from and as the base for references.
  return instanceValidator(root_).valid(root_, instance, 0);
}

base::Result<std::shared_ptr<const compiledSchema>> compileSchema(const Value& schema) {
  // The error returns before any compiledSchema is made, so one obtained here has passed the
  // checks that validate depends on.
  if (auto err = schemaChecker(schema).check(schema, "")) return err;
  return std::shared_ptr<const compiledSchema>(std::make_shared<compiledSchema>(schema));
}

}  // namespace corvi::mcpcontract
