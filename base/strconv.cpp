/*
 * Parses integers, floats and bools from text by Go's rules and words the failures as Go does.
 * parseInt and parseUint share parseUintBase0, which returns a bare status so that each can put
 * its own name and the caller's full text in the error. parseFloat has goFloatLiteral check and
 * rewrite the text, then leaves the conversion to strtod_l. Both number scanners skip underscores
 * as they go and have underscoreOK judge their places afterwards, on text that still has its base
 * prefix.
 */
#include "base/strconv.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>
#include <string>

#include "base/format.h"

namespace corvi::base {
namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f'); }

Error numError(std::string_view fn, std::string_view num, std::string_view why) {
  return newError("strconv." + std::string(fn) + ": parsing " + goQuote(num) + ": " +
                  std::string(why));
}

// Go allows an underscore only between digits, or after a base prefix.
bool underscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes while "_1" fails.
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit: "1_.5" ends here.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumStatus { ok, syntax, range };

// strconv.ParseUint(s, 0, bits) without the error value.
NumStatus parseUintBase0(std::string_view s, int bits, std::uint64_t& out) {
  if (s.empty()) return NumStatus::syntax;
  const std::string_view s0 = s;
  std::uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is taken as octal, where 'x' has
    // the value 33 and is refused as a digit.
    char prefix = s.size() >= 3 ? lowerASCII(s[1]) : '\0';
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;  // a bare leading zero means octal
      // For "0" this leaves nothing to scan, and the result is the initial 0.
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so that width has its own case. For 8 bits the
  // limit is 255.
  const std::uint64_t maxVal =
      bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. In base 16 it is 2^60, as 2^60 *
  // 16 is 2^64.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    std::uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'z') {
      d = static_cast<std::uint64_t>(lowerASCII(c) - 'a' + 10);
    } else {
      return NumStatus::syntax;
    }
    // Letters up to 'z' have values up to 35, so this also refuses those beyond the base, like the
    // 2 in "0b2".
    if (d >= base) return NumStatus::syntax;
    if (n >= cutoff) return NumStatus::range;
    n *= base;
    std::uint64_t n1 = n + d;
    // The sum can wrap even when the product fitted: 18446744073709551610 + 6 becomes 0, which is
    // less than n.
    if (n1 < n || n1 > maxVal) return NumStatus::range;
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return NumStatus::syntax;
  out = n;
  return NumStatus::ok;
}

// The literal strtod should read for a Go float literal, or none when Go
// would refuse it (underscores dropped, hex needs a 'p' exponent).
std::optional<std::string> goFloatLiteral(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) out += s[i++];
  std::string rest(s.substr(i));
  for (char& c : rest) c = lowerASCII(c);
  if (rest == "inf" || rest == "infinity") return out + "inf";
  // Unlike "inf", "nan" takes no sign: i is 0 only when none was read.
  if (i == 0 && rest == "nan") return std::string("nan");
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' && lowerASCII(s[i + 1]) == 'x') {
    hex = true;
    out += "0x";
    i += 2;
  }
  bool digits = false, dot = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !dot) {
      dot = true;
      out += c;
    } else if (isDigit(c) || (hex && isHexDigit(c))) {
      digits = true;
      out += c;
    } else {
      // Stops at an exponent letter, a second dot or a stray character. What the exponent step
      // does not consume is refused by the length check near the end.
      break;
    }
  }
  if (!digits) return std::nullopt;
  bool exponent = false;
  // In hex 'e' is a digit, hence the different letter.
  if (i < s.size() && lowerASCII(s[i]) == (hex ? 'p' : 'e')) {
    out += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      exponent = true;
      out += s[i];
    }
    if (!exponent) return std::nullopt;
  }
  if (i != s.size() || (hex && !exponent)) return std::nullopt;
  // The exponent loop lets "1e_1" through as "1e1"; the check on the original text refuses it, as
  // the underscore follows a letter.
  if (underscores && !underscoreOK(s)) return std::nullopt;
  return out;
}

}  // namespace

Result<std::uint64_t> parseUint(std::string_view s, int bits) {
  std::uint64_t n = 0;
  switch (parseUintBase0(s, bits, n)) {
    case NumStatus::syntax: return numError("ParseUint", s, "invalid syntax");
    case NumStatus::range: return numError("ParseUint", s, "value out of range");
    case NumStatus::ok: break;
  }
  return n;
}

Result<std::int64_t> parseInt(std::string_view s, int bits) {
  // Kept with its sign for the error texts.
  const std::string_view s0 = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  NumStatus status = parseUintBase0(s, bits, un);
  if (status == NumStatus::syntax) return numError("ParseInt", s0, "invalid syntax");
  // The magnitude of the lowest value, one more than the highest. For 8 bits it is 128: "-128"
  // passes, "128" does not, and "-129" fails here although 129 fits 8 unsigned bits.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (status == NumStatus::range || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    return numError("ParseInt", s0, "value out of range");
  }
  // Negated while unsigned, where wrapping is defined; the lowest value has no positive signed
  // counterpart to negate.
  return neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
}

Result<double> parseFloat(std::string_view s) {
  std::optional<std::string> literal = goFloatLiteral(s);
  if (!literal) return numError("ParseFloat", s, "invalid syntax");
  // Go's syntax is locale-free; strtod's decimal point is not.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // misread.
  errno = 0;
  double value = strtod_l(literal->c_str(), nullptr, cLocale);
  // ERANGE can also mean underflow, so the infinity decides: "1e400" fails, "1e-400" returns 0. A
  // literal "inf" is infinite without ERANGE and passes.
  if (errno == ERANGE && std::isinf(value)) return numError("ParseFloat", s, "value out of range");
  return value;
}

Result<bool> parseBool(std::string_view s) {
  // Matched exactly, so mixed forms such as "tRUE" are refused.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return numError("ParseBool", s, "invalid syntax");
}

}  // namespace corvi::base
