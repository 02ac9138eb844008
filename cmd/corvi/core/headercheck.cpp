/*
 * Checks the bytes of header names and values, and reads and extends the Cookie header. Reading
 * follows Go's lenient parsing, while adding is stricter, so a cookie that hasRequestCookie finds
 * might be refused by addCookie. Both look up the exact key "Cookie", so the map's names must
 * already be canonical.
 */
#include "cmd/corvi/core/headercheck.h"

#include <string>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/headers.h"

namespace corvi::core {

namespace detail {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    // The bytes are unsigned, so those from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view trimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace detail

namespace {

using detail::isToken;
using detail::trimASCIISpace;

// What Go accepts when it parses a Cookie header.
bool parsableCookieValue(std::string_view raw) {
  // Quotes come off only as a pair; a lone one stays and is refused below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

// RFC 6265 cookie-octet: what we are willing to send.
bool sendableCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    // Unlike the parsing check, this also refuses blanks and commas and strips no quotes.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// One usable pair is enough: in "a b=1; sid=x" the first name is no token and is skipped, and the
// second gives true.
bool hasRequestCookie(const headerMap& header) {
  auto it = header.find("Cookie");
  if (it == header.end()) return false;
  for (const auto& line : it->second) {
    std::string_view rest = trimASCIISpace(line);
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trimASCIISpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view name = trimASCIISpace(part.substr(0, eq));
      // A part without an equals sign counts as a name with an empty value.
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (isToken(name) && parsableCookieValue(value)) return true;
    }
  }
  return false;
}

base::Error addCookie(headerMap& header, std::string_view name, std::string_view value) {
  if (!isToken(name)) {
    return base::errorf("invalid cookie name %q: cookie names may not contain blanks, control characters or separators",
                        name);
  }
  if (!sendableCookieValue(value)) {
    return base::newError(
        "session token cannot be sent as a cookie: it contains blanks, control characters, quotes, commas, "
        "semicolons or backslashes");
  }
  std::string pair = std::string(name) + "=" + std::string(value);
  auto& values = header["Cookie"];
  // An empty first value is not joined, as the result would then begin with "; ". With "a=1"
  // present, adding sid=x gives "a=1; sid=x".
  if (!values.empty() && !values.front().empty()) pair = values.front() + "; " + pair;
  values = {pair};
  return base::Error();
}

}  // namespace corvi::core
