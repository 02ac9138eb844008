/*
 * Runs the site tools through a real server registry over a stubbed transport and checks both
 * ends: the request that goes out and the text the agent gets back. A test first scripts the
 * answers on the fixture's transport, then goes through call(), which builds a new server for that
 * one call, and then reads the recorded requests. Requests pile up on the transport for the length
 * of a test, so counting them per case needs a clear in between.
 */
#include "cmd/corvi/mcp/sitetools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/corvi/mcp/insighttool.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using testsupport::headerOf;
using testsupport::stubResponse;

struct siteToolsTest : ::testing::Test {
  testsupport::testApp t;

  void SetUp() override {
    t.root.host = "https://corvane.test";
    // Comes back in the thin-tool test as the Cookie header corvane-token=tok.
    t.env["CORVI_TOKEN"] = "tok";
  }
  // The tool value as text, or "error: " and what the agent would see.
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto server = newCorviMCPServer(t.commandEnv(), {siteTools, siteInsightTools});
    // EXPECT and not ASSERT, because an ASSERT can only return from a void function; a startup
    // error is recorded and the call goes on.
    EXPECT_FALSE(server->startupErr) << server->startupErr.message();
    auto result = server->registry.Call(base::Context::background(), name, Value::parse(args));
    // The text passes through safeMCPError first, so expected strings hold that wording and not
    // the raw error message.
    if (!result.ok()) return "error: " + safeMCPError(result.err());
    return result->data;
  }
};

TEST_F(siteToolsTest, SkillToolReturnsTheSitesRunbookWithoutRequest) {
  std::string sites;
  for (const auto& skill : builtinSkills()) {
    if (skill.ID == "sites") sites = skill.Content;
  }
  // Stops when the row is gone. A handler from skillTextHandler returns empty text for an unknown
  // id, so two empty strings could otherwise compare equal below.
  ASSERT_FALSE(sites.empty());
  EXPECT_EQ(call("corvane_sites_skill"), sites);
  EXPECT_TRUE(t.transport->requests().empty());
}

struct siteThinCase {
  const char* tool;
  const char* args;
  const char* method;
  const char* target;  // path with its escaping, as sent
  const char* body;    // nullptr: no body
};

TEST_F(siteToolsTest, ThinToolsSendOneRequestAndReturnTheWholeAnswer) {
  // The rows pin how arguments are normalised. Ids are trimmed and then escaped as one path
  // segment: " s 1 " is sent as s%201 and "a/b" as a%2Fb. A blank version becomes "latest", a
  // missing appSurface "cms_public" and a missing isPrimary true. The approved flag stays out of
  // the body, a POST without payload still sends {}, and body keys are sorted with angle brackets
  // escaped.
  const siteThinCase cases[] = {
      {"corvane_sites_list", "{}", "GET", "/api/v1/cms/sites", nullptr},
      {"corvane_site_readiness", R"({"siteId":" s 1 "})", "GET", "/api/v1/cms/sites/s%201/developer-readiness", nullptr},
      {"corvane_site_tessary", R"({"siteId":"s1"})", "GET", "/api/v1/cms/sites/s1/tessary", nullptr},
      {"corvane_site_structure_guide", R"({"siteId":"s1"})", "GET", "/api/v1/cms/sites/s1/structure-guide", nullptr},
      {"corvane_site_files_tree", R"({"siteId":"a/b"})", "GET", "/api/v1/cms/sites/a%2Fb/files/tree", nullptr},
      {"corvane_site_files_apply",
       R"({"siteId":"s1","approved":true,"patchset":{"changes":[{"op":"delete","path":"<a>","ifMatch":"e1"}]}})",
       "POST", "/api/v1/cms/sites/s1/files/batch",
       R"({"changes":[{"ifMatch":"e1","op":"delete","path":"\u003ca\u003e"}]})"},
      {"corvane_site_validate", R"({"siteId":"s1"})", "POST", "/api/v1/cms/sites/s1/validate", "{}"},
      {"corvane_site_dependencies_status", R"({"siteId":"s1"})", "GET", "/api/v1/cms/sites/s1/dependencies", nullptr},
      {"corvane_site_dependencies_add", R"({"siteId":"s1","name":" lit ","version":"  ","approved":true})", "POST",
       "/api/v1/cms/sites/s1/dependencies/add", R"({"name":"lit","version":"latest"})"},
      {"corvane_site_dependencies_add", R"({"siteId":"s1","name":"lit","version":" ^3.1 ","approved":true})", "POST",
       "/api/v1/cms/sites/s1/dependencies/add", R"({"name":"lit","version":"^3.1"})"},
      {"corvane_site_dependencies_sync", R"({"siteId":"s1","approved":true})", "POST",
       "/api/v1/cms/sites/s1/dependencies/sync", "{}"},
      {"corvane_site_build", R"({"siteId":"s1","approved":true})", "POST", "/api/v1/cms/sites/s1/build", "{}"},
      {"corvane_site_publish", R"({"siteId":"s1","release":" 1.2.0 ","approved":true})", "POST",
       "/api/v1/cms/sites/s1/releases/publish", R"({"version":"1.2.0"})"},
      {"corvane_site_operations_readiness", R"({"siteId":"s1"})", "GET", "/api/v1/cms/sites/s1/operations-readiness",
       nullptr},
      {"corvane_tenant_domain_create", R"({"domain":" https://Shop.Example/ ","approved":true})", "POST",
       "/api/v1/tenant-domains", R"({"appSurface":"cms_public","domainInput":"https://Shop.Example/"})"},
      {"corvane_tenant_domain_create", R"({"domain":"admin.example","appSurface":"backend_admin","approved":true})",
       "POST", "/api/v1/tenant-domains", R"({"appSurface":"backend_admin","domainInput":"admin.example"})"},
      {"corvane_tenant_domain_start_verification", R"({"domainId":" d/1 ","approved":true})", "POST",
       "/api/v1/tenant-domains/d%2F1/start-verification", "{}"},
      {"corvane_tenant_domain_verify_dns", R"({"domainId":"d1","token":" tok-1 ","approved":true})", "POST",
       "/api/v1/tenant-domains/d1/verify-dns", R"({"token":"tok-1"})"},
      {"corvane_site_domain_bind", R"({"siteId":"shop","tenantDomainId":" d1 ","approved":true})", "POST",
       "/api/v1/cms/domains", R"({"isPrimary":true,"siteId":"shop","tenantDomainId":"d1"})"},
      {"corvane_site_domain_bind", R"({"siteId":"s1","tenantDomainId":"d1","isPrimary":false,"approved":true})", "POST",
       "/api/v1/cms/domains", R"({"isPrimary":false,"siteId":"s1","tenantDomainId":"d1"})"},
  };
  // Here meta stands before data, while the expected text has data first: the whole envelope is
  // returned, but written anew with sorted keys.
  t.transport->setFallback(stubResponse(200, R"({"meta":{"status":200},"data":{"ok":true}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // Without this the count below would include the requests of earlier rows.
    t.transport->clearRequests();
    EXPECT_EQ(call(c.tool, c.args), R"({"data":{"ok":true},"meta":{"status":200}})");
    // Must hold before last() is read; a failure ends the whole test, not just this row.
    ASSERT_EQ(t.transport->requests().size(), 1u);
    const auto& req = t.transport->last();
    EXPECT_EQ(req.method, c.method);
    // Compared in escaped form, since a decoded path would not tell a%2Fb from two segments a and
    // b.
    EXPECT_EQ(req.url.escapedPath(), c.target);
    EXPECT_EQ(headerOf(req.header, "Accept"), "application/json");
    EXPECT_EQ(headerOf(req.header, "Cookie"), "corvane-token=tok");
    if (c.body) {
      EXPECT_EQ(req.body.value_or("<none>"), c.body);
      EXPECT_EQ(headerOf(req.header, "Content-Type"), "application/json");
    } else {
      // A row with nullptr wants no body whatsoever, which differs from an empty object, and so no
      // Content-Type either.
      EXPECT_FALSE(req.body);
      EXPECT_EQ(headerOf(req.header, "Content-Type"), "");
    }
  }
}

TEST_F(siteToolsTest, BlankAnswerIsAnEmptyObjectAndFailuresKeepServerTextOut) {
  // An answer without content still has to reach the agent as a JSON object.
  t.transport->on("GET", "/api/v1/cms/sites", stubResponse(204, ""));
  EXPECT_EQ(call("corvane_sites_list"), "{}");
  // The stubbed message stands for server text that must not reach the agent; only the status code
  // 409 may.
  t.transport->on("POST", "/api/v1/cms/sites/s1/build",
                  stubResponse(409, R"({"meta":{"status":409,"message":"secret detail"}})"));
  EXPECT_EQ(call("corvane_site_build", R"({"siteId":"s1","approved":true})"),
            "error: Corvane request failed with HTTP 409");
}

TEST_F(siteToolsTest, ArgumentsAndTheGateStopBeforeAnyRequest) {
  // Approval that is missing and approval that is false give the same refusal. An id of ".." is
  // refused because it would act as a parent step in the request path. An extra key or a string
  // for isPrimary already fails at the schema.
  const struct {
    const char* tool;
    const char* args;
    const char* error;
  } refusals[] = {
      {"corvane_site_build", R"({"siteId":"s1"})", "approved must be true after explicit user approval"},
      {"corvane_site_build", R"({"siteId":"s1","approved":false})", "approved must be true after explicit user approval"},
      {"corvane_site_publish", R"({"siteId":"s1","release":"1"})", "approved must be true after explicit user approval"},
      {"corvane_site_tessary", R"({"siteId":"  "})", "siteId must be a non-empty string"},
      {"corvane_site_tessary", R"({"siteId":".."})", R"(siteId must not be "." or "..")"},
      {"corvane_site_publish", R"({"siteId":"s1","release":" ","approved":true})", "release must be a non-empty string"},
      {"corvane_site_dependencies_add", R"({"siteId":"s1","name":"","approved":true})",
       "name must be a non-empty string"},
      {"corvane_site_tessary", R"({"siteId":"s1","extra":1})", "arguments do not match inputSchema"},
      {"corvane_tenant_domain_verify_dns", R"({"domainId":"..","token":"t","approved":true})",
       R"(domainId must not be "." or "..")"},
      {"corvane_tenant_domain_verify_dns", R"({"domainId":"d1","token":" ","approved":true})",
       "token must be a non-empty string"},
      {"corvane_site_domain_bind", R"({"siteId":"s1","tenantDomainId":"d1","isPrimary":"no","approved":true})",
       "arguments do not match inputSchema"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(call(r.tool, r.args), std::string("error: ") + r.error) << r.tool << " " << r.args;
  }
  // One check after the loop is enough: nothing clears the requests, so a single one sent by any
  // row would still be here.
  EXPECT_TRUE(t.transport->requests().empty());
}

}  // namespace
}  // namespace corvi::mcp
