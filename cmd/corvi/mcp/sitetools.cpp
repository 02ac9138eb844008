/*
 * Defines the site and tenant domain tools as a table of rows, each joining a name, the texts an
 * agent reads, an input schema, an approval gate and a handler. Most handlers are closures from a
 * few small factories: they read and check the arguments, let a builder from the sites or system
 * code make the API call, and pass that to sendCall. Tools that touch local files or need more
 * than one request hand over to the functions of sitefiletools instead. A required argument that
 * is missing ends the handler before a request is made. siteTools turns the rows into the tools of
 * one server.
 */
#include "cmd/corvi/mcp/sitetools.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/sitefiletools.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/toolrow.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/sites/calls.h"
#include "cmd/corvi/system/domains.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

using siteToolCall = toolHandler;

// Reads "siteId" as one path segment, then sends the call the family builds
// for it (and for the other arguments, read after the id); the decoded
// answer is the tool's result.
siteToolCall siteIDCallWith(
    std::function<base::Result<request::apiCall>(const std::string& siteID, const Value& args)> call) {
  // The builder runs only once the id is valid, so it can put the id into a path without checking
  // it again. Its Result goes to sendCall unopened, which lets a builder report a bad argument
  // simply by returning an error. The builder is moved into the closure because the handler
  // outlives this function and may run many times.
  return [call = std::move(call)](const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
    auto siteID = requiredPathSegment(args, "siteId");
    if (!siteID.ok()) return siteID.err();
    return sendCall(env, call(*siteID, args));
  };
}

// Adapts a builder that needs nothing but the id, so that sites functions can be named directly in
// the table. The view points into the string owned by the running handler, so a builder must copy
// what it wants to keep.
siteToolCall siteIDCall(std::function<base::Result<request::apiCall>(std::string_view siteID)> call) {
  return siteIDCallWith([call = std::move(call)](const std::string& siteID, const Value&) { return call(siteID); });
}

// Covers the tools that fetch one document about a site. They differ only in the siteDocument
// value, which is copied into the closure.
siteToolCall siteStateTool(sites::siteDocument what) {
  return siteIDCall([what](std::string_view siteID) { return sites::siteStateCall(siteID, what); });
}

// Looks only for the presence of the key; the shape of the batch is not examined here. The value
// is encoded back to JSON text and becomes the body, so {"changes":[]} is handed on as that same
// object.
base::Result<request::apiCall> sitePatchsetCall(const std::string& siteID, const Value& args) {
  auto it = args.find("patchset");
  if (it == args.end()) return base::newError("patchset is required");
  return sites::siteFilesBatchCall(siteID, base::json::encode(*it));
}

// Without a version argument the builder gets "latest", the default that the tool's schema text
// promises; the two have to change together. The sites:: prefix on the call is needed, because the
// bare name in here means this function.
base::Result<request::apiCall> siteDependencyAddCall(const std::string& siteID, const Value& args) {
  auto name = requiredString(args, "name");
  if (!name.ok()) return name.err();
  return sites::siteDependencyAddCall(siteID, *name, optionalString(args, "version", "latest"));
}

// The release has no fallback: a call without one fails instead of publishing some release the
// caller did not name. As above, the sites:: prefix selects the builder rather than this function.
base::Result<request::apiCall> sitePublishCall(const std::string& siteID, const Value& args) {
  auto release = requiredString(args, "release");
  if (!release.ok()) return release.err();
  return sites::sitePublishCall(siteID, *release);
}

// Does not go through siteIDCallWith because a tenant domain belongs to no site at this point. A
// surface that was not given is passed on as an empty string, so the default is not chosen in this
// function.
base::Result<toolValue> tenantDomainCreate(const core::commandEnv& env, const Value& args) {
  auto domain = requiredString(args, "domain");
  if (!domain.ok()) return domain.err();
  return sendCall(env, system::tenantDomainCreateCall(*domain, optionalString(args, "appSurface", "")));
}

// An action on one tenant domain; verify-dns also reads its token.
siteToolCall tenantDomainAction(std::string action, bool withToken) {
  // Both captured values are fixed when the table is built; an agent supplies only the domain id
  // and, for some actions, the token.
  return [action = std::move(action), withToken](const core::commandEnv& env,
                                                 const Value& args) -> base::Result<toolValue> {
    auto domainID = requiredPathSegment(args, "domainId");
    if (!domainID.ok()) return domainID.err();
    // Stays empty for actions that take no token, so the builder can tell "no token" from a token
    // with a value.
    std::optional<std::string> token;
    if (withToken) {
      // With withToken set, a missing token is an error here and no request is made. Without it, a
      // token argument is not even read.
      auto given = requiredString(args, "token");
      if (!given.ok()) return given.err();
      token = std::move(*given);
    }
    // The action is copied because the handler can be called again and needs it each time. The
    // token belongs to this one call and can be moved.
    return sendCall(env, system::tenantDomainActionCall(*domainID, action, std::move(token)));
  };
}

// Both ids are read as required strings, not as path segments, and the site id is checked first,
// so a call lacking both reports siteId.
base::Result<toolValue> siteDomainBind(const core::commandEnv& env, const Value& args) {
  auto siteID = requiredString(args, "siteId");
  if (!siteID.ok()) return siteID.err();
  auto domainID = requiredString(args, "tenantDomainId");
  if (!domainID.ok()) return domainID.err();
  auto primary = args.find("isPrimary");
  // Only a JSON false gives false. A missing key, true, or a value of another type such as "no" or
  // 0 all give true. The order of the tests matters: the end() check must come before the iterator
  // is dereferenced, and the type check before the value is read as a boolean.
  const bool isPrimary = primary == args.end() || !primary->is_boolean() || primary->get<bool>();
  return sendCall(env, system::siteDomainBindCall(*siteID, *domainID, isPrimary));
}

// Tools whose handlers read two named strings before their own call.
siteToolCall siteArchiveCall(const char* second,
                             std::function<base::Result<toolValue>(const core::commandEnv&, const std::string&,
                                                                   const std::string&)>
                                 call) {
  // Unlike siteIDCallWith, the wrapped function returns a finished tool result, since it makes its
  // own requests or handles files. `second` names the argument to read and is kept as a bare
  // pointer, so it must outlive the handler; the rows below pass string literals, which do.
  return [second, call = std::move(call)](const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
    auto siteID = requiredPathSegment(args, "siteId");
    if (!siteID.ok()) return siteID.err();
    auto value = requiredString(args, second);
    if (!value.ok()) return value.err();
    return call(env, *siteID, *value);
  };
}

// In inputSchema the first list holds the required properties and the second the optional ones. A
// property name has to match the string its handler reads, because nothing ties the two together
// at compile time. A row without .gate or .input keeps the default of toolRow, so a new tool that
// changes something must ask for approval explicitly.
std::vector<toolRow> siteToolRows() {
  using mcpcontract::inputSchema;
  using mcpcontract::stringSchema;
  using mcpcontract::toolGate;
  // Shared by the rows whose handlers read "siteId" as a path segment, so that they describe it in
  // the same words.
  const mcpcontract::schemaProperty site{"siteId", stringSchema("CMS site UUID or slug.")};
  // The default named in this text is applied elsewhere, by the dev start and preview link
  // handlers, which fall back to "7d". Changing one means changing the others.
  const mcpcontract::schemaProperty reviewWindow{"reviewWindow",
                                                 stringSchema("Review window such as 7d or 21d. Defaults to 7d.")};
  // Matches the "domainId" that tenantDomainAction reads. The bind tool names the same kind of id
  // "tenantDomainId" and declares its own property.
  const mcpcontract::schemaProperty tenantDomainID{"domainId", stringSchema("Tenant domain UUID.")};
  std::vector<toolRow> rows;
  rows.push_back({.name = "corvane_sites_skill",
                  .title = "Corvane Sites Skill",
                  .description = "Return the agent-oriented Corvane site development workflow instructions.",
                  .handler = skillTextHandler("sites")});
  // Takes no arguments; which sites are listed depends on the environment the command runs in, so
  // the handler ignores its second parameter.
  rows.push_back(
      {.name = "corvane_sites_list",
       .title = "List Sites",
       .description = "List CMS sites visible to the selected corvi tenant profile.",
       .handler = [](const core::commandEnv& env, const Value&) { return sendCall(env, sites::sitesListCall()); }});
  rows.push_back({.name = "corvane_site_readiness",
                  .title = "Site Developer Readiness",
                  .description = "Return authoring and preview prerequisites for one CMS site. Build and publication "
                                 "state belong to corvane_site_operations_readiness.",
                  .input = inputSchema({site}),
                  .handler = siteStateTool(sites::siteDocument::developerReadiness)});
  // Returns the document that the preview link tool fetches itself for anonymous links, so an
  // agent can read the publicTargets paths here before it asks for one.
  rows.push_back({.name = "corvane_site_tessary",
                  .title = "Site Tessary",
                  .description = "Return tessary state, allowed folders, domains, dev session, build, releases, SFTP "
                                 "hints, and readiness.",
                  .input = inputSchema({site}),
                  .handler = siteStateTool(sites::siteDocument::tessary)});
  rows.push_back({.name = "corvane_site_structure_guide",
                  .title = "Site Structure Guide",
                  .description = "Return the server-owned site project structure contract for directories, page "
                                 "types, templates, pages, file content components, assets, defaultPage root URL "
                                 "semantics, navigation template links, minimal files, and guardrails.",
                  .input = inputSchema({site}),
                  .handler = siteStateTool(sites::siteDocument::structureGuide)});
  // The builder already has the signature siteIDCall expects, so it is passed without a lambda.
  rows.push_back({.name = "corvane_site_files_tree",
                  .title = "Site File Tree",
                  .description = "List project files in the selected site's allowed developer tessary.",
                  .input = inputSchema({site}),
                  .handler = siteIDCall(sites::siteFilesTreeCall)});
  // siteArchiveCall serves here as well: it reads any second required string, in this case the
  // file path. The answer gains an "etag" in its data, which a plain siteIDCall would drop along
  // with the other headers.
  rows.push_back({.name = "corvane_site_file_get",
                  .title = "Read Site File",
                  .description = "Read one text file from the selected site's allowed developer tessary.",
                  .input = inputSchema({site, {"path", stringSchema("Tessary-relative file path.")}}),
                  .handler = siteArchiveCall("path", callSiteFileGet)});
  // Changes project files, hence the gate. The patchset is declared as an object, while the rules
  // for single changes are only described in the text and left to the server.
  rows.push_back({.name = "corvane_site_files_apply",
                  .title = "Apply Site File Patchset",
                  .description = "Apply an explicit batch of site project file changes (create, update, upsert, "
                                 "delete). Requires an active dev session and server-side file guards.",
                  .input = inputSchema({site,
                                        {"patchset", mcpcontract::objectValueSchema(
                                                         "Batch request body, usually {\"changes\":[...]}. Delete "
                                                         "changes require ifMatch.")}}),
                  .gate = toolGate::approval,
                  .handler = siteIDCallWith(sitePatchsetCall)});
  rows.push_back({.name = "corvane_site_validate",
                  .title = "Validate Site",
                  .description = "Run the side-effect-free site developer validation endpoint.",
                  .input = inputSchema({site}),
                  .handler = siteStateTool(sites::siteDocument::validate)});
  // The approval covers the write to a local path, where an earlier file may be replaced. Without
  // the gate an agent could overwrite files unasked.
  rows.push_back({.name = "corvane_site_backup_save",
                  .title = "Save Site Backup",
                  .description = "Save a server-generated ZIP backup of the selected site's allowed developer "
                                 "tessary files to a local path.",
                  .input = inputSchema({site, {"output", stringSchema("Local ZIP path to write.")}}),
                  .gate = toolGate::approval,
                  .handler = siteArchiveCall("output", callSiteBackupSave)});
  rows.push_back({.name = "corvane_site_restore_preview",
                  .title = "Preview Site Restore",
                  .description = "Upload a local site backup ZIP to the server and return the server-calculated "
                                 "dry-run restore plan.",
                  .input = inputSchema({site, {"input", stringSchema("Local backup ZIP path to upload.")}}),
                  .handler = siteArchiveCall(
                      "input", [](const core::commandEnv& env, const std::string& id, const std::string& input) {
                        // false asks for the plan only, which is why this row has no gate. The
                        // flag and the gate must stay in step: passing true here would apply a
                        // restore without approval.
                        return callSiteRestore(env, id, input, false);
                      })});
  // Independent of the preview: the archive is read from disk and uploaded again, and nothing is
  // remembered between the two tools. If the file changes in between, the applied content is not
  // what the plan was calculated from.
  rows.push_back({.name = "corvane_site_restore_apply",
                  .title = "Apply Site Restore",
                  .description = "Upload a local site backup ZIP and ask the server to apply the exact restore. "
                                 "Requires an active dev session.",
                  .input = inputSchema({site, {"input", stringSchema("Local backup ZIP path to upload.")}}),
                  .gate = toolGate::approval,
                  .handler = siteArchiveCall(
                      "input", [](const core::commandEnv& env, const std::string& id, const std::string& input) {
                        // true selects the restore itself instead of the plan.
                        return callSiteRestore(env, id, input, true);
                      })});
  // The handler already has the shape of a toolHandler and reads its own arguments. Giving a host
  // makes it send a second request for a preview link, under the approval given for this tool.
  rows.push_back({.name = "corvane_site_dev_start",
                  .title = "Start Site Dev Session",
                  .description = "Start or extend a site dev session. Use corvane_site_preview_link_request when the "
                                 "user needs a browser handoff link.",
                  .input = inputSchema({site}, {reviewWindow,
                                                {"host", stringSchema("Optional site host for preview handoff.")}}),
                  .gate = toolGate::approval,
                  .handler = callSiteDevStart});
  // Site id aside, all arguments are optional, and the handler fills in dev, authenticated, "/"
  // and 7d. These texts repeat those defaults, so they must follow any change there.
  rows.push_back(
      {.name = "corvane_site_preview_link_request",
       .title = "Request Site Preview Link",
       .description = "Request a browser handoff link for site preview after user intent is clear. For "
                      "consumer=anonymous, redirectPath must match previewHandoff.publicTargets from the site "
                      "tessary. Server-side guards enforce site:view-dev, host binding, consumer mode, and "
                      "page-access separation.",
       .input = inputSchema(
           {site},
           {{"host", stringSchema("Optional site host for preview handoff. Defaults to the server-selected primary "
                                  "site host.")},
            {"consumer", stringSchema("Preview consumer: anonymous for customer links without login or "
                                      "authenticated for reviewers with login. Defaults to authenticated.")},
            {"redirectPath", stringSchema("Site-local path opened after the handoff is redeemed. Defaults to /. For "
                                          "anonymous links this must be one of tessary "
                                          "previewHandoff.publicTargets[].path.")},
            reviewWindow,
            {"mode", stringSchema("Preview mode. Defaults to dev.")}}),
       .gate = toolGate::approval,
       .handler = [](const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
         // The request function returns bare JSON, because dev start nests the same answer under
         // "previewHandoff". This lambda only adds the wrapping that a tool result needs.
         auto answer = callSitePreviewLinkRequest(env, args);
         if (!answer.ok()) return answer.err();
         return toolValue::json(*answer);
       }});
  rows.push_back({.name = "corvane_site_dependencies_status",
                  .title = "Site ESM Dependencies Status",
                  .description = "Return package.json, lock, node_modules, and last sync job status for site ESM "
                                 "dependencies.",
                  .input = inputSchema({site}),
                  .handler = siteIDCall(sites::siteDependencyStatusCall)});
  // Goes through siteIDCallWith since its builder reads a name and a version besides the id.
  // Adding and syncing are separate tools with an approval each.
  rows.push_back({.name = "corvane_site_dependencies_add",
                  .title = "Add Site ESM Dependency",
                  .description = "Add or update one browser ESM dependency in the root package.json. Requires an "
                                 "active dev session.",
                  .input = inputSchema({site, {"name", stringSchema("npm package name.")}},
                                       {{"version", stringSchema("Version constraint. Defaults to latest.")}}),
                  .gate = toolGate::approval,
                  .handler = siteIDCallWith(siteDependencyAddCall)});
  rows.push_back({.name = "corvane_site_dependencies_sync",
                  .title = "Sync Site ESM Dependencies",
                  .description = "Start the server-side dependency sync job that materializes package.json "
                                 "dependencies into node_modules. Requires an active dev session.",
                  .input = inputSchema({site}),
                  .gate = toolGate::approval,
                  .handler = siteIDCall(sites::siteDependencySyncCall)});
  // The text tells the agent how to follow up, as the handler only sends the build call and
  // returns its answer; it neither waits for the build nor looks at its status.
  rows.push_back({.name = "corvane_site_build",
                  .title = "Build Site",
                  .description = "Trigger a site build and retain the returned attemptId. Match build status to that "
                                 "attemptId; on failure report only failure.code, failure.retryable, and the "
                                 "attemptId. Never retry or publish automatically.",
                  .input = inputSchema({site}),
                  .gate = toolGate::approval,
                  .handler = siteIDCall(sites::siteBuildCall)});
  rows.push_back({.name = "corvane_site_publish",
                  .title = "Publish Site Release",
                  .description = "Publish an explicit built site release. Use only after direct user approval.",
                  .input = inputSchema({site, {"release", stringSchema("Exact release version to publish.")}}),
                  .gate = toolGate::approval,
                  .handler = siteIDCallWith(sitePublishCall)});
  // Asks for a different siteDocument than corvane_site_readiness: that one covers authoring and
  // preview, this one publication. Swapping the two values would still compile, so the pairing of
  // name and document needs care.
  rows.push_back({.name = "corvane_site_operations_readiness",
                  .title = "Site Operations Readiness",
                  .description = "Return server-authoritative publication checks for site domain binding, DNS, "
                                 "HTTPS, build, and live release state using stable redacted reason codes.",
                  .input = inputSchema({site}),
                  .handler = siteStateTool(sites::siteDocument::operationsReadiness)});
  rows.push_back(
      {.name = "corvane_tenant_domain_create",
       .title = "Create Tenant Domain",
       .description = "Create a tenant domain through the server API. Defaults to cms_public.",
       .input = inputSchema({{"domain", stringSchema("Domain name or URL to normalize server-side.")}},
                            {{"appSurface", stringSchema("Optional surface, usually cms_public or backend_admin.")}}),
       .gate = toolGate::approval,
       .handler = tenantDomainCreate});
  // The false keeps the token out of this action, in line with a schema that does not offer one.
  rows.push_back({.name = "corvane_tenant_domain_start_verification",
                  .title = "Start Tenant Domain Verification",
                  .description = "Prepare DNS TXT verification for one tenant domain.",
                  .input = inputSchema({tenantDomainID}),
                  .gate = toolGate::approval,
                  .handler = tenantDomainAction("start-verification", false)});
  // The schema's required token and the true below belong together: dropping the property alone
  // would leave a tool that fails for want of an argument it never mentions.
  rows.push_back(
      {.name = "corvane_tenant_domain_verify_dns",
       .title = "Verify Tenant Domain DNS",
       .description = "Ask the server to verify the DNS TXT proof for one tenant domain.",
       .input = inputSchema({tenantDomainID,
                             {"token", stringSchema("Verification token returned by start verification.")}}),
       .gate = toolGate::approval,
       .handler = tenantDomainAction("verify-dns", true)});
  // Declares its own siteId instead of the shared property, because this text asks for a UUID
  // where the shared one also allows a slug.
  rows.push_back(
      {.name = "corvane_site_domain_bind",
       .title = "Bind Tenant Domain To Site",
       .description = "Bind a verified cms_public tenant domain to a CMS site.",
       .input = inputSchema(
           {{"siteId", stringSchema("CMS site UUID.")}, {"tenantDomainId", stringSchema("Tenant domain UUID.")}},
           {{"isPrimary", mcpcontract::booleanSchema("Whether the domain should be primary. Defaults to true.")}}),
       .gate = toolGate::approval,
       .handler = siteDomainBind});
  return rows;
}

}  // namespace

// The rows are built afresh on each call, so servers share no handlers or captured state. A server
// takes this function as one of its tool families.
std::vector<Tool> siteTools(const corviMCPServer& server) { return toolsOf(server, siteToolRows()); }

}  // namespace corvi::mcp
