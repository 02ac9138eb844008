/*
 * Runs the system artifact, tenant and skill tools through a real tool registry over a stubbed
 * HTTP transport, and checks both the text an agent gets and the requests that go out. The
 * fixture's call() builds a server, runs one tool and folds its value or failure into one string.
 * Stubs and the request log live in the test app, not in the server, so they last from call to
 * call within a test. A test therefore registers its answers first, then calls, then compares the
 * log. The two argument tests need no server and use the readers directly.
 */
#include "cmd/corvi/mcp/systemtools.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/config.h"
#include "cmd/corvi/mcp/pimtools.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/system/system_testing.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using testsupport::headerOf;
using testsupport::stubResponse;
using system::testing::contractMessage;
using system::testing::tenant;
using system::testing::tenantContractDiscovery;

// One string serves as the stubbed status route, as statusUrl in the creation answer and as its
// Location header, so the three agree wherever a test needs them to.
const std::string statusPath = "/api/v1/system/tenants/" + tenant + "/provisioning";

// The data is spliced in unescaped, so it must already be JSON text: envelope("[]") gives
// {"meta":{"status":200},"data":[]}. The inner status stays 200 even where the stub answers 202.
std::string envelope(std::string_view data) { return R"({"meta":{"status":200},"data":)" + std::string(data) + "}"; }

// GoogleTest makes a new fixture for each TEST_F, so stubs, logged requests and changes to the
// environment do not leak from one test into the next.
struct systemToolsTest : ::testing::Test {
  testsupport::testApp t;

  // Must run before a tool call: the host is the prefix of every URL that sent() is compared with,
  // and the token comes back as the session cookie "corvane-token=tok".
  void SetUp() override {
    t.root.host = "https://corvane.test";
    t.env["CORVI_TOKEN"] = "tok";
  }
  // Registers three tool families instead of the whole catalogue. EXPECT does not end the test, so
  // a startup error is reported and the server is still returned.
  std::unique_ptr<corviMCPServer> server() {
    auto s = newCorviMCPServer(t.commandEnv(), {pimVariantSnippetTools, systemArtifactTools, systemTenantTools});
    EXPECT_FALSE(s->startupErr) << s->startupErr.message();
    return s;
  }
  // The tool value as text, or "error: " and what the agent would see.
  std::string call(const std::string& name, const std::string& args = "{}") {
    // The temporary server lives to the end of this statement, which covers the handler's run. The
    // result is used after the server is gone, so it must not refer into it.
    auto result = server()->registry.Call(base::Context::background(), name, Value::parse(args));
    // Failures pass through safeMCPError, so the expected strings are what an agent would read; a
    // detail that is held back there shows up as its general text.
    if (!result.ok()) return "error: " + safeMCPError(result.err());
    return result->data;
  }
  // A later registration for the same route takes the place of the earlier one. Tests use this to
  // change the discovery document between calls; one registration answers any number of calls.
  void publishDiscovery(const std::string& body = tenantContractDiscovery) {
    t.transport->on("GET", "/api/v1/profile/entrypoints", stubResponse(200, body));
  }
  // Lists each request since the test began, in sending order and with the full URL, so an
  // expected list has to include the discovery lookups of earlier calls too.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : t.transport->requests()) out.push_back(r.method + " " + r.url.string());
    return out;
  }
};

// An unknown id gives an empty string, which callers must rule out before they compare.
std::string skillContent(std::string_view id) {
  for (const auto& skill : builtinSkills()) {
    if (skill.ID == id) return skill.Content;
  }
  return "";
}

TEST_F(systemToolsTest, SkillToolsReturnTheirRunbooksWithoutRequests) {
  for (auto [tool, skill] : std::vector<std::pair<std::string, std::string>>{
           {"corvane_system_artifacts_skill", "system-artifacts"},
           {"corvane_tenant_administration_skill", "tenant-administration"},
           {"corvane_pim_variant_snippets_skill", "pim-variant-snippets"}}) {
    // Without this check a skill id that no longer exists would be compared as empty text, and the
    // failure would not point at the missing skill.
    ASSERT_FALSE(skillContent(skill).empty()) << skill;
    EXPECT_EQ(call(tool), skillContent(skill)) << tool;
    // These tools take no arguments, so an unknown property is refused by the input schema.
    EXPECT_EQ(call(tool, R"({"x":1})"), "error: arguments do not match inputSchema") << tool;
  }
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST(systemToolArguments, UUIDArguments) {
  struct row {
    std::string value;
    std::string uuid;    // requiredUUIDArgument
    std::string tenant;  // requiredSystemTenantUUIDArgument
  };
  const std::string id = "0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  // The first four rows write one id in upper case with blanks, in braces, as a URN and without
  // dashes, and all reduce to the same lower-case form. The nil UUID is where the two readers
  // part. The next row is one digit short, with 11 instead of 12 in the last group. The blank row
  // gets the string message, not the UUID one, so the string check comes first.
  const std::vector<row> rows{
      {" 0B6E0A5E-6D0A-4F43-9A55-3C1F2B7D9E10 ", id, id},
      {"{0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10}", id, id},
      {"urn:uuid:0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10", id, id},
      {"0b6e0a5e6d0a4f439a553c1f2b7d9e10", id, id},
      {nil, nil, "error: id must be a UUID"},
      {"0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e1", "error: id must be a UUID", "error: id must be a UUID"},
      {"../x", "error: id must be a UUID", "error: id must be a UUID"},
      {"  ", "error: id must be a non-empty string", "error: id must be a non-empty string"},
  };
  auto text = [](const base::Result<std::string>& r) { return r.ok() ? *r : "error: " + safeMCPError(r.err()); };
  for (const auto& r : rows) {
    Value args = {{"id", r.value}};
    EXPECT_EQ(text(requiredUUIDArgument(args, "id")), r.uuid) << r.value;
    EXPECT_EQ(text(requiredSystemTenantUUIDArgument(args, "id")), r.tenant) << r.value;
  }
  // A missing key has its own message, unlike the blank value in the last row.
  EXPECT_EQ(text(requiredUUIDArgument(Value::object(), "id")), "error: id is required");
}

TEST(systemToolArguments, TenantCreateInput) {
  const std::string keyMessage =
      "error: idempotency key must contain 1 to 255 characters without surrounding whitespace or line breaks";
  const std::string nameMessage = "error: tenant name is required and must be at most 100 characters";
  // Each ä takes two bytes in UTF-8, so this name is 100 characters but 200 bytes. It is accepted,
  // and one more letter makes it 101 and refused: the limit counts characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "ä";
  struct row {
    std::string args;
    std::string want;  // name|slug|key, or the error
  };
  // Name and slug are trimmed, and a blank slug becomes empty. The key is not trimmed: " k" is
  // refused, not turned into "k". An empty key or a number fails the string check, while three
  // blanks get as far as the key rule. In the raw string \n is a JSON escape, so the parsed key
  // holds a real line break. The lengths 255 and 256 lie on either side of the limit.
  const std::vector<row> rows{
      {R"({"name":" Acme ","slug":" acme ","idempotencyKey":"k-1"})", "Acme|acme|k-1"},
      {R"({"name":"Acme","slug":"  ","idempotencyKey":"k"})", "Acme||k"},
      {R"({"name":")" + umlauts + R"(","idempotencyKey":"k"})", umlauts + "||k"},
      {R"({"name":")" + umlauts + R"(x","idempotencyKey":"k"})", nameMessage},
      {R"({"idempotencyKey":"k"})", "error: name is required"},
      {R"({"name":" ","idempotencyKey":"k"})", "error: name must be a non-empty string"},
      {R"({"name":"Acme"})", "error: idempotencyKey is required"},
      {R"({"name":"Acme","idempotencyKey":""})", "error: idempotencyKey must be a non-empty string"},
      {R"({"name":"Acme","idempotencyKey":7})", "error: idempotencyKey must be a non-empty string"},
      {R"({"name":"Acme","idempotencyKey":"   "})", keyMessage},
      {R"({"name":"Acme","idempotencyKey":" k"})", keyMessage},
      {R"({"name":"Acme","idempotencyKey":"a\nb"})", keyMessage},
      {R"({"name":"Acme","idempotencyKey":")" + std::string(256, 'k') + R"("})", keyMessage},
      {R"({"name":"Acme","idempotencyKey":")" + std::string(255, 'k') + R"("})", "Acme||" + std::string(255, 'k')},
  };
  for (const auto& r : rows) {
    auto got = systemTenantCreateInputFromMCP(Value::parse(r.args));
    // An empty slug leaves two bars together, as in "Acme||k".
    std::string text = got.ok() ? got->name + "|" + got->slug + "|" + got->idempotencyKey
                                : "error: " + safeMCPError(got.err());
    EXPECT_EQ(text, r.want) << r.args;
  }
}

TEST_F(systemToolsTest, ArtifactRequests) {
  // Each of the four tools gets one stub. The apply stub has a blank body, to show that an
  // accepted plan without an answer text still yields a JSON value.
  t.transport->on("GET", "/api/v1/system/system-init/status", stubResponse(200, R"({"data":{"artifacts":[]}})"));
  t.transport->on("POST", "/api/v1/system/system-init/plans", stubResponse(201, R"({"data":{"planId":"p"}})"));
  t.transport->on("POST", "/api/v1/system/system-init/plans/" + tenant + "/apply", stubResponse(202, ""));
  t.transport->on("GET", "/api/v1/system/system-init/runs/00000000-0000-0000-0000-000000000000",
                  stubResponse(200, R"({"data":{"status":"succeeded"}})"));

  EXPECT_EQ(call("corvane_system_artifacts_status"), R"({"data":{"artifacts":[]}})");
  // The artifact name is trimmed before it goes into the body: " themes/base " is sent as
  // "themes/base".
  EXPECT_EQ(call("corvane_system_artifacts_plan", R"({"artifact":" themes/base "})"), R"({"data":{"planId":"p"}})");
  EXPECT_EQ(t.transport->last().body.value_or(""), R"({"artifact":"themes/base"})");
  EXPECT_EQ(headerOf(t.transport->last().header, "Content-Type"), "application/json");
  // The braced upper-case id has to be reduced to its canonical form before it enters the path,
  // since the stub exists only for the lower-case one. The blank 202 answer reads as {}.
  EXPECT_EQ(call("corvane_system_artifacts_apply", R"({"planId":"{0B6E0A5E-6D0A-4F43-9A55-3C1F2B7D9E10}","approved":true})"),
            "{}");
  // Apply is a POST without a body, and so without a Content-Type either.
  EXPECT_FALSE(t.transport->last().body);
  EXPECT_EQ(headerOf(t.transport->last().header, "Content-Type"), "");
  // A run id may be the nil UUID, which a tenant id may not.
  EXPECT_EQ(call("corvane_system_artifacts_run", R"({"runId":"00000000-0000-0000-0000-000000000000"})"),
            R"({"data":{"status":"succeeded"}})");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET https://corvane.test/api/v1/system/system-init/status",
                        "POST https://corvane.test/api/v1/system/system-init/plans",
                        "POST https://corvane.test/api/v1/system/system-init/plans/" + tenant + "/apply",
                        "GET https://corvane.test/api/v1/system/system-init/runs/00000000-0000-0000-0000-000000000000"}));

  // Refused locally: nothing more is sent.
  EXPECT_EQ(call("corvane_system_artifacts_apply", R"({"planId":")" + tenant + R"("})"),
            "error: approved must be true after explicit user approval");
  EXPECT_EQ(call("corvane_system_artifacts_apply", R"({"planId":"plan-1","approved":true})"),
            "error: planId must be a UUID");
  EXPECT_EQ(call("corvane_system_artifacts_run", R"({"runId":" "})"), "error: runId must be a non-empty string");
  EXPECT_EQ(call("corvane_system_artifacts_plan", R"({"artifact":""})"), "error: artifact must be a non-empty string");
  // Still the four requests from the first half: each refusal above happened before anything went
  // out.
  EXPECT_EQ(t.transport->requests().size(), 4u);
}

TEST_F(systemToolsTest, ArtifactFailuresShowOnlyAWellFormedErrorCode) {
  struct row {
    std::string errorCode;
    std::string want;
  };
  // A code is shown when, after trimming, it starts with a capital letter and goes on with
  // capitals, digits or underscores, up to 128 characters. Blanks inside, lower case, a leading
  // digit or a 129th character drop the code but keep the status. The server's message "secret
  // detail" appears in none of the expected texts.
  const std::vector<row> rows{
      {"PLAN_EXPIRED", "system artifact request failed with HTTP 409: PLAN_EXPIRED"},
      {" PLAN_2 ", "system artifact request failed with HTTP 409: PLAN_2"},
      {"", "system artifact request failed with HTTP 409"},
      {"plan expired at db-7", "system artifact request failed with HTTP 409"},
      {"PLAN EXPIRED", "system artifact request failed with HTTP 409"},
      {"1PLAN", "system artifact request failed with HTTP 409"},
      {std::string(128, 'A'), "system artifact request failed with HTTP 409: " + std::string(128, 'A')},
      {std::string(129, 'A'), "system artifact request failed with HTTP 409"},
  };
  for (const auto& r : rows) {
    t.transport->on("GET", "/api/v1/system/system-init/status",
                    stubResponse(409, R"({"meta":{"status":409,"message":"secret detail","errorCode":")" +
                                          r.errorCode + R"("}})"));
    EXPECT_EQ(call("corvane_system_artifacts_status"), "error: " + r.want) << r.errorCode;
  }
  // An HTML page cannot be decoded as JSON, so the agent gets the general text, without even the
  // status 502.
  t.transport->on("GET", "/api/v1/system/system-init/status", stubResponse(502, "<html>bad gateway</html>"));
  EXPECT_EQ(call("corvane_system_artifacts_status"), "error: tool execution failed");
}

TEST_F(systemToolsTest, TenantListReadAndStatus) {
  publishDiscovery();
  t.transport->on("GET", "/api/v1/system/tenants", stubResponse(200, envelope(R"([{"id":")" + tenant + R"("}])")));
  t.transport->on("GET", "/api/v1/system/tenants/" + tenant,
                  stubResponse(200, envelope(R"({"id":")" + tenant + R"(","name":"Acme"})")));
  t.transport->on("GET", statusPath,
                  stubResponse(200, envelope(R"({"tenantId":")" + tenant + R"(","status":"blocked"})")));

  // The tenant tools return the content of "data" alone, unlike the artifact tools, which keep the
  // whole answer.
  EXPECT_EQ(call("corvane_system_tenants_list"), R"([{"id":")" + tenant + R"("}])");
  EXPECT_EQ(headerOf(t.transport->last().header, "Cookie"), "corvane-token=tok");
  // The routes are stubbed for the lower-case id only, so both calls below succeed only if the
  // argument is normalised first.
  std::string upper = "0B6E0A5E-6D0A-4F43-9A55-3C1F2B7D9E10";
  EXPECT_EQ(call("corvane_system_tenant_read", R"({"tenantId":")" + upper + R"("})"),
            R"({"id":")" + tenant + R"(","name":"Acme"})");
  // A final status is data, not a failure; no discovery for the status path.
  EXPECT_EQ(call("corvane_system_tenant_provisioning_status", R"({"tenantId":")" + upper + R"("})"),
            R"({"status":"blocked","tenantId":")" + tenant + R"("})");
  // Three calls make five requests: list and read each fetch discovery again before their own
  // request, and the status tool goes straight to its path.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET https://corvane.test/api/v1/profile/entrypoints",
                                              "GET https://corvane.test/api/v1/system/tenants",
                                              "GET https://corvane.test/api/v1/profile/entrypoints",
                                              "GET https://corvane.test/api/v1/system/tenants/" + tenant,
                                              "GET https://corvane.test" + statusPath}));

  struct row {
    std::string tool, args;
    core::httpResponse answer;
    std::string want;
  };
  const std::string readArgs = R"({"tenantId":")" + tenant + R"("})";
  // In order: an object where a list is due, a tenant whose id is not the one asked for (1b6e...
  // for 0b6e...), a refusal that shows status and code but not the message "no", a status outside
  // the known set, and an answer without data.
  const std::vector<row> failures{
      {"corvane_system_tenants_list", "{}", stubResponse(200, envelope(R"({"items":[]})")), contractMessage},
      {"corvane_system_tenant_read", readArgs,
       stubResponse(200, envelope(R"({"id":"1b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10"})")), contractMessage},
      {"corvane_system_tenant_read", readArgs,
       stubResponse(403, R"({"meta":{"status":403,"message":"no","errorCode":"SCOPE_MISSING"}})"),
       "tenant read did not complete (HTTP 403, error code SCOPE_MISSING)"},
      {"corvane_system_tenant_provisioning_status", readArgs,
       stubResponse(200, envelope(R"({"tenantId":")" + tenant + R"(","status":"paused"})")),
       "tenant provisioning returned an unknown status"},
      {"corvane_system_tenant_provisioning_status", readArgs, stubResponse(200, R"({"meta":{}})"),
       "tenant provisioning status returned an invalid JSON contract"},
  };
  // The discovery stub from above stays in force, so the list and read rows get past that step and
  // fail on the answer itself.
  for (const auto& f : failures) {
    // Each row asks one of these.
    t.transport->on("GET", "/api/v1/system/tenants", f.answer).optional();
    t.transport->on("GET", "/api/v1/system/tenants/" + tenant, f.answer).optional();
    t.transport->on("GET", statusPath, f.answer).optional();
    EXPECT_EQ(call(f.tool, f.args), "error: " + f.want) << f.tool;
  }
  std::size_t before = t.transport->requests().size();
  EXPECT_EQ(call("corvane_system_tenant_read", R"({"tenantId":"00000000-0000-0000-0000-000000000000"})"),
            "error: tenantId must be a UUID");
  // The nil tenant id is refused before discovery is fetched, so the count does not move.
  EXPECT_EQ(t.transport->requests().size(), before);
}

TEST_F(systemToolsTest, TenantCreatePlanAndCreate) {
  publishDiscovery();
  // The closing brace is left off on purpose: each call below adds either "}" or an approved field
  // and the brace.
  const std::string args = R"({"name":" Acme ","slug":" ","idempotencyKey":"key-1")";
  // The name is trimmed and the blank slug is left out of the payload. The keys stand in
  // alphabetical order, and the text is compared byte for byte.
  const std::string descriptor =
      R"({"contract":"tenant-administration/v1","entrypoint":"system.tenants","href":"/api/v1/system/tenants",)"
      R"("idempotencyKey":"key-1","method":"POST","operation":"create-system-tenant","payload":{"name":"Acme"},)"
      R"("requires":{"approved":true},"statusHref":"/api/v1/system/tenants/{tenantId}/provisioning",)"
      R"("statusRequiredAnyScopes":["tenants:read","system_diagnostics:read"]})";
  EXPECT_EQ(call("corvane_system_tenant_create_plan", args + "}"), descriptor);
  EXPECT_EQ(call("corvane_system_tenant_create_plan", args + "}"), descriptor);
  // Two plans cost two discovery reads and no POST, so planning creates nothing.
  EXPECT_EQ(sent(), std::vector<std::string>(2, "GET https://corvane.test/api/v1/profile/entrypoints"));

  const std::string created = R"({"runId":"r-1","status":"pending","statusUrl":")" + statusPath +
                              R"(","tenant":{"id":")" + tenant + R"("}})";
  t.transport->on("POST", "/api/v1/system/tenants",
                  stubResponse(202, envelope(created), {{"Location", {statusPath}}}));
  EXPECT_EQ(call("corvane_system_tenant_create", args + R"(,"approved":false})"),
            "error: approved must be true after explicit user approval");
  EXPECT_EQ(call("corvane_system_tenant_create", args + R"(,"approved":true})"), created);
  const auto& post = t.transport->last();
  EXPECT_EQ(post.method, "POST");
  // The body carries the tenant's fields alone; the idempotency key travels as a header and the
  // approval is not sent.
  EXPECT_EQ(post.body.value_or(""), R"({"name":"Acme"})");
  EXPECT_EQ(headerOf(post.header, "Idempotency-Key"), "key-1");

  // Evidence that does not prove the creation is the contract error.
  t.transport->on("POST", "/api/v1/system/tenants", stubResponse(202, envelope(created)));
  // The body is the same as before, but the stub now has no Location header, and that alone turns
  // the 202 into a contract error.
  EXPECT_EQ(call("corvane_system_tenant_create", args + R"(,"approved":true})"), "error: " + contractMessage);
}

TEST_F(systemToolsTest, CreateToolsRefuseADifferentContractBeforeCreating) {
  struct row {
    std::string name, from, to;
  };
  // Each row changes one detail of an otherwise valid discovery document. The response header row
  // only swaps two names, so their order counts as part of the contract.
  const std::vector<row> rows{
      {"extra header", R"(["Idempotency-Key"])", R"(["Idempotency-Key","X-Extra"])"},
      {"other status", R"("acceptedStatus":202)", R"("acceptedStatus":201)"},
      {"other response headers", R"(["Location","Retry-After"])", R"(["Retry-After","Location"])"},
      {"other status href", "{tenantId}/provisioning", "{tenantId}/status"},
      {"other scopes", R"(["tenants:read","system_diagnostics:read"])", R"(["tenants:read"])"},
      {"other kind", R"("kind":"system-resource")", R"("kind":"crud")"},
  };
  for (const auto& r : rows) {
    std::string body = tenantContractDiscovery;
    auto at = body.find(r.from);
    // Makes sure the row's text is really in the document; with npos, replace would throw instead
    // of naming the row.
    ASSERT_NE(at, std::string::npos) << r.name;
    body.replace(at, r.from.size(), r.to);
    publishDiscovery(body);
    EXPECT_EQ(call("corvane_system_tenant_create_plan", R"({"name":"Acme","idempotencyKey":"k"})"),
              "error: " + contractMessage)
        << r.name;
    EXPECT_EQ(call("corvane_system_tenant_create", R"({"name":"Acme","idempotencyKey":"k","approved":true})"),
              "error: " + contractMessage)
        << r.name;
  }
  // Both tools stopped after reading discovery, so no row got as far as the POST.
  for (const auto& r : t.transport->requests()) EXPECT_EQ(r.method, "GET");

  // A document without the tenant entrypoint is not a contract error; it means that this session
  // does not have the feature, and the message says so.
  publishDiscovery(R"({"apiMajor":"v1","entrypoints":[]})");
  EXPECT_EQ(call("corvane_system_tenants_list"),
            "error: system tenant administration is not available for the selected session");
  // The token is gone for the next call, which then fails on the session and not on discovery.
  t.env.erase("CORVI_TOKEN");
  EXPECT_EQ(call("corvane_system_tenants_list"), "error: system tenant session is not available");
}

}  // namespace
}  // namespace corvi::mcp
