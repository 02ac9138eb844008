/*
 * Runs the sales tools through a real registry over a stubbed transport and compares the requests
 * they send and the texts an agent would get. The fixture builds a server with the sales family
 * alone; call() returns a tool's result or error as text, and sent() reduces a call to its one
 * request line. The tests cover the reading tools, the two that post, refusals that must send
 * nothing, and failures of the platform. A last test checks requiredObject directly, without the
 * fixture.
 */
#include "cmd/corvi/mcp/salestools.h"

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

// A server with the sales family over a stub that answers everything.
struct salesToolsTest : ::testing::Test {
  // Declared before the server so that it is destroyed after it: the server keeps a command
  // environment taken from this app.
  testsupport::testApp t;
  std::unique_ptr<corviMCPServer> server;

  void SetUp() override {
    t.root.host = "https://corvane.test";
    t.env["CORVI_TOKEN"] = "tok";
    // Answers requests that have no stub of their own, so most tests need only look at what was
    // sent. Meta stands before data on purpose of the later check on key order.
    t.transport->setFallback(stubResponse(200, R"({"meta":{"status":200},"data":{"ok":true}})"));
    server = newCorviMCPServer(t.commandEnv(), {salesTools});
    // A failed registration doesn't throw but is kept in startupErr, with the registry left
    // unfilled. Stopping here reports that cause rather than a row of failed calls.
    ASSERT_FALSE(server->startupErr) << server->startupErr.message();
  }
  // The tool value, or "error: " and what the agent would see.
  std::string call(const std::string& name, const std::string& args = "{}") {
    // Goes straight to the registry, past the JSON-RPC envelope and the initialize handshake, yet
    // still through schema, gate and handler. Errors pass through safeMCPError, as they do in
    // handleToolCall.
    auto result = server->registry.Call(base::Context::background(), name, Value::parse(args));
    if (!result.ok()) return "error: " + safeMCPError(result.err());
    return result->data;
  }
  // "METHOD path?query" of the only request the call sent.
  std::string sent(const std::string& name, const std::string& args) {
    // Without this, requests of earlier calls in the same test would be counted too.
    t.transport->clearRequests();
    std::string got = call(name, args);
    auto reqs = t.transport->requests();
    // No request, or more than one, yields a text that can't equal a request line, and the tool's
    // answer in it tells why.
    if (reqs.size() != 1) return "sent " + std::to_string(reqs.size()) + " requests: " + got;
    return reqs[0].method + " " + reqs[0].url.requestURI();
  }
};

TEST_F(salesToolsTest, SkillReturnsTheSalesRunbook) {
  // Looked up in the built-in skills rather than written out, so the test survives edits to the
  // text.
  std::string want;
  for (const auto& skill : builtinSkills()) {
    if (skill.ID == "sales") want = skill.Content;
  }
  // Guards the comparison below: if no skill had the id "sales", an empty answer would match an
  // empty `want`.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(call("corvane_sales_skill"), want);
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(salesToolsTest, RequestsOfEveryReadingTool) {
  struct requestCase {
    std::string tool, args, want;
  };
  // A space is written differently by place: "o 1" becomes o+1 in a query, but "b c" becomes b%20c
  // in a path. The plus of 1e+20 is therefore escaped as %2B, or it would be read back as a space.
  // An offset of 0 is sent, while blank strings are dropped.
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
  // Looks at the last case of the loop: a GET has no body at all, which differs from the "{}"
  // posted for an empty payload.
  EXPECT_EQ(t.transport->last().body, std::nullopt);
  // The token set in SetUp travels as a cookie.
  EXPECT_EQ(headerOf(t.transport->last().header, "Cookie"), "corvane-token=tok");
}

TEST_F(salesToolsTest, ChangingToolsPostTheApprovedPayload) {
  // The stub sends meta before data, but the result has data first: the answer is encoded again
  // with its keys in ascending order.
  EXPECT_EQ(call("corvane_lead_convert", R"({"leadId":"l1","approved":true,"payload":{}})"),
            R"({"data":{"ok":true},"meta":{"status":200}})");
  EXPECT_EQ(t.transport->last().method, "POST");
  EXPECT_EQ(t.transport->last().url.requestURI(), "/api/v1/leads/l1/convert");
  // An empty payload is still posted as an object, not left out.
  EXPECT_EQ(t.transport->last().body, "{}");
  EXPECT_EQ(headerOf(t.transport->last().header, "Content-Type"), "application/json");

  // The slash in the id is escaped so that it stays one segment, and the key " won " is trimmed.
  EXPECT_EQ(sent("corvane_opportunity_transition",
                 R"({"opportunityId":"o/1","transitionKey":" won ","approved":true,"payload":{"reason":"x","n":2}})"),
            "POST /api/v1/opportunities/o%2F1/workflow/transitions/won");
  // The body holds the payload alone, keys sorted, without `approved` or the ids.
  EXPECT_EQ(t.transport->last().body, R"({"n":2,"reason":"x"})");
}

TEST_F(salesToolsTest, RefusalsSendNothing) {
  struct refusalCase {
    std::string tool, args, want;
  };
  // The refusals come from different stages: a missing or false `approved` from the gate, a
  // payload of [] or a count of 101 from the schema, and blank or dot ids from the handler or
  // executor. A blank id of "  " is a string and so passes the schema.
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
    // Cleared for each case, so that a request sent by mistake is reported against the case that
    // sent it.
    t.transport->clearRequests();
    EXPECT_EQ(call(c.tool, c.args), "error: " + c.want) << c.tool << " " << c.args;
    EXPECT_TRUE(t.transport->requests().empty()) << c.tool << " " << c.args;
  }
}

TEST_F(salesToolsTest, ServerFailuresReachTheAgentByStatusOnly) {
  // The platform's own message must not reach the agent, only the status code.
  t.transport->on("GET", "/api/v1/leads/l1", stubResponse(403, R"({"meta":{"message":"secret detail"}})"));
  EXPECT_EQ(call("corvane_lead_read", R"({"leadId":"l1"})"), "error: Corvane request failed with HTTP 403");
  // Status 200 with a body that isn't JSON is still a failure, told in general words without
  // quoting the body.
  t.transport->on("GET", "/api/v1/leads/l2", stubResponse(200, "<html>"));
  EXPECT_EQ(call("corvane_lead_read", R"({"leadId":"l2"})"), "error: tool execution failed");
  // A blank body with status 200 counts as success and gives an empty object.
  t.transport->on("GET", "/api/v1/leads/l3", stubResponse(200, " "));
  EXPECT_EQ(call("corvane_lead_read", R"({"leadId":"l3"})"), "{}");
}

TEST(salesHelpers, RequiredObject) {
  auto missing = requiredObject(Value::object(), "payload");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().message(), "payload is required");
  // Null is among the cases because a present null counts as the wrong type, not as a missing
  // argument.
  for (const char* notObject : {"null", "[]", R"("x")", "1", "true"}) {
    auto r = requiredObject(Value{{"payload", Value::parse(notObject)}}, "payload");
    ASSERT_FALSE(r.ok()) << notObject;
    EXPECT_EQ(r.err().message(), "payload must be an object") << notObject;
  }
}

}  // namespace
}  // namespace corvi::mcp
