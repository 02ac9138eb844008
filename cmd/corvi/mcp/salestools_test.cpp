#include "cmd/corvi/mcp/salestools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using testsupport::headerOf;
using testsupport::stubResponse;

// A server with the sales family over a stub that answers everything.
struct salesToolsTest : ::testing::Test {
  testsupport::testApp t;
  std::unique_ptr<corviMCPServer> server;

  void SetUp() override {
    t.root.host = "https://corvane.test";
    t.env["CORVI_TOKEN"] = "tok";
    t.transport->setFallback(stubResponse(200, R"({"meta":{"status":200},"data":{"ok":true}})"));
    server = newCorviMCPServer(t.commandEnv(), {salesTools});
    ASSERT_FALSE(server->startupErr) << server->startupErr.message();
  }
  // The tool value, or "error: " and what the agent would see.
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto result = server->registry.Call(base::Context::background(), name, Value::parse(args));
    if (!result.ok()) return "error: " + safeMCPError(result.err());
    return result->data;
  }
  // "METHOD path?query" of the only request the call sent.
  std::string sent(const std::string& name, const std::string& args) {
    t.transport->clearRequests();
    std::string got = call(name, args);
    auto reqs = t.transport->requests();
    if (reqs.size() != 1) return "sent " + std::to_string(reqs.size()) + " requests: " + got;
    return reqs[0].method + " " + reqs[0].url.requestURI();
  }
};

TEST_F(salesToolsTest, CatalogueOrderGatesAndSchemas) {
  auto tools = salesTools(*server);
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "corvane_sales_skill", "corvane_leads_search", "corvane_lead_read", "corvane_lead_convert",
                       "corvane_opportunities_search", "corvane_opportunity_read", "corvane_opportunity_related",
                       "corvane_opportunity_transitions", "corvane_opportunity_transition", "corvane_quote_read",
                       "corvane_sales_pipeline_review", "corvane_opportunities_stale",
                       "corvane_lead_conversion_preview", "corvane_quotes_search", "corvane_quote_readiness"}));
  for (const auto& tool : server->tools) {
    bool gated = tool.Name == "corvane_lead_convert" || tool.Name == "corvane_opportunity_transition";
    EXPECT_EQ(tool.Mutating, gated) << tool.Name;
    EXPECT_EQ(tool.RequiresApproval, gated) << tool.Name;
    EXPECT_FALSE(tool.OutputSchema) << tool.Name;
  }
  EXPECT_EQ(tools[3].InputSchema, Value::parse(R"({"type":"object","additionalProperties":false,
    "properties":{"leadId":{"type":"string","description":"Lead UUID."},
      "approved":{"type":"boolean","description":"Must be true after explicit user approval of this exact action and payload."},
      "payload":{"type":"object","description":"Lead conversion request body, matching the Corvane LeadConvertRequest contract."}},
    "required":["leadId","approved","payload"]})"));
  EXPECT_EQ(tools[1].InputSchema["properties"]["offset"],
            Value::parse(R"({"type":"integer","minimum":0,"description":"Optional zero-based page offset."})"));
  EXPECT_FALSE(tools[1].InputSchema.contains("required"));
  EXPECT_EQ(tools[0].InputSchema, Value::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
}

TEST_F(salesToolsTest, SkillReturnsTheSalesRunbook) {
  std::string want;
  for (const auto& skill : builtinSkills()) {
    if (skill.ID == "sales") want = skill.Content;
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(call("corvane_sales_skill"), want);
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(salesToolsTest, RequestsOfEveryReadingTool) {
  struct requestCase {
    std::string tool, args, want;
  };
  for (const auto& c : std::vector<requestCase>{
           {"corvane_leads_search", R"({"q":"  acme ","count":10})", "GET /api/v1/leads?count=10&q=acme"},
           {"corvane_leads_search", "{}", "GET /api/v1/leads"},
           {"corvane_leads_search", R"({"status":"new","ownerId":"o 1","offset":0})",
            "GET /api/v1/leads?offset=0&ownerId=o+1&status=new"},
           {"corvane_opportunities_search", R"({"q":"a&b","stage":"s","count":5})",
            "GET /api/v1/opportunities?count=5&q=a%26b&stage=s"},
           {"corvane_opportunities_search", R"({"q":"   "})", "GET /api/v1/opportunities"},
           {"corvane_lead_read", R"({"leadId":" a/b c "})", "GET /api/v1/leads/a%2Fb%20c"},
           {"corvane_opportunity_read", R"({"opportunityId":"o1"})", "GET /api/v1/opportunities/o1"},
           {"corvane_opportunity_related", R"({"opportunityId":"o1","limit":7})",
            "GET /api/v1/opportunities/o1/related?limit=7"},
           {"corvane_opportunity_related", R"({"opportunityId":"o1"})", "GET /api/v1/opportunities/o1/related"},
           {"corvane_opportunity_transitions", R"({"opportunityId":"o?1"})",
            "GET /api/v1/opportunities/o%3F1/workflow/transitions"},
           {"corvane_quote_read", R"({"quoteId":"q1"})", "GET /api/v1/quotes/q1"},
           // The contract tools through the executor.
           {"corvane_quotes_search", R"({"q":"acme"})", "GET /api/v1/quotes?q=acme"},
           {"corvane_quotes_search", R"({"q":"acme","status":"open"})",
            "GET /api/v1/quotes?q=%28acme%29+AND+status%3D%22open%22"},
           {"corvane_quotes_search", R"({"status":"open","opportunityId":"o1"})",
            "GET /api/v1/quotes?q=status%3D%22open%22+AND+opportunityId%3D%22o1%22"},
           {"corvane_quotes_search", R"({"status":"a\"b\\c"})", "GET /api/v1/quotes?q=status%3D%22a%5C%22b%5C%5Cc%22"},
           {"corvane_quotes_search", R"({"count":20,"offset":0})", "GET /api/v1/quotes?count=20&offset=0"},
           {"corvane_sales_pipeline_review", R"({"range":" ","from":"","to":"  ","ownerId":""})",
            "GET /api/v1/crm/dashboard/stats"},
           {"corvane_sales_pipeline_review", R"({"range":"week","ownerId":"p1"})",
            "GET /api/v1/crm/dashboard/stats?ownerId=p1&range=week"},
           {"corvane_opportunities_stale", R"({"inactiveDays":0})", "GET /api/v1/crm/opportunities/stale?inactiveDays=0"},
           {"corvane_opportunities_stale", R"({"inactiveDays":1e20,"limit":3.0})",
            "GET /api/v1/crm/opportunities/stale?inactiveDays=1e%2B20&limit=3"},
           {"corvane_lead_conversion_preview", R"({"leadId":" l 1 "})", "GET /api/v1/leads/l%201/conversion-preview"},
           {"corvane_quote_readiness", R"({"quoteId":"  "})", "GET /api/v1/quotes/create-readiness"},
           {"corvane_quote_readiness", R"({"quoteId":" q/1 "})", "GET /api/v1/quotes/q%2F1/execution-readiness"},
       }) {
    EXPECT_EQ(sent(c.tool, c.args), c.want) << c.tool << " " << c.args;
  }
  EXPECT_EQ(t.transport->last().body, std::nullopt);
  EXPECT_EQ(headerOf(t.transport->last().header, "Cookie"), "corvane-token=tok");
}

TEST_F(salesToolsTest, ChangingToolsPostTheApprovedPayload) {
  EXPECT_EQ(call("corvane_lead_convert", R"({"leadId":"l1","approved":true,"payload":{}})"),
            R"({"data":{"ok":true},"meta":{"status":200}})");
  EXPECT_EQ(t.transport->last().method, "POST");
  EXPECT_EQ(t.transport->last().url.requestURI(), "/api/v1/leads/l1/convert");
  EXPECT_EQ(t.transport->last().body, "{}");
  EXPECT_EQ(headerOf(t.transport->last().header, "Content-Type"), "application/json");

  EXPECT_EQ(sent("corvane_opportunity_transition",
                 R"({"opportunityId":"o/1","transitionKey":" won ","approved":true,"payload":{"reason":"x","n":2}})"),
            "POST /api/v1/opportunities/o%2F1/workflow/transitions/won");
  EXPECT_EQ(t.transport->last().body, R"({"n":2,"reason":"x"})");
}

TEST_F(salesToolsTest, RefusalsSendNothing) {
  struct refusalCase {
    std::string tool, args, want;
  };
  for (const auto& c : std::vector<refusalCase>{
           {"corvane_lead_convert", R"({"leadId":"l1","approved":false,"payload":{}})",
            "approved must be true after explicit user approval"},
           {"corvane_lead_convert", R"({"leadId":"l1","payload":{}})", "approved must be true after explicit user approval"},
           {"corvane_lead_convert", R"({"leadId":"l1","approved":true,"payload":[]})", "arguments do not match inputSchema"},
           {"corvane_lead_convert", R"({"leadId":"  ","approved":true,"payload":{}})", "leadId must be a non-empty string"},
           {"corvane_opportunity_transition", R"({"opportunityId":"o1","transitionKey":" ","approved":true,"payload":{}})",
            "transitionKey must be a non-empty string"},
           // "." and ".." would be resolved away and address another resource.
           {"corvane_opportunity_transition", R"({"opportunityId":"o1","transitionKey":"..","approved":true,"payload":{}})",
            R"(transitionKey must not be "." or "..")"},
           {"corvane_lead_read", R"({"leadId":".."})", R"(leadId must not be "." or "..")"},
           {"corvane_quote_readiness", R"({"quoteId":" . "})", R"(quoteId must not be "." or "..")"},
           {"corvane_lead_conversion_preview", R"({"leadId":".."})", R"(leadId must not be "." or "..")"},
           {"corvane_quote_read", "{}", "arguments do not match inputSchema"},
           {"corvane_leads_search", R"({"count":101})", "arguments do not match inputSchema"},
       }) {
    t.transport->clearRequests();
    EXPECT_EQ(call(c.tool, c.args), "error: " + c.want) << c.tool << " " << c.args;
    EXPECT_TRUE(t.transport->requests().empty()) << c.tool << " " << c.args;
  }
}

TEST_F(salesToolsTest, ServerFailuresReachTheAgentByStatusOnly) {
  t.transport->on("GET", "/api/v1/leads/l1", stubResponse(403, R"({"meta":{"message":"secret detail"}})"));
  EXPECT_EQ(call("corvane_lead_read", R"({"leadId":"l1"})"), "error: Corvane request failed with HTTP 403");
  t.transport->on("GET", "/api/v1/leads/l2", stubResponse(200, "<html>"));
  EXPECT_EQ(call("corvane_lead_read", R"({"leadId":"l2"})"), "error: tool execution failed");
  t.transport->on("GET", "/api/v1/leads/l3", stubResponse(200, " "));
  EXPECT_EQ(call("corvane_lead_read", R"({"leadId":"l3"})"), "{}");
}

// Every sales, sales contract and marketing attribution tool as the running
// server registers it.
TEST(salesAndMarketingRegistry, EveryToolWithItsTextsAndGate) {
  testsupport::testApp t;
  auto server = newCorviMCPServer(t.commandEnv());
  ASSERT_FALSE(server->startupErr) << server->startupErr.message();
  const std::set<std::string> gated{"corvane_lead_convert", "corvane_opportunity_transition",
                                    "corvane_marketing_campaign_create", "corvane_marketing_tracking_link_create",
                                    "corvane_marketing_tracking_link_test_token",
                                    "corvane_marketing_campaign_cost_create"};
  struct toolCase {
    std::string name, title, description;
  };
  const std::vector<toolCase> cases{
           {"corvane_sales_pipeline_review", "Sales Pipeline Review",
            "Return CRM dashboard stats for pipeline review without mutating sales data."},
           {"corvane_opportunities_stale", "Stale Opportunities",
            "List open opportunities with no server-recognized sales activity for the requested number of days."},
           {"corvane_lead_conversion_preview", "Lead Conversion Preview",
            "Preview lead conversion requirements and duplicate findings without mutating data."},
           {"corvane_quotes_search", "Search Quotes",
            "Search quotes visible to the selected tenant profile."},
           {"corvane_quote_readiness", "Quote Readiness",
            "Return quote create readiness or, when quoteId is set, execution readiness for one quote."},
           {"corvane_sales_skill", "Corvane Sales Skill",
            "Return the agent-oriented Corvane sales assistant workflow instructions."},
           {"corvane_leads_search", "Search Leads",
            "Search leads visible to the selected tenant profile."},
           {"corvane_lead_read", "Read Lead",
            "Read one lead visible to the selected tenant profile."},
           {"corvane_lead_convert", "Convert Lead",
            "Convert one lead through the server API. Use only after explicit user approval of the exact payload."},
           {"corvane_opportunities_search", "Search Opportunities",
            "Search opportunities visible to the selected tenant profile."},
           {"corvane_opportunity_read", "Read Opportunity",
            "Read one opportunity visible to the selected tenant profile."},
           {"corvane_opportunity_related", "Related Opportunities",
            "List opportunities related by account, contact, tags, source, or quote customer context."},
           {"corvane_opportunity_transitions", "Opportunity Transitions",
            "List available workflow transitions for one opportunity without dispatching them."},
           {"corvane_opportunity_transition", "Execute Opportunity Transition",
            "Execute one opportunity workflow transition. Use only after explicit user approval of the exact transition and payload."},
           {"corvane_quote_read", "Read Quote",
            "Read one quote visible to the selected tenant profile."},
           {"corvane_marketing_attribution_skill", "Corvane Marketing Attribution Skill",
            "Return the agent-oriented Corvane marketing attribution workflow instructions."},
           {"corvane_marketing_attribution_summary", "Marketing Attribution Summary",
            "Return tenant-scoped live campaign, tracking-link, click, conversion, value, and cost metrics."},
           {"corvane_marketing_attribution_cta_summary", "Marketing Attribution CTA Summary",
            "Return tenant-scoped order-bound consentless CTA attribution grouped by CTA key, landing path, source channel, and currency."},
           {"corvane_marketing_campaigns_search", "Search Marketing Campaigns",
            "Search marketing attribution campaigns visible to the selected tenant profile."},
           {"corvane_marketing_campaign_read", "Read Marketing Campaign",
            "Read one marketing attribution campaign visible to the selected tenant profile."},
           {"corvane_marketing_campaign_create", "Create Marketing Campaign",
            "Create one marketing attribution campaign through the server API. Use only after explicit user approval of the exact payload."},
           {"corvane_marketing_tracking_links_search", "Search Marketing Tracking Links",
            "Search marketing tracking links visible to the selected tenant profile."},
           {"corvane_marketing_tracking_link_read", "Read Marketing Tracking Link",
            "Read one marketing tracking link visible to the selected tenant profile."},
           {"corvane_marketing_tracking_link_create", "Create Marketing Tracking Link",
            "Create one marketing tracking link through the server API. Use only after explicit user approval of the exact payload."},
           {"corvane_marketing_tracking_link_test_token", "Create Marketing Tracking Link Test URL",
            "Create a short-lived test URL for one active tracking link. The returned URL records synthetic test clicks only."},
           {"corvane_marketing_tracking_link_test_summary", "Marketing Tracking Link Test Summary",
            "Return synthetic test clicks for one tracking link in the recent server-side test window."},
           {"corvane_marketing_campaign_costs_search", "Search Marketing Campaign Costs",
            "Search campaign cost ledger entries visible to the selected tenant profile."},
           {"corvane_marketing_campaign_cost_read", "Read Marketing Campaign Cost",
            "Read one campaign cost ledger entry visible to the selected tenant profile."},
           {"corvane_marketing_campaign_cost_create", "Create Marketing Campaign Cost",
            "Create one campaign cost ledger entry through the server API. Use only after explicit user approval of the exact payload."},
  };
  ASSERT_EQ(cases.size(), 29u);
  for (const auto& c : cases) {
    auto tool = server->registry.Tool(c.name);
    ASSERT_TRUE(tool) << c.name;
    EXPECT_EQ(tool->Title, c.title) << c.name;
    EXPECT_EQ(tool->Description, c.description) << c.name;
    EXPECT_EQ(tool->Mutating, gated.count(c.name) == 1) << c.name;
    EXPECT_EQ(tool->RequiresApproval, gated.count(c.name) == 1) << c.name;
    EXPECT_FALSE(tool->OutputSchema) << c.name;
    EXPECT_EQ(tool->InputSchema["type"], "object") << c.name;
    EXPECT_EQ(tool->InputSchema["additionalProperties"], false) << c.name;
    for (const auto& [key, property] : tool->InputSchema["properties"].items()) {
      EXPECT_TRUE(property["description"].is_string()) << c.name << " " << key;
    }
  }
}

TEST(salesHelpers, QueryValuesAndLiterals) {
  struct valueCase {
    std::string args, want;
  };
  for (const auto& c : std::vector<valueCase>{
           {R"({"k":" x "})", "x"},      {R"({"k":3})", "3"},          {R"({"k":3.0})", "3"},
           {R"({"k":2.5})", "2.5"},      {R"({"k":0.00001})", "1e-05"}, {R"({"k":1e20})", "1e+20"},
           {R"({"k":-7})", "-7"},        {R"({"k":123456.5})", "123456.5"}, {R"({"k":1234567.5})", "1.2345675e+06"},
           {R"({"k":true})", ""},        {R"({"k":null})", ""},        {R"({"k":[1]})", ""},
           {R"({"k":{}})", ""},          {"{}", ""},
       }) {
    EXPECT_EQ(optionalQueryValue(Value::parse(c.args), "k"), c.want) << c.args;
  }
  EXPECT_EQ(escapeSearchLiteral(R"(a"b\c\")"), R"(a\"b\\c\\\")");
  EXPECT_EQ(salesQueryPath("/p", Value::parse(R"({"b":"2 3","a":"~-_.","c":"é"})"), {"c", "b", "a", "z"}),
            "/p?a=~-_.&b=2+3&c=%C3%A9");

  auto missing = requiredObject(Value::object(), "payload");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().message(), "payload is required");
  for (const char* notObject : {"null", "[]", R"("x")", "1", "true"}) {
    auto r = requiredObject(Value{{"payload", Value::parse(notObject)}}, "payload");
    ASSERT_FALSE(r.ok()) << notObject;
    EXPECT_EQ(r.err().message(), "payload must be an object") << notObject;
  }
}

}  // namespace
}  // namespace corvi::mcp
