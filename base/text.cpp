/*
 * Works on UTF-8 text held in byte strings, with decodeRune as the base that the rune loops step
 * by. It returns a size of at least 1 before the end of the text, so these loops move forward and
 * finish even on malformed input. Case changes decode and re-encode non-ASCII text through
 * appendRune, which turns invalid bytes into U+FFFD; trimming, cutting and splitting find byte
 * offsets and copy the source bytes unchanged. Character classes and case mappings handle ASCII by
 * comparison and use utf8proc beyond it. The functions share no mutable state.
 */
#include "base/text.h"

#include <utf8proc.h>

namespace corvi::base {
bool isASCII(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: byte 0xC3 would be negative there and pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

namespace {

// strings.Map with a rune mapping; invalid bytes come out as U+FFFD.
template <class F>
std::string mapRunes(std::string_view s, F mapping) {
  std::string out;
  // The input size is a first guess, since a mapping can change a rune's length and an invalid
  // byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s, i);
    appendRune(out, mapping(r));
    i += size;
  }
  return out;
}

// Gives the byte offset of the first rune whose f result equals truth, or s.size() when there is
// none, so callers can hand the result straight to substr.
std::size_t leftIndex(std::string_view s, const std::function<bool(char32_t)>& f, bool truth) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s, i);
    if (f(r) == truth) return i;
    i += size;
  }
  return s.size();
}

// The end of the text once trailing runes with f(r) are dropped.
std::size_t rightEnd(std::string_view s, const std::function<bool(char32_t)>& f) {
  std::size_t end = s.size();
  while (end > 0) {
    // Decoding backwards from the shrinking end keeps multi-byte runes whole. An invalid trailing
    // byte is shown to f as U+FFFD and takes off one byte.
    auto [r, size] = decodeLastRune(s.substr(0, end));
    if (!f(r)) break;
    end -= size;
  }
  return end;
}

// The lambda holds a view, not a copy, so the cutset's bytes must outlive the returned function.
std::function<bool(char32_t)> inCutset(std::string_view cutset) {
  return [cutset](char32_t r) { return containsRune(cutset, r); };
}

}  // namespace

// Judges the lead byte, then the second byte against a range set by the lead, then the remaining
// continuation bytes. A failure has size 1 whatever the lead promised, so the caller resumes at
// the very next byte and loses no valid text after a broken sequence.
DecodedRune decodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  std::size_t avail = s.size() - pos;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  // 0xC0 and 0xC1 are left out because they could start nothing but overlong forms of ASCII. They
  // end in the error branch, as do stray continuation bytes and leads above 0xF4.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // not above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // The length test must stand first, so that b(1) is not read past the end of s.
  if (avail < 2 || b(1) < lo || b(1) > hi) return {kRuneError, 1};
  // A continuation byte adds six bits. For E2 82 AC, r starts as 2, becomes 0x82 here and 0x20AC
  // in the loop.
  r = (r << 6) | (b(1) & 0x3F);
  for (std::size_t k = 2; k < need; ++k) {
    if (avail <= k || b(k) < 0x80 || b(k) > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  return {r, need};
}

// Walks back to a likely lead byte and lets decodeRune judge it from there, so both directions
// follow the same validity rules.
DecodedRune decodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  std::size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<unsigned char>(s[end - 1]), 1};
  // Back up over at most three continuation bytes to a possible start.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto d = decodeRune(s, start);
  // The rune must end exactly where s ends. For 'a' 82 AC the walk stops at 'a', which ends at
  // offset 1 and not 3, so the last byte alone is reported as invalid.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void appendRune(std::string& out, char32_t r) {
  // Replacing first keeps r within U+10FFFF and off the surrogates, so the branches below write
  // well-formed UTF-8.
  if (!validRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9, for example, gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string encodeRune(char32_t r) {
  std::string out;
  appendRune(out, r);
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // An invalid byte counts as one rune, so FF FE gives 2.
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).size;
  return n;
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s, i);
    // The size tells a decoding error from a real U+FFFD in the text, which takes three bytes.
    if (r == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

std::string toValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;  // the previous byte was invalid
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s, i);
    if (r == kRuneError && size == 1) {
      // The replacement is written at the first bad byte of a run, and the flag holds it back
      // until a valid rune has been copied. An empty replacement simply drops the run.
      if (!invalid) out += replacement;
      invalid = true;
    } else {
      out.append(s, i, size);
      invalid = false;
    }
    i += size;
  }
  return out;
}

bool isSpace(char32_t r) {
  // Latin-1 is settled by hand because tab, newline and U+0085 are control characters by category,
  // which the separator test below would not accept.
  if (r < 0x100) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 ||
           r == 0xA0;
  }
  if (r > kMaxRune) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Separator categories are missing from the list, so U+00A0 and U+3000 are not printable although
// the ASCII space is. Control, format and unassigned code points fall to the default too.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (!validRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool isLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (!validRune(r)) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on utf8proc numbering the letter categories Lu, Ll, Lt, Lm and Lo in one unbroken run.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  if (!validRune(r)) return false;
  // Decimal digits alone count: superscript two (U+00B2) is in category No and gives false.
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // An invalid code point comes back unchanged; appendRune replaces it when the result is written.
  if (!validRune(r)) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t toUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  // utf8proc maps ß to ẞ; Unicode's simple mapping (and Go) keep it.
  if (!validRune(r) || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string trimSpace(std::string_view s) { return trimFunc(s, isSpace); }

std::string toLower(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  // The length can change on this path: İ takes two bytes and becomes the one-byte i.
  return mapRunes(s, toLowerRune);
}

std::string toUpper(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  return mapRunes(s, toUpperRune);
}

// Keeps a separate offset for each text because runes that match by case may differ in length: k
// has one byte and the Kelvin sign three.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ra = decodeRune(a, i);
    auto rb = decodeRune(b, j);
    i += ra.size;
    j += rb.size;
    if (ra.rune == rb.rune) continue;
    // Runes in one simple-fold orbit share a lower or an upper form.
    if (toLowerRune(ra.rune) == toLowerRune(rb.rune)) continue;
    // Both directions are needed. σ and ς differ in lower case but share the upper form Σ, while k
    // and the Kelvin sign meet in the lower form.
    if (toUpperRune(ra.rune) == toUpperRune(rb.rune)) continue;
    return false;
  }
  // Reaching the end of one text is not enough: abc against abcd leaves j at 3 and gives false.
  return i == a.size() && j == b.size();
}

// substr clips to the length of s, so a prefix longer than s just compares unequal.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first; otherwise the subtraction would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// Compares whole runes, so a match cannot start inside a multi-byte character. Searching for
// U+FFFD also finds invalid bytes, since they decode to it.
bool containsRune(std::string_view s, char32_t r) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    if (d.rune == r) return true;
    i += d.size;
  }
  return false;
}

bool containsAny(std::string_view s, std::string_view chars) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    if (containsRune(chars, d.rune)) return true;
    i += d.size;
  }
  return false;
}

std::ptrdiff_t index(std::string_view s, std::string_view sub) {
  auto p = s.find(sub);
  return p == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(p);
}

std::ptrdiff_t lastIndex(std::string_view s, std::string_view sub) {
  auto p = s.rfind(sub);
  return p == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(p);
}

std::size_t count(std::string_view s, std::string_view sub) {
  // An empty sub matches before each rune and once at the end, so a text of four runes gives 5.
  if (sub.empty()) return runeCount(s) + 1;
  std::size_t n = 0;
  // The search resumes after the match, so matches do not overlap: aa occurs once in aaa.
  for (auto p = s.find(sub); p != std::string_view::npos; p = s.find(sub, p + sub.size())) ++n;
  return n;
}

std::string trimPrefix(std::string_view s, std::string_view prefix) {
  return std::string(hasPrefix(s, prefix) ? s.substr(prefix.size()) : s);
}

std::string trimSuffix(std::string_view s, std::string_view suffix) {
  return std::string(hasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s);
}

std::string trimOneLineEnd(std::string_view s) {
  // The pair is tried before the single newline, or "tok\r\n" would keep its '\r'.
  if (hasSuffix(s, "\r\n")) return std::string(s.substr(0, s.size() - 2));
  return trimSuffix(s, "\n");
}

std::string trimFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  std::size_t start = leftIndex(s, f, false);
  // With the front cut off first, text made wholly of matching runes is already empty here and
  // rightEnd returns 0.
  s = s.substr(start);
  return std::string(s.substr(0, rightEnd(s, f)));
}

std::string trim(std::string_view s, std::string_view cutset) { return trimFunc(s, inCutset(cutset)); }

std::string trimLeft(std::string_view s, std::string_view cutset) {
  return std::string(s.substr(leftIndex(s, inCutset(cutset), false)));
}

std::string trimRight(std::string_view s, std::string_view cutset) {
  return std::string(s.substr(0, rightEnd(s, inCutset(cutset))));
}

CutResult cut(std::string_view s, std::string_view sep) {
  // The first separator decides, so k=v=w gives k and v=w.
  auto p = s.find(sep);
  if (p == std::string_view::npos) return {std::string(s), "", false};
  return {std::string(s.substr(0, p)), std::string(s.substr(p + sep.size())), true};
}

std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  if (sep.empty()) {
    // explode: one part per rune (invalid bytes one each), the last takes the rest.
    for (std::size_t i = 0; i < s.size();) {
      // A negative n skips this limit. For abc with n = 2, a is split off and bc becomes the last
      // part.
      if (n > 0 && static_cast<int>(parts.size()) == n - 1) {
        parts.emplace_back(s.substr(i));
        break;
      }
      std::size_t size = decodeRune(s, i).size;
      parts.emplace_back(s.substr(i, size));
      i += size;
    }
    return parts;
  }
  std::size_t start = 0;
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  // What follows the last separator is a part even when empty, so "" gives one empty part and ","
  // gives two. With n = 1 the loop does not run and s comes back whole.
  parts.emplace_back(s.substr(start));
  return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) { return splitN(s, sep, -1); }

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (start < s.size()) {
      auto d = decodeRune(s, start);
      if (!isSpace(d.rune)) break;
      start += d.size;
    }
    // Stops on trailing space. Past this point start is on a non-space rune, so the field has at
    // least one rune and i moves forward.
    if (start >= s.size()) break;
    std::size_t end = start;
    while (end < s.size()) {
      auto d = decodeRune(s, end);
      if (isSpace(d.rune)) break;
      end += d.size;
    }
    out.emplace_back(s.substr(start, end - start));
    i = end;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Go inserts `to` before every rune and at the end.
    out += to;
    // Copies source bytes, so an invalid byte stays as it is. For hé and "-" the result is -h-é-.
    for (std::size_t i = 0; i < s.size();) {
      std::size_t size = decodeRune(s, i).size;
      out.append(s, i, size);
      out += to;
      i += size;
    }
    return out;
  }
  std::size_t start = 0;
  // The search goes on in s behind the match, so inserted text is not searched again: aaa with a
  // replaced by bb gives bbbbbb.
  for (auto p = s.find(from); p != std::string_view::npos; p = s.find(from, start)) {
    out.append(s, start, p - start);
    out += to;
    start = p + from.size();
  }
  out.append(s, start);
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace corvi::base
