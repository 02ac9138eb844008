/*
 * Drives the tenant client against a stubbed transport and checks exact error texts, sent headers
 * and returned data. The fixture owns the app, the client bound to it and the list of pauses the
 * wait asked for. A test registers answers for a method and path, then calls the client and
 * inspects what the transport recorded. The create tests feed the wait tests: a create result
 * carries the status path and the first Retry-After, and the wait polls from there. Two further
 * groups check the pause arithmetic and the deadline without any transport.
 */
#include "cmd/corvi/system/tenantclient.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/system/tenantcontract.h"
#include "cmd/corvi/system/system_testing.h"
#include "tests/support/test_app.h"

namespace corvi::system {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testsupport::headerOf;
using testsupport::hintsOf;
using testsupport::stubResponse;

using testing::contractMessage;
using testing::otherTenant;
using testing::tenant;
// The same string serves as the create's Location, its statusUrl and the polled route, so the
// default answers agree with each other and a case breaks one of them on purpose.
const std::string statusPath = "/api/v1/system/tenants/" + tenant + "/provisioning";

// Holds the values that the contract check demands of a published create action, filled in by
// position. The client reads the action it is given, so no discovery answer has to be stubbed
// here.
request::authenticatedEntrypointActionView createAction() {
  return {"create",
          "POST",
          "/api/v1/system/tenants",
          {"Idempotency-Key"},
          202,
          {"Location", "Retry-After"},
          std::string(systemTenantStatusHref),
          {"tenants:read", "system_diagnostics:read"}};
}

// `data` is spliced in as raw JSON, so a plain string would need its own quotes. meta.status stays
// 200 even when the stub answers 202, and such a create still succeeds.
std::string envelopeOf(std::string_view data) { return R"({"meta":{"status":200},"data":)" + std::string(data) + "}"; }

// The defaults form consistent evidence for `tenant`; a case overrides the id or the status URL to
// make them disagree. Nothing is escaped, so arguments must not contain quotes.
std::string createData(std::string_view status, std::string_view id = tenant, std::string_view statusUrl = statusPath) {
  return R"({"tenant":{"id":")" + std::string(id) + R"(","name":"Acme"},"status":")" + std::string(status) +
         R"(","statusUrl":")" + std::string(statusUrl) + R"(","runId":"r-1"})";
}

// A status answer names its tenant in a top-level tenantId, unlike the create answer, which nests
// the id under tenant.
std::string statusData(std::string_view status, std::string_view id = tenant) {
  return R"({"tenantId":")" + std::string(id) + R"(","status":")" + std::string(status) + R"("})";
}

// `client` keeps a raw pointer into `t`, so `t` has to stay declared first: members are built in
// declaration order and destroyed in reverse.
struct tenantClientTest : ::testing::Test {
  testsupport::testApp t;
  systemTenantClient client{t.a.get(), {"https://corvane.test", "system", "t-sys", "tok-1", "corvane-token"}};
  std::vector<base::Duration> pauses;

  // Returns at once without an error, so a wait runs through its polls without sleeping and leaves
  // the requested durations in `pauses`. The callback captures the fixture and must not outlive
  // it.
  systemTenantPoller recordPauses() {
    return [this](const base::Context&, base::Duration d) {
      pauses.push_back(d);
      return base::Error();
    };
  }

  base::Result<systemTenantResponse> list() {
    return client.request(base::Context::background(), "tenant list", "GET", "/api/v1/system/tenants", std::nullopt,
                          {}, {200});
  }

  // Passing `headers` replaces the default whole, so a case that adds Retry-After must repeat
  // Location or the create is refused.
  void answerCreate(int status, std::string data, core::headerMap headers = {{"Location", {statusPath}}}) {
    t.transport->on("POST", "/api/v1/system/tenants", stubResponse(status, envelopeOf(data), std::move(headers)));
  }

  base::Result<systemTenantCreateResult> create(std::string_view slug = "") {
    return client.create(base::Context::background(), "Acme", slug, "key-1", createAction());
  }
};

// Messages may carry the step label, the HTTP status and a well-formed error code, but no text
// from the server or the transport. The 500 case shows both filters: its message is dropped, and
// db_down is dropped for not being upper case.
TEST_F(tenantClientTest, RequestFailuresNameTheStepOnly) {
  struct testCase {
    std::string name;
    core::httpResponse answer;
    std::string want;
  };
  core::headerMap redirect{{"Location", {"https://elsewhere.test/api/v1/system/tenants"}}};
  // 302 and 204 are not error statuses but are missing from the accepted list {200}, so they count
  // as unsupported. 403, 500 and 502 take the "did not complete" path, where an unreadable error
  // page merely leaves out the code.
  for (const auto& c : std::vector<testCase>{
           {"redirect", stubResponse(302, "", redirect), "tenant list returned an unsupported HTTP status"},
           {"no content", stubResponse(204), "tenant list returned an unsupported HTTP status"},
           {"no data member", stubResponse(200, R"({"meta":{"status":200}})"),
            "tenant list returned an invalid JSON contract"},
           {"not JSON", stubResponse(200, "<html>"), "tenant list returned an invalid JSON contract"},
           {"empty body", stubResponse(200, ""), "tenant list returned an invalid JSON contract"},
           {"server error, lower-case code",
            stubResponse(500, R"({"meta":{"status":500,"message":"db at 10.0.0.5 down","errorCode":"db_down"}})"),
            "tenant list did not complete (HTTP 500)"},
           {"forbidden with a code", stubResponse(403, R"({"meta":{"errorCode":"SCOPE_MISSING"}})"),
            "tenant list did not complete (HTTP 403, error code SCOPE_MISSING)"},
           {"error page", stubResponse(502, "<html>bad gateway</html>"), "tenant list did not complete (HTTP 502)"},
       }) {
    // Without this the request count below would include the earlier cases.
    t.transport->clearRequests();
    t.transport->on("GET", "/api/v1/system/tenants", c.answer);
    auto got = list();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.err().message(), c.want) << c.name;
    EXPECT_EQ(t.transport->requests().size(), 1u) << c.name << ": a redirect is never followed";
  }

  // The transport itself fails here, so there is no status to report. The dial text must be
  // replaced by the fixed message, with one hint attached.
  t.transport->on("GET", "/api/v1/system/tenants", [](const core::httpRequest&) -> base::Result<core::httpResponse> {
    return base::newError("dial tcp 10.1.2.3:443: connection refused");
  });
  auto refused = list();
  EXPECT_EQ(refused.err().message(), "tenant list could not reach the configured Corvane server");
  EXPECT_EQ(hintsOf(refused.err()).size(), 1u);

  // The status is accepted but the body breaks off after one byte. That must be reported as a read
  // failure, not as an invalid JSON contract.
  t.transport->on("GET", "/api/v1/system/tenants", stubResponse(200, "{}"));
  t.transport->cutBodiesAfter(1);
  EXPECT_EQ(list().err().message(), "tenant list response could not be read");
}

// An explicit null is a valid data member, while the previous test shows that an envelope lacking
// the member is refused. The distinction rests on presence, not on value.
TEST_F(tenantClientTest, RequestAcceptsNullDataAndKeepsTheAnswer) {
  t.transport->on("GET", "/api/v1/system/tenants",
                  stubResponse(200, R"({"meta":{"status":200,"message":"ok"},"data":null})", {{"X-Request-Id", {"q1"}}}));
  auto got = list();
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_TRUE(got->data.is_null());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->meta.Message, "ok");
  EXPECT_EQ(headerOf(got->headers, "X-Request-Id"), "q1");

  const auto& sent = t.transport->last();
  EXPECT_EQ(headerOf(sent.header, "Accept"), "application/json");
  // A GET without a body must not announce a content type.
  EXPECT_EQ(headerOf(sent.header, "Content-Type"), "");
  // The cookie is built from the last two session fields, name first: corvane-token and tok-1 give
  // "corvane-token=tok-1".
  EXPECT_EQ(headerOf(sent.header, "Cookie"), "corvane-token=tok-1");
  EXPECT_FALSE(sent.body.has_value());
}

// The path must be relative to the session's base URL. The refusal comes before anything is sent,
// so the session cookie never goes to another host.
TEST_F(tenantClientTest, RequestRefusesAPathOffTheConfiguredHost) {
  auto got = client.request(base::Context::background(), "tenant read", "GET", "https://elsewhere.test/x",
                            std::nullopt, {}, {200});
  EXPECT_EQ(got.err().message(), contractMessage);
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(tenantClientTest, CreateSendsBodyKeyAndCookie) {
  answerCreate(202, createData("pending"));
  auto got = create();
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(got->tenantID, tenant);
  EXPECT_EQ(got->status, "pending");
  EXPECT_EQ(got->statusURL, statusPath);
  const auto& sent = t.transport->last();
  // An empty slug is left out of the body instead of being sent as "". The comparison is on exact
  // text, so member order counts as well.
  EXPECT_EQ(sent.body.value_or(""), R"({"name":"Acme"})");
  EXPECT_EQ(headerOf(sent.header, "Idempotency-Key"), "key-1");
  EXPECT_EQ(headerOf(sent.header, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(sent.header, "X-Corvane-Csrf"), "1");

  ASSERT_TRUE(create("acme").ok());
  EXPECT_EQ(t.transport->last().body.value_or(""), R"({"name":"Acme","slug":"acme"})");
}

// The status code and the provisioning status must fit together: 202 goes with a status still in
// progress, 200 with a finished one. The Location must also be the status path of the tenant named
// in the data.
TEST_F(tenantClientTest, CreateEvidenceMustProveTheStatusPath) {
  // The same UUID as `tenant`, in upper case.
  const std::string upper = "0B6E0A5E-6D0A-4F43-9A55-3C1F2B7D9E10";
  const core::headerMap location{{"Location", {statusPath}}};
  struct testCase {
    std::string name;
    int status;
    std::string data;
    core::headerMap headers;
    std::string want;  // "" when accepted
  };
  // The id may arrive in upper case because it is made canonical first, but the status path is
  // compared with the one built from the canonical id, so an upper-case path fails even when
  // Location and statusUrl agree. " running " passes because the status is trimmed before it is
  // checked.
  for (const auto& c : std::vector<testCase>{
           {"accepted and pending", 202, createData(" running "), location, ""},
           {"replayed and finished", 200, createData("failed"), location, ""},
           {"accepted but finished", 202, createData("succeeded"), location, contractMessage},
           {"replayed but running", 200, createData("running"), location, contractMessage},
           {"created status", 201, createData("pending"), location, "tenant create returned an unsupported HTTP status"},
           {"no Location", 202, createData("pending"), {}, contractMessage},
           {"absolute Location", 202, createData("pending"), {{"Location", {"https://corvane.test" + statusPath}}},
            contractMessage},
           {"upper-case id and status path", 202,
            createData("pending", upper, "/api/v1/system/tenants/" + upper + "/provisioning"),
            {{"Location", {"/api/v1/system/tenants/" + upper + "/provisioning"}}}, contractMessage},
           {"upper-case id, canonical status path", 202, createData("pending", upper), location, ""},
           {"nil tenant id", 202, createData("pending", "00000000-0000-0000-0000-000000000000"), location,
            contractMessage},
           {"unknown status", 202, createData("queued"), location, contractMessage},
           {"no tenant object", 202, R"({"tenantId":")" + tenant + R"(","status":"pending","statusUrl":")" +
                                         statusPath + R"("})",
            location, contractMessage},
           {"data is a list", 202, "[]", location, contractMessage},
       }) {
    answerCreate(c.status, c.data, c.headers);
    auto got = create();
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.err().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.err().message(), c.want) << c.name;
    }
  }

  // The code is well formed and is shown; the server's message next to it is not.
  t.transport->on("POST", "/api/v1/system/tenants",
                  stubResponse(409, R"({"meta":{"status":409,"errorCode":"TENANT_SLUG_TAKEN","message":"secret"}})"));
  EXPECT_EQ(create().err().message(), "tenant create did not complete (HTTP 409, error code TENANT_SLUG_TAKEN)");
}

// Each answer sets the pause before the next poll. The create's "0" is raised to 1s, "120" is cut
// to 30s, "0.2" is raised to 1s, and the answer without the header falls back to 2s.
TEST_F(tenantClientTest, WaitPollsUntilTerminalWithBoundedPauses) {
  answerCreate(202, createData("pending"), {{"Location", {statusPath}}, {"Retry-After", {"0"}}});
  t.transport->onSequence("GET", statusPath,
                          {stubResponse(200, envelopeOf(statusData("running")), {{"Retry-After", {"120"}}}),
                           stubResponse(200, envelopeOf(statusData("retry_wait")), {{"Retry-After", {"0.2"}}}),
                           stubResponse(200, envelopeOf(statusData("pending"))),
                           stubResponse(200, envelopeOf(statusData("succeeded")))});
  auto created = create();
  ASSERT_TRUE(created.ok()) << created.err().message();
  auto waited = client.waitForProvisioning(base::Context::background(), createAction(), *created, recordPauses());
  EXPECT_FALSE(waited.err) << waited.err.message();
  ASSERT_TRUE(waited.data.has_value());
  EXPECT_EQ(waited.data->at("status"), "succeeded");
  EXPECT_EQ(pauses, (std::vector<base::Duration>{1s, 30s, 1s, 2s}));
  auto calls = t.transport->calls();
  // One create and four polls; the terminal answer asks for no further pause.
  EXPECT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.back(), "GET " + statusPath);
  // The key belongs to the create alone and must not travel with the polls.
  EXPECT_EQ(headerOf(t.transport->last().header, "Idempotency-Key"), "");
}

// `data` tells whether a status answer was received, not whether it was good: the wrong-tenant and
// unknown-status cases return their data along with the error, while the 403 has none to return.
// "Running" is unknown because statuses match by exact case.
TEST_F(tenantClientTest, WaitEndings) {
  const std::string failedHint = "inspect the stable provisioning error code; do not repair the database directly";
  struct testCase {
    std::string name;
    core::httpResponse answer;
    std::string want;
    bool data;
  };
  for (const auto& c : std::vector<testCase>{
           {"failed", stubResponse(200, envelopeOf(statusData("failed"))), "tenant provisioning failed", true},
           {"blocked", stubResponse(200, envelopeOf(statusData("blocked"))), "tenant provisioning is blocked", true},
           {"another tenant", stubResponse(200, envelopeOf(statusData("running", otherTenant))),
            contractMessage, true},
           {"unknown status", stubResponse(200, envelopeOf(statusData("Running"))),
            "tenant provisioning returned an unknown status", true},
           {"forbidden", stubResponse(403, R"({"meta":{"errorCode":"SCOPE_MISSING"}})"),
            "tenant provisioning status did not complete (HTTP 403, error code SCOPE_MISSING)", false},
       }) {
    t.transport->on("GET", statusPath, c.answer);
    // Built by hand so that only the wait is under test; the empty headers mean no Retry-After
    // from the create.
    systemTenantCreateResult created{tenant, "pending", statusPath, *base::json::parse(createData("pending")), {}};
    auto waited = client.waitForProvisioning(base::Context::background(), createAction(), created, recordPauses());
    EXPECT_EQ(waited.err.message(), c.want) << c.name;
    EXPECT_EQ(waited.data.has_value(), c.data) << c.name;
  }
  EXPECT_EQ(hintsOf(systemTenantTerminalError("failed", Value())), std::vector<std::string>{failedHint});
  // Success is terminal without being an error, and surrounding blanks do not change that. A
  // status still in progress is a misuse of this function and gets a message of its own.
  EXPECT_EQ(systemTenantTerminalError(" succeeded ", Value()).message(), "");
  EXPECT_EQ(systemTenantTerminalError("pending", Value()).message(),
            "tenant provisioning returned an unknown terminal status");
}

// Neither wait may pause or send anything. A finished create is answered with its own data; a
// status URL that does not belong to the tenant is refused before the first poll.
TEST_F(tenantClientTest, WaitWithoutPollWhenTheCreateFinishedOrTheStatusPathDiffers) {
  systemTenantCreateResult done{tenant, "succeeded", statusPath, *base::json::parse(createData("succeeded")), {}};
  auto waited = client.waitForProvisioning(base::Context::background(), createAction(), done, recordPauses());
  EXPECT_FALSE(waited.err);
  EXPECT_EQ(waited.data, done.data);

  systemTenantCreateResult elsewhere{tenant, "pending", "/api/v1/system/tenants/x/provisioning",
                                     *base::json::parse(createData("pending")), {}};
  waited = client.waitForProvisioning(base::Context::background(), createAction(), elsewhere, recordPauses());
  EXPECT_EQ(waited.err.message(), contractMessage);
  EXPECT_FALSE(waited.data.has_value());
  // Covers both waits above, as they share the recorder.
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(t.transport->requests().empty());
}

// A readable value is clamped to 1s through 30s, so "0" becomes 1s. A negative, blank or
// unreadable one takes the default instead, so "-3" gives 2s and not 1s. The HTTP date form counts
// as unreadable.
TEST(SystemTenantRetryAfter, Bounds) {
  struct testCase {
    std::string value;
    base::Duration want;
  };
  for (const auto& c : std::vector<testCase>{
           {"5", 5s},
           {" 120 ", 30s},
           {"30", 30s},
           {"1.5", 1500ms},
           {"0", 1s},  // never a tight loop
           {"0.2", 1s},
           {"1m", 1s},  // reads as one millisecond
           {"-3", 2s},
           {"", 2s},
           {"2h", 2s},
           {"Wed, 21 Oct 2015 07:28:00 GMT", 2s},
       }) {
    EXPECT_EQ(boundedSystemTenantRetryAfter(c.value, systemTenantDefaultPause), c.want) << c.value;
  }
}

// The 20ms deadline has to cut the 10s pause short. The 5s limit leaves room for a slow machine
// and is still well below the full pause.
TEST(SystemTenantPoll, EndsAtTheContextDeadline) {
  auto start = std::chrono::steady_clock::now();
  base::Error err = waitForSystemTenantPoll(base::Context::background().withTimeout(20ms), 10s);
  EXPECT_EQ(err.message(), "tenant provisioning wait was canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Without a deadline the pause runs out and reports no error.
  EXPECT_FALSE(waitForSystemTenantPoll(base::Context::background(), 1ms));
}

}  // namespace
}  // namespace corvi::system
