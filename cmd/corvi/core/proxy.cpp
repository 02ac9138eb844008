#include "cmd/corvi/core/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/headercheck.h"
#include "cmd/corvi/core/hostport.h"
#include "cmd/corvi/core/http.h"

namespace corvi::core {

namespace {

using detail::defaultPort;
using detail::joinHostPort;
using detail::trimASCIISpace;

struct ipAddress {
  std::array<unsigned char, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
  bool v4 = false;
};

std::optional<ipAddress> parseIP(std::string_view text) {
  std::string s(text);
  ipAddress ip;
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, buf, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(ip.bytes.data(), buf, 16);
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(buf, mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const ipAddress& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == one;
}

bool prefixMatch(const ipAddress& a, const ipAddress& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::make_pair(std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2)));
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::make_pair(std::string(s.substr(0, colon)), std::string(s.substr(colon + 1)));
}

// One NO_PROXY entry matched against a lower-cased host, its port and its IP.
bool noProxyEntryMatches(std::string entry, const std::string& host, const std::string& port,
                         const std::optional<ipAddress>& ip) {
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = parseIP(entry.substr(0, slash));
    std::string bitsText = entry.substr(slash + 1);
    if (!net || bitsText.empty() || bitsText.size() > 3 || !ip) return false;
    for (char c : bitsText) {
      if (c < '0' || c > '9') return false;
    }
    int bits = std::stoi(bitsText);
    if (bits > (net->v4 ? 32 : 128) || net->v4 != ip->v4) return false;
    return prefixMatch(*net, *ip, net->v4 ? bits + 96 : bits);
  }
  std::string entryPort;
  if (auto hp = splitHostPort(entry)) {
    if (hp->first.empty()) return false;
    entry = hp->first;
    entryPort = hp->second;
  }
  bool portOK = entryPort.empty() || entryPort == port;
  if (auto entryIP = parseIP(entry)) return ip && entryIP->bytes == ip->bytes && portOK;
  if (entry.empty()) return false;
  if (base::hasPrefix(entry, "*.")) entry = entry.substr(1);
  bool matchHost = entry.front() != '.';
  if (matchHost) entry = "." + entry;
  return (base::hasSuffix(host, entry) || (matchHost && host == entry.substr(1))) && portOK;
}

std::string firstEnv(const envLookup& env, std::string_view upper, std::string_view lower) {
  std::string value = env(upper);
  return value.empty() ? env(lower) : value;
}

// True when the setting starts with "scheme://".
bool hasScheme(std::string_view text) {
  const auto end = text.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  auto schemeByte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), schemeByte);
}

// A proxy setting as Go's ProxyFromEnvironment reads it: a value without a
// scheme is taken as http://. One with a scheme is taken as written, so that
// its own fault is named rather than "http://" read as a host.
std::string proxyURLText(const std::string& text) { return hasScheme(text) ? text : "http://" + text; }

base::Result<base::url::URL> parseProxy(const std::string& text) { return base::url::parse(proxyURLText(text)); }

// What makes a parsed setting unusable as a proxy: a scheme curl has no
// proxy for, no host, a port past 65535, or a NUL byte in the user info,
// which libcurl takes as a C string.
base::Error proxyFault(const base::url::URL& proxy) {
  static constexpr std::string_view schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(schemes), std::end(schemes), proxy.scheme) == std::end(schemes)) {
    return base::errorf("unsupported proxy scheme %q", proxy.scheme);
  }
  if (proxy.hostname().empty()) return base::newError("no host name");
  const std::string port = proxy.port();
  if (port.size() > 5 || (!port.empty() && std::stol(port) > 65535)) {
    return base::newError("port " + port + " is out of range");
  }
  if (proxy.user) {
    if (proxy.user->username.find('\0') != std::string::npos) {
      return base::newError("a NUL byte in the user name cannot be sent to a proxy");
    }
    if (proxy.user->password.find('\0') != std::string::npos) {
      return base::newError("a NUL byte in the password cannot be sent to a proxy");
    }
  }
  return base::Error();
}

// Go's dialer: the port of the proxy's URL, else its scheme's; SOCKS's is 1080.
std::string proxyPort(const base::url::URL& proxy) {
  if (proxy.port().empty() && base::hasPrefix(proxy.scheme, "socks")) return "1080";
  return defaultPort(proxy);
}

// The address curl is handed: no user info, and the port written out, as
// curl's own default for a proxy without one is 1080 whatever the scheme.
// An IPv6 zone's '%' is escaped, as curl reads the host as a URL's.
std::string curlProxyAddress(const base::url::URL& proxy) {
  std::string host = proxy.hostname();
  if (host.find(':') != std::string::npos) host = base::replaceAll(host, "%", "%25");
  return proxy.scheme + "://" + joinHostPort(host, proxyPort(proxy));
}

// A proxy setting that does not parse, fit to print: everything between the
// first ':' of its user info and the last '@' reads "xxxxx", as
// URL::redacted writes a password. The last '@' rather than the authority's
// end, so a password with a stray '/' or '#' in it is hidden all the same.
std::string redactedProxyText(std::string_view raw) {
  const auto scheme = raw.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = raw.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(raw);
  const auto colon = raw.substr(from, at - from).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, from + colon + 1)) + "xxxxx" + std::string(raw.substr(at));
}

}  // namespace

bool isLoopbackHost(std::string_view hostname) {
  if (base::equalFold(hostname, "localhost")) return true;
  auto ip = parseIP(hostname);
  return ip && isLoopback(*ip);
}

namespace {

// The proxy setting that applies to the target: "" for direct.
std::string applicableSetting(const envLookup& env, const base::url::URL& target) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = firstEnv(env, "HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http" && env("REQUEST_METHOD").empty()) {  // CGI: HTTP_PROXY is client-controlled
    proxy = firstEnv(env, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::string();

  std::string host = base::toLower(target.hostname());
  std::string port = defaultPort(target);
  if (isLoopbackHost(host)) return std::string();
  auto ip = parseIP(host);
  for (const auto& raw : base::split(firstEnv(env, "NO_PROXY", "no_proxy"), ",")) {
    std::string entry = base::toLower(trimASCIISpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return std::string();
    if (noProxyEntryMatches(entry, host, port, ip)) return std::string();
  }
  return proxy;
}

// The proxy for the target, parsed and checked; none for direct.
base::Result<std::optional<base::url::URL>> chosenProxy(const envLookup& env, const base::url::URL& target) {
  const std::string proxy = applicableSetting(env, target);
  if (proxy.empty()) return std::optional<base::url::URL>();

  auto parsed = parseProxy(proxy);
  if (!parsed.ok()) {
    // The parser's reason quotes the text, or a piece of a password it
    // could not unescape: it is given for the text with the password hidden.
    const std::string shown = redactedProxyText(proxy);
    auto again = parseProxy(shown);
    base::Error reason = again.ok() ? base::makeError<base::url::URLError>(
                                          "parse", proxyURLText(shown), base::newError("net/url: invalid userinfo"))
                                    : again.err();
    return base::errorf("invalid proxy address %q: %v", shown, reason);
  }
  if (auto fault = proxyFault(*parsed)) {
    return base::errorf("invalid proxy address %q: %v", redactedProxyText(proxy), fault);
  }
  // Go's socks5 dialer hands the host name to the proxy, as curl's socks5h does.
  if (parsed->scheme == "socks5") parsed->scheme = "socks5h";
  return std::optional<base::url::URL>(std::move(*parsed));
}

}  // namespace

base::Result<std::string> proxyForURL(const envLookup& env, const base::url::URL& target) {
  auto proxy = chosenProxy(env, target);
  if (!proxy.ok()) return proxy.err();
  return *proxy ? (*proxy)->string() : std::string();
}

base::Result<detail::proxyRoute> detail::proxyRouteFor(const envLookup& env, const base::url::URL& target) {
  auto proxy = chosenProxy(env, target);
  if (!proxy.ok()) return proxy.err();
  proxyRoute route;
  if (!*proxy) return route;
  const base::url::URL& chosen = **proxy;
  route.url = curlProxyAddress(chosen);
  route.address = joinHostPort(chosen.hostname(), proxyPort(chosen));
  if (chosen.user) {
    route.user = chosen.user->username;
    if (chosen.user->passwordSet) route.password = chosen.user->password;
  }
  return route;
}

}  // namespace corvi::core
