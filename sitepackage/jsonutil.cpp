/*
 * Cuts the first JSON value off a text by finding where it ends, without checking its grammar,
 * which is left to the parser. Strings are stepped over whole, so brackets inside them do not
 * count.
 */
#include "sitepackage/jsonutil.h"

#include <string>

namespace corvi::sitepackage {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The index after a string that opens at text[i], or npos.
std::size_t skipString(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    // The escaped character is skipped, so an escaped quote does not end the string.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Empty text counts as white space too.
bool isJSONSpace(std::string_view text) {
  for (char c : text) {
    if (!space(c)) return false;
  }
  return true;
}

// The result is a view into text and lives no longer than it.
std::optional<std::string_view> firstJSONValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  const std::size_t start = i;
  const char c = text[i];
  if (c == '"') {
    const std::size_t end = skipString(text, i);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(start, end - start);
  }
  if (c == '{' || c == '[') {
    // Both bracket kinds share one count, so [1} is cut as a whole value and left for the parser
    // to refuse.
    int depth = 0;
    while (i < text.size()) {
      const char ch = text[i];
      if (ch == '"') {
        i = skipString(text, i);
        if (i == std::string_view::npos) return std::nullopt;
        continue;
      }
      if (ch == '{' || ch == '[') ++depth;
      if (ch == '}' || ch == ']') {
        if (--depth == 0) return text.substr(start, i + 1 - start);
      }
      ++i;
    }
    return std::nullopt;
  }
  // Matched as a prefix: nullx yields null.
  for (std::string_view literal : {"null", "true", "false"}) {
    if (text.substr(i, literal.size()) == literal) return text.substr(start, literal.size());
  }
  while (i < text.size() && (std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos)) ++i;
  if (i == start) ++i;  // one invalid byte: the parser names it
  return text.substr(start, i - start);
}

}  // namespace corvi::sitepackage
