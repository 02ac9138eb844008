#include "cmd/corvi/mcp/sitetools.h"

#include <algorithm>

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
    t.env["CORVI_TOKEN"] = "tok";
  }
  // The tool value as text, or "error: " and what the agent would see.
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto server = newCorviMCPServer(t.commandEnv(), {siteTools, siteInsightTools});
    EXPECT_FALSE(server->startupErr) << server->startupErr.message();
    auto result = server->registry.Call(base::Context::background(), name, Value::parse(args));
    if (!result.ok()) return "error: " + safeMCPError(result.err());
    return result->data;
  }
};

struct siteToolCatalogRow {
  const char* name;
  const char* title;
  const char* description;
  bool gated;
  std::vector<std::string> required;  // before the gate appends "approved"
  std::vector<std::string> optional;
};

const std::vector<siteToolCatalogRow>& siteToolCatalog() {
  static const std::vector<siteToolCatalogRow> rows = {
      {"corvane_sites_skill", "Corvane Sites Skill",
       "Return the agent-oriented Corvane site development workflow instructions.", false, {}, {}},
      {"corvane_sites_list", "List Sites", "List CMS sites visible to the selected corvi tenant profile.", false, {}, {}},
      {"corvane_site_readiness", "Site Developer Readiness",
       "Return authoring and preview prerequisites for one CMS site. Build and publication state belong to "
       "corvane_site_operations_readiness.",
       false, {"siteId"}, {}},
      {"corvane_site_tessary", "Site Tessary",
       "Return tessary state, allowed folders, domains, dev session, build, releases, SFTP hints, and readiness.",
       false, {"siteId"}, {}},
      {"corvane_site_structure_guide", "Site Structure Guide",
       "Return the server-owned site project structure contract for directories, page types, templates, pages, file "
       "content components, assets, defaultPage root URL semantics, navigation template links, minimal files, and "
       "guardrails.",
       false, {"siteId"}, {}},
      {"corvane_site_files_tree", "Site File Tree", "List project files in the selected site's allowed developer tessary.",
       false, {"siteId"}, {}},
      {"corvane_site_file_get", "Read Site File",
       "Read one text file from the selected site's allowed developer tessary.", false, {"siteId", "path"}, {}},
      {"corvane_site_files_apply", "Apply Site File Patchset",
       "Apply an explicit batch of site project file changes (create, update, upsert, delete). Requires an active dev "
       "session and server-side file guards.",
       true, {"siteId", "patchset"}, {}},
      {"corvane_site_validate", "Validate Site", "Run the side-effect-free site developer validation endpoint.", false,
       {"siteId"}, {}},
      {"corvane_site_backup_save", "Save Site Backup",
       "Save a server-generated ZIP backup of the selected site's allowed developer tessary files to a local path.",
       true, {"siteId", "output"}, {}},
      {"corvane_site_restore_preview", "Preview Site Restore",
       "Upload a local site backup ZIP to the server and return the server-calculated dry-run restore plan.", false,
       {"siteId", "input"}, {}},
      {"corvane_site_restore_apply", "Apply Site Restore",
       "Upload a local site backup ZIP and ask the server to apply the exact restore. Requires an active dev session.",
       true, {"siteId", "input"}, {}},
      {"corvane_site_dev_start", "Start Site Dev Session",
       "Start or extend a site dev session. Use corvane_site_preview_link_request when the user needs a browser "
       "handoff link.",
       true, {"siteId"}, {"reviewWindow", "host"}},
      {"corvane_site_preview_link_request", "Request Site Preview Link",
       "Request a browser handoff link for site preview after user intent is clear. For consumer=anonymous, "
       "redirectPath must match previewHandoff.publicTargets from the site tessary. Server-side guards enforce "
       "site:view-dev, host binding, consumer mode, and page-access separation.",
       true, {"siteId"}, {"host", "consumer", "redirectPath", "reviewWindow", "mode"}},
      {"corvane_site_dependencies_status", "Site ESM Dependencies Status",
       "Return package.json, lock, node_modules, and last sync job status for site ESM dependencies.", false,
       {"siteId"}, {}},
      {"corvane_site_dependencies_add", "Add Site ESM Dependency",
       "Add or update one browser ESM dependency in the root package.json. Requires an active dev session.", true,
       {"siteId", "name"}, {"version"}},
      {"corvane_site_dependencies_sync", "Sync Site ESM Dependencies",
       "Start the server-side dependency sync job that materializes package.json dependencies into node_modules. "
       "Requires an active dev session.",
       true, {"siteId"}, {}},
      {"corvane_site_build", "Build Site",
       "Trigger a site build and retain the returned attemptId. Match build status to that attemptId; on failure "
       "report only failure.code, failure.retryable, and the attemptId. Never retry or publish automatically.",
       true, {"siteId"}, {}},
      {"corvane_site_publish", "Publish Site Release",
       "Publish an explicit built site release. Use only after direct user approval.", true, {"siteId", "release"}, {}},
      {"corvane_site_operations_readiness", "Site Operations Readiness",
       "Return server-authoritative publication checks for site domain binding, DNS, HTTPS, build, and live release "
       "state using stable redacted reason codes.",
       false, {"siteId"}, {}},
      {"corvane_tenant_domain_create", "Create Tenant Domain",
       "Create a tenant domain through the server API. Defaults to cms_public.", true, {"domain"}, {"appSurface"}},
      {"corvane_tenant_domain_start_verification", "Start Tenant Domain Verification",
       "Prepare DNS TXT verification for one tenant domain.", true, {"domainId"}, {}},
      {"corvane_tenant_domain_verify_dns", "Verify Tenant Domain DNS",
       "Ask the server to verify the DNS TXT proof for one tenant domain.", true, {"domainId", "token"}, {}},
      {"corvane_site_domain_bind", "Bind Tenant Domain To Site",
       "Bind a verified cms_public tenant domain to a CMS site.", true, {"siteId", "tenantDomainId"}, {"isPrimary"}},
  };
  return rows;
}

// The property rows as advertised; host is worded per tool.
const Value& siteToolPropertyTexts() {
  static const Value texts = Value::parse(R"({
    "siteId": ["string", "CMS site UUID or slug."],
    "path": ["string", "Tessary-relative file path."],
    "patchset": ["object", "Batch request body, usually {\"changes\":[...]}. Delete changes require ifMatch."],
    "output": ["string", "Local ZIP path to write."],
    "input": ["string", "Local backup ZIP path to upload."],
    "reviewWindow": ["string", "Review window such as 7d or 21d. Defaults to 7d."],
    "consumer": ["string", "Preview consumer: anonymous for customer links without login or authenticated for reviewers with login. Defaults to authenticated."],
    "redirectPath": ["string", "Site-local path opened after the handoff is redeemed. Defaults to /. For anonymous links this must be one of tessary previewHandoff.publicTargets[].path."],
    "mode": ["string", "Preview mode. Defaults to dev."],
    "name": ["string", "npm package name."],
    "version": ["string", "Version constraint. Defaults to latest."],
    "release": ["string", "Exact release version to publish."],
    "domain": ["string", "Domain name or URL to normalize server-side."],
    "appSurface": ["string", "Optional surface, usually cms_public or backend_admin."],
    "domainId": ["string", "Tenant domain UUID."],
    "token": ["string", "Verification token returned by start verification."],
    "tenantDomainId": ["string", "Tenant domain UUID."],
    "isPrimary": ["boolean", "Whether the domain should be primary. Defaults to true."],
    "approved": ["boolean", null]
  })");
  return texts;
}

TEST_F(siteToolsTest, CatalogueMatchesInOrderWithSchemasAndGates) {
  auto server = newCorviMCPServer(t.commandEnv(), {siteTools});
  ASSERT_FALSE(server->startupErr) << server->startupErr.message();
  auto tools = siteTools(*server);
  const auto& catalog = siteToolCatalog();
  ASSERT_EQ(tools.size(), catalog.size());
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const auto& want = catalog[i];
    const auto& tool = tools[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(tool.Name, want.name);
    EXPECT_EQ(tool.Title, want.title);
    EXPECT_EQ(tool.Description, want.description);
    EXPECT_EQ(tool.Mutating, want.gated);
    EXPECT_EQ(tool.RequiresApproval, want.gated);
    EXPECT_FALSE(tool.OutputSchema);

    const Value& schema = tool.InputSchema;
    std::vector<std::string> members;
    for (const auto& [key, _] : schema.items()) members.push_back(key);
    std::vector<std::string> required = want.required;
    if (want.gated) required.push_back("approved");
    std::vector<std::string> expectedMembers{"additionalProperties", "properties", "type"};
    if (!required.empty()) expectedMembers.insert(expectedMembers.begin() + 2, "required");
    EXPECT_EQ(members, expectedMembers);
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    if (!required.empty()) {
      EXPECT_EQ(schema["required"], Value(required));
    }

    std::vector<std::string> names = required;
    names.insert(names.end(), want.optional.begin(), want.optional.end());
    std::sort(names.begin(), names.end());
    std::vector<std::string> got;
    for (const auto& [key, property] : schema["properties"].items()) {
      got.push_back(key);
      if (key == "host" || (key == "siteId" && want.name == std::string("corvane_site_domain_bind"))) continue;
      const Value& text = siteToolPropertyTexts().at(key);
      EXPECT_EQ(property["type"], text[0]) << key;
      if (!text[1].is_null()) {
        EXPECT_EQ(property, (Value{{"type", text[0]}, {"description", text[1]}})) << key;
      }
    }
    EXPECT_EQ(got, names);
  }
  EXPECT_EQ(tools[23].InputSchema["properties"]["siteId"],
            (Value{{"type", "string"}, {"description", "CMS site UUID."}}));
  EXPECT_EQ(tools[12].InputSchema["properties"]["host"]["description"], "Optional site host for preview handoff.");
  EXPECT_EQ(tools[13].InputSchema["properties"]["host"]["description"],
            "Optional site host for preview handoff. Defaults to the server-selected primary site host.");
}

TEST_F(siteToolsTest, SkillToolReturnsTheSitesRunbookWithoutRequest) {
  std::string sites;
  for (const auto& skill : builtinSkills()) {
    if (skill.ID == "sites") sites = skill.Content;
  }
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
  t.transport->setFallback(stubResponse(200, R"({"meta":{"status":200},"data":{"ok":true}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    t.transport->clearRequests();
    EXPECT_EQ(call(c.tool, c.args), R"({"data":{"ok":true},"meta":{"status":200}})");
    ASSERT_EQ(t.transport->requests().size(), 1u);
    const auto& req = t.transport->last();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.url.escapedPath(), c.target);
    EXPECT_EQ(headerOf(req.header, "Accept"), "application/json");
    EXPECT_EQ(headerOf(req.header, "Cookie"), "corvane-token=tok");
    if (c.body) {
      EXPECT_EQ(req.body.value_or("<none>"), c.body);
      EXPECT_EQ(headerOf(req.header, "Content-Type"), "application/json");
    } else {
      EXPECT_FALSE(req.body);
      EXPECT_EQ(headerOf(req.header, "Content-Type"), "");
    }
  }
}

TEST_F(siteToolsTest, BlankAnswerIsAnEmptyObjectAndFailuresKeepServerTextOut) {
  t.transport->on("GET", "/api/v1/cms/sites", stubResponse(204, ""));
  EXPECT_EQ(call("corvane_sites_list"), "{}");
  t.transport->on("POST", "/api/v1/cms/sites/s1/build",
                  stubResponse(409, R"({"meta":{"status":409,"message":"secret detail"}})"));
  EXPECT_EQ(call("corvane_site_build", R"({"siteId":"s1","approved":true})"),
            "error: Corvane request failed with HTTP 409");
}

TEST_F(siteToolsTest, ArgumentsAndTheGateStopBeforeAnyRequest) {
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
  EXPECT_TRUE(t.transport->requests().empty());
}

}  // namespace
}  // namespace corvi::mcp
