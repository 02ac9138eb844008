#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/proxy.h"
#include "cmd/corvi/core/httptest_support.h"
#include "tests/support/ports.h"
#include "tests/support/proxy_cases.h"
#include "tests/support/test_app.h"

namespace corvi::core {
namespace {

using namespace httptest;
using testsupport::closedLoopbackPort;

TEST(ProxyForURL, FollowsTheEnvironmentAsGoDoes) {
  struct testCase {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const std::map<std::string, std::string> both = {{"HTTPS_PROXY", "http://sp:1"}, {"HTTP_PROXY", "hp:2"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto env = both;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  const testCase cases[] = {
      {both, "https://api.example/x", "http://sp:1"},
      {both, "http://api.example/x", "http://hp:2"},  // no scheme: http assumed
      {{{"https_proxy", "http://lower:3"}}, "https://api.example/", "http://lower:3"},
      {{{"HTTPS_PROXY", "http://upper:4"}, {"https_proxy", "http://lower:3"}}, "https://api.example/",
       "http://upper:4"},
      {{{"HTTP_PROXY", "http://hp:2"}}, "https://api.example/", ""},  // https uses HTTPS_PROXY only
      {both, "http://127.0.0.1:8080/", ""},
      {both, "http://127.9.9.9/", ""},
      {both, "http://[::1]:80/", ""},
      {both, "http://localhost:80/", ""},
      // Loopback in every spelling the resolver dials as 127.0.0.1.
      {both, "http://127.1:8081/", ""},
      {both, "http://2130706433/", ""},
      {both, "http://0x7f000001/", ""},
      {both, "http://0177.0.0.1/", ""},
      {both, "http://[::ffff:127.0.0.1]/", ""},
      {both, "http://0.0.0.0/", "http://hp:2"},  // no loopback address, though Linux dials this host
      {both, "http://127.example/", "http://hp:2"},
      {with({{"NO_PROXY", "*"}}), "https://api.example/", ""},
      {with({{"NO_PROXY", "example"}}), "https://api.example/", ""},
      {with({{"NO_PROXY", "example"}}), "https://example/", ""},
      {with({{"NO_PROXY", ".example"}}), "https://example/", "http://sp:1"},
      {with({{"NO_PROXY", "*.example"}}), "https://a.example/", ""},
      {with({{"no_proxy", " other.test , API.example "}}), "https://api.example/", ""},
      {with({{"NO_PROXY", "api.example:8443"}}), "https://api.example/", "http://sp:1"},
      {with({{"NO_PROXY", "api.example:443"}}), "https://api.example/", ""},
      {with({{"NO_PROXY", "10.0.0.0/8"}}), "https://10.1.2.3/", ""},
      {with({{"NO_PROXY", "10.0.0.0/8"}}), "https://11.1.2.3/", "http://sp:1"},
      {with({{"NO_PROXY", "10.1.2.3"}}), "https://10.1.2.3/", ""},
      {with({{"REQUEST_METHOD", "GET"}}), "https://api.example/", "http://sp:1"},  // CGI: HTTPS_PROXY as ever
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://api.example/", "socks5h://s:1080"},
  };
  for (const auto& c : cases) {
    envLookup env = testsupport::envOf(c.env);
    auto target = base::url::parse(c.url);
    ASSERT_TRUE(target.ok());
    auto got = proxyForURL(env, *target);
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(CurlTransport, ARefusedProxyIsNamedByItsAddress) {
  const std::string port = closedLoopbackPort();
  ASSERT_FALSE(port.empty());

  struct testCase {
    std::string proxyVariable;
    std::string proxy;
    std::string target;  // never resolved: the proxy is dialled first
  };
  const testCase cases[] = {
      {"HTTP_PROXY", "http://127.0.0.1:" + port, "http://corvane.test/x"},
      {"HTTPS_PROXY", "127.0.0.1:" + port, "https://corvane.test/x"},
  };
  for (const auto& c : cases) {
    httpClient client = newHTTPClient(testsupport::envOf({{c.proxyVariable, c.proxy}}));
    auto resp = client.send(request("GET", c.target));
    ASSERT_FALSE(resp.ok()) << c.proxy;
    EXPECT_EQ(resp.err().message(), "Get \"" + c.target + "\": proxyconnect tcp: dial tcp 127.0.0.1:" + port +
                                        ": connect: connection refused");
  }
}

// A proxy setting's password never appears in an error, whether our own
// words or curl's quote the setting.
TEST(CurlTransport, AProxyPasswordIsNeverPrinted) {
  const std::string port = closedLoopbackPort();
  ASSERT_FALSE(port.empty());
  const std::string target = "http://corvane.test/x";  // never resolved: the proxy fails first
  for (const auto& c : testsupport::proxyPasswordCases(port)) {
    httpClient client = newHTTPClient(testsupport::envOf({{"HTTP_PROXY", c.proxy}}));
    auto resp = client.send(request("GET", target));
    ASSERT_FALSE(resp.ok()) << c.proxy;
    EXPECT_EQ(resp.err().message(), "Get \"" + target + "\": " + c.wantErr) << c.proxy;
    EXPECT_FALSE(base::contains(resp.err().message(), "s3")) << resp.err().message();
  }
}

// A proxy on 127.0.0.1 that answers every request itself, and a target that
// must see none. The target is named 0.0.0.0: no loopback name, so the
// proxy rule applies, yet on Linux it reaches this host's 127.0.0.1.
struct proxyAndTarget {
  static constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nfrom proxy";
  rawServer proxy{{std::string(answer)}};
  rawServer target{{std::string(answer)}};
  std::string proxyAddress() const { return proxy.url("").substr(std::string_view("http://").size()); }
  std::string targetURL() const { return base::replaceAll(target.url("/x"), "127.0.0.1", "0.0.0.0"); }
};

// The Proxy-Authorization lines of a raw request.
std::vector<std::string> proxyAuthorization(const std::string& raw) {
  std::vector<std::string> found;
  for (const auto& line : base::split(raw.substr(0, raw.find("\r\n\r\n")), "\r\n")) {
    if (base::hasPrefix(base::toLower(line), "proxy-authorization:")) found.push_back(line);
  }
  return found;
}

// The user name and password reach the proxy as their decoded bytes, in
// Basic authorization, whatever they hold; a NUL, which libcurl cannot
// carry, fails the request before any connection. Never is the proxy
// skipped for the target.
TEST(CurlTransport, AProxyIsUsedWithItsCredentialsOrTheRequestFails) {
  struct testCase {
    std::string userinfo;                  // as written in HTTP_PROXY, before '@'
    std::optional<std::string> wantAuth;  // "user:password" the proxy gets; none: no header
    std::string wantErr;                   // after `Get "target": `, with {proxy} for the address
  };
  const testCase cases[] = {
      {"alice:pw%0a", "alice:pw\n", ""},
      {"alice:pw%0d", "alice:pw\r", ""},
      {"al%0aice:pw", "al\nice:pw", ""},
      {"alice:p%3Aw%40d%2F%23", "alice:p:w@d/#", ""},
      {"alice:p%2541", "alice:p%41", ""},  // decoded once, never twice
      {"alice", "alice:", ""},
      {"", std::nullopt, ""},
      {"alice:pw%00",  std::nullopt,
       R"(invalid proxy address "http://alice:xxxxx@{proxy}": a NUL byte in the password cannot be sent to a proxy)"},
      {"al%00ice:pw", std::nullopt,
       R"(invalid proxy address "http://al%00ice:xxxxx@{proxy}": a NUL byte in the user name cannot be sent to a )"
       R"(proxy)"},
  };
  for (const auto& c : cases) {
    proxyAndTarget servers;
    const std::string setting =
        "http://" + (c.userinfo.empty() ? "" : c.userinfo + "@") + servers.proxyAddress();
    httpClient client = newHTTPClient(testsupport::envOf({{"HTTP_PROXY", setting}}));
    client.timeout = 5s;
    auto resp = client.send(request("GET", servers.targetURL()));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(resp.ok()) << setting;
      EXPECT_EQ(resp.err().message(), "Get \"" + servers.targetURL() + "\": " +
                                           base::replaceAll(c.wantErr, "{proxy}", servers.proxyAddress()));
      EXPECT_EQ(servers.proxy.requests().size(), 0u) << setting << ": refused before any connection";
    } else {
      ASSERT_TRUE(resp.ok()) << setting << ": " << resp.err().message();
      EXPECT_EQ(resp->body, "from proxy") << setting;
      auto seen = servers.proxy.requests();
      ASSERT_EQ(seen.size(), 1u) << setting;
      EXPECT_TRUE(base::hasPrefix(seen[0], "GET " + servers.targetURL() + " HTTP/1.1\r\n")) << seen[0];
      std::vector<std::string> want;
      if (c.wantAuth) want.push_back("Proxy-Authorization: Basic " + base::base64::encodeStd(*c.wantAuth));
      EXPECT_EQ(proxyAuthorization(seen[0]), want) << setting;
    }
    EXPECT_EQ(servers.target.requests().size(), 0u) << setting << ": the proxy was skipped";
  }
}

// curl reads no_proxy and NO_PROXY on its own, lower case first; Go reads
// NO_PROXY first. Only our reading decides.
TEST(CurlTransport, OnlyOurReadingOfNoProxyDecides) {
  proxyAndTarget servers;
  const std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "http://" + servers.proxyAddress()}, {"NO_PROXY", "other.test"}, {"no_proxy", "0.0.0.0"}};
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  auto resp = newHTTPClient(testsupport::envOf(env)).send(request("GET", servers.targetURL()));
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(servers.proxy.requests().size(), 1u);
  EXPECT_EQ(servers.target.requests().size(), 0u) << "the proxy was skipped";
}

// Under CGI (REQUEST_METHOD set) HTTP_PROXY may come from a client's
// "Proxy:" header: an http request fails rather than use it or go direct,
// whatever the target.
TEST(CurlTransport, UnderCGIAnHTTPProxyFailsTheRequest) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    proxyAndTarget servers;
    auto env = testsupport::envOf({{variable, "http://" + servers.proxyAddress()}, {"REQUEST_METHOD", "GET"}});
    for (const std::string& url : {servers.targetURL(), servers.target.url("/x")}) {
      auto resp = newHTTPClient(env).send(request("GET", url));
      ASSERT_FALSE(resp.ok()) << variable << " " << url;
      EXPECT_EQ(resp.err().message(), "Get \"" + url +
                                          "\": refusing to use HTTP_PROXY value in CGI environment; see "
                                          "golang.org/s/cgihttpproxy");
    }
    EXPECT_EQ(servers.proxy.requests().size(), 0u) << variable;
    EXPECT_EQ(servers.target.requests().size(), 0u) << variable;
  }
}

// A proxy's port is read as Go's dialer reads it: leading zeros are allowed.
TEST(CurlTransport, AProxyPortMayHaveLeadingZeros) {
  proxyAndTarget servers;
  const std::string port = servers.proxyAddress().substr(servers.proxyAddress().rfind(':') + 1);
  auto env = testsupport::envOf({{"HTTP_PROXY", "http://127.0.0.1:000" + port}});
  auto resp = newHTTPClient(env).send(request("GET", servers.targetURL()));
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(resp->body, "from proxy");
  EXPECT_EQ(servers.target.requests().size(), 0u);
}

// A setting that is no usable proxy address is named, with what is wrong
// with it, before any connection; it is never taken apart into something else.
TEST(CurlTransport, AMalformedProxyIsNamedBeforeAnyConnection) {
  struct testCase {
    std::string proxy;
    std::string wantErr;  // after `Get "target": invalid proxy address `
  };
  const testCase cases[] = {
      {"http://127.0.0.1:notaport",
       R"("http://127.0.0.1:notaport": parse "http://127.0.0.1:notaport": invalid port ":notaport" after host)"},
      {"http://u:s3cret@127.0.0.1:-1",
       R"("http://xxxxx@127.0.0.1:-1": parse "http://xxxxx@127.0.0.1:-1": invalid port ":-1" after host)"},
      {"127.0.0.1:notaport",
       R"("127.0.0.1:notaport": parse "http://127.0.0.1:notaport": invalid port ":notaport" after host)"},
      {"http://[::1", R"("http://[::1": parse "http://[::1": missing ']' in host)"},
      {"http://127.0.0.1:3128 ",
       R"("http://127.0.0.1:3128 ": parse "http://127.0.0.1:3128 ": invalid port ":3128 " after host)"},
      {"http://u:s3cret@127.0.0.1:99999", R"("http://u:xxxxx@127.0.0.1:99999": port 99999 is out of range)"},
      {"ftp://u:s3cret@127.0.0.1:1", R"("ftp://u:xxxxx@127.0.0.1:1": unsupported proxy scheme "ftp")"},
      {"http://u:s3cret@:3128", R"("http://u:xxxxx@:3128": no host name)"},
  };
  for (const auto& c : cases) {
    rawServer target({"HTTP/1.1 204 No Content\r\n\r\n"});
    const std::string url = base::replaceAll(target.url("/x"), "127.0.0.1", "0.0.0.0");
    auto resp = newHTTPClient(testsupport::envOf({{"HTTP_PROXY", c.proxy}})).send(request("GET", url));
    ASSERT_FALSE(resp.ok()) << c.proxy;
    EXPECT_EQ(resp.err().message(), "Get \"" + url + "\": invalid proxy address " + c.wantErr) << c.proxy;
    EXPECT_EQ(target.requests().size(), 0u) << c.proxy << ": the proxy was skipped";
  }
}

// A failure on the way to the target through a proxy names the proxy (its
// password hidden) and says it was the proxy: its refusal of the tunnel
// with its own status, a proxy that closes or stalls, TLS to an https://
// proxy, a SOCKS proxy that fails, an answer to CONNECT cut inside its
// head. It reads the same after an earlier request of the client failed
// with a system error of its own.
TEST(CurlTransport, AFailureOnTheProxysLegNamesTheProxy) {
  struct testCase {
    std::string scheme;   // of the proxy
    std::string answer;   // of the proxy; "close": it closes at once; "": it stalls
    std::string target;
    std::string wantErr;  // after `Get "target": `, with {proxy} for host:port
    bool holds = false;   // the proxy holds the connection open after its answer
  };
  const std::string connectRefused = "proxyconnect tcp: proxy http://u:xxxxx@{proxy} answered CONNECT with ";
  const testCase cases[] = {
      {"http", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", "https://corvane.test/x",
       connectRefused + "407 Proxy Authentication Required"},
      {"http", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "https://corvane.test/x",
       connectRefused + "502 Bad Gateway"},
      // An interim answer is the whole answer to CONNECT, whether a final
      // one follows or not, and though the proxy never closes.
      {"http", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n",
       "https://corvane.test/x", connectRefused + "100 Continue", true},
      {"http", "HTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "https://corvane.test/x",
       connectRefused + "102 Processing", true},
      {"http", "HTTP/1.1 199 Whatever It Is\r\n\r\n", "https://corvane.test/x",
       connectRefused + "199 Whatever It Is", true},
      {"http", "close", "https://corvane.test/x",
       "proxyconnect tcp: proxy http://u:xxxxx@{proxy}: unexpected EOF"},
      // An answer to CONNECT whose head never ended is none.
      {"http", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n",
       "https://corvane.test/x", "proxyconnect tcp: proxy http://u:xxxxx@{proxy}: unexpected EOF"},
      {"http", "HTTP/1.1 200 Connection established\r\n", "https://corvane.test/x",
       "proxyconnect tcp: proxy http://u:xxxxx@{proxy}: unexpected EOF"},
      // A line that ends the head for libcurl, as Go's reader refuses it.
      {"http", "HTTP/1.1 200 Connection established\r\n\rX-A: 1\r\n\r\n", "https://corvane.test/x",
       "proxyconnect tcp: proxy http://u:xxxxx@{proxy}: malformed MIME header line: \\rX-A: 1"},
      {"http", "close", "http://corvane.test/x", "proxyconnect tcp: proxy http://u:xxxxx@{proxy}: EOF"},
      {"http", "", "https://corvane.test/x",
       "proxyconnect tcp: proxy http://u:xxxxx@{proxy}: context deadline exceeded (Client.Timeout exceeded while "
       "awaiting headers)"},
      // Closed during the TLS handshake, between records: Go's read finds the end.
      {"https", "close", "http://corvane.test/x", "proxyconnect tcp: proxy https://u:xxxxx@{proxy}: EOF"},
      {"socks5", "close", "https://corvane.test/x",
       "proxyconnect tcp: proxy socks5://u:xxxxx@{proxy}: connection to proxy closed"},
  };
  const std::string refusing = "http://127.0.0.1:" + closedLoopbackPort() + "/";
  for (const auto& c : cases) {
    for (const bool afterRefusal : {false, true}) {
      SCOPED_TRACE(c.scheme + " " + c.answer + (afterRefusal ? ", after a connection refused" : ""));
      rawServer proxy({c.answer == "close" ? closeAtOnce : c.answer}, c.holds);
      const std::string address = proxy.url("").substr(std::string_view("http://").size());
      const std::string variable = base::hasPrefix(c.target, "https") ? "HTTPS_PROXY" : "HTTP_PROXY";
      httpClient client = newHTTPClient(testsupport::envOf({{variable, c.scheme + "://u:s3cret@" + address}}));
      // Short for the proxy that stalls, which uses it up; a failure to come
      // (TLS, say) may take longer under a sanitizer and a loaded machine.
      if (c.answer.empty()) client.timeout = 500ms;
      if (afterRefusal) {
        auto refused = client.send(request("GET", refusing));  // loopback: never proxied
        ASSERT_FALSE(refused.ok());
        ASSERT_TRUE(base::contains(refused.err().message(), "connection refused")) << refused.err().message();
      }
      auto resp = client.send(request("GET", c.target));
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.err().message(),
                "Get \"" + c.target + "\": " + base::replaceAll(c.wantErr, "{proxy}", address));
    }
  }
}

}  // namespace
}  // namespace corvi::core
