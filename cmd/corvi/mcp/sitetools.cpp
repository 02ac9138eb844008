#include "cmd/corvi/mcp/sitetools.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/sitefiletools.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/session/sitesession.h"
#include "cmd/corvi/system/domains.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

// One property of a site tool's input: its name and, where a tool words it
// its own way, the description it shows instead of the shared one.
struct siteToolProperty {
  std::string name;
  std::string description{};
};

Value siteToolPropertySchema(const siteToolProperty& property) {
  static const Value shared = Value::parse(R"({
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
    "host": ["string", ""]
  })");
  const Value& row = shared.at(property.name);
  return Value{{"type", row[0]},
               {"description", property.description.empty() ? row[1].get<std::string>() : property.description}};
}

// An object schema that refuses extra members; "required" only when some are.
Value siteToolInput(const std::vector<siteToolProperty>& required, const std::vector<siteToolProperty>& optional) {
  Value schema{{"type", "object"}, {"properties", Value::object()}, {"additionalProperties", false}};
  Value names = Value::array();
  for (const auto& property : required) {
    schema["properties"][property.name] = siteToolPropertySchema(property);
    names.push_back(property.name);
  }
  for (const auto& property : optional) schema["properties"][property.name] = siteToolPropertySchema(property);
  if (!names.empty()) schema["required"] = std::move(names);
  return schema;
}

using siteToolCall = std::function<base::Result<toolValue>(const core::commandEnv& env, const Value& args)>;

struct siteToolRow {
  const char* name;
  const char* title;
  const char* description;
  bool gated;
  Value input;
  siteToolCall call;
};

// A site request whose answer is the tool's result; `body` builds the JSON
// body from the arguments (none: no body).
using siteToolBody = std::function<base::Result<std::optional<Value>>(const Value& args)>;

// Builds a request path from the arguments, reading the ones it needs.
using siteToolPath = std::function<base::Result<std::string>(const Value& args)>;

// One request whose decoded answer is the tool's result; the path's
// arguments are read before the body's.
siteToolCall siteToolRequest(std::string method, siteToolPath path, siteToolBody body = nullptr) {
  return [method = std::move(method), path = std::move(path), body = std::move(body)](
             const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
    auto target = path(args);
    if (!target.ok()) return target.err();
    std::optional<Value> payload;
    if (body) {
      auto built = body(args);
      if (!built.ok()) return built.err();
      payload = std::move(*built);
    }
    auto answer = callCorvane(env, method, *target, payload);
    if (!answer.ok()) return answer.err();
    return toolValue::json(*answer);
  };
}

siteToolPath siteToolFixedPath(std::string path) {
  return [path = std::move(path)](const Value&) -> base::Result<std::string> { return path; };
}

siteToolCall siteRequest(std::string method, std::string suffix, siteToolBody body = nullptr) {
  return siteToolRequest(
      std::move(method),
      [suffix = std::move(suffix)](const Value& args) -> base::Result<std::string> {
        auto siteID = requiredPathSegment(args, "siteId");
        if (!siteID.ok()) return siteID.err();
        return session::sitePath(*siteID, suffix);
      },
      std::move(body));
}

siteToolCall tenantDomainRequest(std::string action, siteToolBody body) {
  return siteToolRequest(
      "POST",
      [action = std::move(action)](const Value& args) -> base::Result<std::string> {
        auto domainID = requiredPathSegment(args, "domainId");
        if (!domainID.ok()) return domainID.err();
        return system::tenantDomainPath(*domainID, action);
      },
      std::move(body));
}

base::Result<std::optional<Value>> siteEmptyBody(const Value&) { return std::optional<Value>(Value::object()); }

base::Result<std::optional<Value>> sitePatchsetBody(const Value& args) {
  auto it = args.find("patchset");
  if (it == args.end()) return base::newError("patchset is required");
  return std::optional<Value>(*it);
}

base::Result<std::optional<Value>> siteDependencyAddBody(const Value& args) {
  auto name = requiredString(args, "name");
  if (!name.ok()) return name.err();
  return std::optional<Value>(Value{{"name", *name}, {"version", optionalString(args, "version", "latest")}});
}

base::Result<std::optional<Value>> sitePublishBody(const Value& args) {
  auto release = requiredString(args, "release");
  if (!release.ok()) return release.err();
  return std::optional<Value>(Value{{"version", *release}});
}

base::Result<std::optional<Value>> tenantDomainCreateBody(const Value& args) {
  auto domain = requiredString(args, "domain");
  if (!domain.ok()) return domain.err();
  return std::optional<Value>(
      Value{{"domainInput", *domain}, {"appSurface", optionalString(args, "appSurface", "cms_public")}});
}

base::Result<std::optional<Value>> tenantDomainTokenBody(const Value& args) {
  auto token = requiredString(args, "token");
  if (!token.ok()) return token.err();
  return std::optional<Value>(Value{{"token", *token}});
}

base::Result<std::optional<Value>> siteDomainBindBody(const Value& args) {
  auto siteID = requiredString(args, "siteId");
  if (!siteID.ok()) return siteID.err();
  auto domainID = requiredString(args, "tenantDomainId");
  if (!domainID.ok()) return domainID.err();
  auto primary = args.find("isPrimary");
  const bool isPrimary = primary == args.end() || !primary->is_boolean() || primary->get<bool>();
  return std::optional<Value>(Value{{"siteId", *siteID}, {"tenantDomainId", *domainID}, {"isPrimary", isPrimary}});
}

// Tools whose handlers read two named strings before their own call.
siteToolCall siteArchiveCall(const char* second,
                             std::function<base::Result<toolValue>(const core::commandEnv&, const std::string&,
                                                                   const std::string&)>
                                 call) {
  return [second, call = std::move(call)](const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
    auto siteID = requiredPathSegment(args, "siteId");
    if (!siteID.ok()) return siteID.err();
    auto value = requiredString(args, second);
    if (!value.ok()) return value.err();
    return call(env, *siteID, *value);
  };
}

std::vector<siteToolRow> siteToolRows() {
  const siteToolProperty site{"siteId"};
  const siteToolProperty reviewWindow{"reviewWindow"};
  std::vector<siteToolRow> rows;
  rows.push_back({"corvane_sites_skill", "Corvane Sites Skill",
                  "Return the agent-oriented Corvane site development workflow instructions.", false,
                  siteToolInput({}, {}), [](const core::commandEnv&, const Value&) -> base::Result<toolValue> {
                    for (const auto& skill : builtinSkills()) {
                      if (skill.ID == "sites") return toolValue::text(skill.Content);
                    }
                    return base::newError("sites skill missing");
                  }});
  rows.push_back({"corvane_sites_list", "List Sites", "List CMS sites visible to the selected corvi tenant profile.",
                  false, siteToolInput({}, {}),
                  siteToolRequest("GET", siteToolFixedPath("/api/v1/cms/sites"))});
  rows.push_back({"corvane_site_readiness", "Site Developer Readiness",
                  "Return authoring and preview prerequisites for one CMS site. Build and publication state belong "
                  "to corvane_site_operations_readiness.",
                  false, siteToolInput({site}, {}), siteRequest("GET", "developer-readiness")});
  rows.push_back({"corvane_site_tessary", "Site Tessary",
                  "Return tessary state, allowed folders, domains, dev session, build, releases, SFTP hints, and "
                  "readiness.",
                  false, siteToolInput({site}, {}), siteRequest("GET", "tessary")});
  rows.push_back({"corvane_site_structure_guide", "Site Structure Guide",
                  "Return the server-owned site project structure contract for directories, page types, templates, "
                  "pages, file content components, assets, defaultPage root URL semantics, navigation template "
                  "links, minimal files, and guardrails.",
                  false, siteToolInput({site}, {}), siteRequest("GET", "structure-guide")});
  rows.push_back({"corvane_site_files_tree", "Site File Tree",
                  "List project files in the selected site's allowed developer tessary.", false,
                  siteToolInput({site}, {}), siteRequest("GET", "files/tree")});
  rows.push_back({"corvane_site_file_get", "Read Site File",
                  "Read one text file from the selected site's allowed developer tessary.", false,
                  siteToolInput({site, {"path"}}, {}), siteArchiveCall("path", callSiteFileGet)});
  rows.push_back({"corvane_site_files_apply", "Apply Site File Patchset",
                  "Apply an explicit batch of site project file changes (create, update, upsert, delete). Requires "
                  "an active dev session and server-side file guards.",
                  true, siteToolInput({site, {"patchset"}}, {}), siteRequest("POST", "files/batch", sitePatchsetBody)});
  rows.push_back({"corvane_site_validate", "Validate Site",
                  "Run the side-effect-free site developer validation endpoint.", false, siteToolInput({site}, {}),
                  siteRequest("POST", "validate", siteEmptyBody)});
  rows.push_back({"corvane_site_backup_save", "Save Site Backup",
                  "Save a server-generated ZIP backup of the selected site's allowed developer tessary files to a "
                  "local path.",
                  true, siteToolInput({site, {"output"}}, {}), siteArchiveCall("output", callSiteBackupSave)});
  rows.push_back({"corvane_site_restore_preview", "Preview Site Restore",
                  "Upload a local site backup ZIP to the server and return the server-calculated dry-run restore "
                  "plan.",
                  false, siteToolInput({site, {"input"}}, {}),
                  siteArchiveCall("input", [](const core::commandEnv& env, const std::string& id,
                                              const std::string& input) { return callSiteRestore(env, id, input, false); })});
  rows.push_back({"corvane_site_restore_apply", "Apply Site Restore",
                  "Upload a local site backup ZIP and ask the server to apply the exact restore. Requires an active "
                  "dev session.",
                  true, siteToolInput({site, {"input"}}, {}),
                  siteArchiveCall("input", [](const core::commandEnv& env, const std::string& id,
                                              const std::string& input) { return callSiteRestore(env, id, input, true); })});
  rows.push_back({"corvane_site_dev_start", "Start Site Dev Session",
                  "Start or extend a site dev session. Use corvane_site_preview_link_request when the user needs a "
                  "browser handoff link.",
                  true, siteToolInput({site}, {reviewWindow, {"host", "Optional site host for preview handoff."}}),
                  callSiteDevStart});
  rows.push_back(
      {"corvane_site_preview_link_request", "Request Site Preview Link",
       "Request a browser handoff link for site preview after user intent is clear. For consumer=anonymous, "
       "redirectPath must match previewHandoff.publicTargets from the site tessary. Server-side guards enforce "
       "site:view-dev, host binding, consumer mode, and page-access separation.",
       true,
       siteToolInput({site},
                     {{"host", "Optional site host for preview handoff. Defaults to the server-selected primary site host."},
                      {"consumer"}, {"redirectPath"}, reviewWindow, {"mode"}}),
       [](const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
         auto answer = callSitePreviewLinkRequest(env, args);
         if (!answer.ok()) return answer.err();
         return toolValue::json(*answer);
       }});
  rows.push_back({"corvane_site_dependencies_status", "Site ESM Dependencies Status",
                  "Return package.json, lock, node_modules, and last sync job status for site ESM dependencies.", false,
                  siteToolInput({site}, {}), siteRequest("GET", "dependencies")});
  rows.push_back({"corvane_site_dependencies_add", "Add Site ESM Dependency",
                  "Add or update one browser ESM dependency in the root package.json. Requires an active dev session.",
                  true, siteToolInput({site, {"name"}}, {{"version"}}),
                  siteRequest("POST", "dependencies/add", siteDependencyAddBody)});
  rows.push_back({"corvane_site_dependencies_sync", "Sync Site ESM Dependencies",
                  "Start the server-side dependency sync job that materializes package.json dependencies into "
                  "node_modules. Requires an active dev session.",
                  true, siteToolInput({site}, {}), siteRequest("POST", "dependencies/sync", siteEmptyBody)});
  rows.push_back({"corvane_site_build", "Build Site",
                  "Trigger a site build and retain the returned attemptId. Match build status to that attemptId; on "
                  "failure report only failure.code, failure.retryable, and the attemptId. Never retry or publish "
                  "automatically.",
                  true, siteToolInput({site}, {}), siteRequest("POST", "build", siteEmptyBody)});
  rows.push_back({"corvane_site_publish", "Publish Site Release",
                  "Publish an explicit built site release. Use only after direct user approval.", true,
                  siteToolInput({site, {"release"}}, {}), siteRequest("POST", "releases/publish", sitePublishBody)});
  rows.push_back({"corvane_site_operations_readiness", "Site Operations Readiness",
                  "Return server-authoritative publication checks for site domain binding, DNS, HTTPS, build, and "
                  "live release state using stable redacted reason codes.",
                  false, siteToolInput({site}, {}), siteRequest("GET", "operations-readiness")});
  rows.push_back({"corvane_tenant_domain_create", "Create Tenant Domain",
                  "Create a tenant domain through the server API. Defaults to cms_public.", true,
                  siteToolInput({{"domain"}}, {{"appSurface"}}),
                  siteToolRequest("POST", siteToolFixedPath("/api/v1/tenant-domains"), tenantDomainCreateBody)});
  rows.push_back({"corvane_tenant_domain_start_verification", "Start Tenant Domain Verification",
                  "Prepare DNS TXT verification for one tenant domain.", true, siteToolInput({{"domainId"}}, {}),
                  tenantDomainRequest("start-verification", siteEmptyBody)});
  rows.push_back({"corvane_tenant_domain_verify_dns", "Verify Tenant Domain DNS",
                  "Ask the server to verify the DNS TXT proof for one tenant domain.", true,
                  siteToolInput({{"domainId"}, {"token"}}, {}), tenantDomainRequest("verify-dns", tenantDomainTokenBody)});
  rows.push_back({"corvane_site_domain_bind", "Bind Tenant Domain To Site",
                  "Bind a verified cms_public tenant domain to a CMS site.", true,
                  siteToolInput({{"siteId", "CMS site UUID."}, {"tenantDomainId"}}, {{"isPrimary"}}),
                  siteToolRequest("POST", siteToolFixedPath("/api/v1/cms/domains"), siteDomainBindBody)});
  return rows;
}

}  // namespace

std::vector<Tool> siteTools(const corviMCPServer& server) {
  const corviMCPServer* s = &server;
  std::vector<Tool> tools;
  for (auto& row : siteToolRows()) {
    Tool tool;
    tool.Name = row.name;
    tool.Title = row.title;
    tool.Description = row.description;
    tool.InputSchema = std::move(row.input);
    tool.Call = [s, call = std::move(row.call)](const base::Context& ctx, const Value& args) {
      return call(s->callEnv(ctx), args);
    };
    tools.push_back(row.gated ? mcpcontract::approvalRequiredTool(std::move(tool)) : std::move(tool));
  }
  return tools;
}

}  // namespace corvi::mcp
