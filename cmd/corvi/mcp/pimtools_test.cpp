/*
 * Runs the rebuild tool through a server registry call, with canned HTTP answers, and compares the
 * request sent and the text returned. The fixture stores a profile that supplies host and tenant,
 * and stubs the accepted answer; call() then builds a server holding just these tools and flattens
 * success or error into one string. Tests change the root options or the stub first and call
 * afterwards, so each call sees the current state.
 */
#include "cmd/corvi/mcp/pimtools.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/config.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/transport.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using testsupport::stubResponse;

constexpr const char* pimRebuildPath = "/api/v1/system/snippets/rebuild";

struct pimToolsTest : ::testing::Test {
  testsupport::testApp t;

  void SetUp() override {
    t.env["CORVI_TOKEN"] = "tok";
    core::configFile cfg;
    // The tenant ID is stored with blanks around it, while the expected bodies hold plain "t-1",
    // so the rows also prove that it is trimmed.
    cfg.Profiles["shop"] = {.BaseURL = "https://corvane.test", .ActiveTenantID = " t-1 "};
    ASSERT_FALSE(core::saveConfig(t.configDir(), cfg));
    t.root.tenantProfile = "shop";
    // Not every test gets as far as a request.
    t.transport->on("POST", pimRebuildPath, stubResponse(202, R"({"data":{"jobId":"j-1","status":"queued"}})")).optional();
  }
  std::string call(const std::string& args) {
    auto server = newCorviMCPServer(t.commandEnv(), {pimVariantSnippetTools});
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_FALSE(server->startupErr) << server->startupErr.message();
    auto result = server->registry.Call(base::Context::background(), "corvane_pim_variant_snippets_rebuild",
                                        Value::parse(args));
    if (!result.ok()) return "error: " + safeMCPError(result.err());
    return result->data;
  }
};

TEST_F(pimToolsTest, RebuildBodyCarriesOnlyWhatWasAskedFor) {
  struct row {
    std::string args, body;
  };
  const std::vector<row> rows{
      {R"({"approved":true})", R"({"resourceType":"variant","tenantId":"t-1"})"},
      {R"({"approved":true,"locale":" de "})", R"({"resourceType":"variant","scope":{"locale":"de"},"tenantId":"t-1"})"},
      {R"({"approved":true,"locale":"  ","salesChannelId":" c-1 "})",
       R"({"resourceType":"variant","scope":{"salesChannelId":"c-1"},"tenantId":"t-1"})"},
      {R"({"approved":true,"locale":"de-AT","salesChannelId":"c-1","force":true})",
       R"({"force":true,"resourceType":"variant","scope":{"locale":"de-AT","salesChannelId":"c-1"},"tenantId":"t-1"})"},
      {R"({"approved":true,"force":false})", R"({"resourceType":"variant","tenantId":"t-1"})"},
      {R"({"approved":true,"locale":"<x&y>"})",
       R"({"resourceType":"variant","scope":{"locale":"\u003cx\u0026y\u003e"},"tenantId":"t-1"})"},
  };
  const std::string target = std::string("POST https://corvane.test") + pimRebuildPath;
  for (const auto& r : rows) {
    EXPECT_EQ(call(r.args), R"({"data":{"jobId":"j-1","status":"queued"}})") << r.args;
    const auto& req = t.transport->last();
    EXPECT_EQ(req.method + " " + req.url.string(), target);
    EXPECT_EQ(req.body.value_or(""), r.body) << r.args;
  }
}

TEST_F(pimToolsTest, RefusalsSendNothing) {
  struct row {
    std::string args, want;
  };
  // The text "true" does not count as approval; it takes the boolean. With approval given, a
  // resourceType argument still fails the schema.
  const std::vector<row> rows{
      {R"({})", "error: approved must be true after explicit user approval"},
      {R"({"approved":"true"})", "error: approved must be true after explicit user approval"},
      {R"({"approved":false,"force":true})", "error: approved must be true after explicit user approval"},
      {R"({"approved":true,"resourceType":"product"})", "error: arguments do not match inputSchema"},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.args), r.want) << r.args;

  // Host and token from flag and environment: no stored profile names a tenant.
  t.root.tenantProfile.clear();
  t.root.host = "https://corvane.test";
  EXPECT_EQ(call(R"({"approved":true})"), "error: active tenant is required");
  // Covers the table rows as well as the missing tenant, as all calls share one transport.
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(pimToolsTest, ServerFailures) {
  t.transport->on("POST", pimRebuildPath, stubResponse(409, R"({"meta":{"message":"job j-0 holds lock"}})"));
  EXPECT_EQ(call(R"({"approved":true})"), "error: Corvane request failed with HTTP 409");
  t.transport->on("POST", pimRebuildPath, stubResponse(500, "stack trace"));
  EXPECT_EQ(call(R"({"approved":true})"), "error: tool execution failed");
  // The stored profile names t-1, so this mismatch stops the call before sending; the count below
  // stays at the two requests made above.
  t.root.tenantID = "someone-else";
  EXPECT_EQ(call(R"({"approved":true})"), "error: tool execution failed");
  EXPECT_EQ(t.transport->requests().size(), 2u);
}

}  // namespace
}  // namespace corvi::mcp
