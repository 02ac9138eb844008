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
#include "cmd/corvi/core/loopback.h"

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

// A proxy setting split once, as written: every later step (the parse,
// the checks, the text an error quotes) works from these parts, so the
// redaction and the parse can never disagree on where the user info ends.
struct proxySetting {
  std::string scheme;  // as written; "" when the setting has none (http is meant)
  std::optional<std::string> userinfo;  // before the last '@', however many '/' or ':' it holds
  std::string hostport;                 // the rest of the authority
  std::string rest;                     // path, query and fragment

  explicit proxySetting(std::string_view text) {
    auto schemeByte = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
             c == '.';
    };
    std::size_t end = 0;
    while (end < text.size() && schemeByte(text[end])) ++end;
    const bool letterFirst = end > 0 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
    if (letterFirst && text.substr(end, 3) == "://") {
      scheme = std::string(text.substr(0, end));
      text.remove_prefix(end + 3);
    }
    // The last '@': a password holding '@', '/' or "://" stays user info,
    // to be refused and hidden whole, never read as a host.
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
      userinfo = std::string(text.substr(0, at));
      text.remove_prefix(at + 1);
    }
    const auto cut = std::min(text.find_first_of("/?#"), text.size());
    hostport = std::string(text.substr(0, cut));
    rest = std::string(text.substr(cut));
  }

  // The setting as a URL, with `user` in place of the user info.
  std::string urlText(std::string_view user) const {
    return (scheme.empty() ? "http" : scheme) + "://" + userPart(user) + hostport + rest;
  }
  // The setting as written, with `user` in place of the user info.
  std::string shown(std::string_view user) const {
    return (scheme.empty() ? "" : scheme + "://") + userPart(user) + hostport + rest;
  }
  // The user name as written and a password hidden (URL.Redacted).
  std::string redactedUser() const {
    if (!userinfo) return "";
    const auto colon = userinfo->find(':');
    return colon == std::string::npos ? *userinfo : userinfo->substr(0, colon) + ":xxxxx";
  }

 private:
  std::string userPart(std::string_view user) const {
    return userinfo ? std::string(user) + "@" : std::string();
  }
};

// What all of a user info that does not parse is shown as.
constexpr std::string_view hiddenUser = "xxxxx";

// A port's digits without leading zeros ("0003128" is 3128).
std::string portNumber(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return std::string(digits);
}

// What makes a parsed setting unusable as a proxy: a scheme curl has no
// proxy for, no host, a host with a ':' outside brackets (curl would read
// a port into it), port 0 or past 65535, or a NUL byte in the user info,
// which libcurl takes as a C string.
base::Error proxyFault(const base::url::URL& proxy) {
  static constexpr std::string_view schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(schemes), std::end(schemes), proxy.scheme) == std::end(schemes)) {
    return base::errorf("unsupported proxy scheme %q", proxy.scheme);
  }
  if (proxy.hostname().empty()) return base::newError("no host name");
  if (proxy.host.front() != '[' && proxy.hostname().find(':') != std::string::npos) {
    return base::newError("invalid character \":\" in host name");
  }
  const std::string port = proxy.port();
  if (!port.empty()) {
    // Go's dialer reads the digits as a number: leading zeros are allowed.
    const std::string digits = portNumber(port);
    if (digits.size() > 5 || std::stol(digits) > 65535 || std::stol(digits) == 0) {
      return base::newError("port " + port + " is out of range");
    }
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
  return portNumber(defaultPort(proxy));
}

// The address curl is handed: no user info, and the port written out, as
// curl's own default for a proxy without one is 1080 whatever the scheme.
// An IPv6 zone's '%' is escaped, as curl reads the host as a URL's.
std::string curlProxyAddress(const base::url::URL& proxy) {
  std::string host = proxy.hostname();
  if (host.find(':') != std::string::npos) host = base::replaceAll(host, "%", "%25");
  return proxy.scheme + "://" + joinHostPort(host, proxyPort(proxy));
}

// A setting parsed: the URL, and how errors name it.
struct parsedProxy {
  base::url::URL url;
  std::string name;  // scheme://user:xxxxx@host:port
};

// A setting parsed from its parts. One that does not parse is quoted with
// all of its user info hidden; one that parses but cannot serve, with its
// password hidden.
base::Result<parsedProxy> parseProxySetting(const std::string& text) {
  const proxySetting setting(text);
  auto invalid = [](const std::string& shown, const base::Error& reason) {
    return base::errorf("invalid proxy address %q: %v", shown, reason);
  };
  // The host, port and the rest first, with the user info held back: the
  // parser's reasons quote what they parse.
  const std::string hidden = setting.urlText(hiddenUser);
  auto placeholder = base::url::parse(hidden);
  if (!placeholder.ok()) return invalid(setting.shown(hiddenUser), placeholder.err());
  const bool userinfoParses = !setting.userinfo || setting.userinfo->find_first_of("/?#") == std::string::npos;
  auto parsed = userinfoParses ? base::url::parse(setting.urlText(setting.userinfo.value_or("")))
                               : base::Result<base::url::URL>(base::newError("net/url: invalid userinfo"));
  if (!parsed.ok()) {
    return invalid(setting.shown(hiddenUser),
                   base::makeError<base::url::URLError>("parse", hidden, base::newError("net/url: invalid userinfo")));
  }
  if (auto fault = proxyFault(*parsed)) return invalid(setting.shown(setting.redactedUser()), fault);
  base::url::URL named = *parsed;
  named.path.clear();
  named.rawPath.clear();
  named.rawQuery.clear();
  named.forceQuery = false;
  named.fragment.clear();
  named.rawFragment.clear();
  named.host = joinHostPort(parsed->hostname(), proxyPort(*parsed));
  return parsedProxy{std::move(*parsed), named.redacted()};
}

}  // namespace

namespace {

// The proxy setting that applies to the target: "" for direct.
base::Result<std::string> applicableSetting(const envLookup& env, const base::url::URL& target) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = firstEnv(env, "HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http") {
    proxy = firstEnv(env, "HTTP_PROXY", "http_proxy");
    // Under CGI a request's "Proxy:" header arrives as HTTP_PROXY: neither
    // trusted nor skipped (a proxy that applies is used or the request
    // fails), so the request fails, as Go's does, whatever the target.
    if (!proxy.empty() && !env("REQUEST_METHOD").empty()) {
      return base::newError("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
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
base::Result<std::optional<parsedProxy>> chosenProxy(const envLookup& env, const base::url::URL& target) {
  auto proxy = applicableSetting(env, target);
  if (!proxy.ok()) return proxy.err();
  if (proxy->empty()) return std::optional<parsedProxy>();
  auto parsed = parseProxySetting(*proxy);
  if (!parsed.ok()) return parsed.err();
  // Go's socks5 dialer hands the host name to the proxy, as curl's socks5h does.
  if (parsed->url.scheme == "socks5") parsed->url.scheme = "socks5h";
  return std::optional<parsedProxy>(std::move(*parsed));
}

}  // namespace

base::Result<std::string> proxyForURL(const envLookup& env, const base::url::URL& target) {
  auto proxy = chosenProxy(env, target);
  if (!proxy.ok()) return proxy.err();
  return *proxy ? (*proxy)->url.string() : std::string();
}

base::Result<detail::proxyRoute> detail::proxyRouteFor(const envLookup& env, const base::url::URL& target) {
  auto proxy = chosenProxy(env, target);
  if (!proxy.ok()) return proxy.err();
  proxyRoute route;
  if (!*proxy) return route;
  const base::url::URL& chosen = (*proxy)->url;
  route.name = (*proxy)->name;
  route.url = curlProxyAddress(chosen);
  route.host = chosen.hostname();
  route.address = joinHostPort(route.host, proxyPort(chosen));
  route.socks = base::hasPrefix(chosen.scheme, "socks");
  if (chosen.user) {
    route.user = chosen.user->username;
    if (chosen.user->passwordSet) route.password = chosen.user->password;
  }
  return route;
}

}  // namespace corvi::core
