// The sales and marketing attribution tools through `corvi mcp serve`: the
// built binary, protocol messages on stdin, a fake server behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/mcp_session.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using json = nlohmann::json;

// Drives tool calls through the program and checks both ends: the replies on stdout and the HTTP
// requests the fake server recorded. A fallback answers 200 with ok true, so a test registers a
// route only where it wants something else. Replies are kept in output order, with the initialize
// reply at index 0, so the call at position n of the list, counting from 1, is checked as
// replies[n]. The tool listing test writes its own input, since the session helper sends nothing
// but tool calls.
struct mcpSalesTest : corviProcessTest {
  void SetUp() override {
    corviProcessTest::SetUp();
    useToken("sales-session-token");
    server.setFallback([](const Request&) { return jsonResponse(200, R"({"ok":true})"); });
  }
  // Runs one session: initialize, then each call as tools/call with ids from 2.
  std::vector<json> session(const std::vector<std::pair<std::string, std::string>>& calls) {
    std::string in = mcpHandshake(1);
    // The handshake has taken id 1.
    int id = 2;
    for (const auto& [name, args] : calls) in += mcpToolCall(id++, name, args);
    auto r = run({"--host", server.url(), "mcp", "serve"}, in);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The token goes to the server as a cookie and must not come back out to the client.
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("sales-session-token")));
    std::vector<json> replies;
    std::size_t at = 0;
    while (at < r.out.size()) {
      auto end = r.out.find('\n', at);
      // Text after the last newline is not parsed, so a reply cut short is missing from the count
      // below.
      if (end == std::string::npos) break;
      replies.push_back(json::parse(r.out.substr(at, end - at)));
      at = end + 1;
    }
    // The extra reply is the one to initialize. ASSERT macros need a function returning void, so a
    // mismatch is recorded here and the caller still gets whatever was parsed.
    EXPECT_EQ(replies.size(), calls.size() + 1) << r.out;
    return replies;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    // Targets are compared in their percent-encoded form, so escaping is part of what the tests
    // check.
    for (const auto& req : server.requests()) out.push_back(req.method + " " + req.target);
    return out;
  }
};

TEST_F(mcpSalesTest, SalesToolRequestsCarryTheirQueriesClausesAndNumbers) {
  auto replies = session({
      {"corvane_leads_search", R"({"q":" acme ","count":10})"},
      {"corvane_opportunities_search", R"({"q":"a&b","stage":"won"})"},
      {"corvane_opportunity_related", R"({"opportunityId":"o 1","limit":5})"},
      {"corvane_quotes_search", R"({"q":"acme","status":"a\"b","opportunityId":"o1","count":20,"offset":0})"},
      {"corvane_sales_pipeline_review", R"({"range":"month","ownerId":"p1"})"},
      {"corvane_opportunities_stale", R"({"inactiveDays":1e20,"limit":0})"},
      {"corvane_lead_conversion_preview", R"({"leadId":" l/1 "})"},
      {"corvane_quote_readiness", R"({"quoteId":"  "})"},
      {"corvane_quote_readiness", R"({"quoteId":"q1"})"},
      {"corvane_lead_read", R"({"leadId":"a/b c"})"},
      {"corvane_opportunity_transitions", R"({"opportunityId":"o1"})"},
      {"corvane_quote_read", R"({"quoteId":"q1"})"},
  });
  // Query keys come out in alphabetical order, whatever order the arguments had, and zeros are
  // sent rather than dropped. The quotes search folds its filters into one q: (acme) AND
  // status="a\"b" AND opportunityId="o1", where the inner quote is backslash-escaped first and
  // then encoded as %5C%22. A space becomes + in a query but %20 in a path, and 1e20 is sent as
  // 1e+20 with its plus encoded. Ids are trimmed before escaping, so " l/1 " gives l%2F1, and a
  // blank quoteId selects create-readiness instead of a quote's own path.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "GET /api/v1/leads?count=10&q=acme",
                           "GET /api/v1/opportunities?q=a%26b&stage=won",
                           "GET /api/v1/opportunities/o%201/related?limit=5",
                           "GET /api/v1/quotes?count=20&offset=0&q=%28acme%29+AND+status%3D%22a%5C%22b%22+AND+"
                           "opportunityId%3D%22o1%22",
                           "GET /api/v1/crm/dashboard/stats?ownerId=p1&range=month",
                           "GET /api/v1/crm/opportunities/stale?inactiveDays=1e%2B20&limit=0",
                           "GET /api/v1/leads/l%2F1/conversion-preview",
                           "GET /api/v1/quotes/create-readiness",
                           "GET /api/v1/quotes/q1/execution-readiness",
                           "GET /api/v1/leads/a%2Fb%20c",
                           "GET /api/v1/opportunities/o1/workflow/transitions",
                           "GET /api/v1/quotes/q1",
                       }));
  // Starts at 1 to pass over the initialize reply. The server's body arrives under data.
  for (std::size_t i = 1; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i]["result"]["isError"], false) << replies[i].dump();
    EXPECT_EQ(replies[i]["result"]["structuredContent"]["data"]["ok"], true) << replies[i].dump();
  }
  for (const auto& req : server.requests()) {
    // A missing cookie becomes an empty string and fails the comparison.
    EXPECT_EQ(req.cookie("corvane-token").value_or(""), "sales-session-token");
  }
}

TEST_F(mcpSalesTest, ChangesRunOnlyAfterApproval) {
  // Overrides the fallback for this one lead. Its message and code must not reach the client,
  // whose error text names the status alone.
  server.on("GET", "/api/v1/leads/l9", jsonResponse(403, "null", "forbidden for reasons", "LEAD_HIDDEN"));
  // The first three calls must be stopped before any request, the next six go through, and the
  // last is sent but refused by the server.
  auto replies = session({
      {"corvane_lead_convert", R"({"leadId":"l1","approved":false,"payload":{}})"},
      {"corvane_marketing_campaign_create", R"({"payload":{"name":"x"}})"},
      {"corvane_marketing_tracking_link_test_token", R"({"trackingLinkId":"t1","approved":true,"payload":{}})"},
      {"corvane_lead_convert", R"({"leadId":"l1","approved":true,"payload":{}})"},
      {"corvane_opportunity_transition", R"({"opportunityId":"o/1","transitionKey":"won","approved":true,"payload":{"note":"ok"}})"},
      {"corvane_marketing_campaign_create", R"({"approved":true,"payload":{"name":"Spring"}})"},
      {"corvane_marketing_tracking_link_create", R"({"approved":true,"payload":{"campaignId":"c1"}})"},
      {"corvane_marketing_campaign_cost_create", R"({"approved":true,"payload":{"amount":12.5}})"},
      {"corvane_marketing_tracking_link_test_token", R"({"trackingLinkId":"t1","approved":true})"},
      {"corvane_lead_read", R"({"leadId":"l9"})"},
  });
  // Initialize plus ten calls. The checks below index up to 10, which would run past the end of a
  // shorter vector.
  ASSERT_EQ(replies.size(), 11u);
  // A failed call carries {"error": text} as its content.
  auto text = [&](std::size_t i) {
    return json::parse(replies[i]["result"]["content"][0]["text"].get<std::string>())["error"].get<std::string>();
  };
  EXPECT_EQ(text(1), "approved must be true after explicit user approval");
  // Leaving approved out gives the same message as false, not a schema error.
  EXPECT_EQ(text(2), "approved must be true after explicit user approval");
  // This tool takes no payload: the same call without one succeeds later in the list.
  EXPECT_EQ(text(3), "arguments do not match inputSchema");
  for (std::size_t i : {1u, 2u, 3u, 10u}) EXPECT_EQ(replies[i]["result"]["isError"], true) << i;
  EXPECT_EQ(text(10), "Corvane request failed with HTTP 403");

  const std::string b = "/api/v1/marketing/attribution";
  auto reqs = server.requests();
  std::vector<std::string> got;
  for (const auto& req : reqs) {
    got.push_back(req.method + " " + req.target + " " + req.body);
    if (req.method == "POST") {
      EXPECT_EQ(req.header("Content-Type"), "application/json") << req.target;
    }
  }
  // The full list in order, seven requests for ten calls, which proves that the three refused
  // calls sent nothing. Only the payload becomes the body, while ids and the transition key go
  // into the path. The token test posts {} although it was given no payload, and the GET line ends
  // in a space because its body is empty.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "POST /api/v1/leads/l1/convert {}",
                     R"(POST /api/v1/opportunities/o%2F1/workflow/transitions/won {"note":"ok"})",
                     "POST " + b + R"(/campaigns {"name":"Spring"})",
                     "POST " + b + R"(/tracking-links {"campaignId":"c1"})",
                     "POST " + b + R"(/campaign-costs {"amount":12.5})",
                     "POST " + b + "/tracking-links/t1/test-token {}",
                     "GET /api/v1/leads/l9 ",
                 }));
}

TEST_F(mcpSalesTest, ToolsListShowsTheFamiliesWithTheirGates) {
  auto r = run({"--host", server.url(), "mcp", "serve"},
               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"h","version":"1"}}})"
               "\n"
               R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
               "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Skips the initialize reply on the first line. The rest is parsed as a single document, so an
  // answer to the notification would make the parse throw.
  auto list = json::parse(r.out.substr(r.out.find('\n') + 1))["result"]["tools"];
  std::map<std::string, bool> readOnly;
  for (const auto& tool : list) readOnly[tool["name"]] = tool["annotations"]["readOnlyHint"];
  for (const char* name : {"corvane_sales_skill", "corvane_quotes_search", "corvane_quote_readiness",
                           "corvane_marketing_attribution_cta_summary", "corvane_marketing_campaign_cost_read"}) {
    ASSERT_EQ(readOnly.count(name), 1u) << name;
    EXPECT_TRUE(readOnly[name]) << name;
  }
  for (const char* name : {"corvane_lead_convert", "corvane_opportunity_transition", "corvane_marketing_campaign_create",
                           "corvane_marketing_tracking_link_create", "corvane_marketing_tracking_link_test_token",
                           "corvane_marketing_campaign_cost_create"}) {
    // The count has to come first: indexing the map with an unlisted name would insert false, and
    // the check below would pass for a tool that is not there.
    ASSERT_EQ(readOnly.count(name), 1u) << name;
    EXPECT_FALSE(readOnly[name]) << name;
  }
}

}  // namespace
}  // namespace corvi::testsupport
