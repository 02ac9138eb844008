/*
 * Checks the client's own rules without a network: the CSRF header, cookie building, the redirect
 * loop in httpClient::send and the JSON calls of doJSON. A stub transport takes the place of curl;
 * it gives prepared answers and records the requests that reach it, and the tests compare those
 * records as well as the result. The redirect tests share a fixture whose route table is turned
 * into answers by a callback on the stub. The last test scripts its answers and records buffer
 * addresses instead, to show that an upload is held once.
 */
#include "cmd/corvi/core/http.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "base/text.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/httptest_support.h"
#include "tests/support/test_app.h"

namespace corvi::core {
namespace {

using namespace std::chrono_literals;
using namespace httptest;

// The client's own logic runs over the shared stub transport directly, so
// nothing but the code under test touches the requests.
using testsupport::stubResponse;
using testsupport::stubTransport;

std::string value(const headerMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? "<none>" : it->second.front();
}

// The layer adds its header only when the method is not exactly GET, HEAD or OPTIONS and the
// Cookie header holds at least one usable cookie.
TEST(CSRFTransport, AddsTheHeaderOnlyToUnsafeRequestsWithACookie) {
  struct testCase {
    std::string method;
    std::string cookie;  // "" for no Cookie header
    bool wantCSRF;
  };
  // One usable pair is enough: "bad name=1" alone does not count, but "bad name=1; ok=2" does
  // because of its second part. A list of bare separators such as " ; ;" holds no cookie.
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
    // Leaves the header out altogether for "", rather than sending an empty Cookie.
    if (!c.cookie.empty()) header["Cookie"] = {c.cookie};
    httpRequest req = request(c.method, "http://h/x", header);
    ASSERT_TRUE(transport.roundTrip(req).ok());
    // The constant is spelled X-Corvane-CSRF, but the layer stores it under its canonical key, so
    // the lookup must say X-Corvane-Csrf.
    EXPECT_EQ(value(stub->last().header, "X-Corvane-Csrf"), c.wantCSRF ? "1" : "<none>")
        << c.method << " " << c.cookie;
    EXPECT_FALSE(req.header.contains("X-Corvane-Csrf")) << "the caller's request must stay unchanged";
  }
}

TEST(CSRFTransport, ReplacesAValueTheCallerSet) {
  auto stub = std::make_shared<stubTransport>();
  stub->setFallback(stubResponse(200));
  csrfTransport transport(stub);
  // The caller's two values must both go: the layer assigns a new list instead of appending, so
  // {"0", "2"} becomes {"1"}.
  ASSERT_TRUE(transport.roundTrip(request("POST", "http://h/", {{"Cookie", {"a=1"}}, {"X-Corvane-Csrf", {"0", "2"}}}))
                  .ok());
  EXPECT_EQ(stub->last().header.at("X-Corvane-Csrf"), std::vector<std::string>{"1"});
}

TEST(AddCookie, JoinsAnExistingCookieAndRefusesUnsendableText) {
  // Two Cookie values to start with: the new pair is joined to the first, and the second is
  // discarded, leaving a single header line.
  headerMap header{{"Cookie", {"theme=dark", "second=ignored"}}};
  // addCookie returns an error, so a false result means success.
  ASSERT_FALSE(addCookie(header, "corvane-token", "abc.DEF_123"));
  EXPECT_EQ(header.at("Cookie"), std::vector<std::string>{"theme=dark; corvane-token=abc.DEF_123"});

  headerMap empty;
  ASSERT_FALSE(addCookie(empty, "sid", "v"));
  EXPECT_EQ(empty.at("Cookie"), std::vector<std::string>{"sid=v"});

  // Each name would break the pair or the header: an empty one, a space, the separators ; and =,
  // and a line break that would begin a header of its own.
  for (std::string badName : {"", "a b", "a;b", "a=b", "a\r\nX-Injected: 1"}) {
    headerMap h;
    auto err = addCookie(h, badName, "token");
    ASSERT_TRUE(err) << badName;
    EXPECT_TRUE(base::hasPrefix(err.message(), "invalid cookie name ")) << err.message();
    EXPECT_FALSE(h.contains("Cookie"));
  }
  // Every token ends in "cret" whatever character makes it unsendable, so one search for that tail
  // below shows whether the message repeats it.
  for (std::string badToken : {"se cret", "se;cret", "se\r\ncret", "se\"cret", "se,cret", "se\\cret", "se\tcret"}) {
    headerMap h;
    auto err = addCookie(h, "sid", badToken);
    ASSERT_TRUE(err) << badToken;
    EXPECT_FALSE(base::contains(err.message(), "cret")) << "the token must not appear: " << err.message();
    // A refusal must leave the map untouched, with no empty or half-built Cookie entry.
    EXPECT_FALSE(h.contains("Cookie"));
  }
}

// ---- redirects, with the transport stubbed ----

class RedirectTest : public ::testing::Test {
 protected:
  // Answers each path from `routes`; anything else is 200 "final".
  void route(std::string path, int code, std::string location) {
    // Registering a path again replaces its earlier answer.
    routes[std::move(path)] = {code, std::move(location)};
  }
  // Builds a plain client over the current stub: no CSRF layer, no time limit and the default
  // redirect check. The callback reads the route table at each request, so routes added or erased
  // later still take effect, and it holds a pointer to the fixture.
  httpClient client() {
    stub->setFallback([this](const httpRequest& req) -> base::Result<httpResponse> {
      auto it = routes.find(req.url.host + req.url.path);
      if (it == routes.end()) return stubResponse(200, "final");
      // An empty location still sends a Location header, with an empty value; the client treats
      // that like a missing one.
      return stubResponse(it->second.first, "", {{"Location", {it->second.second}}});
    });
    httpClient c;
    c.transport = stub;
    return c;
  }
  // A new case: no routes, nothing recorded.
  void reset() {
    // Clients made before this keep the old stub alive, and their requests no longer show in
    // seen(). Call client() again after a reset.
    routes.clear();
    stub = std::make_shared<stubTransport>();
  }
  // Gives a copy of the record, so a reference into it must not be kept past the statement that
  // calls this.
  std::vector<httpRequest> seen() const { return stub->requests(); }

  // Keyed by host and path: the redirects cross hosts.
  std::map<std::string, std::pair<int, std::string>> routes;
  // Set here as well as in reset(), so that tests with a single case can start without calling it.
  std::shared_ptr<stubTransport> stub = std::make_shared<stubTransport>();
};

TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  struct testCase {
    int code;
    std::string method;
    std::string wantMethod;
    bool wantBody;
  };
  // 301, 302 and 303 turn every method but GET and HEAD into GET and drop the body; 307 and 308
  // repeat both as they were. The HEAD case also passes a body and must lose it.
  const testCase cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "PUT", "GET", false},
      {302, "HEAD", "HEAD", false}, {307, "POST", "POST", true}, {308, "PATCH", "PATCH", true},
  };
  for (const auto& c : cases) {
    reset();
    route("h/a", c.code, "/b");
    auto resp = client().send(request(c.method, "http://h/a", {{"Content-Type", {"application/json"}}}, "{}"));
    ASSERT_TRUE(resp.ok()) << resp.err().message();
    // Two requests: the first one and the hop to /b, which has no route and so gets 200.
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].method, c.wantMethod) << c.code;
    EXPECT_EQ(seen()[1].body.has_value(), c.wantBody) << c.code;
    // The answer carries the URL of the last hop, resolved from the relative Location, not the URL
    // first asked for.
    EXPECT_EQ(resp->url.path, "/b");
  }
}

TEST_F(RedirectTest, CredentialsStayWithTheOriginalOrigin) {
  // Three headers that must not leave the origin, and one ordinary header that must survive each
  // hop.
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
    // Copied out, because the vector seen() returns is gone at the end of this statement.
    const auto hop = seen()[1].header;
    EXPECT_EQ(hop.contains("Cookie"), c.wantKept) << c.location;
    EXPECT_EQ(hop.contains("Authorization"), c.wantKept) << c.location;
    EXPECT_EQ(hop.contains("X-Corvane-Csrf"), c.wantKept) << c.location;
    EXPECT_EQ(value(hop, "X-Other"), "kept");
  }

  // Once dropped, a hop back to the original host does not get them again.
  reset();
  // Goes from h to other and back to h. Each hop starts again from the original headers, so
  // comparing origins alone would restore the cookie on the third request; the client must
  // remember that it dropped it.
  route("h/start", 302, "http://other/bounce");
  route("other/bounce", 302, "http://h/back");
  ASSERT_TRUE(client().send(request("GET", "http://h/start", sent)).ok());
  ASSERT_EQ(seen().size(), 3u);
  EXPECT_FALSE(seen()[2].header.contains("Cookie"));
}

TEST_F(RedirectTest, StopsAfterTenRequests) {
  // As Go: ten requests in a row, the tenth redirect is refused.
  for (int i = 0; i < 10; ++i) route("h/r" + std::to_string(i), 302, "/r" + std::to_string(i + 1));
  // r0 to r9 each redirect to the next. The answer of r9 is checked with ten requests already
  // made, which is where the default check refuses, so r10 is never asked.
  auto resp = client().send(request("POST", "http://h/r0"));
  ASSERT_FALSE(resp.ok());
  // The error names the original method, though the later hops were sent as GET, and the Location
  // text as the server gave it, not the resolved URL.
  EXPECT_EQ(resp.err().message(), "Post \"/r10\": stopped after 10 redirects");
  EXPECT_EQ(seen().size(), 10u);

  // Without its route r9 answers 200, so the last redirect is checked with nine requests made and
  // passes.
  routes.erase("h/r9");  // nine redirects, then an answer
  auto ok = client().send(request("GET", "http://h/r0"));
  ASSERT_TRUE(ok.ok()) << ok.err().message();
  EXPECT_EQ(ok->body, "final");
}

TEST_F(RedirectTest, CopiesThatFollowNone) {
  // This one route serves all the copies below; they share the same stub.
  route("h/a", 302, "/b");
  auto handed = client().withoutRedirects().send(request("GET", "http://h/a"));
  ASSERT_TRUE(handed.ok());
  EXPECT_EQ(handed->statusCode, 302);
  EXPECT_EQ(seen().size(), 1u);

  const base::Error reason = base::newError("SMTP rotation redirects are not allowed");
  // The reason comes back inside a URL error, so it is found through the error chain, and the URL
  // named is the redirect's target, /b, not the one requested.
  auto refused = client().refusingRedirects(reason).send(request("POST", "http://h/a"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::is(refused.err(), reason));
  EXPECT_EQ(refused.err().message(), "Post \"/b\": SMTP rotation redirects are not allowed");

  // The shared client itself still follows.
  ASSERT_TRUE(client().send(request("GET", "http://h/a")).ok());
}

// Uses 307 with a body on purpose: both would be sent again if the redirect were followed. The
// copy's origin check runs before the client's own refusal to send a body elsewhere, so leaving
// the origin hands back the 307 instead of an error.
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
    // A followed redirect lands on a path without a route and gets 200; one that is handed back
    // keeps its 307.
    EXPECT_EQ(resp->statusCode, c.followed ? 200 : 307) << c.location;
    EXPECT_EQ(seen().size(), c.followed ? 2u : 1u) << c.location;
  }

  // A hop that comes back still counts against the redirect limit.
  reset();
  for (int i = 0; i < 10; ++i) route("h/r" + std::to_string(i), 302, "/r" + std::to_string(i + 1));
  // The copy takes the place of the redirect check, so it must itself fall back to the default
  // limit when the client had no check set. The https scheme makes no difference to the routes.
  auto looped = client().sameOriginRedirectsOnly().send(request("GET", "https://h/r0"));
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.err().message(), "Get \"/r10\": stopped after 10 redirects");
}

TEST_F(RedirectTest, ARedirectWithoutLocationIsTheAnswer) {
  // The stub sends Location with an empty value here. The client must return the 302 itself
  // instead of resolving the empty text against the current URL.
  route("h/a", 302, "");
  auto resp = client().send(request("GET", "http://h/a"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->statusCode, 302);
}

// ---- doJSON, with the transport stubbed ----

struct authData {
  std::string State;
};
// Ties the member to the key "state", which lets doJSON fill it from the envelope's data object.
CORVI_JSON_RECORD(authData, CORVI_JSON_FIELD(State, "state"))

TEST(DoJSON, ReturnsAllFiveResultsWhereverItEnds) {
  auto stub = std::make_shared<stubTransport>();
  httpClient client;
  client.transport = stub;
  // Makes one call against one prepared answer; setting the fallback anew replaces the answer of
  // the call before.
  auto call = [&](httpResponse answer) {
    stub->setFallback(answer);
    return doJSON<authData>(base::Context::background(), client, "GET", "http://h/x");
  };

  // An empty 204 is a success: there is nothing to decode, and that must not be an error.
  auto noContent = call(stubResponse(204));
  EXPECT_FALSE(noContent.err);
  EXPECT_EQ(noContent.status, 204);

  // An empty body with a failing status skips the decoding and gives the status error itself.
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

  // When the envelope decodes, a failing status still gives an error, but data and meta are filled
  // too, so a caller can read the challenge from a 401.
  auto challenge =
      call(stubResponse(401, R"({"meta":{"status":401,"errorCode":"otp"},"data":{"state":"challenge_required"}})"));
  ASSERT_NE(base::as<httpStatusError>(challenge.err), nullptr);
  EXPECT_EQ(challenge.data.State, "challenge_required");
  EXPECT_EQ(challenge.meta.ErrorCode, "otp");

  // The answer breaks off after its headers. The read error comes back unchanged and the status is
  // kept, but the part that arrived is not handed out as the body.
  auto truncated = stubResponse(200, "{\"meta\"");
  truncated.bodyErr = base::newError("unexpected EOF");
  auto broken = call(truncated);
  EXPECT_EQ(broken.err.message(), "unexpected EOF");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "");

  // The method is refused while the request is being built, so no answer exists and the status
  // stays 0.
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
  // The caller's lower-case "accept" lands under the canonical name, after the default value
  // instead of in its place.
  EXPECT_EQ(sent.header.at("Accept"), (std::vector<std::string>{"application/json", "text/csv"}));
  EXPECT_EQ(value(sent.header, "Content-Type"), "application/json");

  (void)doJSON<authData>(base::Context::background(), client, "GET", "http://h/x");
  // The second request has no body, so it must not announce a content type.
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
  // The first two values lie one step outside the 32-bit range, the next two are the ends of the
  // 64-bit range, and the last is one past its top and must fail to decode.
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
    // After a decoding error the status in the envelope is not checked, so want has no meaning in
    // that case.
    if (c.wantErr.empty()) {
      EXPECT_EQ(result.meta.Status, c.want) << c.status;
    }
  }
}

// Records where each request's body bytes are; answers from a script.
class addressRecorder final : public roundTripper {
 public:
  explicit addressRecorder(std::vector<httpResponse> answers) : answers_(std::move(answers)) {}
  base::Result<httpResponse> roundTrip(const httpRequest& req) override {
    // Only the address is kept, not the text; a request without a body records null.
    bodies.push_back(req.body ? static_cast<const void*>(req.body->data()) : nullptr);
    csrf.push_back(req.header.contains("X-Corvane-Csrf"));
    // The push above has already counted this request, so the first one takes answer 0. A request
    // beyond the script makes at() throw.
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
  // Long enough to live on the heap, where a move hands over the buffer. A very short string may
  // be stored inside the object itself, and its address would change with each move.
  std::string upload(std::size_t{1} << 20, 'u');
  // Must be taken before the string is moved into the request below.
  const char* bytes = upload.data();
  auto req = newHTTPRequest(base::Context::background(), "PUT", "http://h/upload", std::move(upload));
  ASSERT_TRUE(req.ok());
  req->header["Cookie"] = {"corvane-token=t"};  // the CSRF layer adds its header to a copy
  auto resp = client.send(*req);
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(resp->body, "done");
  // Both sends must show the caller's own buffer, although the request was copied by the redirect
  // loop and by the CSRF layer.
  EXPECT_EQ(recorder->bodies, (std::vector<const void*>{bytes, bytes})) << "the first send, then the 307 re-send";
  // The second hop starts from the caller's headers, which lack the CSRF header, so the layer has
  // to add it again.
  EXPECT_EQ(recorder->csrf, (std::vector<bool>{true, true}));
  // The caller's request still shares the same buffer afterwards and could be sent again.
  EXPECT_EQ(static_cast<const void*>(req->body->data()), static_cast<const void*>(bytes));
}

}  // namespace
}  // namespace corvi::core
