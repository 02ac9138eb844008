/*
 * Calls the research tools by name through the full server registry, with canned HTTP answers, and
 * compares the exact text an agent would receive. The fixture gives a host and a token without any
 * stored profile; tests that need a tenant store one and switch the root options over to it. Stubs
 * are set per test and replaced between calls to play out failures. One group tests mcpRouteParams
 * directly, since the input schema keeps some of its cases from getting through a tool call.
 */
#include "cmd/corvi/mcp/research.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using testsupport::headerOf;
using testsupport::stubResponse;

struct researchTest : ::testing::Test {
  testsupport::testApp t;

  // With the host set directly and no profile stored, the context reports the alias "default" and
  // empty tenant and identity.
  void SetUp() override {
    t.root.host = "https://corvane.test";
    t.env["CORVI_TOKEN"] = "tok";
  }
  // Storing a profile does not select it: the test must also clear root.host and set
  // root.tenantProfile, as the context test does.
  void storeProfile(const std::string& name, core::profileConfig profile) {
    core::configFile cfg;
    cfg.Profiles[name] = std::move(profile);
    ASSERT_FALSE(core::saveConfig(t.configDir(), cfg));
  }
  // The tool value as text, or "error: " and what the agent would see.
  std::string call(const std::string& name, const std::string& args = "{}") {
    // A new server for each call, so that changes a test makes to the environment or root options
    // in between are picked up.
    auto server = newCorviMCPServer(t.commandEnv());
    EXPECT_FALSE(server->startupErr) << server->startupErr.message();
    auto result = server->registry.Call(base::Context::background(), name, Value::parse(args));
    if (!result.ok()) return "error: " + safeMCPError(result.err());
    return result->data;
  }
};

TEST_F(researchTest, ContextIsLocalAndSecretFree) {
  EXPECT_EQ(call("corvane_context"),
            R"({"apiMajor":"v1","host":"https://corvane.test","identityId":"","profileAlias":"default","tenantId":""})");

  // The address carries a user name, a port and a path, and the IDs have blanks around them. Only
  // the user name and the blanks may be missing from the answer.
  storeProfile("ops", {.BaseURL = "https://ann@corvane.test:8443/base", .IdentityID = " id-1 ",
                       .ActiveTenantID = " t-1 "});
  t.root.host.clear();
  t.root.tenantProfile = "ops";
  EXPECT_EQ(call("corvane_context"),
            R"({"apiMajor":"v1","host":"https://corvane.test:8443/base","identityId":"id-1","profileAlias":"ops","tenantId":"t-1"})");
  // The stored tenant is t-1, so asking for t-2 must fail. The agent gets the general text, which
  // reveals neither ID.
  t.root.tenantID = "t-2";
  EXPECT_EQ(call("corvane_context"), "error: tool execution failed");
  // Neither a host nor a profile of this name exists now, so selection itself fails, and that
  // message does reach the agent.
  t.root.tenantProfile = "nobody";
  t.root.tenantID.clear();
  EXPECT_EQ(call("corvane_context"), "error: no Corvane host configured for discovery");
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(researchTest, DiscoveryReadsThePublicDocumentWithoutCookie) {
  t.transport->on("GET", "/api/v1/meta/discovery",
                  stubResponse(200, R"({"data":{"apiMajor":"v1","serverVersion":"2.1","capabilities":["a"]}})"));
  // The document has no builtAt, and the view still writes it as an empty text, so the fields of
  // the answer stay the same.
  EXPECT_EQ(call("corvane_discovery"), R"({"apiMajor":"v1","serverVersion":"2.1","builtAt":"","capabilities":["a"]})");
  // The fixture does provide a token, so an empty Cookie header shows that discovery leaves it out
  // on purpose.
  EXPECT_EQ(headerOf(t.transport->last().header, "Cookie"), "");
  // A blank body is a failure even with status 200; it must not pass as an empty document.
  t.transport->on("GET", "/api/v1/meta/discovery", stubResponse(200, "  "));
  EXPECT_EQ(call("corvane_discovery"), "error: tool execution failed");
  // The server's own message is dropped and the agent learns just the status.
  t.transport->on("GET", "/api/v1/meta/discovery", stubResponse(503, R"({"meta":{"message":"down for x"}})"));
  EXPECT_EQ(call("corvane_discovery"), "error: Corvane request failed with HTTP 503");
}

TEST_F(researchTest, ResourcesListAndMeta) {
  // A 404 here is taken as a server without this feature, and the agent is told so instead of
  // being given a bare status.
  t.transport->on("GET", "/api/v1/profile/entrypoints", stubResponse(404, "{}"));
  EXPECT_EQ(call("corvane_resources_list"), "error: this Corvane server does not expose authenticated resource discovery");

  // The metaHref has two placeholders and the href one, so the cases below can leave out a
  // parameter, fill both, or pass one too many.
  t.transport->on("GET", "/api/v1/profile/entrypoints",
                  stubResponse(200, R"({"data":{"apiMajor":"v1","entrypoints":[{"id":"pim.items","kind":"crud",
                    "method":"GET","href":"/api/v1/pim/{a}/items","metaHref":"/api/v1/pim/{a}/{b}/meta"}]}})"));
  t.transport->on("GET", "/api/v1/pim/1/2/meta",
                  stubResponse(200, R"({"data":{"primaryKey":"id","endpoints":{"list":{"url":"/x","method":"GET"}}}})"));
  EXPECT_THAT(call("corvane_resources_list"), ::testing::StartsWith(R"({"apiMajor":"v1","entrypoints":[{"id":"pim.items")"));

  struct metaCase {
    std::string args;
    std::string want;
  };
  // The cases follow the stages of a lookup: the schema refuses wrong types, the handler refuses
  // blank and dot values, and resolving refuses parameters that are missing or unused. In the
  // first case a=1 and b=2 turn the metaHref into /api/v1/pim/1/2/meta.
  for (const auto& c : std::vector<metaCase>{
           {R"({"entrypointId":"pim.items","routeParams":{"b":" 2 ","a":"1"}})",
            R"({"primaryKey":"id","endpoints":{"list":{"url":"/x","method":"GET"}}})"},
           {R"({"entrypointId":"pim.items","routeParams":{"b":"2","a":" "}})",
            "error: routeParams.a must be a non-empty string"},
           {R"({"entrypointId":"pim.items","routeParams":{"a":"..","b":"2"}})",
            R"(error: routeParams.a must not be "." or "..")"},
           {R"({"entrypointId":"pim.items","routeParams":{"a":5}})", "error: arguments do not match inputSchema"},
           {R"({"entrypointId":"pim.items"})", "error: resource route parameter `a` is required"},
           // The schema asks for an object, so null never reaches the handler.
           {R"({"entrypointId":"pim.items","routeParams":null})", "error: arguments do not match inputSchema"},
           {R"({"entrypointId":"pim.items","routeParams":{"a":"1","b":"2","c":"3"}})",
            "error: resource route parameter `c` is not used by the discovered resource URL"},
           {R"({"entrypointId":"  "})", "error: entrypointId must be a non-empty string"},
           {R"({"entrypointId":"other"})",
            "error: discoverable resource entrypoint `other` is not available for the selected session"},
       }) {
    EXPECT_EQ(call("corvane_resource_meta", c.args), c.want) << c.args;
  }
  // The last case had to read the entrypoints to find out that "other" is not among them, and must
  // then stop without asking for metadata.
  EXPECT_EQ(t.transport->last().url.path, "/api/v1/profile/entrypoints");

  t.env.erase("CORVI_TOKEN");
  EXPECT_EQ(call("corvane_resources_list"), "error: session token not available for resource discovery");
}

// Bypasses the registry, so null and an array get as far as the function; through the tool, null
// already fails the schema.
TEST(MCPRouteParams, SortedTrimmedAndChecked) {
  struct testCase {
    std::string args;
    std::string want;  // joined by ",", or the argument error
  };
  for (const auto& c : std::vector<testCase>{
           {R"({})", ""},
           {R"({"routeParams":null})", ""},
           {R"({"routeParams":{"b":" 2 ","a":"1"}})", "a=1,b=2"},
           {R"({"routeParams":{"b":"2","a":" "}})", "routeParams.a must be a non-empty string"},
           {R"({"routeParams":{"a":"1","b":false}})", "routeParams.b must be a non-empty string"},
           {R"({"routeParams":["a=1"]})", "routeParams must be an object"},
       }) {
    auto got = mcpRouteParams(Value::parse(c.args));
    std::string text;
    if (got.ok()) {
      // Puts a comma before each text but the first, so "a=1" and "b=2" become "a=1,b=2" and the
      // order is checked too.
      for (const auto& p : *got) text += (text.empty() ? "" : ",") + p;
    } else {
      text = got.err().message();
      // The type matters as well as the text: the agent is shown the wording of argument errors,
      // while other failures may be reduced to a general message.
      EXPECT_NE(base::as<mcpcontract::ArgumentError>(got.err()), nullptr);
    }
    EXPECT_EQ(text, c.want) << c.args;
  }
}

TEST_F(researchTest, SkillsComeFromTheBuiltinTable) {
  auto skills = builtinSkills();
  // The expected value is built from the table itself, so adding a skill does not break this test.
  Value want = {{"skills", Value::array()}};
  for (const auto& skill : skills) want["skills"].push_back({{"id", skill.ID}, {"title", skill.Title}});
  EXPECT_EQ(Value::parse(call("corvane_skills_list")), want);
  for (const auto& skill : skills) {
    // The blanks around the ID show that it is trimmed before the lookup; the answer must equal
    // the whole record as marshalled.
    EXPECT_EQ(call("corvane_skill_show", Value{{"skillId", " " + skill.ID + " "}}.dump()), *base::json::marshal(skill));
  }
  EXPECT_EQ(call("corvane_skill_show", R"({"skillId":"no-such-skill"})"), "error: unknown skill");
  EXPECT_EQ(call("corvane_skill_show", R"({})"), "error: arguments do not match inputSchema");
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(researchTest, GuidesList) {
  struct listCase {
    int status;
    std::string body;
    std::string want;
  };
  // An empty array, a null and a missing data member must all give an empty list. The 500 case has
  // a message that must not reach the agent, and the HTML case shows that status 200 alone is not
  // enough.
  for (const auto& c : std::vector<listCase>{
           {200, R"({"data":[{"id":"g1","title":"Rotate","mutating":true,"tags":["ops"]}]})",
            R"({"guides":[{"id":"g1","title":"Rotate","description":"","domain":"","version":"","mutating":true,"tags":["ops"]}]})"},
           {200, R"({"data":[]})", R"({"guides":[]})"},
           {200, R"({"data":null})", R"({"guides":[]})"},
           {200, R"({"meta":{"status":200}})", R"({"guides":[]})"},
           {500, R"({"meta":{"message":"db password wrong","errorCode":"X"}})", "error: Corvane request failed with HTTP 500"},
           {200, "<html>", "error: tool execution failed"},
       }) {
    t.transport->on("GET", "/api/v1/operations/guides", stubResponse(c.status, c.body));
    EXPECT_EQ(call("corvane_guides_list"), c.want) << c.body;
  }
  EXPECT_EQ(headerOf(t.transport->last().header, "Cookie"), "corvane-token=tok");
  // The token goes first and the host second, so each message is seen for its own cause.
  t.env.erase("CORVI_TOKEN");
  EXPECT_EQ(call("corvane_guides_list"), "error: session token not available for operation guides");
  t.root.host.clear();
  EXPECT_EQ(call("corvane_guides_list"), "error: no Corvane host configured");
}

TEST_F(researchTest, GuideShowCheckAndDryRun) {
  t.transport->on("GET", "/api/v1/operations/guides/ops/rotate",  // the stub matches the decoded path
                  stubResponse(200, R"({"data":{"id":"ops/rotate","contract":"c"}})"));
  // The ID contains a slash. It has to travel as %2F within a single segment, otherwise the
  // request would address a different route.
  EXPECT_EQ(call("corvane_guide_show", R"({"guideId":" ops/rotate "})"),
            R"({"id":"ops/rotate","title":"","description":"","domain":"","version":"","mutating":false,"contract":"c"})");
  EXPECT_EQ(t.transport->last().url.escapedPath(), "/api/v1/operations/guides/ops%2Frotate");

  // The answer leaves out dryRunOnly and executed, and the expected text has both as false, so the
  // view fills them in.
  const std::string checkAnswer = R"({"data":{"guide":{"id":"g"},"status":"ok","checks":[{"code":"c","status":"pass"}]}})";
  t.transport->on("POST", "/api/v1/operations/guides/g/dry-run", stubResponse(200, checkAnswer));
  t.transport->on("POST", "/api/v1/operations/guides/g/check", stubResponse(200, checkAnswer));
  const std::string want =
      R"({"guide":{"id":"g","title":"","description":"","domain":"","version":"","mutating":false},"status":"ok",)"
      R"("dryRunOnly":false,"executed":false,"checks":[{"code":"c","status":"pass"}]})";
  EXPECT_EQ(call("corvane_guide_dry_run", R"({"guideId":"g"})"), want);
  EXPECT_EQ(t.transport->last().method, "POST");
  // Without a context the member is still sent, as null.
  EXPECT_EQ(t.transport->last().body.value_or(""), R"({"context":null})");
  EXPECT_EQ(headerOf(t.transport->last().header, "X-Corvane-Csrf"), "1");
  EXPECT_EQ(call("corvane_guide_check", R"({"guideId":"g","context":{"b":"<",  "a":1}})"), want);
  EXPECT_EQ(t.transport->last().url.path, "/api/v1/operations/guides/g/check");
  // The body is written anew and not passed through: keys are sorted, spacing is gone and "<" is
  // escaped.
  EXPECT_EQ(t.transport->last().body.value_or(""), R"({"context":{"a":1,"b":"\u003c"}})");

  // Remembers the count, so the check after the loop proves that none of the dot IDs led to a
  // request.
  auto sent = t.transport->requests().size();
  for (const char* id : {R"({"guideId":".."})", R"({"guideId":" . "})"}) {
    EXPECT_EQ(call("corvane_guide_check", id), R"(error: guideId must not be "." or "..")") << id;
    EXPECT_EQ(call("corvane_guide_show", id), R"(error: guideId must not be "." or "..")") << id;
  }
  EXPECT_EQ(t.transport->requests().size(), sent);
}

}  // namespace
}  // namespace corvi::mcp
