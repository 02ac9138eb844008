// The system and PIM snippet tools over the protocol: the built binary as an
// agent host runs it, a fake Corvane server behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/corvi/system/system_testing.h"
#include "tests/support/mcp_session.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using system::testing::contractMessage;
using system::testing::tenant;
using system::testing::tenantContractDiscovery;

// Calls the system tenant, artifact and snippet tools through the built binary and compares their
// results with the requests the fake server recorded. SetUp gives every test a system profile, a
// token and a server that publishes the tenant contract; each test then adds the answers its own
// calls need. callTools runs all calls in one session and returns only the result objects, in the
// order of the replies, while errorOf unpacks the message of a failed one.
const std::string provisioningPath = "/api/v1/system/tenants/" + tenant + "/provisioning";

struct mcpSystemToolsTest : corviProcessTest {
  void SetUp() override {
    writeConfig(system::testing::systemProfileConfig(server.url()));
    useToken("sys-token");
    leadingArgs = {"--tenant", "system"};
    // The contract is spliced in as raw JSON text, so it must be a complete JSON value. A test can
    // register this route again to publish another contract.
    server.on("GET", "/api/v1/profile/entrypoints",
              Response{200, "application/json", std::string(R"({"data":)") + tenantContractDiscovery + "}"});
  }
  // Runs one session with the given tool calls; the result of each call.
  std::vector<json> callTools(const std::vector<std::pair<std::string, json>>& calls) {
    std::string in = mcpHandshake(0);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Ids start at 1 because the handshake uses 0, and the loop below tells the replies apart by
      // that.
      json msg = {{"jsonrpc", "2.0"},
                  {"id", i + 1},
                  {"method", "tools/call"},
                  {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}};
      in += msg.dump() + "\n";
    }
    auto r = run({"mcp", "serve"}, in);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("sys-token")));
    std::vector<json> results;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto reply = json::parse(line);
      // Drops the initialize reply by its id and not by its place. A line without an id would be
      // kept, since null is not 0, and the size check would then fail.
      if (reply["id"] != 0) results.push_back(reply["result"]);
    }
    EXPECT_EQ(results.size(), calls.size()) << r.out;
    return results;
  }
  static std::string errorOf(const json& result) {
    // The content text is a JSON document inside a JSON string, hence the second parse.
    EXPECT_EQ(result["isError"], true) << result.dump();
    return json::parse(result["content"][0]["text"].get<std::string>())["error"];
  }
};

TEST_F(mcpSystemToolsTest, TenantToolsFollowThePublishedContract) {
  server.on("GET", "/api/v1/system/tenants", jsonResponse(200, R"([{"id":")" + tenant + R"(","name":"Acme"}])"));
  // Creation is answered as accepted but unfinished, with the place to ask for progress.
  server.on("POST", "/api/v1/system/tenants",
            Response{202, "application/json",
                     jsonEnvelope(202, R"({"status":"running","statusUrl":")" + provisioningPath +
                                           R"(","tenant":{"id":")" + tenant + R"("}})"),
                     {{"Location", provisioningPath}, {"Retry-After", "3"}}});
  server.on("GET", provisioningPath, jsonResponse(200, R"({"status":"succeeded","tenantId":")" + tenant + R"("})"));

  auto results = callTools({
      {"corvane_system_tenants_list", json::object()},
      {"corvane_system_tenant_create_plan", {{"name", "Acme"}, {"slug", "acme"}, {"idempotencyKey", "k-7"}}},
      {"corvane_system_tenant_create",
       {{"name", "Acme"}, {"slug", "acme"}, {"idempotencyKey", "k-7"}, {"approved", true}}},
      {"corvane_system_tenant_provisioning_status", {{"tenantId", tenant}}},
  });
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["isError"], false);
  // The tenant list is a bare array and is read from the text content; the other results are read
  // from structuredContent.
  EXPECT_EQ(json::parse(results[0]["content"][0]["text"].get<std::string>())[0]["id"], tenant);
  // The idempotency key is not part of the payload: the create call sends it as a header.
  EXPECT_EQ(results[1]["structuredContent"]["payload"], json({{"name", "Acme"}, {"slug", "acme"}}));
  EXPECT_EQ(results[1]["structuredContent"]["requires"], json({{"approved", true}}));
  // The create tool reports the state of the 202 answer, although the status route would already
  // say "succeeded"; following the progress is left to the status tool.
  EXPECT_EQ(results[2]["structuredContent"]["status"], "running");
  EXPECT_EQ(results[3]["structuredContent"]["status"], "succeeded");

  auto posts = server.requests("POST", "/api/v1/system/tenants");
  // Plan and create get the same arguments, but only create may post.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"name":"Acme","slug":"acme"})");
  EXPECT_EQ(posts[0].header("Idempotency-Key"), "k-7");
  EXPECT_EQ(posts[0].cookie("sys-session").value_or(""), "sys-token");
  EXPECT_EQ(server.requests("GET", "/api/v1/profile/entrypoints").size(), 3u);  // not for the status
}

// A changed contract must stop the read before it calls a tenant path, while the list, whose path
// has not changed, still reaches the server and reports its failure.
TEST_F(mcpSystemToolsTest, ContractMismatchStopsBeforeAnyTenantRequest) {
  std::string drifted = tenantContractDiscovery;
  // 27 is the length of the path being replaced, and only its first occurrence changes. If the
  // path were missing, find would return npos and replace would throw, so the test cannot pass on
  // an unchanged contract.
  drifted.replace(drifted.find("/api/v1/system/tenants/{id}"), 27, "/api/v1/tenants/{id}");
  server.on("GET", "/api/v1/profile/entrypoints", Response{200, "application/json", R"({"data":)" + drifted + "}"});
  server.on("GET", "/api/v1/system/tenants", jsonResponse(500, "null", "db 10.0.0.9 down", "db_down"));

  auto results = callTools({
      {"corvane_system_tenant_read", {{"tenantId", tenant}}},
      {"corvane_system_tenants_list", json::object()},
      {"corvane_system_tenant_create", {{"name", "Acme"}, {"idempotencyKey", "k"}}},
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(errorOf(results[0]), contractMessage);
  // Only the status is passed on, not the message or code of the server's answer.
  EXPECT_EQ(errorOf(results[1]), "tenant list did not complete (HTTP 500)");
  EXPECT_EQ(errorOf(results[2]), "approved must be true after explicit user approval");
  for (const auto& r : server.requests()) {
    // The trailing slash matters: it matches the drifted path with an id behind it but not
    // /api/v1/system/tenants, which the list calls.
    EXPECT_THAT(r.path, Not(HasSubstr("/api/v1/tenants/"))) << "a guessed path was called";
    EXPECT_EQ(r.method, "GET");
  }
}

// The plan id is given to apply in upper case without dashes, and the request must use the dashed
// lower-case form under which the route is registered.
TEST_F(mcpSystemToolsTest, ArtifactPlanAndApply) {
  const std::string plan = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
  server.on("POST", "/api/v1/system/system-init/plans", jsonResponse(201, R"({"planId":")" + plan + R"("})"));
  server.on("POST", "/api/v1/system/system-init/plans/" + plan + "/apply",
            jsonResponse(409, "null", "plan p at host x expired", "PLAN_EXPIRED"));

  auto results = callTools({
      {"corvane_system_artifacts_plan", {{"artifact", "themes/base"}}},
      {"corvane_system_artifacts_apply", {{"planId", "6F1C2D3E4A5B4C6D8E7F0A1B2C3D4E5F"}}},
      {"corvane_system_artifacts_apply", {{"planId", "6F1C2D3E4A5B4C6D8E7F0A1B2C3D4E5F"}, {"approved", true}}},
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["structuredContent"]["data"]["planId"], plan);
  EXPECT_EQ(errorOf(results[1]), "approved must be true after explicit user approval");
  // The error code is passed on beside the status, but the server's message, which names a plan
  // and a host, is left out.
  EXPECT_EQ(errorOf(results[2]), "system artifact request failed with HTTP 409: PLAN_EXPIRED");

  auto plans = server.requests("POST", "/api/v1/system/system-init/plans");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].body, R"({"artifact":"themes/base"})");
  auto applies = server.requests("POST", "/api/v1/system/system-init/plans/" + plan + "/apply");
  // Of the two apply calls only the approved one may arrive.
  ASSERT_EQ(applies.size(), 1u);
  // The plan id is in the path, so the POST has no body and must not announce a content type
  // either.
  EXPECT_EQ(applies[0].body, "");
  EXPECT_FALSE(applies[0].hasHeader("Content-Type"));
  EXPECT_EQ(applies[0].cookie("sys-session").value_or(""), "sys-token");
}

TEST_F(mcpSystemToolsTest, VariantSnippetRebuild) {
  server.on("POST", "/api/v1/system/snippets/rebuild", jsonResponse(202, R"({"jobId":"j-1"})"));
  auto results = callTools({
      {"corvane_pim_variant_snippets_rebuild", {{"approved", true}, {"locale", " de "}, {"force", true}}},
      {"corvane_pim_variant_snippets_rebuild", {{"locale", "de"}}},
  });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["structuredContent"]["data"]["jobId"], "j-1");
  EXPECT_EQ(errorOf(results[1]), "approved must be true after explicit user approval");
  auto posts = server.requests("POST", "/api/v1/system/snippets/rebuild");
  ASSERT_EQ(posts.size(), 1u);
  // " de " arrives trimmed and nested under scope. The call gives neither resourceType nor
  // tenantId, so the tool has to add both, and approved stays out of the body.
  EXPECT_EQ(posts[0].body,
            R"({"force":true,"resourceType":"variant","scope":{"locale":"de"},"tenantId":"11111111-1111-4111-8111-111111111111"})");
}

}  // namespace
}  // namespace corvi::testsupport
