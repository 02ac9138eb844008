/*
 * Pins how public discovery is decoded, checked and reported, down to exact messages and hints.
 * The plain tests feed text straight to the helpers. The fixture tests put answers on a stub
 * transport, run discoverEndpoints or requirePublicServerCapability through the app's HTTP client,
 * and in places compare the list of requests made. Since an empty base::Error means success,
 * EXPECT_FALSE on an error is the check that something passed.
 */
#include "cmd/corvi/request/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/io.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::request {
namespace {

using ::testing::ElementsAre;

struct discoveryFixture : ::testing::Test {
  testsupport::testApp t;
  core::app* a = t.a.get();
  base::StringWriter& out = t.out;
  // Has a port and a path on purpose: requests and resolved hrefs start at the host's root, so
  // /sub appears in none of the expected URLs.
  const std::string base = "http://corvane.test:8080/sub";

  testsupport::stubTransport::route route(const std::string& path, int status, std::string body) {
    // The route answers any method, while the recorded calls still name the real one. Registering
    // a path again changes its answer, which the loops below rely on.
    return t.transport->on("*", path, testsupport::stubResponse(status, std::move(body)));
  }
  void failRoute(const std::string& path, std::string text) {
    // Fails in the transport itself, with no HTTP status at all. The text is captured by value
    // because the handler runs after failRoute has returned.
    t.transport->on("*", path, [text](const core::httpRequest&) -> base::Result<core::httpResponse> {
      return base::newError(text);
    });
  }
  std::vector<std::string> seen() const { return t.transport->calls(); }
};

using testsupport::hintsOf;

TEST(LooksLikeTLSError, Table) {
  // The capitals in "X509:" and "TLS:" test the lowercasing, and "tls handshake" shows that the
  // word without its colon is not enough.
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"Get \"https://h\": SSL certificate problem: unable to get local issuer certificate", true},
      {"X509: unknown authority", true},
      {"remote error: TLS: handshake failure", true},
      {"connection refused", false},
      {"tls handshake", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeTLSError(c.text), c.want) << c.text;
}

TEST(APIMajorChecks, OnlyTrimmedV1Passes) {
  struct {
    const char* major;
    const char* message;  // empty: passes
  } cases[] = {
      {"v1", ""},
      {"  v1\t", ""},
      {"V1", "\"V1\""},
      {"v2", "\"v2\""},
      {"", "\"missing\""},
      {"   ", "\"missing\""},
  };
  // Both checks run over the same rows, so the two documents cannot drift apart in what they
  // accept.
  for (const auto& c : cases) {
    base::Error entry = validatePublicEntrypointsAPIMajor(c.major, {});
    base::Error doc = validatePublicDiscoveryAPIMajor(publicDiscoveryView{c.major, "", "", {}});
    if (std::string(c.message).empty()) {
      EXPECT_FALSE(entry) << c.major;
      EXPECT_FALSE(doc) << c.major;
      // An empty error has no message or hints to compare, so passing rows stop here.
      continue;
    }
    EXPECT_EQ(entry.message(), std::string("public entrypoint discovery returned unsupported api major ") + c.message);
    EXPECT_EQ(doc.message(), std::string("public discovery returned unsupported api major ") + c.message);
    EXPECT_EQ(hintsOf(doc).size(), 2u);
  }
}

TEST(DecodePublicDiscovery, EnvelopeOrBareObject) {
  // The rows follow the order of attempts. Data with one capability and no apiMajor is already a
  // valid envelope; null and {} decode but fill nothing, so they end as missing metadata and not
  // as syntax errors. {"apiMajor":1} gets past the envelope attempt with empty data, and its type
  // error comes from the bare one.
  struct {
    const char* body;
    const char* err;  // empty: decodes
    const char* apiMajor;
    std::size_t capabilities;
  } cases[] = {
      {" \n\t ", "empty discovery response", "", 0},
      {"null", "discovery response missing public metadata", "", 0},
      {"{}", "discovery response missing public metadata", "", 0},
      {R"({"meta":{},"data":{"capabilities":["a"]}})", "", "", 1},
      {R"({"apiMajor":"v1"})", "", "v1", 0},
      // An empty envelope beside the record's own members reads as bare.
      {R"({"meta":{},"data":{},"apiMajor":"v9","capabilities":["x","y"]})", "", "v9", 2},
      {R"({"apiMajor":1})", "json: cannot unmarshal number into Go struct field publicDiscoveryView.apiMajor of type string", "", 0},
      {"<html>", "invalid character '<' looking for beginning of value", "", 0},
  };
  for (const auto& c : cases) {
    auto view = decodePublicDiscovery(c.body);
    if (std::string(c.err).empty()) {
      // ASSERT and not EXPECT, because the lines below read the view and need a decoded one.
      ASSERT_TRUE(view.ok()) << c.body << ": " << view.err().message();
      EXPECT_EQ(view->APIMajor, c.apiMajor);
      EXPECT_EQ(view->Capabilities.size(), c.capabilities);
    } else {
      EXPECT_EQ(view.err().message(), c.err) << c.body;
    }
  }
}

TEST(EntrypointDiscoveryCLIError, HintsByKindOfFailure) {
  base::Error tls = entrypointDiscoveryCLIError(base::newError("  SSL certificate problem: self-signed  "));
  EXPECT_EQ(tls.message(), "could not read Corvane entrypoint discovery");
  auto tlsHints = hintsOf(tls);
  // Four fixed hints for TLS, plus the transport error, whose outer spaces are trimmed.
  ASSERT_EQ(tlsHints.size(), 5u);
  EXPECT_THAT(tlsHints.front(), ::testing::HasSubstr("TLS certificate validation"));
  EXPECT_EQ(tlsHints.back(), "transport error: SSL certificate problem: self-signed");

  // Without a TLS sign the trust advice is gone, and a hint about the server exposing the endpoint
  // takes its place.
  EXPECT_THAT(hintsOf(entrypointDiscoveryCLIError(base::newError("connection refused"))),
              ElementsAre("run `corvi --host <tessary-url> discovery` to test public discovery separately",
                          "verify that the host URL is reachable from this machine",
                          "verify that the server exposes `/api/v1/meta/entrypoints` for this corvi version",
                          "transport error: connection refused"));

  // A refusal that is already user-facing passes unchanged.
  base::Error major = validatePublicEntrypointsAPIMajor("v2", {});
  // The result equals the inner refusal, so the "wrapped: " text is gone as well.
  EXPECT_EQ(entrypointDiscoveryCLIError(base::errorf("wrapped: %w", major)), major);
}

TEST_F(discoveryFixture, ResolverKeepsTheLastOfEachIdAndStaysOnTheHost) {
  // The padded " v1 " must still pass. The entries with an empty href or id are dropped while
  // reading, whereas "blank" is stored and refused at lookup.
  route("/api/v1/meta/entrypoints", 200, R"({"meta":{"status":200},"data":{"apiMajor":" v1 ","entrypoints":[
    {"id":"a","href":"/first"},{"id":"a","href":"/second"},
    {"id":"empty","href":""},{"id":"blank","href":"   "},{"id":"","href":"/x"},
    {"id":"abs","href":"http://corvane.test:8080/abs?q=1"},
    {"id":"other","href":"http://evil.test:8080/x"},
    {"id":"downgrade","href":"https://corvane.test:8080/x"}]}})");
  endpointResolver r = discoverEndpoints(base::Context::background(), a->httpClient, base);
  ASSERT_FALSE(r.discoveryErr) << r.discoveryErr.message();
  EXPECT_THAT(seen(), ElementsAre("GET /api/v1/meta/entrypoints"));

  EXPECT_EQ(r.url(base, "a").value(), "http://corvane.test:8080/second");
  EXPECT_EQ(r.url(base, "abs").value(), "http://corvane.test:8080/abs?q=1");
  // Foreign targets are refused one lookup at a time, so the other entries stay usable.
  // "downgrade" differs from the base URL in its scheme alone, which shows that the same host and
  // port do not suffice.
  EXPECT_EQ(r.url(base, "other").err().message(), "api target must stay on configured host");
  EXPECT_EQ(r.url(base, "downgrade").err().message(), "api target must stay on configured host");
  // Dropped, blank and unknown ids share one message. "A" is among them because ids are
  // case-sensitive, although "a" exists.
  for (const char* id : {"empty", "blank", "A", "missing"}) {
    EXPECT_EQ(r.url(base, id).err().message(),
              std::string("discoverable endpoint \"") + id + "\" missing; check /api/v1/meta/entrypoints");
  }
}

TEST_F(discoveryFixture, FailedDiscoveryIsReportedByEveryLookup) {
  // Two kinds of failure: an unsupported major keeps its own message, while a bad status or
  // unreadable body is wrapped as a failed read with the cause as last hint. An empty 200 body
  // belongs to the first kind, since it decodes to a document without a major. A null lastHint
  // skips the hint check.
  struct {
    const char* name;
    int status;
    const char* body;
    const char* message;
    const char* lastHint;
  } cases[] = {
      {"empty data", 200, R"({"meta":{},"data":{}})",
       "public entrypoint discovery returned unsupported api major \"missing\"",
       "upgrade `corvi` or use an explicit `corvi api` request until the server and client agree on the "
       "discovery contract"},
      {"empty body", 200, "", "public entrypoint discovery returned unsupported api major \"missing\"", nullptr},
      {"status", 503, "", "could not read Corvane entrypoint discovery", "transport error: api request returned HTTP 503"},
      {"html", 502, "<html>", "could not read Corvane entrypoint discovery",
       "transport error: invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    route("/api/v1/meta/entrypoints", c.status, c.body);
    endpointResolver r = discoverEndpoints(base::Context::background(), a->httpClient, base);
    EXPECT_TRUE(r.entries.empty()) << c.name;
    // Neither id is in the map, yet the lookups report the discovery failure and not a missing
    // endpoint.
    for (const char* id : {"auth.headless.logout", "x"}) {
      auto url = r.url(base, id);
      EXPECT_EQ(url.err().message(), c.message) << c.name;
      if (c.lastHint) {
        EXPECT_EQ(hintsOf(url.err()).back(), c.lastHint) << c.name;
      }
    }
  }
}

TEST_F(discoveryFixture, CapabilityCheck) {
  // The leading space in " openapi.privacy" is deliberate: the capability is compared exactly, so
  // the second check below must fail.
  route("/api/v1/meta/discovery", 200,
        R"({"data":{"apiMajor":"v1","capabilities":[" openapi.privacy","auth.headless.login"]}})");
  auto ctx = base::Context::background();
  EXPECT_FALSE(requirePublicServerCapability(ctx, *a, base, "auth.headless.login", "headless login"));

  base::Error missing = requirePublicServerCapability(ctx, *a, base, "openapi.privacy", "OpenAPI privacy metadata",
                                                      {"extra one", "extra two"});
  EXPECT_EQ(missing.message(), "this Corvane server does not advertise OpenAPI privacy metadata support");
  EXPECT_THAT(hintsOf(missing), ElementsAre("missing public discovery capability `openapi.privacy`",
                                            "older Corvane servers may not provide this yet", "extra one",
                                            "extra two"));

  // A bare document this time. It lists the wanted capability, but the major is checked first and
  // decides the result.
  route("/api/v1/meta/discovery", 200, R"({"apiMajor":"v2","capabilities":["auth.headless.login"]})");
  EXPECT_EQ(requirePublicServerCapability(ctx, *a, base, "auth.headless.login", "headless login").message(),
            "public discovery returned unsupported api major \"v2\"");
}

TEST_F(discoveryFixture, UnreadableDiscoveryAndTheMaintenanceProbe) {
  const std::string maintenance =
      R"({"code":"product_release_not_ready","status":"product_release_maintenance","ready":false})";
  auto ctx = base::Context::background();
  route("/api/v1/meta/discovery", 503, "");
  // The maintenance answer comes with a 503 and must still count, as the probe ignores the status.
  route("/health/product-release", 503, maintenance);

  base::Error login = requirePublicServerCapability(ctx, *a, base, "auth.headless.login", "headless login");
  EXPECT_EQ(login.message(), "Corvane is completing product release maintenance; login is not available yet");
  EXPECT_EQ(hintsOf(login).size(), 3u);

  // Only the first login check asks about maintenance.
  base::Error handoff = requirePublicServerCapability(ctx, *a, base, "auth.headless.handoff", "browser handoff login");
  EXPECT_EQ(handoff.message(), "cannot determine whether this Corvane server supports browser handoff login");
  EXPECT_EQ(hintsOf(handoff).size(), 3u);

  // Each row spoils one condition of the probe. In the cut row, {"pad":" takes 8 bytes, so the
  // limit of 65536 keeps 65528 of the x characters and ends inside the string, which is no longer
  // valid JSON. substr(1) drops the opening brace to splice the maintenance members in after the
  // padding; uncut, the body would count as maintenance.
  struct {
    const char* name;
    std::string body;
  } notMaintenance[] = {
      {"ready", R"({"code":"product_release_not_ready","status":"product_release_maintenance","ready":true})"},
      {"cut at the limit", R"({"pad":")" + std::string(65536, 'x') + R"(",)" + maintenance.substr(1)},
      {"other code", R"({"code":"x","status":"product_release_maintenance","ready":false})"},
  };
  for (const auto& c : notMaintenance) {
    route("/health/product-release", 200, c.body);
    EXPECT_EQ(requirePublicServerCapability(ctx, *a, base, "auth.headless.login", "headless login").message(),
              "cannot determine whether this Corvane server supports headless login")
        << c.name;
  }

  // A TLS failure never probes and gets the trust hints first.
  route("/health/product-release", 200, maintenance).optional();
  failRoute("/api/v1/meta/discovery", "SSL certificate problem: self-signed certificate");
  // Drops the requests of the earlier checks, so the final list shows this call alone.
  t.transport->clearRequests();
  base::Error tls = requirePublicServerCapability(ctx, *a, base, "auth.headless.login", "headless login");
  EXPECT_EQ(tls.message(), "cannot determine whether this Corvane server supports headless login");
  // Two trust hints in front of the three general ones.
  EXPECT_EQ(hintsOf(tls).size(), 5u);
  EXPECT_THAT(seen(), ElementsAre("GET /api/v1/meta/discovery"));
}

}  // namespace
}  // namespace corvi::request
