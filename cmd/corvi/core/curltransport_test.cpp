// The libcurl transport against a raw socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/curlfailure.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/httptest_support.h"
#include "tests/support/ports.h"
#include "tests/support/raw_server.h"

namespace corvi::core {
namespace {

using namespace std::chrono_literals;
using namespace httptest;
using testsupport::closedLoopbackPort;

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

// A redirect's body is read to a few KiB and dropped, whatever its size or
// encoding: it never counts against the bound of what is held.
TEST(CurlTransport, ARedirectsBodyIsDropped) {
  const std::string plain(std::size_t{1} << 20, 'r');
  const std::string bomb = gzipped(std::string(std::size_t{64} << 20, '\0'));
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfinal";
  for (const auto& [name, body, encoding] : {std::tuple{"plain", plain, ""}, std::tuple{"gzip", bomb, "gzip"}}) {
    std::string head = "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n";
    if (*encoding != '\0') head += std::string("Content-Encoding: ") + encoding + "\r\n";
    rawServer server({head + "\r\n" + body, final});
    httpClient client = newHTTPClient(noEnv());
    client.maxBodyBytes = 65536;
    auto resp = client.send(request("GET", server.url("/start")));
    ASSERT_TRUE(resp.ok()) << name << ": " << resp.err().message();
    EXPECT_EQ(resp->statusCode, 200) << name;
    EXPECT_EQ(resp->body, "final") << name;
  }
}

// A redirect that declares more than would be read of its body is followed
// at once, whatever the body does; one that stalls within what is read
// fails, and the failure names the redirect, not the hop never sent.
TEST(CurlTransport, ARedirectsStalledBodyIsItsOwnFailure) {
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfinal";
  struct testCase {
    std::string declared;
    std::string wantErr;  // "" for the final answer
  };
  const testCase cases[] = {
      {"100000", ""},
      {"2049", ""},
      {"1000", "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (const auto& c : cases) {
    rawServer next({final});
    rawServer server({"HTTP/1.1 302 Found\r\nLocation: " + next.url("/plain") + "\r\nContent-Length: " + c.declared +
                          "\r\n\r\n0123456789"},
                     true);  // the connection stays open, silent
    httpClient client = newHTTPClient(noEnv());
    client.timeout = 1s;
    auto resp = client.send(request("GET", server.url("/start")));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(resp.ok()) << c.declared << ": " << resp.err().message();
      EXPECT_EQ(resp->body, "final") << c.declared;
      continue;
    }
    ASSERT_FALSE(resp.ok()) << c.declared;
    EXPECT_EQ(resp.err().message(), "Get \"" + server.url("/start") + "\": " + c.wantErr) << c.declared;
    EXPECT_EQ(next.requests().size(), 0u) << c.declared;
  }
}

// An answer belongs to its request: bytes that arrive on an idle kept-alive
// connection close it, and the next request goes on a new one, directly or
// through a proxy. A followed redirect's body is read to 2,048 bytes at most
// and dropped, as Go reads it; one that ends early or breaks is dropped too,
// and the redirect followed.
TEST(CurlTransport, EachAnswerBelongsToItsRequest) {
  using then = scriptedAnswer::then;
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
  const std::string stray = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nstray";
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /final\r\n";
  const std::string chunked = redirect + "Transfer-Encoding: chunked\r\n\r\n";
  struct testCase {
    std::string name;
    std::vector<scriptedAnswer> answers;
    std::vector<std::string> paths;     // sent one after another; the last answer is checked
    std::vector<int> wantConnections;  // the connection each request the server saw came on
    bool viaProxy = false;
  };
  const testCase cases[] = {
      {"a clean idle connection is used again", {{first}, {final}}, {"/first", "/second"}, {0, 0}},
      {"an answer nobody asked for closes the idle connection",
       {{first, then::keep, stray}, {final}}, {"/first", "/second"}, {0, 1}},
      {"an answer nobody asked for, from the proxy",
       {{first, then::keep, stray}, {final}}, {"/first", "/second"}, {0, 1}, true},
      {"a stray answer of a few bytes", {{first, then::keep, "H"}, {final}}, {"/first", "/second"}, {0, 1}},
      {"a redirect body of 2,048 bytes and no length, then a pause",
       {{redirect + "\r\n" + std::string(2048, 'r'), then::hold}, {final}}, {"/start"}, {0, 1}},
      {"a redirect body past 2,048 bytes, then a pause",
       {{redirect + "\r\n" + std::string(4096, 'r'), then::hold}, {final}}, {"/start"}, {0, 1}},
      {"a chunked redirect body of 2,048 bytes, then a pause",
       {{chunked + "800\r\n" + std::string(2048, 'r') + "\r\n", then::hold}, {final}}, {"/start"}, {0, 1}},
      {"a redirect body that ends early",
       {{redirect + "Content-Length: 1000\r\n\r\n" + std::string(100, 'r'), then::close}, {final}}, {"/start"},
       {0, 1}},
      {"a redirect body that breaks", {{chunked + "zz\r\nrr\r\n", then::hold}, {final}}, {"/start"}, {0, 1}},
      {"a short redirect body read whole keeps its connection",
       {{redirect + "Content-Length: 10\r\n\r\n0123456789"}, {final}}, {"/start"}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keepAliveServer server(c.answers);
    httpClient client = newHTTPClient(c.viaProxy ? testsupport::envOf({{"HTTP_PROXY", "http://" + server.hostPort()}})
                                                 : noEnv());
    client.timeout = 5s;  // the default would hide a stall for 30
    const auto urlOf = [&](const std::string& path) {
      return c.viaProxy ? "http://corvane.test" + path : server.url(path);
    };
    std::string last;
    for (const auto& path : c.paths) {
      ASSERT_TRUE(server.waitUnsolicited());
      auto resp = client.send(request("GET", urlOf(path)));
      if (!resp.ok()) {
        last = resp.err().message();
        break;
      }
      last = resp->status + " " + resp->body + (resp->bodyErr ? " " + resp->bodyErr.message() : "");
    }
    EXPECT_EQ(last, "200 OK final");
    std::vector<int> connections;
    for (const auto& [raw, connection] : server.requests()) connections.push_back(connection);
    EXPECT_EQ(connections, c.wantConnections);
  }
}

// A kept-alive connection that the server closes after reading a request,
// without a word (it crashed or restarted): a request that is safe to
// repeat (GET, HEAD, OPTIONS, TRACE, or one with an idempotency key) goes
// again on a new connection; any other fails as it would on a fresh one and
// reaches the server once. The transport serves the next request either way.
TEST(CurlTransport, ARequestNotSafeToRepeatIsSentOnce) {
  using then = scriptedAnswer::then;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct testCase {
    std::string method;
    headerMap header;
    then ending;          // how the server ends the connection after reading the second request
    std::string wantErr;  // after `Method "URL": `; "" for the answer on a new connection
  };
  const testCase cases[] = {
      {"POST", {}, then::close, "EOF"},
      {"POST", {}, then::reset, "read: connection reset by peer"},
      {"DELETE", {}, then::close, "EOF"},
      {"PATCH", {{"Idempotency-Key", {"k1"}}}, then::reset, ""},
      {"POST", {{"X-Idempotency-Key", {"k1"}}}, then::close, ""},
      {"GET", {}, then::close, ""},
      {"GET", {}, then::reset, ""},
  };
  for (const auto& c : cases) {
    const std::string name = c.method + (c.header.empty() ? "" : " " + c.header.begin()->first) +
                             (c.ending == then::reset ? ", reset" : ", closed");
    SCOPED_TRACE(name);
    keepAliveServer server({{ok}, {"", c.ending}, {ok}, {ok}});
    httpClient client = newHTTPClient(noEnv());
    client.timeout = 5s;
    ASSERT_TRUE(client.send(request("GET", server.url("/first"))).ok());
    const std::optional<std::string> body = c.method == "GET" || c.method == "DELETE" ? std::nullopt
                                                                                       : std::optional<std::string>("{}");
    auto resp = client.send(request(c.method, server.url("/write"), c.header, body));
    const std::string op = c.method.substr(0, 1) + base::toLower(c.method.substr(1));
    EXPECT_EQ(resp.ok() ? resp->status + " " + resp->body : resp.err().message(),
              c.wantErr.empty() ? "200 OK ok" : op + " \"" + server.url("/write") + "\": " + c.wantErr);
    auto after = client.send(request("GET", server.url("/after")));
    ASSERT_TRUE(after.ok()) << after.err().message();
    EXPECT_EQ(after->body, "ok");

    std::vector<std::pair<std::string, int>> seen;
    for (const auto& [raw, connection] : server.requests()) seen.emplace_back(raw.substr(0, raw.find(' ')), connection);
    std::vector<std::pair<std::string, int>> want = {{"GET", 0}, {c.method, 0}};
    if (c.wantErr.empty()) want.emplace_back(c.method, 1);
    want.emplace_back("GET", 1);
    EXPECT_EQ(seen, want);
  }
}

// An answer's head that cannot be taken says what is wrong with it. Its
// length is read as Go reads it: one decimal number of at most 63 bits,
// unless the answer is chunked or carries no body.
TEST(CurlTransport, AHeadThatCannotBeTakenSaysWhy) {
  struct testCase {
    std::string name;
    std::string head;     // status line and fields, without the blank line
    std::string wantErr;  // after `METHOD "URL": `; "" for an answer
    std::string method = "GET";
    std::string body = "hello";
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string broken = "net/http: HTTP/1.x transport connection broken: ";
  const auto repeated = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const testCase cases[] = {
      {"a header line past the limit", ok + "X-Long: " + std::string(200000, 'a') + "\r\nContent-Length: 0\r\n",
       "net/http: server sent a header too large (a line past 102399 bytes, its line end included)"},
      {"a header line one byte past the limit", ok + "X: " + std::string(102398 - 3, 'a') + "\r\n",
       "net/http: server sent a header too large (a line past 102399 bytes, its line end included)"},
      {"a header line at the limit", ok + "X: " + std::string(102397 - 3, 'a') + "\r\nContent-Length: 5\r\n", ""},
      {"two Transfer-Encoding fields", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       broken + R"(too many transfer encodings: ["chunked" "chunked"])", "GET", "5\r\nhello\r\n0\r\n\r\n"},
      {"two different lengths", ok + "Content-Length: 2\r\nContent-Length: 5\r\n",
       broken + R"(http: message cannot contain multiple Content-Length headers; got ["2" "5"])"},
      {"the same length twice", ok + "Content-Length: 5\r\nContent-Length: 5\r\n", ""},
      {"two values in one field", ok + "Content-Length: 2, 5\r\n", broken + R"(bad Content-Length "2, 5")"},
      {"two values apart", ok + "Content-Length: 2 5\r\n", broken + R"(bad Content-Length "2 5")"},
      {"a folded value", ok + "Content-Length: 2\r\n 5\r\n", broken + R"(bad Content-Length "2 5")"},
      {"hexadecimal", ok + "Content-Length: 0x2\r\n", broken + R"(bad Content-Length "0x2")"},
      {"a sign", ok + "Content-Length: +2\r\n", broken + R"(bad Content-Length "+2")"},
      {"past 63 bits", ok + "Content-Length: 9223372036854775808\r\n",
       broken + R"(bad Content-Length "9223372036854775808")"},
      {"a bad length to HEAD", ok + "Content-Length: 2, 5\r\n", broken + R"(bad Content-Length "2, 5")", "HEAD", ""},
      {"blanks around the value", ok + "Content-Length: \t 5 \r\n", ""},
      {"chunked: the length is ignored", ok + "Transfer-Encoding: chunked\r\nContent-Length: 2, 5\r\n", "", "GET",
       "5\r\nhello\r\n0\r\n\r\n"},
      {"no body: 204", "HTTP/1.1 204 No Content\r\nContent-Length: 2, 5\r\n", "", "GET", ""},
      {"no body: 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0x2\r\n", "", "GET", ""},
      // libcurl ends the head at a line that begins with CR; Go refuses it.
      {"a line that begins with CR", ok + "Content-Length: 2, 5\r\n\rX-A: 1\r\n",
       broken + R"(malformed MIME header line: \rX-A: 1)"},
      {"a CR-led line without a colon", ok + "Transfer-Encoding: gzip, chunked\r\n\r\x1b[2J\r\n",
       broken + R"(malformed MIME header: missing colon: "\r\x1b[2J")"},
      // The first line is the status line as Go reads it, also where libcurl
      // refuses it (for HTTP/0.9) or takes one Go refuses.
      {"a blank line before the status line", "\r\n" + ok, broken + R"(malformed HTTP response "")"},
      {"a CR before the status line", "\r" + ok, broken + R"(malformed HTTP version "\rHTTP/1.1")"},
      {"a code run into its reason", "HTTP/1.1 200OK\r\n", broken + R"(malformed HTTP status code "200OK")"},
      {"five interim answers", repeated("HTTP/1.1 103 Early Hints\r\n\r\n", 5) + ok + "Content-Length: 5\r\n", ""},
      {"six interim answers", repeated("HTTP/1.1 100 Continue\r\n\r\n", 6) + ok,
       broken + "net/http: too many 1xx informational responses"},
      // libcurl's bound on the heads, interim ones counted.
      {"heads past their bound", ok + repeated("X-A: " + std::string(100000, 'a') + "\r\n", 4),
       broken + "net/http: server response headers exceeded 307200 bytes; aborted"},
      {"interim heads past the bound",
       repeated("HTTP/1.1 103 Early Hints\r\nLink: " + std::string(100000, 'a') + "\r\n\r\n", 4) + ok,
       broken + "net/http: server response headers exceeded 307200 bytes; aborted"},
  };
  for (const auto& c : cases) {
    rawServer server({c.head + "Connection: close\r\n\r\n" + c.body});
    auto resp = newHTTPClient(noEnv()).send(request(c.method, server.url("/x")));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.err().message();
      EXPECT_FALSE(resp->bodyErr) << c.name << ": " << resp->bodyErr.message();
      EXPECT_EQ(resp->body, resp->statusCode == 200 ? "hello" : "") << c.name;
      if (resp->statusCode == 200 && !base::contains(c.head, "chunked")) {
        EXPECT_EQ(resp->header.at("Content-Length"), std::vector<std::string>{"5"}) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(resp.ok()) << c.name;
    const std::string op = c.method == "HEAD" ? "Head" : "Get";
    EXPECT_EQ(resp.err().message(), op + " \"" + server.url("/x") + "\": " + c.wantErr) << c.name;
  }
}

// The heads' size is judged before their end is taken, whatever the
// status: past 307,200 bytes an answer is refused, also where only the
// blank line crosses the bound (307,201 and 307,202 bytes) and for a 101,
// which ends the transfer at its head.
TEST(CurlTransport, HeadsPastTheirBoundAreRefusedWhereverTheyCrossIt) {
  const std::string tooLarge =
      "net/http: HTTP/1.x transport connection broken: net/http: server response headers exceeded 307200 bytes; "
      "aborted";
  const std::string statusLines[] = {"HTTP/1.1 101 Switching Protocols\r\n", "HTTP/1.1 200 OK\r\n",
                                     "HTTP/1.1 404 Not Found\r\n"};
  const std::size_t sizes[] = {307199, 307200, 307201, 307202, 307203, 307300};
  for (const auto& statusLine : statusLines) {
    for (std::size_t size : sizes) {
      const std::string head = testsupport::headOfSize(statusLine + "Content-Length: 0\r\n", size);
      ASSERT_EQ(head.size(), size);
      SCOPED_TRACE(statusLine.substr(9, 3) + " with a head of " + std::to_string(size) + " bytes");
      rawServer server({head});
      httpClient client = newHTTPClient(noEnv());
      client.timeout = 5s;
      auto resp = client.send(request("GET", server.url("/x")));
      if (size <= detail::curlMaxHeadBytes) {
        ASSERT_TRUE(resp.ok()) << resp.err().message();
        EXPECT_EQ(resp->statusCode, std::stoi(statusLine.substr(9, 3)));
        continue;
      }
      ASSERT_FALSE(resp.ok()) << resp->status;
      EXPECT_EQ(resp.err().message(), "Get \"" + server.url("/x") + "\": " + tooLarge);
    }
  }
  // An interim answer's head counts: the final head's blank line crosses.
  const std::string interim = testsupport::headOfSize("HTTP/1.1 103 Early Hints\r\nContent-Length: 0\r\n", 200000);
  for (const std::string& statusLine : {statusLines[0], statusLines[1]}) {
    rawServer server({interim + testsupport::headOfSize(statusLine + "Content-Length: 0\r\n", 107201)});
    auto resp = newHTTPClient(noEnv()).send(request("GET", server.url("/x")));
    ASSERT_FALSE(resp.ok()) << statusLine << resp->status;
    EXPECT_EQ(resp.err().message(), "Get \"" + server.url("/x") + "\": " + tooLarge);
  }
}

// An answer exists only once the blank line after its fields arrived: a
// connection that ends after the status line, or inside a field, gave no
// answer (libcurl takes it for one with no body), on a new connection or a
// kept-alive one, direct or through a proxy. The answer had begun, so the
// request is not sent again.
TEST(CurlTransport, AnAnswerWhoseHeadNeverEndsIsNoAnswer) {
  using then = scriptedAnswer::then;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::pair<std::string, std::string> heads[] = {
      {"GET", "HTTP/1.1 200 OK\r\n"},
      {"GET", "HTTP/1.1 200 OK\r\nX-Request-ID: r1\r\nContent-Ty"},
      {"GET", "HTTP/1.1 200 OK\r\nX-Request-ID: r1\r"},
      {"GET", "HTTP/1.0 200 OK\r\n"},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"},
      {"GET", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
      {"POST", "HTTP/1.1 201 Created\r\n"},
  };
  for (const auto& [method, head] : heads) {
    for (const bool reused : {false, true}) {
      for (const bool viaProxy : {false, true}) {
        SCOPED_TRACE(method + " " + head + (reused ? ", reused" : ", new") + (viaProxy ? ", via a proxy" : ""));
        std::vector<scriptedAnswer> answers{{head, then::close}};
        if (reused) answers.insert(answers.begin(), {ok});
        keepAliveServer server(answers);
        httpClient client = newHTTPClient(
            viaProxy ? testsupport::envOf({{"HTTP_PROXY", "http://" + server.hostPort()}}) : noEnv());
        client.timeout = 5s;
        const auto urlOf = [&](const std::string& path) {
          return viaProxy ? "http://corvane.test" + path : server.url(path);
        };
        if (reused) {
          ASSERT_TRUE(client.send(request("GET", urlOf("/first"))).ok());
        }
        const auto body = method == "POST" ? std::optional<std::string>("{}") : std::nullopt;
        auto resp = client.send(request(method, urlOf("/x"), {}, body));
        ASSERT_FALSE(resp.ok()) << resp->status << " " << resp->body;
        const std::string op = method.substr(0, 1) + base::toLower(method.substr(1));
        EXPECT_EQ(resp.err().message(),
                  op + " \"" + urlOf("/x") + "\": net/http: HTTP/1.x transport connection broken: unexpected EOF");
        EXPECT_EQ(server.requests().size(), answers.size()) << "sent again";
      }
    }
  }
}

// Transfer-Encoding as Go reads it: on an HTTP/1.1 answer, one field whose
// value is "chunked" in any letter case, or the answer is refused before
// its body; on an HTTP/1.0 answer the field is ignored.
TEST(CurlTransport, TransferEncodingIsOneFieldThatSaysChunked) {
  struct testCase {
    std::string head;  // status line and fields, without the blank line
    std::string body;
    std::optional<std::string> refused = std::nullopt;  // the value in the error; none for the answer "hello"
    std::string method = "GET";
  };
  const auto chunked = [](const std::string& data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return size + ("\r\n" + data) + "\r\n0\r\n\r\n";
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const testCase cases[] = {
      {ok + "Transfer-Encoding: chunked\r\n", chunked("hello")},
      {ok + "Transfer-Encoding: cHuNkEd\r\nContent-Length: 3\r\n", chunked("hello")},
      {ok + "Transfer-Encoding: gzip, chunked\r\n", chunked(gzipped("hello")), "gzip, chunked"},
      {ok + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello", "identity"},
      {ok + "Transfer-Encoding: identity\r\n", "hello", "identity"},
      {ok + "Transfer-Encoding: \r\nContent-Length: 5\r\n", "hello", ""},
      {ok + "Transfer-Encoding: chunked, chunked\r\n", chunked("hello"), "chunked, chunked"},
      {ok + "Transfer-Encoding: gzip,\r\n chunked\r\n", chunked("hello"), "gzip, chunked"},
      {ok + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "", "gzip", "HEAD"},
      {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: identity\r\n", "", "identity"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n",
       "hello"},
      {ok + "Transfer-Encoding:\r\n chunked\r\n", chunked("hello"), "chunked"},
      // Not the field at all, for Go as for curl: the length frames the body.
      {ok + "Transfer-Encoding : gzip, chunked\r\nContent-Length: 5\r\n", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    rawServer server({c.head + "Connection: close\r\n\r\n" + c.body});
    auto resp = newHTTPClient(noEnv()).send(request(c.method, server.url("/x")));
    const std::string op = c.method == "HEAD" ? "Head" : "Get";
    const std::string got = !resp.ok() ? resp.err().message() : resp->bodyErr ? resp->bodyErr.message() : resp->body;
    EXPECT_EQ(got, !c.refused ? "hello"
                              : op + " \"" + server.url("/x") +
                                    "\": net/http: HTTP/1.x transport connection broken: unsupported transfer "
                                    "encoding: \"" + *c.refused + "\"");
  }
}

// A 101 to a request that asked for no upgrade is, as Go reads it, a final
// answer with no body: nothing after its head is read, and its connection
// is not used again.
TEST(CurlTransport, A101IsAFinalAnswerWithoutABody) {
  keepAliveServer server({{"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 5\r\n\r\nbytes of another protocol"},
                          {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  httpClient client = newHTTPClient(noEnv());
  client.timeout = 5s;
  collectingWriter sink;
  auto req = request("GET", server.url("/switch"));
  req.bodySink = [&sink](const httpResponse&) -> base::Result<base::Writer*> { return &sink; };
  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(resp->status, "101 Switching Protocols");
  EXPECT_FALSE(resp->bodyErr) << resp->bodyErr.message();
  EXPECT_EQ(sink.text, "");
  auto after = client.send(request("GET", server.url("/after")));
  ASSERT_TRUE(after.ok()) << after.err().message();
  EXPECT_EQ(after->body, "ok");
  std::vector<int> connections;
  for (const auto& [raw, connection] : server.requests()) connections.push_back(connection);
  EXPECT_EQ(connections, (std::vector<int>{0, 1}));
}

// The transfers of one client resume the TLS session of the first, also
// when every connection is closed after its answer.
TEST(CurlTransport, TLSSessionsResumeAcrossTransfers) {
  using step = tlsServer::step;
  tlsServer server({step::answerAndClose, step::answerAndClose, step::answerAndClose, step::answerAndClose},
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  httpClient client = newHTTPClient(server.env());
  client.timeout = 5s;
  for (int i = 0; i < 4; ++i) {
    auto resp = client.send(request("GET", server.url("/page")));
    ASSERT_TRUE(resp.ok()) << resp.err().message();
    EXPECT_EQ(resp->body, "ok");
  }
  EXPECT_EQ(server.fullHandshakes(), 1);
  EXPECT_EQ(server.resumedHandshakes(), 3);
}

// A TLS peer that ends the connection reads as Go reads it: a reset is a
// reset, whatever the send of the closing alert that followed reported, and
// one that comes before the client's hello went out fails its write; a
// close during the handshake is the end of what was read.
TEST(CurlTransport, ATLSPeerThatEndsTheConnection) {
  using step = tlsServer::step;
  struct testCase {
    std::string name;
    step what;
    std::string raw;  // written before the close, for a close during the handshake
    std::string wantErr;  // after `Post "URL": `
    bool asProxy = false;  // the server is the proxy of a tunnel to https://corvane.test
  };
  // libcurl reads a proxy's answer to CONNECT a byte at a time: the reset
  // that follows a long one is in before the hello goes out.
  std::string tunnelOpened = "HTTP/1.1 200 Connection established\r\n";
  for (int i = 0; i < 100; ++i) tunnelOpened += "X-Pad: " + std::string(70, 'p') + "\r\n";
  tunnelOpened += "\r\n";
  const testCase cases[] = {
      {"reset after the request", step::resetAfterRequest, "", "read: connection reset by peer"},
      {"reset during the handshake", step::rawThenReset, "", "read: connection reset by peer"},
      {"reset before the hello went out", step::rawThenReset, tunnelOpened, "write: connection reset by peer", true},
      {"closed during the handshake", step::rawThenClose, "", "EOF"},
      {"closed inside a record", step::rawThenClose, std::string("\x16\x03\x03\x00\x50\x02\x00", 7), "unexpected EOF"},
      {"closed inside a record's header", step::rawThenClose, "\x16\x03", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsServer server({c.what}, c.raw);
    const std::string address = server.url("").substr(std::string_view("https://").size());
    httpClient client = newHTTPClient(c.asProxy ? testsupport::envOf({{"HTTPS_PROXY", "http://" + address}})
                                                : server.env());
    client.timeout = 5s;
    const std::string url = c.asProxy ? "https://corvane.test/write" : server.url("/write");
    auto resp = client.send(request("POST", url, {}, "{}"));
    ASSERT_FALSE(resp.ok()) << resp->status;
    EXPECT_EQ(resp.err().message(), "Post \"" + url + "\": " + c.wantErr);
  }
}

TEST(LowerFirst, LowersACapitalThatStartsAWordOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"Failed to connect", "failed to connect"},
      {"CONNECT tunnel failed, response 403", "CONNECT tunnel failed, response 403"},
      {"SSL certificate problem", "SSL certificate problem"},
      {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL", "OpenSSL SSL_connect: SSL_ERROR_SYSCALL"},
      {"A", "A"},
      {"already lower", "already lower"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerFirst(in), want) << in;
}

}  // namespace
}  // namespace corvi::core
