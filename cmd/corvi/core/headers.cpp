/*
 * Turns "Name: value" lines into a map keyed by canonical names, so that different spellings of
 * one name share an entry.
 */
#include "cmd/corvi/core/headers.h"

#include "base/format.h"
#include "base/text.h"

namespace corvi::core {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "x-API-key" becomes "X-Api-Key". A name with a byte no token may hold is returned unchanged.
std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The first letter and each one after a hyphen are raised, the others lowered.
    upper = c == '-';
  }
  return key;
}

base::Result<headerMap> parseHeaders(const std::vector<std::string>& entries) {
  headerMap headers;
  for (const auto& entry : entries) {
    // Only the first colon splits, so "X: a:b" keeps "a:b"; an empty value is accepted, an empty
    // name is not.
    auto colon = entry.find(':');
    if (colon == std::string::npos || base::trimSpace(entry.substr(0, colon)).empty()) {
      return base::errorf("invalid header %q; expected 'Name: value'", entry);
    }
    std::string name = canonicalHeaderKey(base::trimSpace(entry.substr(0, colon)));
    headers[name].push_back(base::trimSpace(entry.substr(colon + 1)));
  }
  return headers;
}

}  // namespace corvi::core
