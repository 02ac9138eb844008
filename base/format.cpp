/*
 * Formats text from a pattern by the rules of Go's fmt, and quotes strings and prints floats as
 * strconv does. A Printer walks the pattern once, collects the flags of each verb and hands the
 * argument, by its kind, to a formatter that appends to one buffer. A wrong verb or a missing
 * argument becomes a "%!" note in the text rather than a failure. vformat returns that text, while
 * verrorf also asks the Printer which argument was given to %w and wraps it. The float verbs and
 * the exported float functions share goFormatFloat.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace corvi::base {
namespace {

// Index 16 holds the letter of the 0x prefix, so picking the table picks the case of both digits
// and prefix.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// ---- strconv-like quoting ----

void appendHexByte(std::string& out, unsigned char c) {
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!validRune(r)) r = kRuneError;
  int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  // Highest digit first: the shifts are 12, 8, 4, 0 for four digits and start at 28 for eight.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s, i);
    // A replacement rune of size 1 stands for a byte that could not be decoded, so its own value
    // is printed, such as \xff. A real U+FFFD takes three bytes and goes the other way.
    if (size == 1 && r == kRuneError) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      appendEscapedRune(out, r, quote, asciiOnly);
    }
    i += size;
  }
  out += quote;
  return out;
}

std::string quoteRune(char32_t r, bool asciiOnly) {
  if (!validRune(r)) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

// Nothing can be escaped between backquotes, so a backquote, an undecodable byte, a byte order
// mark or a control character other than tab rules them out. The caller then falls back to double
// quotes.
bool canBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s, i);
    if (size == 1 && r == kRuneError) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if (size == 1 && ((r < ' ' && r != '\t') || r == 0x7f)) return false;
    i += size;
  }
  return true;
}

// ---- strconv.FormatFloat ----

// A decimal number 0.d[0]d[1]... x 10^dp without trailing zeros; zero has
// no digits and dp 0.
struct Decimal {
  std::string d;
  // The place of the decimal point, counted from the front of d: 123.45 is "12345" with dp 3, and
  // 0.05 is "5" with dp -1.
  int dp = 0;
};

// Parses std::to_chars scientific output ("d.ddde+XX") of a non-negative value.
Decimal parseScientific(std::string_view text) {
  Decimal dec;
  auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') dec.d += c;
  }
  int exp = 0;
  std::string_view es = text.substr(e + 1);
  // std::from_chars takes a leading '-' but not a '+'.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  // The text has its point after the first digit and Decimal has it before, hence the 1:
  // 1.2345e+02 gives dp 3. Zero has lost its digits above and gets dp 0.
  dec.dp = dec.d.empty() ? 0 : exp + 1;
  return dec;
}

Decimal shortestDecimal(double a, int bitSize) {
  char buf[64];
  // The digits must be the shortest for the type the value came from: 0.1f printed as a double
  // would give 0.10000000149011612.
  std::to_chars_result res = bitSize == 32
                                 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a),
                                                 std::chars_format::scientific)
                                 : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  return parseScientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// `significant` must be at least 1, since one digit stands before the point and the rest are the
// precision passed on. The 32 spare bytes hold the point and the exponent.
Decimal roundedDecimal(double a, int significant) {
  std::string buf(static_cast<std::size_t>(significant) + 32, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::scientific,
                           significant - 1);
  return parseScientific(std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())));
}

// Digits past prec are cut, not rounded, so any rounding must have been done before. "12345" with
// dp 3 and prec 2 gives 1.23e+02; missing digits are filled with zeros.
void appendE(std::string& out, const Decimal& dec, int prec, char fmt) {
  out += dec.d.empty() ? '0' : dec.d[0];
  if (prec > 0) {
    out += '.';
    int nd = static_cast<int>(dec.d.size());
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(dec.d, 1, static_cast<std::size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = dec.d.empty() ? 0 : dec.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits: e+06, but e+100.
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// "12345" with dp 3 and prec 2 gives 123.45. "5" with dp -1 gives 0.05, because j is -1 for the
// first place, which prints 0, and 0 for the second. A dp beyond the digits fills with zeros
// before the point: "12" with dp 4 is 1200.
void appendF(std::string& out, const Decimal& dec, int prec) {
  int nd = static_cast<int>(dec.d.size());
  if (dec.dp > 0) {
    int m = std::min(nd, dec.dp);
    out.append(dec.d, 0, static_cast<std::size_t>(m));
    for (; m < dec.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = dec.dp + i - 1;
      out += (j >= 0 && j < nd) ? dec.d[static_cast<std::size_t>(j)] : '0';
    }
  }
}

// strconv.FormatFloat for the formats e E f F g G; prec < 0 is shortest.
std::string goFormatFloat(double v, char fmt, int prec, int bitSize) {
  if (bitSize == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit rather than v < 0, so that negative zero keeps its sign.
  if (std::signbit(v)) out += '-';
  double a = std::fabs(v);
  bool shortest = prec < 0;
  // Setting this bit turns an ASCII capital into its small letter, so E, F and G share the
  // branches below.
  char lower = static_cast<char>(fmt | 0x20);
  Decimal dec;
  if (shortest) {
    dec = shortestDecimal(a, bitSize);
    // The precision that shows every digit and no more: 123.45 has 5 digits and dp 3, which gives
    // 4 for e, 2 for f and 5 for g.
    int nd = static_cast<int>(dec.d.size());
    if (lower == 'e') prec = std::max(nd - 1, 0);
    if (lower == 'f') prec = std::max(nd - dec.dp, 0);
    if (lower == 'g') prec = nd;
  } else if (lower == 'e' || lower == 'f') {
    // Exactly rounded, the same text as Go's for a given precision.
    std::string buf(static_cast<std::size_t>(prec) + 400, '\0');
    // The 400 spare bytes cover the 309 digits the largest double has before its point.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), a,
                             lower == 'e' ? std::chars_format::scientific : std::chars_format::fixed, prec);
    std::string text(buf.data(), res.ptr);
    if (fmt == 'E') std::replace(text.begin(), text.end(), 'e', 'E');
    return out + text;
  } else {
    // Here the precision counts significant digits, and there must be at least one.
    if (prec == 0) prec = 1;
    dec = roundedDecimal(a, prec);
  }
  int nd = static_cast<int>(dec.d.size());
  if (lower == 'e') {
    appendE(out, dec, prec, fmt);
  } else if (lower == 'f') {
    appendF(out, dec, prec);
  } else {
    int eprec = prec;
    if (eprec > nd && nd >= dec.dp) eprec = nd;
    // Shortest %v/%g switches to exponent form at 1e+06 and below 1e-04.
    if (shortest) eprec = 6;
    // The exponent as it would be printed. 1234567 has 6 and becomes 1.234567e+06 in shortest
    // form; 0.0001 has -4 and stays as it is.
    int exp = dec.dp - 1;
    if (exp < -4 || exp >= eprec) {
      if (prec > nd) prec = nd;
      appendE(out, dec, prec - 1, fmt == 'G' ? 'E' : 'e');
    } else {
      // From here prec counts significant digits, and appendF wants those after the point. For
      // %.10g of 123.45 it drops from 10 to the 5 digits there are, less 3 before the point, so 2
      // are written and no trailing zeros.
      if (prec > dec.dp) prec = nd;
      appendF(out, dec, std::max(prec - dec.dp, 0));
    }
  }
  return out;
}

// ---- the printer (fmt's pp and fmt types) ----

struct Flags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // For the v verb, run moves '#' and '+' here, so that %#v asks for Go syntax without also
  // meaning the 0x prefix or the kept decimal point.
  bool plusV = false, sharpV = false;
  // These tell an absent number from a zero: %.0f and %f print differently.
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

const char* typeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::String: return "string";
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return a.isFloat32() ? "float32" : "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Err: return "error";
    case FmtArg::Kind::Strings: return "[]string";
  }
  return "?";
}

bool tooLarge(int x) { return x > 1000000 || x < -1000000; }

// Serves one run: the text is moved out at the end. wrapped() has its answer only after that run.
class Printer {
 public:
  explicit Printer(bool wrapErrs) : wrapErrs_(wrapErrs) {}

  std::string run(std::string_view format, const std::vector<FmtArg>& args);
  std::optional<std::size_t> wrapped() const { return wrapped_; }

 private:
  void writePadding(int n) {
    // A count of zero or less writes nothing, so callers can pass width minus length unchecked.
    if (n > 0) out_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
  }
  void pad(std::string_view b) {
    if (!f_.widPresent || f_.wid == 0) {
      out_ += b;
      return;
    }
    // The width counts runes, not bytes, so a two-byte letter in a width of 3 gets two spaces.
    int width = f_.wid - static_cast<int>(runeCount(b));
    if (!f_.minus) {
      writePadding(width);
      out_ += b;
    } else {
      out_ += b;
      writePadding(width);
    }
  }
  // For text that has its zeros already or must not have them. The flag is put back because the
  // elements of a list are printed one after another with the same flags.
  void padNoZero(std::string_view b) {
    bool oldZero = f_.zero;
    f_.zero = false;
    pad(b);
    f_.zero = oldZero;
  }
  // The precision counts runes and the cut falls between two of them, so no character is split.
  // Precision 0 gives empty text.
  std::string_view truncate(std::string_view s) const {
    if (!f_.precPresent) return s;
    int n = f_.prec;
    for (std::size_t i = 0; i < s.size();) {
      if (--n < 0) return s.substr(0, i);
      i += decodeRune(s, i).size;
    }
    return s;
  }

  void printArg(const FmtArg& a, char32_t verb);
  void badVerb(const FmtArg* a, char32_t verb);
  void fmtString(std::string_view s, char32_t verb);
  void fmtSx(std::string_view s, std::string_view digits);
  void fmtQ(std::string_view s);
  void fmtInteger(std::uint64_t u, bool isSigned, char32_t verb);
  void fmtIntegerBase(std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits);
  void fmtUnicode(std::uint64_t u);
  void fmtFloat(double v, int size, char32_t verb);
  void fmtFloatWith(double v, int size, char verb, int prec);
  void fmtList(const FmtArg& a, char32_t verb);

  bool wrapErrs_;
  std::string out_;
  Flags f_;
  // The index of the first error printed with %w, empty if there was none or if wrapErrs_ is
  // false.
  std::optional<std::size_t> wrapped_;
  // Set by run before each verb's printArg, which has no other way to know the position of its
  // argument.
  std::size_t argIndex_ = 0;
};

// Writes a note such as %!d(string=hi). The value goes back through printArg with 'v', which each
// kind accepts, so the two do not call each other again.
void Printer::badVerb(const FmtArg* a, char32_t verb) {
  out_ += "%!";
  appendRune(out_, verb);
  out_ += '(';
  if (a == nullptr || (a->kind() == FmtArg::Kind::Err && !a->err())) {
    out_ += "<nil>";
  } else {
    out_ += typeName(*a);
    out_ += '=';
    printArg(*a, 'v');
  }
  out_ += ')';
}

void Printer::printArg(const FmtArg& a, char32_t verb) {
  switch (a.kind()) {
    case FmtArg::Kind::String:
      fmtString(a.str(), verb);
      return;
    case FmtArg::Kind::Int:
      fmtInteger(static_cast<std::uint64_t>(a.i()), true, verb);
      return;
    case FmtArg::Kind::Uint:
      fmtInteger(a.u(), false, verb);
      return;
    case FmtArg::Kind::Float:
      fmtFloat(a.f(), a.isFloat32() ? 32 : 64, verb);
      return;
    case FmtArg::Kind::Bool:
      if (verb == 't' || verb == 'v') {
        pad(a.b() ? "true" : "false");
      } else {
        badVerb(&a, verb);
      }
      return;
    case FmtArg::Kind::Err:
      // An empty error has no message to print: %v gives <nil>, while %s or %w gives a note such
      // as %!s(<nil>). With %w nothing is recorded, so verrorf then builds a plain error.
      if (!a.err()) {
        if (verb == 'v') {
          pad("<nil>");
        } else {
          badVerb(nullptr, verb);
        }
        return;
      }
      if (verb == 'w') {
        // A later %w still prints its message, but the first one stays the cause.
        if (wrapErrs_ && !wrapped_) wrapped_ = argIndex_;
        verb = 'v';
      }
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        fmtString(a.err().message(), verb);
      } else {
        badVerb(&a, verb);
      }
      return;
    case FmtArg::Kind::Strings:
      fmtList(a, verb);
      return;
  }
}

// With %#v the list reads []string{"a", "b"}, otherwise [a b]. Width, precision and verb apply to
// each element, so a wrong verb leaves a note for each of them.
void Printer::fmtList(const FmtArg& a, char32_t verb) {
  const auto& list = a.list();
  if (f_.sharpV) {
    out_ += "[]string{";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ", ";
      fmtQ(list[i]);
    }
    out_ += '}';
    return;
  }
  out_ += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out_ += ' ';
    fmtString(list[i], verb);
  }
  out_ += ']';
}

void Printer::fmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        fmtQ(s);
      } else {
        pad(truncate(s));
      }
      return;
    case 's': pad(truncate(s)); return;
    case 'x': fmtSx(s, kLowerHex); return;
    case 'X': fmtSx(s, kUpperHex); return;
    case 'q': fmtQ(s); return;
    default: {
      // badVerb needs an argument to take the type name and the value from, and an element of a
      // list has none of its own.
      FmtArg arg(s);
      badVerb(&arg, verb);
      return;
    }
  }
}

// The width is worked out before anything is written, since left padding comes first. "hi" with
// both ' ' and '#' takes 2 * 2 digits, doubled for the prefixes, and one space: 9 characters, 0x68
// 0x69.
void Printer::fmtSx(std::string_view s, std::string_view digits) {
  int length = static_cast<int>(s.size());
  // Here the precision counts bytes of input, not runes or digits.
  if (f_.precPresent && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // With no bytes to show there is no prefix either, just the padding.
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    // Bytes set apart by spaces each get their own prefix; without the space flag the one written
    // above serves for them all.
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.widPresent && f_.wid > width && f_.minus) writePadding(f_.wid - width);
}

void Printer::fmtQ(std::string_view s) {
  // Cut before quoting, so that the precision counts runes of the value and cannot split an
  // escape.
  s = truncate(s);
  if (f_.sharp && canBackquote(s)) {
    pad("`" + std::string(s) + "`");
    return;
  }
  pad(quoteWith(s, '"', f_.plus));
}

void Printer::fmtInteger(std::uint64_t u, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      // Unsigned values under %#v print in hex, 255 as 0xff, while signed ones stay decimal. run
      // has cleared '#', so it is switched on for this one call.
      if (f_.sharpV && !isSigned) {
        bool oldSharp = f_.sharp;
        f_.sharp = true;
        fmtIntegerBase(u, 16, false, 'v', kLowerHex);
        f_.sharp = oldSharp;
      } else {
        fmtIntegerBase(u, 10, isSigned, verb, kLowerHex);
      }
      return;
    case 'd': fmtIntegerBase(u, 10, isSigned, verb, kLowerHex); return;
    case 'b': fmtIntegerBase(u, 2, isSigned, verb, kLowerHex); return;
    case 'o':
    case 'O': fmtIntegerBase(u, 8, isSigned, verb, kLowerHex); return;
    case 'x': fmtIntegerBase(u, 16, isSigned, verb, kLowerHex); return;
    case 'X': fmtIntegerBase(u, 16, isSigned, verb, kUpperHex); return;
    case 'c': {
      // A negative number arrives as a huge unsigned one, so it too ends as the replacement rune.
      char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
      std::string b;
      appendRune(b, r);
      pad(b);
      return;
    }
    case 'q': {
      char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
      if (f_.sharp && isPrint(r)) {
        std::string b = "'";
        appendRune(b, r);
        b += '\'';
        pad(b);
      } else {
        pad(quoteRune(r, f_.plus));
      }
      return;
    }
    case 'U': fmtUnicode(u); return;
    default: {
      // Cast back, so that the note shows a negative value as it was given, with the type int.
      FmtArg arg = isSigned ? FmtArg(static_cast<std::int64_t>(u)) : FmtArg(u);
      badVerb(&arg, verb);
      return;
    }
  }
}

// Digits, prefix and sign are appended in reverse and turned round once at the end: -255 with %#x
// builds ffx0- and gives -0xff.
void Printer::fmtIntegerBase(std::uint64_t u, int base, bool isSigned, char32_t verb,
                             std::string_view digits) {
  bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  // Negated as unsigned, which also works for the smallest int64, whose negation does not fit the
  // signed type.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      // Spaces even under the '0' flag, as zeros would read as a number.
      bool oldZero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.widPresent) {
    // Zero padding is treated as a precision, which puts the zeros behind the sign: %06d of -42
    // asks for 5 digits and gives -00042.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string rev;  // built right to left
  // The body runs once even for 0, which prints as one digit.
  do {
    rev += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev += '0';
  if (f_.sharp) {
    if (base == 2) rev += "b0";
    // The octal mark is a leading zero, so it is left out when there is one: 8 gives 010, but 0
    // stays 0.
    if (base == 8 && rev.back() != '0') rev += '0';
    if (base == 16) {
      rev += digits[16];
      rev += '0';
    }
  }
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev += '-';
  } else if (f_.plus) {
    rev += '+';
  } else if (f_.space) {
    rev += ' ';
  }
  std::reverse(rev.begin(), rev.end());
  // The zeros asked for are in place by now; more from pad would land in front of the sign.
  padNoZero(rev);
}

// Pads the number to at least four digits, so 0x41 gives U+0041; a larger precision raises that.
// With '#' a printable rune follows, as in U+0041 'A'.
void Printer::fmtUnicode(std::uint64_t u) {
  int prec = 4;
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  std::string hex;
  std::uint64_t v = u;
  do {
    hex.insert(hex.begin(), kUpperHex[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (static_cast<int>(hex.size()) < prec) hex.insert(0, static_cast<std::size_t>(prec) - hex.size(), '0');
  std::string b = "U+" + hex;
  if (f_.sharp && u <= kMaxRune && isPrint(static_cast<char32_t>(u))) {
    b += " '";
    appendRune(b, static_cast<char32_t>(u));
    b += '\'';
  }
  padNoZero(b);
}

// The default precision depends on the verb: shortest exact digits for v and g, six decimals for e
// and f. A precision in the pattern replaces it in fmtFloatWith.
void Printer::fmtFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v': fmtFloatWith(v, size, 'g', -1); return;
    case 'g':
    case 'G': fmtFloatWith(v, size, static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': fmtFloatWith(v, size, static_cast<char>(verb), 6); return;
    case 'F': fmtFloatWith(v, size, 'f', 6); return;
    default: {
      FmtArg arg = size == 32 ? FmtArg(static_cast<float>(v)) : FmtArg(v);
      badVerb(&arg, verb);
      return;
    }
  }
}

void Printer::fmtFloatWith(double v, int size, char verb, int prec) {
  if (f_.precPresent) prec = f_.prec;
  std::string num = goFormatFloat(v, verb, prec, size);
  // From here num starts with a sign, so the first digit or letter is at index 1 in the tests
  // below. A plus nobody asked for is dropped at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are never zero padded.
  if (num[1] == 'I' || num[1] == 'N') {
    // NaN loses the added plus unless a flag asked for a sign; an infinity keeps its own, as +Inf.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    padNoZero(num);
    return;
  }
  // '#' keeps the decimal point and, for %g, the trailing zeros.
  if (f_.sharp) {
    // The significant digits still owed. %#g of 1.5 starts with 6, counts two and adds four zeros:
    // 1.50000. For e and f it starts at 0, so at most a point is added.
    int digits = 0;
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasPoint = false;
    bool sawNonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        hasPoint = true;
      } else if (c == 'e' || c == 'E') {
        // The exponent is set aside so that the point and zeros go before it: 1e+06 becomes
        // 1.00000e+06.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        // Zeros ahead of the first other digit are not significant, so in 0.05 just the 5 counts.
        if (c != '0') sawNonzero = true;
        if (sawNonzero) --digits;
      }
    }
    if (!hasPoint) {
      // A lone 0 was not counted above but is a digit shown, so 0 becomes 0.00000 and not one zero
      // longer.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    for (; digits > 0; --digits) num += '0';
    num += tail;
  }
  // True when the sign has to be shown: '+' was asked for, or it is a minus or the space. %+08.2f
  // of 3.14159 writes +, three zeros and 3.14.
  if (f_.plus || num[0] != '+') {
    // The sign goes before any zero padding.
    if (f_.zero && !f_.minus && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      writePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

// parsenum: digits at format[i]; absent or too large gives nothing.
std::optional<int> parseNum(std::string_view format, std::size_t& i) {
  int num = 0;
  bool isNum = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before multiplying, which keeps num * 10 within int. Moving i to the end makes run
    // finish with %!(NOVERB).
    if (tooLarge(num)) {
      i = format.size();
      return std::nullopt;
    }
    num = num * 10 + (format[i] - '0');
    isNum = true;
    ++i;
  }
  if (!isNum) return std::nullopt;
  return num;
}

// intFromArg: an integer argument for '*'.
std::optional<int> intFromArg(const std::vector<FmtArg>& args, std::size_t& argNum) {
  if (argNum >= args.size()) return std::nullopt;
  // The argument is used up even if it turns out unfit, so the verbs after it still meet their own
  // arguments.
  const FmtArg& a = args[argNum++];
  std::int64_t n = 0;
  if (a.kind() == FmtArg::Kind::Int) {
    n = a.i();
  } else if (a.kind() == FmtArg::Kind::Uint && a.u() <= 10000000) {
    n = static_cast<std::int64_t>(a.u());
  } else {
    return std::nullopt;
  }
  if (n > 1000000 || n < -1000000) return std::nullopt;
  return static_cast<int>(n);
}

std::string Printer::run(std::string_view format, const std::vector<FmtArg>& args) {
  std::size_t end = format.size();
  std::size_t argNum = 0;
  for (std::size_t i = 0; i < end;) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    // Flags last for one verb and must not leak into the next.
    f_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    if (i < end && format[i] == '*') {
      ++i;
      auto w = intFromArg(args, argNum);
      f_.widPresent = w.has_value();
      f_.wid = w.value_or(0);
      if (!f_.widPresent) out_ += "%!(BADWIDTH)";
      // A negative width from an argument means left-justified: -5 for '*' acts like %-5.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
    } else {
      auto w = parseNum(format, i);
      f_.widPresent = w.has_value();
      f_.wid = w.value_or(0);
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++i;
        auto p = intFromArg(args, argNum);
        f_.precPresent = p.has_value() && *p >= 0;
        f_.prec = f_.precPresent ? *p : 0;
        if (!f_.precPresent) out_ += "%!(BADPREC)";
      } else {
        auto p = parseNum(format, i);
        // A point without digits is precision 0, so %.f prints no decimals.
        f_.precPresent = true;
        f_.prec = p.value_or(0);
      }
    }
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    auto [verb, size] = decodeRune(format, i);
    i += size;
    // A literal percent sign takes no argument, so it comes before the check for missing ones.
    if (verb == '%') {
      out_ += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out_ += "%!";
      appendRune(out_, verb);
      out_ += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      f_.sharpV = f_.sharp;
      f_.sharp = false;
      f_.plusV = f_.plus;
      f_.plus = false;
    }
    const FmtArg& arg = args[argNum];
    // %w is for errors; another kind gets a note such as %!w(string=x).
    if (verb == 'w' && arg.kind() != FmtArg::Kind::Err) {
      badVerb(&arg, verb);
    } else {
      argIndex_ = argNum;
      printArg(arg, verb);
    }
    ++argNum;
  }
  if (argNum < args.size()) {
    // Cleared so that the width or '#' of the last verb does not shape the leftovers, which print
    // like %!(EXTRA int=3).
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (std::size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out_ += ", ";
      const FmtArg& a = args[k];
      if (a.kind() == FmtArg::Kind::Err && !a.err()) {
        out_ += "<nil>";
        continue;
      }
      out_ += typeName(a);
      out_ += '=';
      printArg(a, 'v');
    }
    out_ += ')';
  }
  return std::move(out_);
}

}  // namespace

// %w prints the error's message here too, but nothing records it as a cause.
std::string vformat(std::string_view format, const std::vector<FmtArg>& args) {
  return Printer(false).run(format, args);
}

Error verrorf(std::string_view format, const std::vector<FmtArg>& args) {
  Printer p(true);
  std::string text = p.run(format, args);
  // wrapped() is read after run has filled it. The cause is the caller's own error, so is() and
  // as() can find it behind the new text.
  if (auto w = p.wrapped()) return wrapError(std::move(text), args[*w].err());
  return newError(std::move(text));
}

std::string goQuote(std::string_view s) { return quoteWith(s, '"', false); }

// Leaves a word alone when each byte is a letter, a digit or one of a few harmless marks, and puts
// single quotes round the others, non-ASCII text included. An empty word needs the quotes, or the
// shell would drop it.
std::string shellQuote(std::string_view word) {
  if (word.empty()) return "''";
  auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:@,").find(c) != std::string_view::npos;
  };
  if (std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped within single quotes, so they are closed, the quote is written
      // inside double quotes, and they are opened again: it's gives 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The same text as %v gives for a double without flags: 1e+06 for a million.
std::string formatFloatV(double f) { return goFormatFloat(f, 'g', -1, 64); }

std::string formatFloat(double f, char fmt, int prec, int bitSize) {
  if (fmt == 'F') fmt = 'f';
  return goFormatFloat(f, fmt, prec, bitSize);
}

}  // namespace corvi::base
