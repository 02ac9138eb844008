/*
 * Parses, edits and prints URLs by the rules of Go's net/url, returning errors as values. Parsing
 * cuts off the fragment, then the scheme, query, authority and path in that order, and the parts
 * are unescaped under a Mode that fits them. The path and the fragment are stored decoded, with
 * the raw spelling beside them when default escaping would not reproduce it, so printing can
 * restore the input's form. Changes to a path should go through setPath, which keeps that pair in
 * step. The query stays raw in the URL and is decoded on request.
 */
#include "base/url.h"

#include <algorithm>

#include "base/format.h"
#include "base/path.h"

namespace corvi::base::url {
namespace {

// Go's escaping modes; each URL part allows different bytes unescaped.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

// Expects a digit that isHex has accepted; another byte would fall through to the last line and
// give a meaningless value.
unsigned char unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Letters and digits pass first, then the marks a host may hold, then the reserved bytes by mode.
// What is left is escaped, including bytes from 0x80 up.
bool shouldEscape(unsigned char c, Mode mode) {
  if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delims, the port colon, IPv6 brackets, and the bytes Parse
    // would refuse to see %-encoded in a host.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          // The slash divides segments and stays plain in a whole path, while a '?' would start
          // the query.
          return c == '?';
        case Mode::PathSegment:
          // Inside a single segment a slash is data and must be escaped, or it would split the
          // segment in two.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword:
          // These bytes end the user info or divide name from password, so a password p@ss has to
          // be written p%40ss.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          // '&' and '=' divide pairs and '+' means a space, so inside a key or value they must be
          // escaped.
          return true;
        case Mode::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error escapeError(std::string_view s) { return newError("invalid URL escape " + goQuote(s)); }

// The first loop checks the whole text and the second decodes it. The second can therefore read
// two digits after a '%' without tests, and bad input yields no partial result.
Result<std::string> unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The index test comes first so that a cut-off escape such as %4 is reported and not read
      // past its end.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      // A host may %-encode only non-ASCII bytes, except "%25" before a zone.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return escapeError(s.substr(i, 3));
      }
      if (mode == Mode::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // A zone may escape whatever a host could hold plainly, and also a space or "%25". So %20
        // is accepted, but %2F is refused because '/' cannot stand in a host.
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) {
          return escapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    // Non-ASCII bytes pass unescaped in a host; an ASCII byte must be one that shouldEscape leaves
    // plain, so a space is refused.
    if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(static_cast<unsigned char>(c), mode)) {
      return newError("invalid character " + goQuote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // For %C3 this is 12 << 4 | 3 = 0xC3. The digits are skipped below, and the loop's own step
      // passes the '%'.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that c >> 4 stays a valid table index for bytes from 0x80 up. Escaping goes
    // byte by byte: é becomes %C3%A9.
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Whether s is an acceptable escaped form for mode (Go's validEncoded).
bool validEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      // Accepted even where escape would encode them, so the spelling chosen in the input
      // survives. The digits after '%' are not checked here because both callers go on to unescape
      // the text.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Expects the colon as part of the text. A colon without digits passes, and the size of the number
// is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return '0' <= b && b <= '9'; });
}

// Tests the still escaped text, which is why '%' is allowed. '@' is allowed too, because
// parseAuthority splits at the last one and earlier ones end up here.
bool validUserinfo(std::string_view s) {
  for (char r : s) {
    if (('A' <= r && r <= 'Z') || ('a' <= r && r <= 'z') || ('0' <= r && r <= '9')) continue;
    switch (r) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool containsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    auto b = static_cast<unsigned char>(ch);
    return b < ' ' || b == 0x7f;
  });
}

// Splits "scheme:rest"; a text whose leading run is not a scheme has none.
Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or mark in first place means there is no scheme, which is not an error in itself;
      // the caller decides what to make of the text.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A leading colon is an error, whereas a/b:c stops at the slash and simply has no scheme.
      if (i == 0) return newError("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Error();
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return Error();
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last bracket closes the address, and what follows it must be empty or a port.
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return newError("missing ']' in host");
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return newError("invalid port " + goQuote(colonPort) + " after host");
    }
    // RFC 6874: "%25" starts a zone, which may escape more than a host may.
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1.ok()) return h1.err();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2.ok()) return h2.err();
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3.ok()) return h3.err();
      // The third piece starts at the ']', so brackets and port stay in the result:
      // [fe80::1%25en0]:80 becomes [fe80::1%en0]:80.
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Without brackets the last colon must start a port, so host:8x is an error.
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return newError("invalid port " + goQuote(colonPort) + " after host");
    }
  }
  // Bracketed hosts without a zone come here as well. The port stays part of the returned host.
  return unescape(host, Mode::Host);
}

Error parseAuthority(std::string_view authority, URL& u) {
  // The last '@' ends the user info, so in a@b@host the host is host and a@b goes on to the user
  // info check.
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.err();
  // The host is stored before the user info is checked, so u is half filled when this fails;
  // parseNoFragment then returns the error and drops it.
  u.host = std::move(host.value());
  if (at == std::string_view::npos) return Error();
  auto info = authority.substr(0, at);
  if (!validUserinfo(info)) return newError("net/url: invalid userinfo");
  Userinfo user;
  auto colon = info.find(':');
  // The first colon divides name from password, and later ones belong to the password. Without a
  // colon, substr takes the whole text as the name.
  auto name = unescape(info.substr(0, colon), Mode::UserPassword);
  if (!name.ok()) return name.err();
  user.username = std::move(name.value());
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Mode::UserPassword);
    if (!pass.ok()) return pass.err();
    user.password = std::move(pass.value());
    // Keeps user:@host apart from user@host: the password is empty in both, but the first must
    // print its colon again.
    user.passwordSet = true;
  }
  u.user = std::move(user);
  return Error();
}

Error setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::Fragment);
  if (!frag.ok()) return frag.err();
  u.fragment = std::move(frag.value());
  // An empty rawFragment means that default escaping gives the input back. For a%21 the decoded
  // text is a!, which escapes to a!, so the raw form is kept.
  if (escape(u.fragment, Mode::Fragment) == f) {
    u.rawFragment.clear();
  } else {
    u.rawFragment = std::string(f);
  }
  return Error();
}

// viaRequest selects the stricter reading for parseRequestURI: empty text and a rootless path
// without a scheme are refused, and a leading "//" without a scheme is read as a path.
Result<URL> parseNoFragment(std::string_view raw, bool viaRequest) {
  if (containsCTLByte(raw)) return newError("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return newError("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (Error err = getScheme(raw, u.scheme, rest)) return err;
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return ('A' <= c && c <= 'Z') ? static_cast<char>(c + 32) : c; });

  // A single '?' at the very end leaves rawQuery empty, so forceQuery has to remember it. a?b?
  // holds two and takes the other branch, with the query b?.
  if (!rest.empty() && rest.back() == '?' &&
      std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // The query is already split off, so x:abc?q ends here with opaque abc and rawQuery q.
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      u.opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return newError("invalid URI for request");
    // A colon in the first segment would read as a scheme.
    auto segment = rest.substr(0, rest.find('/'));
    // Reached by text such as 1a:b, where the leading digit kept getScheme from finding a scheme.
    if (segment.find(':') != std::string_view::npos) {
      return newError("first path segment in URL cannot contain colon");
    }
  }

  bool slashes = rest.substr(0, 2) == "//";
  if ((!u.scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///")) && slashes) {
    auto authority = rest.substr(2);
    // Cleared before the search, so that an authority with no slash after it leaves an empty path.
    rest = std::string_view();
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    // Remembers that scheme:/path had no "//", so that string() does not add one.
    u.omitHost = true;
  }
  if (Error err = u.setPath(rest)) return err;
  return u;
}

Error urlError(std::string_view raw, Error cause) {
  return makeError<URLError>("parse", std::string(raw), std::move(cause));
}

// Merges and removes dot segments the way Go does (resolvePath).
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto slash = base.rfind('/');
    // Keeps the base up to and including its last slash, so /a/b with c gives /a/c.
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  // While first is true, no slash is put before the next segment, because dst already ends in one.
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last segment: with dst //a/b, str is /a/b and dst becomes //a. When nothing is
      // left to drop, dst stays "/", so extra ".." segments cannot climb above the root.
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path that ends in a dot segment names a directory and gets its slash back: /a/b/.. becomes
  // /a/.
  if (elem == "." || elem == "..") dst += '/';
  // A leading slash makes the first segment empty, so /a/b/../c has built //a/c by now and loses
  // one slash here.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Fills `out` with every well-formed pair; returns the error Go's
// parseQuery would (the last semicolon error, else the first escape error).
Error parseQueryInto(std::string_view query, Values& out) {
  Error err;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      // The bad pair is skipped and the loop goes on, which lets query() still return the good
      // pairs.
      err = newError("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    auto eq = key.find('=');
    // The value must be taken before key is shortened, since both are cut from the same view. The
    // first '=' divides, so a=b=c gives the value b=c.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : key.substr(eq + 1);
    key = key.substr(0, eq);
    auto k = queryUnescape(key);
    if (!k.ok()) {
      if (!err) err = k.err();
      continue;
    }
    auto v = queryUnescape(value);
    if (!v.ok()) {
      if (!err) err = v.err();
      continue;
    }
    // A repeated key adds to its list, and values keep the order of the query.
    out[std::move(k.value())].push_back(std::move(v.value()));
  }
  return err;
}

}  // namespace

std::string Userinfo::string() const {
  std::string s = escape(username, Mode::UserPassword);
  if (passwordSet) s += ":" + escape(password, Mode::UserPassword);
  return s;
}

std::string URLError::message() const {
  return op_ + " " + goQuote(url_) + ": " + cause_.message();
}

Error URL::setPath(std::string_view escaped) {
  // Decoding comes before either field is touched, so a bad escape leaves the URL as it was.
  auto p = unescape(escaped, Mode::Path);
  if (!p.ok()) return p.err();
  path = std::move(p.value());
  // /a%20b escapes back to itself and needs no rawPath. /a!b would come out as /a%21b, so its
  // spelling is kept.
  if (escape(path, Mode::Path) == escaped) {
    rawPath.clear();
  } else {
    rawPath = std::string(escaped);
  }
  return Error();
}

std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescape(rawPath, Mode::Path);
    // rawPath counts only while it still decodes to path. If path was changed directly, the old
    // spelling is ignored and path is escaped afresh.
    if (p.ok() && *p == path) return rawPath;
  }
  // Default escaping would turn the lone asterisk into %2A.
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    auto f = unescape(rawFragment, Mode::Fragment);
    if (f.ok() && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

std::string URL::string() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += user->string();
          buf += '@';
        }
        if (!host.empty()) buf += escape(host, Mode::Host);
      }
    }
    std::string p = escapedPath();
    // Without this slash a rootless path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // "./" keeps a colon in the first segment from reading as a scheme.
      auto segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    buf += '?';
    buf += rawQuery;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += escapedFragment();
  }
  return buf;
}

std::string URL::redacted() const {
  URL copy = *this;
  // Works on a copy, so the URL keeps its password. The fixed text does not show the password's
  // length, and the user name stays readable.
  if (copy.user && copy.user->passwordSet) copy.user->password = "xxxxx";
  return copy.string();
}

namespace {
void splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = std::string_view();
  auto colon = host.rfind(':');
  // For [::1] the last colon is followed by "1]", which is no port, so the address stays whole.
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // The brackets come off after the port, because in [::1]:80 the ']' is last only once ":80" is
  // gone.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}
}  // namespace

std::string URL::hostname() const {
  std::string_view h, p;
  splitHostPort(host, h, p);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h, p;
  splitHostPort(host, h, p);
  return std::string(p);
}

std::string URL::requestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = escapedPath();
    // An empty path is requested as "/".
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    // An opaque part that starts with "//" holds a host, so the scheme goes back in front to make
    // an absolute address.
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

URL URL::resolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  // A reference with its own scheme, host or user takes neither path nor query from the base; its
  // path just loses its dot segments.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // The path is already validly escaped, so setPath cannot fail.
    (void)url.setPath(resolvePath(ref.escapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  // An empty reference, or one with just a fragment, points into the same document and keeps the
  // base's query. The base's fragment is kept when the reference has none.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.rawFragment = rawFragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  // Here the reference gives at most a path, query and fragment, so host and user come from the
  // base. With the base path /a/b, the reference ../d leads to /d.
  url.host = host;
  url.user = user;
  (void)url.setPath(resolvePath(escapedPath(), ref.escapedPath()));
  return url;
}

// Pairs that cannot be decoded are left out without a report; parseQuery returns the error
// instead.
Values URL::query() const {
  Values v;
  (void)parseQueryInto(rawQuery, v);
  return v;
}

URL URL::joinPath(const std::vector<std::string>& elems) const {
  std::vector<std::string> all;
  all.reserve(elems.size() + 1);
  // The path goes in escaped and the result passes through setPath, so the elements must be
  // escaped text too: a%2Fb stays one segment.
  all.push_back(escapedPath());
  all.insert(all.end(), elems.begin(), elems.end());
  std::string p;
  if (all[0].empty() || all[0][0] != '/') {
    // Keep a relative path relative, but never let ".." climb above it.
    all[0] = "/" + all[0];
    // Takes off the slash added above, so a relative path comes back relative.
    p = joinPaths(all).substr(1);
  } else {
    p = joinPaths(all);
  }
  const std::string& last = all.back();
  // Restores a final slash that joining dropped. With no elements, last is the URL's own path,
  // whose final slash is kept the same way.
  if (!last.empty() && last.back() == '/' && (p.empty() || p.back() != '/')) p += '/';
  URL url = *this;
  (void)url.setPath(p);
  return url;
}

Result<URL> parse(std::string_view raw) {
  // The fragment is cut first because a '?' or '/' after the '#' belongs to it.
  auto hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = parseNoFragment(u, false);
  if (!parsed.ok()) return urlError(u, parsed.err());
  if (hash == std::string_view::npos) return parsed;
  auto frag = raw.substr(hash + 1);
  // A bare '#' at the end is dropped: the fragment stays empty, and string() will not print one.
  if (frag.empty()) return parsed;
  // Go checks only up to the fragment; a control character after the '#'
  // would still reach a browser opener or a terminal raw, so it is refused too.
  if (containsCTLByte(frag)) return urlError(raw, newError("net/url: invalid control character in URL"));
  if (Error err = setFragment(parsed.value(), frag)) return urlError(raw, err);
  return parsed;
}

// Does not split at '#', so that character stays in the path or query as data.
Result<URL> parseRequestURI(std::string_view raw) {
  auto parsed = parseNoFragment(raw, true);
  if (!parsed.ok()) return urlError(raw, parsed.err());
  return parsed;
}

// The path form writes a space as %20 and the query form as '+', so a b/c becomes a%20b%2Fc or
// a+b%2Fc. The matching decoder is needed, since pathUnescape leaves '+' as it is.
std::string pathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }
std::string queryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }

std::string encodeValues(const Values& values) {
  std::string buf;
  for (const auto& [key, list] : values) {
    std::string k = queryEscape(key);
    for (const auto& v : list) {
      // Pairs follow the iteration order of values. A key with an empty list writes nothing, while
      // an empty value still writes "key=".
      if (!buf.empty()) buf += '&';
      buf += k;
      buf += '=';
      buf += queryEscape(v);
    }
  }
  return buf;
}

Result<Values> parseQuery(std::string_view query) {
  Values v;
  // One bad pair gives up the whole result here, unlike URL::query, which keeps the pairs that
  // could be read.
  if (Error err = parseQueryInto(query, v)) return err;
  return v;
}

}  // namespace corvi::base::url
