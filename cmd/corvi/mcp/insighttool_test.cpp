/*
 * Drives the site insight tool through a server and its registry over a stubbed transport, so
 * argument checks, path building and the rendered answer are tested together. The fixture supplies
 * host and token, and call() reduces a tool call to one string. The tests then compare that string
 * and the requests the transport recorded.
 */
#include "cmd/corvi/mcp/insighttool.h"

#include <gtest/gtest.h>

#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/transport.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using testsupport::stubResponse;

struct insightToolTest : ::testing::Test {
  testsupport::testApp t;

  // Runs ahead of the test body, so host and token are set by the time a server is built from
  // commandEnv().
  void SetUp() override {
    t.root.host = "https://corvane.test";
    t.env["CORVI_TOKEN"] = "tok";
  }
  // Builds a new server for each call, holding just the insight tools, and folds both outcomes
  // into one string: the tool's data, or "error: " and the text an agent would see.
  std::string call(const std::string& args) {
    auto server = newCorviMCPServer(t.commandEnv(), {siteInsightTools});
    EXPECT_FALSE(server->startupErr) << server->startupErr.message();
    auto result = server->registry.Call(base::Context::background(), "corvane_site_insight", Value::parse(args));
    if (!result.ok()) return "error: " + safeMCPError(result.err());
    return result->data;
  }
};

TEST_F(insightToolTest, AdvertisedAsOneReadOnlyTool) {
  auto server = newCorviMCPServer(t.commandEnv(), {siteInsightTools});
  ASSERT_EQ(server->tools.size(), 1u);
  const auto& tool = server->tools[0];
  EXPECT_EQ(tool.Name, "corvane_site_insight");
  EXPECT_EQ(tool.Title, "Site Insight");
  EXPECT_EQ(tool.Description,
            "Return privacy-safe page-view and known direct Same-Site transition aggregates for exactly one site.");
  EXPECT_FALSE(tool.Mutating);
  EXPECT_FALSE(tool.RequiresApproval);
  EXPECT_FALSE(tool.OutputSchema);
  EXPECT_EQ(tool.InputSchema, Value::parse(R"({"type":"object","additionalProperties":false,"required":["siteId"],
    "properties":{"siteId":{"type":"string","description":"Required CMS site UUID."},
                  "from":{"type":"string","description":"Optional inclusive start as YYYY-MM-DD or RFC3339."},
                  "to":{"type":"string","description":"Optional exclusive end as YYYY-MM-DD or RFC3339."}}})"));
}

TEST_F(insightToolTest, SendsTheCanonicalSitePathWithOptionalRange) {
  const std::string site = "/api/v1/site/analytics/sites/0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a/insight";
  t.transport->on("GET", site, stubResponse(200, R"({"meta":{"status":200},"data":{"pageViews":4}})"));
  // The first id has blanks and capitals yet must reach the trimmed lower-case path. In the last
  // case ":" must become %3A and "+" must become %2B, while the empty "to" must drop out of the
  // query.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"siteId":" 0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A "})", ""},
      {R"({"siteId":"0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a","to":" 2026-02-01 "})", "to=2026-02-01"},
      {R"({"siteId":"0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a","from":"2026-01-01T00:00:00+01:00","to":""})",
       "from=2026-01-01T00%3A00%3A00%2B01%3A00"},
  };
  for (const auto& [args, query] : cases) {
    // The stub puts meta before data and the result has data first: the answer is parsed and
    // written out again, not passed on as raw text.
    EXPECT_EQ(call(args), R"({"data":{"pageViews":4},"meta":{"status":200}})") << args;
    EXPECT_EQ(t.transport->last().url.escapedPath(), site);
    EXPECT_EQ(t.transport->last().url.rawQuery, query) << args;
  }
}

TEST_F(insightToolTest, RefusesNonUUIDsBeforeAnyRequest) {
  EXPECT_EQ(call(R"({"siteId":"my-site"})"), "error: SITE_ID must be a valid UUID");
  EXPECT_EQ(call(R"({"siteId":"00000000-0000-0000-0000-000000000000"})"), "error: SITE_ID must be a valid UUID");
  // A blank id fails an earlier check than a malformed one, so the message names the argument
  // siteId and not SITE_ID.
  EXPECT_EQ(call(R"({"siteId":" "})"), "error: siteId must be a non-empty string");
  // Covers the calls above together, since they share the fixture's transport even though each had
  // its own server.
  EXPECT_TRUE(t.transport->requests().empty());
}

}  // namespace
}  // namespace corvi::mcp
