// URLs exactly as Go's net/url parses, resolves and writes them: the
// program compares and prints URLs that must match byte for byte.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvi::base::url {

// Query parameters: keys sorted by bytes, values in their given order.
using Values = std::map<std::string, std::vector<std::string>>;

// The user-info part of an authority, unescaped.
struct Userinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;

  // "user" or "user:pass", escaped for writing back into a URL.
  std::string string() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

struct URL {
  std::string scheme;          // lower-cased by parse
  std::string opaque;          // rootless text after "scheme:" (mailto:x)
  std::optional<Userinfo> user;  // absent when the authority had no '@'
  std::string host;            // host or host:port, as written
  std::string path;            // unescaped
  std::string rawPath;         // the escaped form when it differs from the default
  bool omitHost = false;       // "scheme:/path": no "//" to write back
  bool forceQuery = false;     // a trailing '?' with nothing after it
  std::string rawQuery;        // escaped, without '?'
  std::string fragment;        // unescaped, without '#'
  std::string rawFragment;     // the escaped form when it differs from the default

  // URL.String.
  std::string string() const;
  // URL.Redacted: a set password is written as "xxxxx".
  std::string redacted() const;
  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port digits, or "" when there is none.
  std::string port() const;
  // The path as written in string(): rawPath when it still encodes path.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // The "path?query" (or opaque) part for an HTTP request line.
  std::string requestURI() const;
  bool isAbs() const { return !scheme.empty(); }
  // RFC 3986 section 5.2 reference resolution with Go's details.
  URL resolveReference(const URL& ref) const;
  // The query parsed leniently: malformed pairs are skipped.
  Values query() const;
  // URL.JoinPath: elements appended to the path, cleaned, a trailing
  // slash of the last element kept.
  URL joinPath(const std::vector<std::string>& elems) const;

  // Sets path from escaped text, keeping rawPath only when needed.
  Error setPath(std::string_view escaped);

  friend bool operator==(const URL&, const URL&) = default;
};

// The error parse returns (Go's *url.Error): `parse "RAW": REASON`.
// The reason is kept as the wrapped cause.
class URLError : public ErrorNode {
 public:
  URLError(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string message() const override;
  const Error* unwrap() const override { return &cause_; }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }

 private:
  std::string op_;
  std::string url_;
  Error cause_;
};

// url.Parse: absolute or relative URL, fragment included. An ASCII control
// character anywhere, in the fragment too, is refused.
Result<URL> parse(std::string_view raw);
// url.ParseRequestURI: an absolute URI or absolute path, no fragment.
Result<URL> parseRequestURI(std::string_view raw);

// PathEscape / PathUnescape: one path segment ('/' escaped).
std::string pathEscape(std::string_view s);
Result<std::string> pathUnescape(std::string_view s);
// QueryEscape / QueryUnescape: a query component (blank as '+').
std::string queryEscape(std::string_view s);
Result<std::string> queryUnescape(std::string_view s);

// Values.Encode: "k=v&k=w" with keys sorted and query escaping.
std::string encodeValues(const Values& values);
// url.ParseQuery; a ';' separator is the error
// "invalid semicolon separator in query". The first error is returned.
Result<Values> parseQuery(std::string_view query);

}  // namespace corvi::base::url
