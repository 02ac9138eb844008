/*
 * Checks JSON text, decodes it and writes it back, with the error texts and number forms of Go's
 * encoding/json. Checker walks the grammar first and stops at the first fault. Reader then moves
 * one position over the same text and tests little on its own, so it must be given only text that
 * Checker accepted. The decode functions read tokens from Reader, leave their target alone on a
 * null unless it is generic or raw, and report mismatches through DecodeContext. In the other
 * direction Encoder appends to one string, keeps the first error and writes null in place of what
 * it cannot express.
 */
#include "base/json.h"
#include "base/jsonstream.h"
#include "base/json_strict.h"

#include "base/format.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corvi::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int kMaxDepth = 10000;  // Go's maxNestingDepth

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Eight bytes of a string at a time: whether any is a quote, a backslash,
// below 0x20 or, with `high`, above 0x7f. Most strings are long runs of
// nothing else, which a byte loop crossed at several times the cost.
constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
// Subtracting one from a zero byte sets its top bit, and ~v drops bytes whose top bit was set
// before. A borrow can mark the byte above a zero byte wrongly, but only when there is a zero
// byte, so the answer for the whole word holds; it does not tell which byte matched.
inline bool anyZeroByte(std::uint64_t v) { return ((v - kEachByte) & ~v & kHighBits) != 0; }
// The caller must have eight readable bytes at p. A true only says that one of them stops the run,
// so a byte loop has to find it.
inline bool stopsString(const char* p, bool high) {
  std::uint64_t v;
  // Copied rather than cast, since p may have any alignment.
  std::memcpy(&v, p, sizeof v);
  // The same borrow trick with 0x20: 0x1f - 0x20 sets the top bit, 0x20 - 0x20 does not. Bytes
  // above 0x7f are masked out by ~v and count only through `high`.
  const bool control = ((v - kEachByte * 0x20) & ~v & kHighBits) != 0;
  // XOR with a word of eight equal characters turns a matching byte into zero.
  return control || anyZeroByte(v ^ (kEachByte * '"')) || anyZeroByte(v ^ (kEachByte * '\\')) ||
         (high && (v & kHighBits) != 0);
}
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isHex(int c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66) and gives 15. The
  // character must already be known as a hex digit, because anything else yields a meaningless
  // number.
  return (c | 0x20) - 'a' + 10;
}

// Go's quoteChar: the byte taken as a Latin-1 rune, quoted like strconv.Quote
// but between single quotes.
std::string quoteChar(unsigned char c) {
  // The two quotes trade places against a double-quoted string: here the single quote needs the
  // backslash and the double quote does not.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string body;
  switch (c) {
    case '\\': body = R"(\\)"; break;
    case '\a': body = R"(\a)"; break;
    case '\b': body = R"(\b)"; break;
    case '\f': body = R"(\f)"; break;
    case '\n': body = R"(\n)"; break;
    case '\r': body = R"(\r)"; break;
    case '\t': body = R"(\t)"; break;
    case '\v': body = R"(\v)"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        body = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      } else if (c < 0x7F) {
        body = std::string(1, static_cast<char>(c));
      } else if (c <= 0xA0 || c == 0xAD) {  // not printable: C1 controls, NBSP, soft hyphen
        body = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      } else {
        // From 0xA1 up the byte stands for the code point of the same number, so 0xE9 is shown as
        // é even where it was part of a longer UTF-8 sequence.
        appendRune(body, c);
      }
  }
  return "'" + body + "'";
}

// The syntax check json.Unmarshal runs before decoding, with its texts.
class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  Error run() {
    // A false from value() means that fail() or failInToken() has already set err_, so it can be
    // returned as it is.
    if (!value()) return err_;
    space();
    if (i_ < s_.size()) fail("after top-level value");
    return err_;
  }

  // The first value only, as json.Decoder reads it from a stream.
  Result<std::size_t> first() {
    // The result is the offset just past the value, leading blanks included: for " 12 34" it is 3.
    // What follows the value is not looked at.
    space();
    if (peek() < 0) return newError("EOF");
    if (value()) return i_;
    // The case is recognised by its message, so this text and the one in fail() must change
    // together.
    if (err_.message() == "unexpected end of JSON input") return newError("unexpected EOF");
    return err_;
  }

 private:
  // The byte goes through unsigned char so that 0xFF is 255 and not the -1 that means end of
  // input. A NUL byte is 0 and so stays distinct from the end too.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void space() {
    while (isSpace(peek())) ++i_;
  }

  // Between tokens the end of input is "unexpected end of JSON input".
  bool fail(std::string_view context) {
    // The offset counts the bytes read up to and including the bad one, hence i_ + 1; at the end
    // of input it is the whole length.
    if (peek() < 0) {
      err_ = makeError<SyntaxError>("unexpected end of JSON input",
                                    static_cast<std::int64_t>(s_.size()));
    } else {
      err_ = makeError<SyntaxError>(
          "invalid character " + quoteChar(static_cast<unsigned char>(peek())) + " " +
              std::string(context),
          static_cast<std::int64_t>(i_ + 1));
    }
    // Returned so that a parsing method can leave with `return fail(...)`; callers pass the false
    // up without touching err_ again.
    return false;
  }
  // Inside a token Go meets the end of input as a blank, and names it.
  bool failInToken(std::string_view context) {
    if (peek() >= 0) return fail(context);
    // For the input "tru" this gives: invalid character ' ' in literal true (expecting 'e').
    err_ = makeError<SyntaxError>("invalid character ' ' " + std::string(context),
                                  static_cast<std::int64_t>(s_.size()));
    return false;
  }

  bool value() {
    // Blanks before a value are taken here, blanks after it are left to the caller. The end of
    // input is -1, matches no case and ends in fail().
    space();
    const int c = peek();
    switch (c) {
      case '{': return object();
      case '[': return array();
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return fail("looking for beginning of value");
    }
  }

  bool object() {
    // Objects and arrays share the counter, which also bounds the recursion through value(). The
    // count rises before the test, so 10000 levels pass and the next one fails, with i_ still on
    // its bracket so that the message names it.
    if (++depth_ > kMaxDepth) return fail("exceeded max depth");
    ++i_;
    space();
    if (peek() == '}') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      // A closing brace after a comma also arrives here, which is how {"a":1,} is refused. Only
      // the brace directly after the opening one makes an empty object.
      if (peek() != '"') return fail("looking for beginning of object key string");
      if (!string()) return false;
      space();
      if (peek() != ':') return fail("after object key");
      ++i_;
      if (!value()) return false;
      space();
      if (peek() == ',') {
        ++i_;
        // The loop's head looks for the quote at once, so blanks after the comma must be gone by
        // then. array() can do without this because value() skips them itself.
        space();
        continue;
      }
      if (peek() != '}') return fail("after object key:value pair");
      ++i_;
      --depth_;
      return true;
    }
  }

  bool array() {
    if (++depth_ > kMaxDepth) return fail("exceeded max depth");
    ++i_;
    space();
    if (peek() == ']') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      // After a comma a value is required, so [1,] fails here on the bracket.
      if (!value()) return false;
      space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ']') return fail("after array element");
      ++i_;
      --depth_;
      return true;
    }
  }

  bool string() {
    ++i_;
    for (;;) {
      // Plain characters go by in runs.
      while (i_ + 8 <= s_.size() && !stopsString(s_.data() + i_, false)) i_ += 8;
      // Finishes what the eight-byte steps left: the tail shorter than eight bytes, or the word
      // that holds the stopping byte, whose exact place is found here.
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        // Bytes above 0x7f pass unexamined: malformed UTF-8 is no syntax error, and
        // Reader::string() replaces it when decoding.
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;
      }
      const int c = peek();
      // peek() is at the end here, so fail() uses its end-of-input text and ignores the context.
      if (c < 0) return fail("");
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("in string literal");
      ++i_;
      if (c != '\\') continue;
      const int e = peek();
      if (e == 'u') {
        ++i_;
        // i_ moves with k, so it stands on the first character that is no hex digit when the error
        // is made. Whether surrogates pair up is not a matter of syntax and is settled in
        // Reader::string().
        for (int k = 0; k < 4; ++k, ++i_) {
          if (!isHex(peek())) return failInToken("in \\u hexadecimal character escape");
        }
      } else if (e >= 0 && std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) !=
                               std::string_view::npos) {
        ++i_;
      } else {
        return failInToken("in string escape code");
      }
    }
  }

  bool digits() {
    while (isDigit(peek())) ++i_;
    return true;
  }

  bool number() {
    if (peek() == '-') {
      ++i_;
      if (!isDigit(peek())) return failInToken("in numeric literal");
    }
    // A leading zero is the whole integer part. For "01" the number ends after the 0, and the
    // caller then fails on the '1' as text after a finished value.
    if (peek() == '0') {
      ++i_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++i_;
      // At least one digit must follow the point, as it must the exponent mark below, so "1." and
      // "1e" are refused although many number parsers take them.
      if (!isDigit(peek())) return failInToken("after decimal point in numeric literal");
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!isDigit(peek())) return failInToken("in exponent of numeric literal");
      digits();
    }
    return true;
  }

  bool literal(std::string_view word) {
    // value() chose the word by its first letter, so comparison starts at the second.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (peek() != word[k]) {
        return failInToken("in literal " + std::string(word) + " (expecting " +
                           quoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  Error err_;
};

// strconv.ParseFloat for a valid JSON number: correctly rounded, an
// underflow gives a signed zero, an overflow nothing.
std::optional<double> parseFloat(std::string_view text) {
  double v = 0;
  // from_chars takes no account of the locale. It reports overflow and underflow with the same
  // code and leaves v alone, which is why the text is examined again below.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc() && std::isfinite(v)) return v;
  if (ec != std::errc::result_out_of_range && ec != std::errc()) return std::nullopt;
  // Out of range: the decimal magnitude tells an overflow from an underflow.
  const bool negative = text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  long long exponent = 0;
  if (auto e = digits.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = digits.substr(e + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    const bool expNegative = !exp.empty() && exp.front() == '-';
    if (expNegative) exp.remove_prefix(1);
    // The cap keeps an exponent of many digits from overflowing the counter; 100000 is far beyond
    // the range of a double either way.
    for (char c : exp) exponent = std::min(exponent * 10 + (c - '0'), 100000LL);
    if (expNegative) exponent = -exponent;
    digits = digits.substr(0, e);
  }
  // Without a point find() gives npos, and min() turns that into the end of the digits, where the
  // point would stand.
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_not_of("0.");
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  // The power of ten of the first nonzero digit. "123.4" has point 3 and first 0, so 2; "0.005"
  // has point 1 and first 4, so -3.
  const long long magnitude = first < point ? static_cast<long long>(point - first) - 1
                                            : -static_cast<long long>(first - point);
  // Only the sign matters, since the value is known to be out of range: 1e400 gives 400 and is an
  // overflow, 1e-400 gives -400 and becomes zero.
  if (magnitude + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

std::optional<Value> genericNumber(std::string_view text) {
  const char* end = text.data() + text.size();
  // Whole numbers keep all their digits where 64 bits can hold them: signed first, then unsigned
  // from 9223372036854775808, then double from 18446744073709551616. "-0" goes to double because
  // an integer would lose its sign. Nothing is returned only where the double overflows, as for
  // 1e400.
  if (text.find_first_of(".eE") == std::string_view::npos && text != "-0") {
    std::int64_t i = 0;
    if (auto r = std::from_chars(text.data(), end, i); r.ec == std::errc() && r.ptr == end) {
      return Value(i);
    }
    std::uint64_t u = 0;
    if (auto r = std::from_chars(text.data(), end, u); r.ec == std::errc() && r.ptr == end) {
      return Value(u);
    }
  }
  auto f = parseFloat(text);
  if (!f) return std::nullopt;
  return Value(*f);
}

std::string tokenKind(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    // Digits and the minus sign end up here. The decoders below take null before they ask for a
    // kind, so 'n' has no case.
    default: return "number";
  }
}

// ECMAScript number-to-string as Go's float encoder writes a float64: the
// shortest digits that round-trip, in plain notation unless tiny or huge.
std::string formatFloat(double f) {
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, ec == std::errc() ? end : buf);
  const double a = std::fabs(f);
  // Zero is below 1e-6 as well and has to be kept out, or it would be written as 0e+00.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const std::size_t n = sci.size();
    // to_chars pads the exponent to two digits. Only negative ones need trimming, since a positive
    // exponent in this branch is at least 21.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      sci.erase(n - 2, 1);  // e-07 -> e-7
    }
    return sci;
  }
  // Plain notation from the shortest digits; to_chars' fixed form would
  // print every digit of a large integer (2^64 as 18446744073709551616).
  const std::size_t e = sci.find('e');
  // atoi reads the sign and the padding too: from "1.5e+03" it gets 3.
  const int exponent = std::atoi(sci.c_str() + e + 1);
  std::string sign, digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] == '-') {
      sign = "-";
    } else if (sci[i] != '.') {
      digits += sci[i];
    }
  }
  // The sign was collected from the text, so negative zero comes out as -0.
  if (a == 0) return sign + "0";
  // 1.5e-03 has the digits 15 and exponent -3: two zeros go after the point, which gives 0.0015.
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  // The count of digits before the point. 1.2345e+02 has whole = 3 and gives 123.45; 1e+20 has a
  // single digit and is filled up with 20 zeros.
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace

UnmarshalTypeError::UnmarshalTypeError(std::string value, std::string type,
                                       std::string structName, std::string field)
    : value_(std::move(value)),
      type_(std::move(type)),
      struct_(std::move(structName)),
      field_(std::move(field)) {}

std::string UnmarshalTypeError::message() const {
  if (!struct_.empty() || !field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into Go struct field " + struct_ + "." +
           field_ + " of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
}

namespace detail {

// ---- encoding ----

void Encoder::string(std::string_view s) {
  const auto asIs = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (asIs(b)) {
      // A run of bytes written as they are goes out in one append.
      std::size_t end = i + 1;
      while (end < s.size() && asIs(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      }
      ++i;
      continue;
    }
    const auto [r, width] = decodeRune(s, i);
    // A width of 1 marks a byte that is not valid UTF-8, and each such byte gets its own escape. A
    // real U+FFFD in the text is three bytes wide and is copied like other characters.
    if (r == kRuneError && width == 1) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Both are legal in a JSON string but count as line ends in older JavaScript, so they are
    // written as escapes.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

void Encoder::number(double f) {
  if (std::isfinite(f)) {
    out += formatFloat(f);
    return;
  }
  // Only the first error is kept. Encoding goes on and null is written below, so the output keeps
  // its commas and brackets in order.
  if (!err) {
    err = newError(std::string("json: unsupported value: ") +
                   (std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
  }
  out += "null";
}

void Encoder::integer(std::int64_t i) { out += std::to_string(i); }
void Encoder::unsignedInteger(std::uint64_t u) { out += std::to_string(u); }

void Encoder::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: boolean(v.get<bool>()); return;
    case Value::value_t::number_integer:
      // Without exactIntegers a whole number is written as the float64 that Go's generic decoding
      // would make of it: 9007199254740993 comes out as 9007199254740992, and 18446744073709551615
      // as 18446744073709552000.
      if (exactIntegers) {
        integer(v.get<std::int64_t>());
      } else {
        number(static_cast<double>(v.get<std::int64_t>()));
      }
      return;
    case Value::value_t::number_unsigned:
      if (exactIntegers) {
        unsignedInteger(v.get<std::uint64_t>());
      } else {
        number(static_cast<double>(v.get<std::uint64_t>()));
      }
      return;
    case Value::value_t::number_float: number(v.get<double>()); return;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        string(key);
        out += ':';
        value(item);
      }
      out += '}';
      return;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        value(item);
      }
      out += ']';
      return;
    }
    default: null(); return;  // null, discarded, binary
  }
}

void Encoder::raw(const RawJSON& r) {
  if (r.bytes.empty()) {
    null();
    return;
  }
  // One call both checks the caller's bytes and removes blanks and escapes HTML characters, so
  // invalid text never reaches `out`.
  auto text = compact(r.bytes, true);
  if (!text.ok()) {
    if (!err) {
      err = wrapError(
          "json: error calling MarshalJSON for type json.RawMessage: " + text.err().message(),
          text.err());
    }
    null();
    return;
  }
  out += *text;
}

std::string indent(std::string_view compactText, std::string_view indentUnit) {
  std::string out;
  int depth = 0;
  // needIndent means that the last character outside a string opened a container whose first item
  // has not come yet; depth is raised only when it does. The input must be free of blanks between
  // tokens, since the loop would copy them.
  bool needIndent = false, inString = false, escaped = false;
  auto newline = [&] {
    out += '\n';
    for (int k = 0; k < depth; ++k) out += indentUnit;
  };
  for (char c : compactText) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Opening brackets delay their line break so that {} and [] stay whole.
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Still set at the closing bracket, it means an empty container: depth was never raised
        // for it, so it must not be lowered, and {} stays on one line.
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string encodeExact(const Value& v) {
  Encoder e;
  e.exactIntegers = true;
  e.value(v);
  return std::move(e.out);
}

Error checkValid(std::string_view text) { return Checker(text).run(); }

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, without regard to the locale. Bytes above 0x7f have to be equal as
    // they are.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// ---- reading checked text ----

void Reader::space() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

// Skips blanks but leaves the token itself, so it can be called repeatedly. '\0' stands for the
// end of the text.
char Reader::peek() {
  space();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Passes one value and returns it as a view into the text, without the blanks around it. On
// {"a":[1]},2 it returns the object and stops on the comma. Brackets are only counted, not matched
// by kind, which the syntax check has done.
std::string_view Reader::skip() {
  space();
  const std::size_t start = pos_;
  int depth = 0;
  bool inString = false, escaped = false;
  for (; pos_ < text_.size(); ++pos_) {
    const char c = text_[pos_];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        // At depth 0 the string is the value itself; deeper down it is a key or a member and the
        // walk goes on.
        if (depth == 0) {
          ++pos_;
          break;
        }
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;  // end of an enclosing container: a scalar ended
      if (--depth == 0) {
        ++pos_;
        break;
      }
    } else if (depth == 0 && (c == ',' || isSpace(c))) {
      break;
    }
  }
  return text_.substr(start, pos_ - start);
}

std::string Reader::string() {
  space();
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    // Plain ASCII goes over in runs: most strings are nothing else.
    std::size_t run = pos_;
    while (run + 8 <= text_.size() && !stopsString(text_.data() + run, true)) run += 8;
    // No bound is tested: the syntax check has proved that a closing quote comes.
    for (unsigned char b; (b = static_cast<unsigned char>(text_[run])) != '"' && b != '\\' && b < 0x80;) ++run;
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [&](std::size_t at) {
            char32_t r = 0;
            for (std::size_t k = 0; k < 4; ++k) r = r * 16 + hexValue(text_[at + k]);
            return r;
          };
          char32_t r = hex4(pos_);
          pos_ += 4;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // Only a high surrogate followed by a low one makes a rune.
            const bool pair = r < 0xDC00 && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
                              text_[pos_ + 1] == 'u' && isHex(text_[pos_ + 2]) &&
                              isHex(text_[pos_ + 3]) && isHex(text_[pos_ + 4]) &&
                              isHex(text_[pos_ + 5]);
            // Where no complete second escape follows, low stays 0 and nothing is read beyond the
            // text.
            const char32_t low = pair ? hex4(pos_ + 2) : 0;
            if (pair && low >= 0xDC00 && low <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              r = 0xFFFD;
            }
          }
          appendRune(out, r);
          break;
        }
        default: out += e;  // " \ /
      }
      continue;
    }
    const auto [r, width] = decodeRune(text_, pos_);
    // As in the encoder, width 1 marks an invalid byte; each one is replaced by U+FFFD and the
    // walk resumes at the next byte.
    if (r == kRuneError && width == 1) {
      appendRune(out, kRuneError);
      ++pos_;
    } else {
      out.append(text_.substr(pos_, width));
      pos_ += width;
    }
  }
}

std::string_view Reader::number() {
  space();
  const std::size_t start = pos_;
  // Gathers the characters a number can hold without checking their order, which the syntax check
  // has done. A comma, a bracket or a blank ends it.
  while (pos_ < text_.size() &&
         std::string_view("+-.0123456789eE").find(text_[pos_]) != std::string_view::npos) {
    ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

bool Reader::boolean() {
  // Only the first letter is looked at, so the caller must have seen a t or an f; the step is then
  // the length of "true" or "false".
  const bool v = peek() == 't';
  pos_ += v ? 4 : 5;
  return v;
}

void Reader::null() {
  space();
  pos_ += 4;
}

void Reader::beginObject() {
  space();
  ++pos_;
}

// Called once before each member. After a true the reader stands behind the colon, and the caller
// must consume exactly one value before the next call; after a false the closing brace is
// consumed.
bool Reader::nextMember(std::string& key) {
  space();
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  // The comma belongs to the call for the member after it, so first and later members need no
  // separate handling.
  if (text_[pos_] == ',') ++pos_;
  key = string();
  space();
  ++pos_;  // colon
  return true;
}

void Reader::beginArray() {
  space();
  ++pos_;
}

// The same contract as nextMember(): a true must be followed by reading or skipping one value, a
// false has consumed the closing bracket.
bool Reader::nextElement() {
  space();
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') ++pos_;
  return true;
}

// ---- decoding ----

Error DecodeContext::typeError(std::string value, std::string type) const {
  std::string path;
  // The names are joined in the order they are held, so "a" and "b" are reported as a.b.
  for (std::string_view f : fields) {
    if (!path.empty()) path += '.';
    path += f;
  }
  return makeError<UnmarshalTypeError>(std::move(value), std::move(type),
                                       std::string(structName), std::move(path));
}

Error DecodeContext::mismatch(char token, std::string type) const {
  return typeError(tokenKind(token), std::move(type));
}

Error DecodeContext::unknownField(std::string_view key) const {
  return newError("json: unknown field " + goQuote(key));
}

Error decodeString(Reader& r, std::string& out, DecodeContext& ctx) {
  const char c = r.peek();
  // A null is consumed and leaves `out` as it was, as Go does for a plain string; the number and
  // bool decoders do the same. On a mismatch the value is not consumed.
  if (c == 'n') {
    r.null();
  } else if (c == '"') {
    out = r.string();
  } else {
    return ctx.mismatch(c, "string");
  }
  return Error();
}

Error decodeBool(Reader& r, bool& out, DecodeContext& ctx) {
  const char c = r.peek();
  if (c == 'n') {
    r.null();
  } else if (c == 't' || c == 'f') {
    out = r.boolean();
  } else {
    return ctx.mismatch(c, "bool");
  }
  return Error();
}

Error decodeDouble(Reader& r, double& out, DecodeContext& ctx) {
  const char c = r.peek();
  if (c == 'n') {
    r.null();
    return Error();
  }
  if (c != '-' && !isDigit(c)) return ctx.mismatch(c, "float64");
  const std::string_view text = r.number();
  auto v = parseFloat(text);
  // For checked text this means an overflow, such as 1e400. An underflow is accepted as zero.
  if (!v) return ctx.typeError("number " + std::string(text), "float64");
  out = *v;
  return Error();
}

Error decodeSigned(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                   const char* type, DecodeContext& ctx) {
  const char c = r.peek();
  if (c == 'n') {
    r.null();
    return Error();
  }
  if (c != '-' && !isDigit(c)) return ctx.mismatch(c, type);
  const std::string_view text = r.number();
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so 1.0 and 1e3 are refused for an integer even though their
  // values are whole. With max 127, 300 is reported as "number 300", and `out` keeps its value.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return ctx.typeError("number " + std::string(text), type);
  }
  out = v;
  return Error();
}

Error decodeUnsigned(Reader& r, std::uint64_t& out, std::uint64_t max, const char* type,
                     DecodeContext& ctx) {
  const char c = r.peek();
  if (c == 'n') {
    r.null();
    return Error();
  }
  // The minus sign is let through on purpose: from_chars then refuses it for an unsigned type, and
  // -1 is reported with its digits and not just as a number.
  if (c != '-' && !isDigit(c)) return ctx.mismatch(c, type);
  const std::string_view text = r.number();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) {
    return ctx.typeError("number " + std::string(text), type);
  }
  out = v;
  return Error();
}

// Iterative: the syntax check lets values nest 10000 deep.
Error decodeGeneric(Reader& r, Value& out, DecodeContext& ctx) {
  // The pointers stay valid because a container gets its next item only after the one before is
  // complete and popped. An array that reallocates therefore moves no value that a later entry
  // here still points to.
  std::vector<Value*> open;  // containers being filled; only the last one grows
  // Stores a scalar at once, but only opens a container and pushes it; the loop below fills it.
  auto start = [&](Value& slot) -> Error {
    switch (r.peek()) {
      case 'n':
        r.null();
        slot = nullptr;
        return Error();
      case 't':
      case 'f': slot = r.boolean(); return Error();
      case '"': slot = r.string(); return Error();
      case '{':
        slot = Value::object();
        r.beginObject();
        open.push_back(&slot);
        return Error();
      case '[':
        slot = Value::array();
        r.beginArray();
        open.push_back(&slot);
        return Error();
      default: {
        const std::string_view text = r.number();
        auto v = genericNumber(text);
        if (!v) return ctx.typeError("number " + std::string(text), "float64");
        slot = std::move(*v);
        return Error();
      }
    }
  };
  if (Error err = start(out)) return err;
  std::string key;
  while (!open.empty()) {
    Value& top = *open.back();
    Value* slot = nullptr;
    if (top.is_object()) {
      if (r.nextMember(key)) slot = &top[key];  // a repeated key replaces the earlier value
    } else if (r.nextElement()) {
      // A placeholder is added first so that there is an element to point to; start() then
      // overwrites it.
      top.push_back(nullptr);
      slot = &top.back();
    }
    // The container has ended and its closing bracket is consumed, so work goes on with the one
    // around it.
    if (slot == nullptr) {
      open.pop_back();
      continue;
    }
    if (Error err = start(*slot)) return err;
  }
  return Error();
}

Error decodeRaw(Reader& r, RawJSON& out) {
  // The bytes are copied, so they do not depend on the text being read. Blanks inside stay, and a
  // null is kept as its four letters instead of leaving `out` alone.
  out.bytes = std::string(r.skip());
  return Error();
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  Value v;
  if (Error err = unmarshal(text, v)) return err;
  return v;
}

bool valid(std::string_view text) { return !detail::checkValid(text); }

Result<std::size_t> firstValueLength(std::string_view text) { return Checker(text).first(); }

Result<std::string> compact(std::string_view text, bool escapeHTML) {
  // Checking first lets the loop below track nothing but strings and escapes.
  if (Error err = detail::checkValid(text)) return err;
  std::string out;
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out += static_cast<char>(c);
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inString = false;
    }
    // In valid JSON these characters occur only inside strings and never right after a backslash,
    // so an escape can replace them without changing the value.
    if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    } else if (escapeHTML && c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & ~1) == 0xA8) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The mask above accepts both, and
      // the low four bits of the last byte supply the final 8 or 9.
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(text[i + 2]) & 0xF];
      // Two bytes here and one from the loop make up the three of the character.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string encode(const Value& v) {
  detail::Encoder e;
  // exactIntegers is not set, so large integers are rounded as float64; encodeExact() keeps them.
  // A NaN or an infinity comes out as null and the caller gets no error.
  e.value(v);
  return std::move(e.out);
}

std::string encodeIndent(const Value& v, std::string_view indentUnit) {
  // encode() writes no blanks between tokens, which indent() relies on.
  return detail::indent(encode(v), indentUnit);
}

bool keyMatches(std::string_view key, std::string_view name) {
  return detail::asciiEqualFold(key, name);
}

bool onlyKnownMembers(const Value& object, std::initializer_list<std::string_view> known) {
  // Something that is not an object has no members to object to and passes; its type has to be
  // checked elsewhere. For an object only its own keys are compared, not those of nested ones.
  if (!object.is_object()) return true;
  for (const auto& item : object.items()) {
    bool found = false;
    for (std::string_view k : known) {
      if (detail::asciiEqualFold(item.key(), k)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace corvi::base::json
