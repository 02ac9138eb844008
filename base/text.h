// Go's strings, unicode and unicode/utf8 helpers over UTF-8 text held in
// std::string. Results are owned strings, as Go's are, so a call on a
// temporary never leaves a dangling view.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvi::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// utf8.DecodeRuneInString at s[pos]: an invalid or truncated sequence gives
// (U+FFFD, 1); the end of the text gives (U+FFFD, 0).
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune decodeRune(std::string_view s, std::size_t pos = 0);
// utf8.DecodeLastRuneInString.
DecodedRune decodeLastRune(std::string_view s);

// utf8.AppendRune: an invalid rune (surrogate, > U+10FFFF) becomes U+FFFD.
void appendRune(std::string& out, char32_t r);
std::string encodeRune(char32_t r);

bool validRune(char32_t r);
std::size_t runeCount(std::string_view s);
bool isValidUTF8(std::string_view s);
// No byte past 0x7F.
bool isASCII(std::string_view s);
// strings.ToValidUTF8: each run of invalid bytes becomes one `replacement`.
std::string toValidUTF8(std::string_view s, std::string_view replacement);

// unicode.IsSpace, unicode.IsPrint (letters, marks, numbers, punctuation,
// symbols and U+0020), unicode.IsLetter, unicode.IsDigit.
bool isSpace(char32_t r);
bool isPrint(char32_t r);
bool isLetter(char32_t r);
bool isDigit(char32_t r);
// unicode.ToLower / ToUpper (simple case mapping).
char32_t toLowerRune(char32_t r);
char32_t toUpperRune(char32_t r);

std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view sub);
bool containsAny(std::string_view s, std::string_view chars);
bool containsRune(std::string_view s, char32_t r);
// Byte offsets, or -1 when absent (strings.Index, LastIndex).
std::ptrdiff_t index(std::string_view s, std::string_view sub);
std::ptrdiff_t lastIndex(std::string_view s, std::string_view sub);
std::size_t count(std::string_view s, std::string_view sub);

std::string trimPrefix(std::string_view s, std::string_view prefix);
std::string trimSuffix(std::string_view s, std::string_view suffix);
// Without one trailing "\r\n", or else one "\n": a line as piped in.
std::string trimOneLineEnd(std::string_view s);
// strings.Trim/TrimLeft/TrimRight: drop leading/trailing runes in `cutset`.
std::string trim(std::string_view s, std::string_view cutset);
std::string trimLeft(std::string_view s, std::string_view cutset);
std::string trimRight(std::string_view s, std::string_view cutset);
std::string trimFunc(std::string_view s, const std::function<bool(char32_t)>& f);

// strings.Cut.
struct CutResult {
  std::string before;
  std::string after;
  bool found = false;
};
CutResult cut(std::string_view s, std::string_view sep);

// strings.SplitN: n < 0 all parts, n == 0 none, else at most n parts. An
// empty sep splits into runes.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n);
std::vector<std::string> split(std::string_view s, std::string_view sep);
// strings.Fields: runs of non-space runes.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// strings.ReplaceAll; an empty `from` inserts `to` around every rune.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string repeat(std::string_view s, std::size_t n);

}  // namespace corvi::base
