/*
 * Checks the marketing tools from the agent's side: a tool name and JSON arguments go in through
 * the registry, and the HTTP request or the error text is compared. The fixture keeps one server
 * per test and a stubbed transport that answers and records requests. A table covers the requests
 * and refusals, while separate tests cover the skill text and what happens to the server's answer.
 */
#include "cmd/corvi/mcp/marketingtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using testsupport::headerOf;
using testsupport::stubResponse;

struct marketingToolsTest : ::testing::Test {
  testsupport::testApp t;
  // Declared after t, so it is destroyed first, before the app whose environment it was built
  // from.
  std::unique_ptr<corviMCPServer> server;

  void SetUp() override {
    t.root.host = "https://corvane.test";
    t.env["CORVI_TOKEN"] = "tok";
    // Answers paths without a stub of their own, so the table test needs no stub per route and can
    // look at the request alone.
    t.transport->setFallback(stubResponse(200, R"({"data":{"id":"x"}})"));
    server = newCorviMCPServer(t.commandEnv(), {marketingAttributionTools});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
    // server that did not start properly.
    ASSERT_FALSE(server->startupErr) << server->startupErr.message();
  }
  // "METHOD path?query body" of the only request, or "error: " and the agent's text.
  std::string exchange(const std::string& name, const std::string& args) {
    // The server and transport live through a whole test, so earlier requests are dropped to make
    // the count below cover this call alone.
    t.transport->clearRequests();
    auto result = server->registry.Call(base::Context::background(), name, Value::parse(args));
    auto reqs = t.transport->requests();
    if (!result.ok()) {
      // A refusal has to come before any traffic. The added note makes the comparison fail if the
      // error text is right but a request went out first.
      return "error: " + safeMCPError(result.err()) + (reqs.empty() ? "" : " (but sent a request)");
    }
    if (reqs.size() != 1) return "sent " + std::to_string(reqs.size()) + " requests";
    // A request without a body ends after the URI with no trailing blank, as in "GET
    // /api/v1/marketing/attribution/summary".
    return reqs[0].method + " " + reqs[0].url.requestURI() + (reqs[0].body ? " " + *reqs[0].body : "");
  }
};

TEST_F(marketingToolsTest, SkillReturnsTheAttributionRunbook) {
  std::string runbook;
  // The expected text is looked up instead of copied, so the runbook can be edited without
  // touching this test.
  for (const auto& skill : builtinSkills()) {
    if (skill.ID == "marketing-attribution") runbook = skill.Content;
  }
  auto skill = server->registry.Call(base::Context::background(), "corvane_marketing_attribution_skill", Value::object());
  ASSERT_TRUE(skill.ok());
  EXPECT_EQ(skill->data, runbook);
}

TEST_F(marketingToolsTest, RequestsAndRefusals) {
  const std::string b = "/api/v1/marketing/attribution";
  struct exchangeCase {
    std::string tool, args, want;
  };
  // Query values are trimmed and blank ones dropped, so channel " " is missing from the result,
  // and keys come out in alphabetical order. A space becomes "+" in a query ("buy+now") but %20 in
  // a path ("t%201"). Refusals come from separate checks, each with its own message: a missing
  // "approved" gives the approval text, an array as payload gives the schema text, and a blank id
  // gives the text of the path segment check.
  for (const auto& c : std::vector<exchangeCase>{
           {"corvane_marketing_attribution_summary", "{}", "GET " + b + "/summary"},
           {"corvane_marketing_attribution_summary", R"({"to":"2026-02-01","from":"2026-01-01"})",
            "GET " + b + "/summary?from=2026-01-01&to=2026-02-01"},
           {"corvane_marketing_attribution_cta_summary", R"({"siteId":"s1","ctaKey":"buy now","channel":" "})",
            "GET " + b + "/cta-summary?ctaKey=buy+now&siteId=s1"},
           {"corvane_marketing_campaigns_search", R"({"q":" spring sale ","count":5})",
            "GET " + b + "/campaigns?count=5&q=spring+sale"},
           {"corvane_marketing_campaigns_search", R"({"count":0})", "error: arguments do not match inputSchema"},
           {"corvane_marketing_tracking_links_search", R"({"offset":3})", "GET " + b + "/tracking-links?offset=3"},
           {"corvane_marketing_campaign_costs_search", R"({"q":"q\"1"})", "GET " + b + "/campaign-costs?q=q%221"},
           {"corvane_marketing_campaign_read", R"({"campaignId":" c/1 "})", "GET " + b + "/campaigns/c%2F1"},
           {"corvane_marketing_tracking_link_read", R"({"trackingLinkId":"t1"})", "GET " + b + "/tracking-links/t1"},
           {"corvane_marketing_tracking_link_test_summary", R"({"trackingLinkId":"t1"})",
            "GET " + b + "/tracking-links/t1/test-summary"},
           {"corvane_marketing_campaign_cost_read", R"({"campaignCostId":"k1"})", "GET " + b + "/campaign-costs/k1"},
           {"corvane_marketing_campaign_cost_read", R"({"campaignCostId":"   "})",
            "error: campaignCostId must be a non-empty string"},
           {"corvane_marketing_campaign_read", R"({"campaignId":".."})", R"(error: campaignId must not be "." or "..")"},
           {"corvane_marketing_campaign_create", R"({"approved":true,"payload":{"name":"Spring"}})",
            "POST " + b + R"(/campaigns {"name":"Spring"})"},
           {"corvane_marketing_campaign_create", R"({"approved":true,"payload":[]})",
            "error: arguments do not match inputSchema"},
           {"corvane_marketing_campaign_create", R"({"approved":false,"payload":{}})",
            "error: approved must be true after explicit user approval"},
           {"corvane_marketing_tracking_link_create", R"({"approved":true,"payload":{}})", "POST " + b + "/tracking-links {}"},
           {"corvane_marketing_campaign_cost_create", R"({"approved":true,"payload":{"amount":1.5}})",
            "POST " + b + R"(/campaign-costs {"amount":1.5})"},
           {"corvane_marketing_tracking_link_test_token", R"({"trackingLinkId":"t 1","approved":true})",
            "POST " + b + "/tracking-links/t%201/test-token {}"},
           {"corvane_marketing_tracking_link_test_token", R"({"trackingLinkId":"t1"})",
            "error: approved must be true after explicit user approval"},
           {"corvane_marketing_tracking_link_test_token", R"({"trackingLinkId":"t1","approved":true,"payload":{}})",
            "error: arguments do not match inputSchema"},
       }) {
    // The rows share this one line, so the tool and arguments are printed to show which of them
    // failed.
    EXPECT_EQ(exchange(c.tool, c.args), c.want) << c.tool << " " << c.args;
  }
  // Called for its request only; the returned string leaves out headers, so the content type is
  // read from the transport.
  exchange("corvane_marketing_tracking_link_test_token", R"({"trackingLinkId":"t1","approved":true})");
  EXPECT_EQ(headerOf(t.transport->last().header, "Content-Type"), "application/json");
}

TEST_F(marketingToolsTest, AnswerComesBackWhole) {
  // This stub takes the place of the fallback for one route. Its 201 must count as success, and
  // the answer must keep "meta" next to "data" instead of being cut down to the data.
  t.transport->on("POST", "/api/v1/marketing/attribution/tracking-links/t1/test-token",
                  stubResponse(201, R"({"meta":{"status":201},"data":{"url":"https://corvane.test/t/abc"}})"));
  auto r = server->registry.Call(base::Context::background(), "corvane_marketing_tracking_link_test_token",
                                 Value::parse(R"({"trackingLinkId":"t1","approved":true})"));
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r->data, R"({"data":{"url":"https://corvane.test/t/abc"},"meta":{"status":201}})");
  // With an empty error body there is no server message to show, so the agent's text is made from
  // the status code.
  t.transport->on("GET", "/api/v1/marketing/attribution/summary", stubResponse(500, ""));
  auto failed = server->registry.Call(base::Context::background(), "corvane_marketing_attribution_summary",
                                      Value::object());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(safeMCPError(failed.err()), "Corvane request failed with HTTP 500");
}

}  // namespace
}  // namespace corvi::mcp
