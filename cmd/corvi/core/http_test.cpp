#include "cmd/corvi/core/http.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/envelope.h"
#include "tests/support/ports.h"
#include "tests/support/test_app.h"

namespace corvi::core {
namespace {

using namespace std::chrono_literals;
using testsupport::closedLoopbackPort;

// The client's own logic runs over the shared stub transport directly, so
// nothing but the code under test touches the requests.
using testsupport::stubResponse;
using testsupport::stubTransport;

httpRequest request(std::string method, std::string url, headerMap header = {},
                    std::optional<std::string> body = std::nullopt) {
  auto req = newHTTPRequest(base::Context::background(), method, url, std::move(body));
  EXPECT_TRUE(req.ok()) << req.err().message();
  req->header = std::move(header);
  return std::move(req.value());
}

std::string value(const headerMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? "<none>" : it->second.front();
}

TEST(CSRFTransport, AddsTheHeaderOnlyToUnsafeRequestsWithACookie) {
  struct testCase {
    std::string method;
    std::string cookie;  // "" for no Cookie header
    bool wantCSRF;
  };
  const testCase cases[] = {
      {"POST", "corvane-token=t", true},   {"PUT", "a=1", true},
      {"PATCH", "a=1", true},              {"DELETE", "a=1", true},
      {"get", "a=1", true},  // methods compare case-sensitively
      {"GET", "a=1", false},               {"HEAD", "a=1", false},
      {"OPTIONS", "a=1", false},           {"POST", "", false},
      {"POST", "noequals", true},          {"POST", "bad name=1", false},
      {"POST", "a=\"quoted\"", true},      {"POST", "a=x\\y", false},
      {"POST", " ; ;", false},             {"POST", "bad name=1; ok=2", true},
  };
  for (const auto& c : cases) {
    auto stub = std::make_shared<stubTransport>();
    stub->setFallback(stubResponse(200));
    csrfTransport transport(stub);
    headerMap header;
    if (!c.cookie.empty()) header["Cookie"] = {c.cookie};
    httpRequest req = request(c.method, "http://h/x", header);
    ASSERT_TRUE(transport.roundTrip(req).ok());
    EXPECT_EQ(value(stub->last().header, "X-Corvane-Csrf"), c.wantCSRF ? "1" : "<none>")
        << c.method << " " << c.cookie;
    EXPECT_FALSE(req.header.contains("X-Corvane-Csrf")) << "the caller's request must stay unchanged";
  }
}

TEST(CSRFTransport, ReplacesAValueTheCallerSet) {
  auto stub = std::make_shared<stubTransport>();
  stub->setFallback(stubResponse(200));
  csrfTransport transport(stub);
  ASSERT_TRUE(transport.roundTrip(request("POST", "http://h/", {{"Cookie", {"a=1"}}, {"X-Corvane-Csrf", {"0", "2"}}}))
                  .ok());
  EXPECT_EQ(stub->last().header.at("X-Corvane-Csrf"), std::vector<std::string>{"1"});
}

TEST(AddCookie, JoinsAnExistingCookieAndRefusesUnsendableText) {
  headerMap header{{"Cookie", {"theme=dark", "second=ignored"}}};
  ASSERT_FALSE(addCookie(header, "corvane-token", "abc.DEF_123"));
  EXPECT_EQ(header.at("Cookie"), std::vector<std::string>{"theme=dark; corvane-token=abc.DEF_123"});

  headerMap empty;
  ASSERT_FALSE(addCookie(empty, "sid", "v"));
  EXPECT_EQ(empty.at("Cookie"), std::vector<std::string>{"sid=v"});

  for (std::string badName : {"", "a b", "a;b", "a=b", "a\r\nX-Injected: 1"}) {
    headerMap h;
    auto err = addCookie(h, badName, "token");
    ASSERT_TRUE(err) << badName;
    EXPECT_TRUE(base::hasPrefix(err.message(), "invalid cookie name ")) << err.message();
    EXPECT_FALSE(h.contains("Cookie"));
  }
  for (std::string badToken : {"se cret", "se;cret", "se\r\ncret", "se\"cret", "se,cret", "se\\cret", "se\tcret"}) {
    headerMap h;
    auto err = addCookie(h, "sid", badToken);
    ASSERT_TRUE(err) << badToken;
    EXPECT_FALSE(base::contains(err.message(), "cret")) << "the token must not appear: " << err.message();
    EXPECT_FALSE(h.contains("Cookie"));
  }
}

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

// ---- redirects, with the transport stubbed ----

class RedirectTest : public ::testing::Test {
 protected:
  // Answers each path from `routes`; anything else is 200 "final".
  void route(std::string path, int code, std::string location) {
    routes[std::move(path)] = {code, std::move(location)};
  }
  httpClient client() {
    stub->setFallback([this](const httpRequest& req) -> base::Result<httpResponse> {
      auto it = routes.find(req.url.host + req.url.path);
      if (it == routes.end()) return stubResponse(200, "final");
      return stubResponse(it->second.first, "", {{"Location", {it->second.second}}});
    });
    httpClient c;
    c.transport = stub;
    return c;
  }
  // A new case: no routes, nothing recorded.
  void reset() {
    routes.clear();
    stub = std::make_shared<stubTransport>();
  }
  std::vector<httpRequest> seen() const { return stub->requests(); }

  // Keyed by host and path: the redirects cross hosts.
  std::map<std::string, std::pair<int, std::string>> routes;
  std::shared_ptr<stubTransport> stub = std::make_shared<stubTransport>();
};

TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  struct testCase {
    int code;
    std::string method;
    std::string wantMethod;
    bool wantBody;
  };
  const testCase cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "PUT", "GET", false},
      {302, "HEAD", "HEAD", false}, {307, "POST", "POST", true}, {308, "PATCH", "PATCH", true},
  };
  for (const auto& c : cases) {
    reset();
    route("h/a", c.code, "/b");
    auto resp = client().send(request(c.method, "http://h/a", {{"Content-Type", {"application/json"}}}, "{}"));
    ASSERT_TRUE(resp.ok()) << resp.err().message();
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].method, c.wantMethod) << c.code;
    EXPECT_EQ(seen()[1].body.has_value(), c.wantBody) << c.code;
    EXPECT_EQ(resp->url.path, "/b");
  }
}

TEST_F(RedirectTest, CredentialsStayWithTheOriginalOrigin) {
  const headerMap sent = {{"Cookie", {"corvane-token=t"}},
                          {"Authorization", {"Bearer x"}},
                          {"X-Corvane-Csrf", {"1"}},
                          {"X-Other", {"kept"}}};
  struct testCase {
    std::string location;
    bool wantKept;
  };
  const testCase cases[] = {
      {"/same", true},
      {"http://h:80/same", true},  // the default port is the same origin
      {"http://H/same", true},
      {"http://other/x", false},
      {"http://h:8080/x", false},
      {"https://h/x", false},
  };
  for (const auto& c : cases) {
    reset();
    route("h/start", 302, c.location);
    ASSERT_TRUE(client().send(request("GET", "http://h/start", sent)).ok());
    ASSERT_EQ(seen().size(), 2u);
    const auto hop = seen()[1].header;
    EXPECT_EQ(hop.contains("Cookie"), c.wantKept) << c.location;
    EXPECT_EQ(hop.contains("Authorization"), c.wantKept) << c.location;
    EXPECT_EQ(hop.contains("X-Corvane-Csrf"), c.wantKept) << c.location;
    EXPECT_EQ(value(hop, "X-Other"), "kept");
  }

  // Once dropped, a hop back to the original host does not get them again.
  reset();
  route("h/start", 302, "http://other/bounce");
  route("other/bounce", 302, "http://h/back");
  ASSERT_TRUE(client().send(request("GET", "http://h/start", sent)).ok());
  ASSERT_EQ(seen().size(), 3u);
  EXPECT_FALSE(seen()[2].header.contains("Cookie"));
}

TEST_F(RedirectTest, StopsAfterTenRequests) {
  // As Go: ten requests in a row, the tenth redirect is refused.
  for (int i = 0; i < 10; ++i) route("h/r" + std::to_string(i), 302, "/r" + std::to_string(i + 1));
  auto resp = client().send(request("POST", "http://h/r0"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.err().message(), "Post \"/r10\": stopped after 10 redirects");
  EXPECT_EQ(seen().size(), 10u);

  routes.erase("h/r9");  // nine redirects, then an answer
  auto ok = client().send(request("GET", "http://h/r0"));
  ASSERT_TRUE(ok.ok()) << ok.err().message();
  EXPECT_EQ(ok->body, "final");
}

TEST_F(RedirectTest, CopiesThatFollowNone) {
  route("h/a", 302, "/b");
  auto handed = client().withoutRedirects().send(request("GET", "http://h/a"));
  ASSERT_TRUE(handed.ok());
  EXPECT_EQ(handed->statusCode, 302);
  EXPECT_EQ(seen().size(), 1u);

  const base::Error reason = base::newError("SMTP rotation redirects are not allowed");
  auto refused = client().refusingRedirects(reason).send(request("POST", "http://h/a"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::is(refused.err(), reason));
  EXPECT_EQ(refused.err().message(), "Post \"/b\": SMTP rotation redirects are not allowed");

  // The shared client itself still follows.
  ASSERT_TRUE(client().send(request("GET", "http://h/a")).ok());
}

TEST_F(RedirectTest, SameOriginCopyHandsBackARedirectThatLeavesTheOrigin) {
  struct testCase {
    std::string start;
    std::string location;
    bool followed;
  };
  for (const auto& c : std::vector<testCase>{
           {"https://h/a", "/b", true},
           {"https://h/a", "https://H:443/b", true},
           {"http://h:8080/a", "http://h:8080/b", true},
           {"https://h/a", "http://h/b", false},
           {"https://h/a", "https://other/b", false},
           {"https://h/a", "https://h:8443/b", false},
           {"http://h:8080/a", "http://h/b", false},
           {"https://h/a", "//other/b", false},
       }) {
    reset();
    route(c.start.substr(c.start.find("//") + 2), 307, c.location);  // keyed by host and path
    auto resp = client().sameOriginRedirectsOnly().send(
        request("POST", c.start, {{"Authorization", {"Bearer x"}}}, "zip"));
    ASSERT_TRUE(resp.ok()) << c.location << ": " << resp.err().message();
    EXPECT_EQ(resp->statusCode, c.followed ? 200 : 307) << c.location;
    EXPECT_EQ(seen().size(), c.followed ? 2u : 1u) << c.location;
  }

  // A hop that comes back still counts against the redirect limit.
  reset();
  for (int i = 0; i < 10; ++i) route("h/r" + std::to_string(i), 302, "/r" + std::to_string(i + 1));
  auto looped = client().sameOriginRedirectsOnly().send(request("GET", "https://h/r0"));
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.err().message(), "Get \"/r10\": stopped after 10 redirects");
}

TEST_F(RedirectTest, ARedirectWithoutLocationIsTheAnswer) {
  route("h/a", 302, "");
  auto resp = client().send(request("GET", "http://h/a"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->statusCode, 302);
}

// ---- doJSON, with the transport stubbed ----

struct authData {
  std::string State;
};
CORVI_JSON_RECORD(authData, CORVI_JSON_FIELD(State, "state"))

TEST(DoJSON, ReturnsAllFiveResultsWhereverItEnds) {
  auto stub = std::make_shared<stubTransport>();
  httpClient client;
  client.transport = stub;
  auto call = [&](httpResponse answer) {
    stub->setFallback(answer);
    return doJSON<authData>(base::Context::background(), client, "GET", "http://h/x");
  };

  auto noContent = call(stubResponse(204));
  EXPECT_FALSE(noContent.err);
  EXPECT_EQ(noContent.status, 204);

  auto notFound = call(stubResponse(404));
  auto* status = base::as<httpStatusError>(notFound.err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode, 404);
  EXPECT_EQ(status->Body, "");

  auto htmlPage = call(stubResponse(502, "<html>bad gateway</html>"));
  ASSERT_TRUE(htmlPage.err);
  EXPECT_EQ(base::as<httpStatusError>(htmlPage.err), nullptr) << "decoding comes before the status test";
  EXPECT_EQ(htmlPage.status, 502);
  EXPECT_EQ(htmlPage.body, "<html>bad gateway</html>");

  auto challenge =
      call(stubResponse(401, R"({"meta":{"status":401,"errorCode":"otp"},"data":{"state":"challenge_required"}})"));
  ASSERT_NE(base::as<httpStatusError>(challenge.err), nullptr);
  EXPECT_EQ(challenge.data.State, "challenge_required");
  EXPECT_EQ(challenge.meta.ErrorCode, "otp");

  auto truncated = stubResponse(200, "{\"meta\"");
  truncated.bodyErr = base::newError("unexpected EOF");
  auto broken = call(truncated);
  EXPECT_EQ(broken.err.message(), "unexpected EOF");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "");

  auto badMethod = doJSON<authData>(base::Context::background(), client, "BAD METHOD", "http://h/x");
  EXPECT_EQ(badMethod.err.message(), "net/http: invalid method \"BAD METHOD\"");
  EXPECT_EQ(badMethod.status, 0);
}

TEST(DoJSON, SendsACompactBodyAndAppendsCallerHeaders) {
  auto stub = std::make_shared<stubTransport>();
  stub->setFallback(stubResponse(200, R"({"data":{"state":"ok"}})"));
  httpClient client;
  client.transport = stub;
  base::json::Value body = {{"zeta", "<b>"}, {"alpha", 1.5}};
  auto result = doJSON<authData>(base::Context::background(), client, "POST", "http://h/x",
                                 {{"accept", {"text/csv"}}}, body);
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_EQ(result.data.State, "ok");
  const auto sent = stub->requests().at(0);
  EXPECT_EQ(sent.body.value_or(""), R"({"alpha":1.5,"zeta":"\u003cb\u003e"})");
  EXPECT_EQ(sent.header.at("Accept"), (std::vector<std::string>{"application/json", "text/csv"}));
  EXPECT_EQ(value(sent.header, "Content-Type"), "application/json");

  (void)doJSON<authData>(base::Context::background(), client, "GET", "http://h/x");
  EXPECT_FALSE(stub->requests().at(1).header.contains("Content-Type"));
  EXPECT_FALSE(stub->requests().at(1).body.has_value());
}

TEST(DoJSON, TheEnvelopeStatusTakesAllOfGoInt) {
  auto stub = std::make_shared<stubTransport>();
  httpClient client;
  client.transport = stub;
  struct testCase {
    std::string status;
    std::int64_t want;
    std::string wantErr;
  };
  const testCase cases[] = {
      {"2147483648", INT64_C(2147483648), ""},
      {"-2147483649", INT64_C(-2147483649), ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0,
       "json: cannot unmarshal number 9223372036854775808 into Go struct field responseMeta.meta.status of type "
       "int64"},
  };
  for (const auto& c : cases) {
    stub->setFallback(stubResponse(200, R"({"meta":{"status":)" + c.status + R"(},"data":{"state":"ok"}})"));
    auto result = doJSON<authData>(base::Context::background(), client, "GET", "http://h/x");
    EXPECT_EQ(result.err.message(), c.wantErr) << c.status;
    if (c.wantErr.empty()) {
      EXPECT_EQ(result.meta.Status, c.want) << c.status;
    }
  }
}

// ---- the libcurl transport against a raw socket on 127.0.0.1 ----

// Accepts connections one after another; each gets the next scripted
// answer (raw bytes) and is closed. An empty answer holds the connection
// open without a word until the server stops.
class rawServer {
 public:
  // With `holdAfterAnswer` each connection stays open, silent, after its
  // answer until the server stops.
  explicit rawServer(std::vector<std::string> answers, bool holdAfterAnswer = false)
      : answers_(std::move(answers)), hold_(holdAfterAnswer) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~rawServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    for (const auto& answer : answers_) {
      if (!waitReadable(listen_)) return;
      int fd = accept(listen_, nullptr, nullptr);
      std::string req;
      char buf[65536];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        if (!waitReadable(fd)) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          std::string lower = base::toLower(req.substr(0, end));
          auto cl = lower.find("content-length: ");
          want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16)));
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      for (std::string_view rest = answer; !rest.empty() && !stop_;) {
        ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (answer.empty() || hold_) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      }
      close(fd);
    }
  }

  std::vector<std::string> answers_;
  bool hold_ = false;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

envLookup noEnv() { return testsupport::envOf({}); }

TEST(CurlTransport, SendsOnlyWhatTheCallerSetAndKeepsTheStatusLine) {
  rawServer server({"HTTP/1.1 299 Custom Reason\r\nContent-Length: 2\r\nX-Request-ID: r1\r\nSet-Cookie: a=1\r\n"
                    "Set-Cookie: b=2\r\nConnection: close\r\n\r\nok",
                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  httpClient client = newHTTPClient(noEnv());

  auto get = client.send(request("GET", server.url("/a%2Fb/../c?q=1#frag")));
  ASSERT_TRUE(get.ok()) << get.err().message();
  EXPECT_EQ(get->status, "299 Custom Reason");
  EXPECT_EQ(get->statusCode, 299);
  EXPECT_EQ(get->body, "ok");
  EXPECT_EQ(get->headerValue("x-request-id"), "r1");
  EXPECT_EQ(get->header.at("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  std::string big(2 << 20, 'x');
  ASSERT_TRUE(client.send(request("PUT", server.url("/big"), {{"Cookie", {"s=1"}}}, big)).ok());
  ASSERT_TRUE(client.send(request("POST", server.url("/empty"))).ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(base::hasPrefix(reqs[0], "GET /a%2Fb/../c?q=1 HTTP/1.1\r\n")) << reqs[0];
  for (const auto& r : reqs) {
    std::string head = base::toLower(r.substr(0, r.find("\r\n\r\n")));
    EXPECT_FALSE(base::contains(head, "accept: */*")) << head;
    EXPECT_FALSE(base::contains(head, "expect:")) << head;
    EXPECT_FALSE(base::contains(head, "content-type:")) << head;
    EXPECT_TRUE(base::contains(head + "\r\n", "\r\nuser-agent: corvi/" + base::toLower(buildVersion) + "\r\n"))
        << head;
  }
  EXPECT_TRUE(base::contains(reqs[1], "X-Corvane-Csrf: 1\r\n"));
  EXPECT_EQ(reqs[1].size() - reqs[1].find("\r\n\r\n") - 4, big.size());
  EXPECT_TRUE(base::contains(reqs[2], "Content-Length: 0\r\n"));
}

TEST(CurlTransport, ABodyThatBreaksOffKeepsTheAnswer) {
  rawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
  auto resp = newHTTPClient(noEnv()).send(request("GET", server.url("/x")));
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_EQ(resp->bodyErr.message(), "unexpected EOF");
}

TEST(CurlTransport, FailuresReadAsGoReportsThem) {
  const std::string port = closedLoopbackPort();
  ASSERT_FALSE(port.empty());

  httpClient client = newHTTPClient(noEnv());
  auto refused = client.send(request("GET", "http://127.0.0.1:" + port + "/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(),
            "Get \"http://127.0.0.1:" + port + "/x\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");

  auto scheme = client.send(request("GET", "ftp://127.0.0.1/x"));
  EXPECT_EQ(scheme.err().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  auto injected = client.send(request("GET", "http://127.0.0.1:" + port + "/", {{"X-A", {"1\r\nX-B: 2"}}}));
  EXPECT_EQ(injected.err().message(),
            "Get \"http://127.0.0.1:" + port + "/\": net/http: invalid header field value for \"X-A\"");

  auto password = client.send(request("GET", "http://user:secret@127.0.0.1:" + port + "/"));
  EXPECT_FALSE(base::contains(password.err().message(), "secret")) << password.err().message();
  EXPECT_TRUE(base::contains(password.err().message(), "user:***@")) << password.err().message();
}

TEST(CurlTransport, DeadlinesOfTheContextAndOfTheClient) {
  rawServer server({"", ""});
  httpClient client = newHTTPClient(noEnv());
  auto req = request("GET", server.url("/slow"));
  req.ctx = base::Context::background().withTimeout(200ms);
  auto byContext = client.send(req);
  ASSERT_FALSE(byContext.ok());
  EXPECT_TRUE(base::is(byContext.err(), base::errDeadlineExceeded()));
  EXPECT_EQ(byContext.err().message(), "Get \"" + server.url("/slow") + "\": context deadline exceeded");

  client.timeout = 200ms;
  auto byClient = client.send(request("GET", server.url("/slow")));
  ASSERT_FALSE(byClient.ok());
  EXPECT_TRUE(base::is(byClient.err(), base::errDeadlineExceeded()));
  EXPECT_EQ(byClient.err().message(), "Get \"" + server.url("/slow") +
                                          "\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                                          "headers)");
}

TEST(CurlTransport, NamesItselfUnlessTheCallerSetAUserAgent) {
  const std::string ok = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  rawServer server({ok, ok, ok});
  httpClient client = newHTTPClient(noEnv());
  ASSERT_TRUE(client.send(request("GET", server.url("/default"))).ok());
  ASSERT_TRUE(client.send(request("POST", server.url("/own"), {{"User-Agent", {"script/2", "other/1"}}}, "{}")).ok());
  ASSERT_TRUE(client.send(request("GET", server.url("/empty"), {{"User-Agent", {""}}})).ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto userAgents = [](const std::string& raw) {
    std::vector<std::string> found;
    for (const auto& line : base::split(raw.substr(0, raw.find("\r\n\r\n")), "\r\n")) {
      if (base::hasPrefix(base::toLower(line), "user-agent:")) found.push_back(line);
    }
    return found;
  };
  EXPECT_EQ(userAgents(reqs[0]), std::vector<std::string>{std::string("User-Agent: corvi/") + buildVersion});
  EXPECT_EQ(userAgents(reqs[1]), std::vector<std::string>{"User-Agent: script/2"});
  EXPECT_EQ(userAgents(reqs[2]), std::vector<std::string>{}) << "an empty User-Agent means none";
}

// Gzip with the system's zlib (opened here so the program itself needs no link to it).
std::string gzipped(std::string_view data) {
  static void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    ADD_FAILURE() << "cannot open libz.so.1";
    return "";
  }
  auto init = reinterpret_cast<int (*)(z_streamp, int, int, int, int, int, const char*, int)>(
      dlsym(lib, "deflateInit2_"));
  auto deflateFn = reinterpret_cast<int (*)(z_streamp, int)>(dlsym(lib, "deflate"));
  auto end = reinterpret_cast<int (*)(z_streamp)>(dlsym(lib, "deflateEnd"));
  z_stream zs{};
  if (init(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, static_cast<int>(sizeof zs)) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return "";
  }
  std::string out(data.size() / 2 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflateFn(&zs, Z_FINISH);
  }
  out.resize(zs.total_out);
  end(&zs);
  return out;
}

std::string answerOf(std::string_view body, bool gzip) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\n";
  return head + "Connection: close\r\n\r\n" + std::string(body);
}

TEST(CurlTransport, BodiesHeldInMemoryAreBoundedAfterGzipIsUndone) {
  const std::string exact(4096, 'a');
  const std::string over(4097, 'a');
  const std::string bomb(std::size_t{32} << 20, '\0');  // 32 MiB of zeros, about 32 KiB compressed
  const std::string bombGzip = gzipped(bomb);
  ASSERT_LT(bombGzip.size(), std::size_t{64} << 10);
  struct testCase {
    std::string name;
    std::string answer;
    std::int64_t clientBound;
    std::int64_t requestBound;  // 0: the client's
    std::string wantBody;
    std::int64_t wantLimit;  // 0: no error
  };
  const testCase cases[] = {
      {"exactly the bound", answerOf(exact, false), 4096, 0, exact, 0},
      {"one byte over", answerOf(over, false), 4096, 0, "", 4096},
      {"gzip undone to exactly the bound", answerOf(gzipped(exact), true), 4096, 0, exact, 0},
      {"gzip undone to one byte over", answerOf(gzipped(over), true), 4096, 0, "", 4096},
      {"gzip bomb", answerOf(bombGzip, true), 65536, 0, "", 65536},
      {"the request's own bound", answerOf(exact, false), std::int64_t{1} << 20, 100, "", 100},
      {"the request's bound above the client's", answerOf(over, false), 4096, 8192, over, 0},
  };
  for (const auto& c : cases) {
    rawServer server({c.answer});
    httpClient client = newHTTPClient(noEnv());
    client.maxBodyBytes = c.clientBound;
    auto req = request("GET", server.url("/x"));
    req.maxBodyBytes = c.requestBound;
    auto resp = client.send(req);
    if (c.wantLimit == 0) {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.err().message();
      EXPECT_FALSE(resp->bodyErr) << c.name << ": " << resp->bodyErr.message();
      EXPECT_EQ(resp->body, c.wantBody) << c.name;
      continue;
    }
    ASSERT_FALSE(resp.ok()) << c.name;
    auto* tooLarge = base::as<bodyTooLargeError>(resp.err());
    ASSERT_NE(tooLarge, nullptr) << c.name << ": " << resp.err().message();
    EXPECT_EQ(tooLarge->limit, c.wantLimit) << c.name;
    EXPECT_EQ(resp.err().message(), "Get \"" + server.url("/x") + "\": response body exceeds " +
                                        std::to_string(c.wantLimit) + " bytes")
        << c.name;
  }
}

// Collects what it is given; fails from the write that would pass `failAfter` bytes.
struct collectingWriter final : base::Writer {
  std::string text;
  std::size_t writes = 0;
  std::size_t failAfter = std::string::npos;
  base::Error write(std::string_view data) override {
    if (text.size() + data.size() > failAfter) return base::newError("disk full");
    text.append(data);
    ++writes;
    return base::Error();
  }
};

TEST(CurlTransport, ASinkTakesTheFinalBodyAsItArrives) {
  const std::string big(300000, 'z');
  struct testCase {
    std::string name;
    std::vector<std::string> answers;  // served one per connection
    std::size_t failAfter;             // of the sink
    bool refuse;                       // the chooser fails
    bool wantStreamed;
    std::string wantSunk;
    std::string wantBody;
    std::string wantBodyErr;
  };
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 13\r\n"
                               "Connection: close\r\n\r\nredirect body";
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing";
  const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const testCase cases[] = {
      {"past the memory bound, gzip undone, after a redirect", {redirect, answerOf(gzipped(big), true)},
       std::string::npos, false, true, big, "", ""},
      {"an answer the chooser keeps in memory", {notFound}, std::string::npos, false, false, "", "missing", ""},
      {"an empty body", {empty}, std::string::npos, false, true, "", "", ""},
      {"a sink that fails", {answerOf(big, false)}, 100000, false, true, "", "", "disk full"},
      {"a chooser that fails", {answerOf(big, false)}, std::string::npos, true, false, "", "", "cannot open"},
  };
  for (const auto& c : cases) {
    rawServer server(c.answers);
    httpClient client = newHTTPClient(noEnv());
    client.maxBodyBytes = 1024;
    collectingWriter sink;
    sink.failAfter = c.failAfter;
    std::vector<int> offered;
    auto req = request("GET", server.url("/start"));
    req.bodySink = [&](const httpResponse& head) -> base::Result<base::Writer*> {
      offered.push_back(head.statusCode);
      if (c.refuse) return base::newError("cannot open");
      if (head.statusCode >= 400) return static_cast<base::Writer*>(nullptr);
      return static_cast<base::Writer*>(&sink);
    };
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.err().message();
    EXPECT_EQ(offered.size(), 1u) << c.name << ": the redirect's body is not offered";
    EXPECT_EQ(resp->bodyStreamed, c.wantStreamed) << c.name;
    EXPECT_EQ(resp->body, c.wantBody) << c.name;
    EXPECT_EQ(resp->bodyErr.message(), c.wantBodyErr) << c.name;
    if (c.wantBodyErr.empty()) {
      EXPECT_EQ(sink.text.size(), c.wantSunk.size()) << c.name;
      EXPECT_EQ(sink.text == c.wantSunk, true) << c.name;
    }
    if (!c.wantSunk.empty()) {
      EXPECT_GT(sink.writes, 1u) << c.name << ": handed over in pieces as it arrived";
    }
  }
}

// Bytes that do not compress, the same every run.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(CurlTransport, ACompressedAnswerIsWholeOnlyAtItsEndMarker) {
  const std::string plain = noise(200000);
  const std::string whole = gzipped(plain);
  std::string badCheck = whole;
  badCheck[badCheck.size() - 8] ^= 0x55;  // the CRC-32 in the trailer
  std::string badLength = whole;
  badLength[badLength.size() - 4] ^= 0x01;  // the length in the trailer
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  struct testCase {
    std::string name;
    std::string compressed;  // served with a Content-Length that matches it
    std::string wantErr;     // "" for a whole body
  };
  const testCase cases[] = {
      {"whole", whole, ""},
      {"two members", whole + gzipped("tail"), ""},
      {"cut in half", whole.substr(0, whole.size() / 2), "unexpected EOF"},
      {"cut in the trailer", whole.substr(0, whole.size() - 3), "unexpected EOF"},
      {"a wrong check value", badCheck, "gzip: invalid checksum"},
      {"a wrong length", badLength, "gzip: invalid checksum"},
      {"not gzip", "plain text, no gzip header", "gzip: invalid header"},
      {"junk after the member", whole + "junk at the end", "gzip: invalid header"},
      {"a reserved block type", header + "\x07\x00\x00\x00", "flate: corrupt input before offset 11"},
  };
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      const std::string name = c.name + (streamed ? ", to a sink" : ", in memory");
      rawServer server({answerOf(c.compressed, true)});
      httpClient client = newHTTPClient(noEnv());
      collectingWriter sink;
      auto req = request("GET", server.url("/x"));
      if (streamed) {
        req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
          return static_cast<base::Writer*>(&sink);
        };
      }
      auto resp = client.send(req);
      ASSERT_TRUE(resp.ok()) << name << ": " << resp.err().message();
      EXPECT_EQ(resp->bodyErr.message(), c.wantErr) << name;
      EXPECT_FALSE(resp->header.contains("Content-Encoding")) << name;
      EXPECT_FALSE(resp->header.contains("Content-Length")) << name;
      const std::string& got = streamed ? sink.text : resp->body;
      if (c.wantErr.empty()) {
        EXPECT_TRUE(got == plain || got == plain + "tail") << name << ": " << got.size() << " bytes";
      } else if (c.name == "cut in half" && streamed) {
        // What arrived stays with the writer, as for a cut connection.
        EXPECT_GT(got.size(), 0u) << name;
        EXPECT_TRUE(plain.starts_with(got)) << name;
      }
    }
  }
}

// Sleeps on its first `pauses` writes; records what it is given.
struct slowWriter final : base::Writer {
  std::chrono::milliseconds pause;
  int pauses;
  std::string text;
  explicit slowWriter(std::chrono::milliseconds pause, int pauses = 1) : pause(pause), pauses(pauses) {}
  base::Error write(std::string_view data) override {
    if (pauses > 0) {
      --pauses;
      std::this_thread::sleep_for(pause);
    }
    text.append(data);
    return base::Error();
  }
};

TEST(CurlTransport, AWriterThatTakesItsTimeDoesNotCountAgainstTheTimeLimit) {
  const std::string big = noise(std::size_t{4} << 20);
  for (bool gzip : {false, true}) {
    rawServer server({answerOf(gzip ? gzipped(big) : big, gzip)});
    httpClient client = newHTTPClient(noEnv());
    client.timeout = 1s;
    slowWriter sink(1500ms);
    auto req = request("GET", server.url("/big"));
    req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
      return static_cast<base::Writer*>(&sink);
    };
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << resp.err().message();
    EXPECT_FALSE(resp->bodyErr) << "gzip " << gzip << ": " << resp->bodyErr.message();
    EXPECT_EQ(sink.text.size(), big.size()) << "gzip " << gzip;
    EXPECT_TRUE(sink.text == big) << "gzip " << gzip;
  }
}

// Past the body bound the transfer pauses for the writer; the time paused
// is not the exchange's, so an answer that a reader slower than the limit
// takes still arrives whole.
TEST(CurlTransport, TimePausedPastTheBoundDoesNotCountAgainstTheTimeLimit) {
  const std::string big = noise(std::size_t{4} << 20);
  struct testCase {
    std::string name;
    bool gzip;
    std::chrono::milliseconds pause;
    int pauses;
  };
  const testCase cases[] = {
      {"one pause longer than the limit", false, 1500ms, 1},
      {"pauses that outlast the limit together, gzip", true, 450ms, 3},
  };
  for (const auto& c : cases) {
    rawServer server({answerOf(c.gzip ? gzipped(big) : big, c.gzip)});
    httpClient client = newHTTPClient(noEnv());
    client.timeout = 1s;
    slowWriter sink(c.pause, c.pauses);
    auto req = request("GET", server.url("/big"));
    req.maxBodyBytes = std::int64_t{512} << 10;
    req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
      return static_cast<base::Writer*>(&sink);
    };
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.err().message();
    EXPECT_FALSE(resp->bodyErr) << c.name << ": " << resp->bodyErr.message();
    EXPECT_EQ(sink.text.size(), big.size()) << c.name;
    EXPECT_TRUE(sink.text == big) << c.name;
    EXPECT_GT(resp->waitedForWriter, std::chrono::steady_clock::duration(client.timeout))
        << c.name << ": the transfer never waited past the bound";
  }
}

// A streamed answer keeps a limit of its own; a server that stalls still
// meets it, and about on time.
TEST(CurlTransport, AStreamedAnswerFromAServerThatStallsTimesOut) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
  struct testCase {
    std::string name;
    std::string answer;  // then the connection stays open, silent
    bool byClient;       // the client's limit, else the context's
    std::chrono::milliseconds writerPause;
    std::string wantErr;      // of the send
    std::string wantBodyErr;  // of the answer
  };
  const testCase cases[] = {
      {"before the headers", "", true, 0ms,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", ""},
      {"during the body", head + "partial", true, 0ms, "",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"during the body, the context's deadline", head + "partial", false, 0ms, "", "context deadline exceeded"},
      {"after a pause for the writer", head + noise(std::size_t{2} << 20), true, 400ms, "",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  const auto limit = 300ms;
  for (const auto& c : cases) {
    rawServer server({c.answer}, true);
    httpClient client = newHTTPClient(noEnv());
    slowWriter sink(c.writerPause);
    auto req = request("GET", server.url("/x"));
    req.maxBodyBytes = std::int64_t{512} << 10;
    if (c.byClient) {
      client.timeout = limit;
    } else {
      req.ctx = base::Context::background().withTimeout(limit);
    }
    req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
      return static_cast<base::Writer*>(&sink);
    };
    const auto start = std::chrono::steady_clock::now();
    auto resp = client.send(req);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(resp.ok()) << c.name;
      EXPECT_EQ(resp.err().message(), "Get \"" + server.url("/x") + "\": " + c.wantErr) << c.name;
    } else {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.err().message();
      EXPECT_EQ(resp->bodyErr.message(), c.wantBodyErr) << c.name;
      EXPECT_TRUE(base::is(resp->bodyErr, base::errDeadlineExceeded())) << c.name;
    }
    EXPECT_GE(took, limit) << c.name;
    EXPECT_LT(took, limit + c.writerPause + 500ms) << c.name;
  }
}

// Fails every allocation after the first `allocationsLeft`.
std::atomic<int> allocationsLeft{0};
void* rationedAlloc(void*, unsigned items, unsigned size) {
  if (allocationsLeft.fetch_sub(1) <= 0) return nullptr;
  return std::malloc(std::size_t{items} * size);
}

TEST(CurlTransport, NoMemoryToUndoGzipIsSaidSo) {
  const std::string plain = noise(200000);
  const std::string answer = answerOf(gzipped(plain), true);
  struct testCase {
    int allocations;  // zlib gets this many, then none
    std::string wantErr;
  };
  const testCase cases[] = {
      {0, "gzip: cannot start decompression: out of memory"},  // its state
      {1, "gzip: out of memory"},                               // its window, once data arrives
  };
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      rawServer server({answer});
      collectingWriter sink;
      auto req = request("GET", server.url("/x"));
      if (streamed) {
        req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
          return static_cast<base::Writer*>(&sink);
        };
      }
      allocationsLeft = c.allocations;
      setGzipAllocatorForTests(rationedAlloc);
      auto resp = newHTTPClient(noEnv()).send(req);
      setGzipAllocatorForTests(nullptr);
      ASSERT_TRUE(resp.ok()) << resp.err().message();
      EXPECT_EQ(resp->bodyErr.message(), c.wantErr) << c.allocations << (streamed ? ", to a sink" : ", in memory");
      if (c.allocations == 0) {
        EXPECT_EQ(sink.text, "") << "nothing is offered before decompression starts";
      }
    }
  }
}

TEST(CurlTransport, AWriterThatFailsEndsTheTransfer) {
  // Part of the body, then the connection stays open without a word: only
  // the writer's failure can end the transfer before the time limit.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
  rawServer server({head + std::string(100000, 'x')}, true);
  httpClient client = newHTTPClient(noEnv());
  client.timeout = 20s;
  collectingWriter sink;
  sink.failAfter = 0;
  auto req = request("GET", server.url("/x"));
  req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
    return static_cast<base::Writer*>(&sink);
  };
  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(resp->bodyErr.message(), "disk full") << "not ended by the time limit";
}

// Records where each request's body bytes are; answers from a script.
class addressRecorder final : public roundTripper {
 public:
  explicit addressRecorder(std::vector<httpResponse> answers) : answers_(std::move(answers)) {}
  base::Result<httpResponse> roundTrip(const httpRequest& req) override {
    bodies.push_back(req.body ? static_cast<const void*>(req.body->data()) : nullptr);
    csrf.push_back(req.header.contains("X-Corvane-Csrf"));
    return answers_.at(bodies.size() - 1);
  }
  std::vector<const void*> bodies;
  std::vector<bool> csrf;

 private:
  std::vector<httpResponse> answers_;
};

TEST(HTTPClient, ARequestBodyReachesTheTransportWithoutACopy) {
  auto recorder = std::make_shared<addressRecorder>(std::vector<httpResponse>{
      stubResponse(307, "", {{"Location", {"/again"}}}), stubResponse(200, "done")});
  httpClient client;
  client.transport = std::make_shared<csrfTransport>(recorder);
  std::string upload(std::size_t{1} << 20, 'u');
  const char* bytes = upload.data();
  auto req = newHTTPRequest(base::Context::background(), "PUT", "http://h/upload", std::move(upload));
  ASSERT_TRUE(req.ok());
  req->header["Cookie"] = {"corvane-token=t"};  // the CSRF layer adds its header to a copy
  auto resp = client.send(*req);
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(recorder->bodies, (std::vector<const void*>{bytes, bytes})) << "the first send, then the 307 re-send";
  EXPECT_EQ(recorder->csrf, (std::vector<bool>{true, true}));
  EXPECT_EQ(static_cast<const void*>(req->body->data()), static_cast<const void*>(bytes));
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

TEST(LowerFirst, LowersACapitalThatStartsAWordOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"Failed to connect", "failed to connect"},
      {"CONNECT tunnel failed, response 403", "CONNECT tunnel failed, response 403"},
      {"SSL certificate problem", "SSL certificate problem"},
      {"A", "A"},
      {"already lower", "already lower"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerFirst(in), want) << in;
}

}  // namespace
}  // namespace corvi::core
