#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/text.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/httptest_support.h"
#include "tests/support/ports.h"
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
      {with({{"REQUEST_METHOD", "GET"}}), "http://api.example/", ""},  // CGI: HTTP_PROXY is not trusted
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
  struct testCase {
    std::string proxy;
    std::string wantErr;  // after `Get "target": `
  };
  const testCase cases[] = {
      {"http://u:s3cret@127.0.0.1:99999",
       "proxyconnect tcp: unsupported proxy syntax in 'http://u:xxxxx@127.0.0.1:99999'"},
      {"ftp://u:s3cret@127.0.0.1:" + port, "proxyconnect tcp: dial tcp 127.0.0.1:" + port +
                                               ": unsupported proxy scheme for 'ftp://u:xxxxx@127.0.0.1:" + port +
                                               "'"},
      {"socks4://u:s3cret@127.0.0.1:" + port,
       "proxyconnect tcp: dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"http://u:s3cret@[::1%",
       R"(invalid proxy address "http://u:xxxxx@[::1%": )"
       R"(parse "http://u:xxxxx@[::1%": missing ']' in host)"},
      {"u:s3cret@bad host:1", "proxyconnect tcp: unsupported proxy syntax in 'u:xxxxx@bad host:1'"},
      {"http://u:s3%cret@127.0.0.1:1",
       R"(invalid proxy address "http://u:xxxxx@127.0.0.1:1": )"
       R"(parse "http://u:xxxxx@127.0.0.1:1": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    httpClient client = newHTTPClient(testsupport::envOf({{"HTTP_PROXY", c.proxy}}));
    auto resp = client.send(request("GET", target));
    ASSERT_FALSE(resp.ok()) << c.proxy;
    EXPECT_EQ(resp.err().message(), "Get \"" + target + "\": " + c.wantErr) << c.proxy;
    EXPECT_FALSE(base::contains(resp.err().message(), "s3")) << resp.err().message();
  }
}

}  // namespace
}  // namespace corvi::core
