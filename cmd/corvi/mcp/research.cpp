/*
 * Defines the tools an agent uses to look around: each table row pairs a name and schemas with a
 * handler, and toolsOf turns the rows into tools for the given server. Handlers check their
 * arguments first, then select a target or session where they need one, and finally wrap the
 * fetched view or the error as a tool result. The context and skill tools answer from local data,
 * while the others ask the server. There is no shared mutable state here; everything a handler
 * needs comes in through the command environment and the arguments.
 */
#include "cmd/corvi/mcp/research.h"

#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/diagnostics/guides.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/toolrow.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/request/discovery.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/resourcediscovery.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/session/discovery.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

// The output of a tool whose answer has no fixed shape.
Value researchOpenOutput() { return mcpcontract::openObjectSchema(); }

Value researchGuideIDProperty() { return mcpcontract::stringSchema("Operation guide ID."); }

// A cut-down form of a skill for the list tool; the full record comes from researchSkillShow.
struct researchSkillSummary {
  std::string ID;
  std::string Title;
};
CORVI_JSON_RECORD(researchSkillSummary, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Title, "title"))

struct researchSkillsList {
  std::vector<researchSkillSummary> Skills;
};
CORVI_JSON_RECORD(researchSkillsList, CORVI_JSON_FIELD(Skills, "skills"))

struct researchGuidesView {
  std::vector<diagnostics::guideSummaryView> Guides;  // [] when the server sent no list
};
CORVI_JSON_RECORD(researchGuidesView, CORVI_JSON_FIELD(Guides, "guides"))

base::Result<toolValue> researchDiscovery(const core::commandEnv& env) {
  // Only a target is selected here and no session is prepared, so discovery works before the user
  // has logged in.
  auto target = session::selectDiscoveryTarget(env);
  if (!target.ok()) return target.err();
  auto fetched = request::fetchPublicDiscovery(env.ctx, env.a->httpClient, target->url);
  // The fetch hands back an error and a view side by side, not a Result, so the error must be
  // tested before the view is used.
  if (fetched.err) return fetched.err;
  return toolValue::record(fetched.view);
}

// Both arguments are checked before the entrypoint is resolved, so a malformed call is answered
// without any lookup. Resolving turns the entrypoint ID and the "name=value" texts into the
// metadata URL, and the fetch then uses a session prepared for it.
base::Result<toolValue> researchResourceMeta(const core::commandEnv& env, const Value& args) {
  auto entrypointID = requiredString(args, "entrypointId");
  if (!entrypointID.ok()) return entrypointID.err();
  auto params = mcpRouteParams(args);
  if (!params.ok()) return params.err();
  auto metaURL = request::resolveResourceMetaTarget(env, *entrypointID, *params);
  if (!metaURL.ok()) return metaURL.err();
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  return recordResult(request::fetchResourceMeta(env.ctx, env.a->httpClient, *metaURL, *sess));
}

// Searches the built-in table for an exact match on the ID that requiredString returned. An ID
// that is not there yields an ArgumentError, the same kind as for a malformed argument, so the
// agent can read the reason.
base::Result<toolValue> researchSkillShow(const Value& args) {
  auto id = requiredString(args, "skillId");
  if (!id.ok()) return id.err();
  for (const auto& skill : builtinSkills()) {
    if (skill.ID == *id) return toolValue::record(skill);
  }
  return mcpcontract::NewArgumentError("unknown skill");
}

base::Result<toolValue> researchGuidesList(const core::commandEnv& env) {
  auto guides = diagnostics::fetchGuides(env);
  // A failed fetch is an error, but a successful answer without a list is not: it goes on as an
  // empty list, and the agent sees {"guides":[]}.
  if (!guides.ok()) return guides.err();
  // The advertised output schema requires a list.
  return toolValue::record(researchGuidesView{guides->value_or(std::vector<diagnostics::guideSummaryView>{})});
}

base::Result<toolValue> researchGuideShow(const core::commandEnv& env, const Value& args) {
  // The ID becomes part of a URL path, hence requiredPathSegment instead of requiredString: "."
  // and ".." are refused before a request is made.
  auto id = requiredPathSegment(args, "guideId");
  if (!id.ok()) return id.err();
  return recordResult(diagnostics::fetchGuide(env, *id));
}

// Serves both the check and the dry run. The action is the part of the request that tells them
// apart, and it ends up as the last segment of the path, as in guides/g/dry-run.
base::Result<toolValue> researchGuideCheck(const core::commandEnv& env, const Value& args, std::string_view action) {
  auto id = requiredPathSegment(args, "guideId");
  if (!id.ok()) return id.err();
  // Stays null unless the caller sent an object, so a call without context posts {"context":null}
  // and the member is present either way.
  Value context = nullptr;
  if (auto it = args.find("context"); it != args.end() && it->is_object()) context = *it;
  // The callback builds the body. It refers to the local context and moves it out, so it has to
  // run before this function returns and gives the full body on its first run only.
  return recordResult(diagnostics::requestGuideCheck(env, *id, action, [&] {
    return base::Result<std::optional<Value>>(Value{{"context", std::move(context)}});
  }));
}

// Builds the row for one of the two guide check tools, so that their schemas and description
// cannot drift apart. The handler keeps its own copy of the action, because it is called long
// after this function has returned.
toolRow guideCheckRow(std::string name, std::string title, std::string action) {
  return {.name = std::move(name),
          .title = std::move(title),
          .description = "Check a guide context without executing guide steps or changing server state.",
          .input = mcpcontract::inputSchema(
              {{"guideId", researchGuideIDProperty()}},
              {{"context", mcpcontract::openObjectSchema("Guide context checked structurally by the server.")}}),
          .handler = [action = std::move(action)](const core::commandEnv& env, const Value& args) {
            return researchGuideCheck(env, args, action);
          },
          .output = researchOpenOutput()};
}

}  // namespace

base::Result<Value> safeContext(const core::commandEnv& env) {
  auto selected = request::selectProfile(env, "discovery");
  if (!selected.ok()) return selected.err();
  auto parsed = base::url::parse(selected->baseURL);
  if (!parsed.ok()) return parsed.err();
  parsed->user.reset();  // a password in the stored URL is no business of the agent
  // A profile that is not stored is no error here: with the host given by flag there may be none,
  // and tenantId and identityId are then empty texts.
  auto [profile, found] = selected->local.config.profile(selected->name);
  (void)found;
  // An expected tenant that contradicts the stored one fails the call, so the agent is not told it
  // works for a tenant the user did not mean.
  if (auto err = core::validateExpectedTenant(env.root->tenantID, profile.ActiveTenantID)) return err;
  return Value{{"apiMajor", "v1"},
               {"host", parsed->string()},
               {"identityId", base::trimSpace(profile.IdentityID)},
               {"profileAlias", selected->name},
               {"tenantId", base::trimSpace(profile.ActiveTenantID)}};
}

// Absent and null both mean no parameters. For {"b":" 2 ","a":"1"} the result is "a=1", "b=2":
// values are trimmed, names are taken as they are, and the first bad member ends the loop with an
// error that names it.
base::Result<std::vector<std::string>> mcpRouteParams(const Value& args) {
  std::vector<std::string> out;
  auto it = args.find("routeParams");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_object()) return mcpcontract::NewArgumentError("routeParams must be an object");
  for (const auto& [name, value] : it->items()) {  // members in ascending byte order
    // A value that is not a string is treated as empty, so numbers, booleans and blank texts all
    // meet the same refusal below.
    std::string trimmed = value.is_string() ? base::trimSpace(value.get_ref<const std::string&>()) : "";
    if (trimmed.empty()) return mcpcontract::NewArgumentError("routeParams." + name + " must be a non-empty string");
    // The values fill placeholders in a URL path, where "." and ".." would be read as steps
    // between directories instead of as names.
    if (auto err = refuseDotSegment("routeParams." + name, trimmed)) return err;
    out.push_back(name + "=" + trimmed);
  }
  return out;
}

std::vector<Tool> researchTools(const corviMCPServer& server) {
  using mcpcontract::inputSchema;
  using mcpcontract::stringSchema;
  // The initializers must keep the field order of toolRow: name, title, description, input,
  // handler, output. Rows without an input belong to tools that take no arguments, and their
  // handlers ignore the value passed in.
  std::vector<toolRow> rows;
  rows.push_back({.name = "corvane_discovery",
                  .title = "Corvane Discovery",
                  .description = "Read public API version and runtime capabilities from the selected Corvane host.",
                  .handler = [](const core::commandEnv& env, const Value&) { return researchDiscovery(env); },
                  .output = researchOpenOutput()});
  // The five names in the output schema must match the keys safeContext returns; a key added or
  // renamed there has to be changed here too.
  rows.push_back({.name = "corvane_context",
                  .title = "Corvane Context",
                  .description = "Return the selected non-secret corvi host, profile alias, API major, tenant and "
                                 "identity context.",
                  .handler = [](const core::commandEnv& env, const Value&) { return jsonResult(safeContext(env)); },
                  .output = inputSchema({{"host", stringSchema("Selected Corvane host.")},
                                         {"profileAlias", stringSchema("Selected corvi profile alias.")},
                                         {"apiMajor", stringSchema("Supported API major.")},
                                         {"tenantId", stringSchema("Configured active tenant ID.")},
                                         {"identityId", stringSchema("Configured identity ID.")}})});
  rows.push_back({.name = "corvane_resources_list",
                  .title = "List Corvane Resources",
                  .description = "List authenticated resource entrypoints discovered for the selected tenant.",
                  .handler = [](const core::commandEnv& env, const Value&) -> base::Result<toolValue> {
                    auto sess = request::prepareResourceSession(env);
                    if (!sess.ok()) return sess.err();
                    return recordResult(
                        request::fetchAuthenticatedResourceEntrypoints(env.ctx, env.a->httpClient, *sess));
                  },
                  .output = researchOpenOutput()});
  // The first list given to inputSchema holds the required arguments and the second the optional
  // ones, so a call without routeParams reaches the handler. It then fails only if the discovered
  // URL has placeholders to fill.
  rows.push_back(
      {.name = "corvane_resource_meta",
       .title = "Corvane Resource Metadata",
       .description = "Read CRUD metadata through an authenticated discovery entrypoint ID and optional named route "
                      "parameters.",
       .input = inputSchema({{"entrypointId", stringSchema("Authenticated resource entrypoint ID.")}},
                            {{"routeParams", mcpcontract::stringMapSchema("Named values for placeholders declared by "
                                                                          "the discovered metaHref.")}}),
       .handler = [](const core::commandEnv& env, const Value& args) { return researchResourceMeta(env, args); },
       .output = researchOpenOutput()});
  rows.push_back({.name = "corvane_skills_list",
                  .title = "List corvi Skills",
                  .description = "List all built-in agent workflow skills from the same registry used by corvi "
                                 "skills.",
                  .handler = [](const core::commandEnv&, const Value&) -> base::Result<toolValue> {
                    researchSkillsList list;
                    // Copies just ID and title out of the index, so the list stays short and the
                    // agent fetches a skill's content by ID.
                    for (const auto& skill : builtinSkillIndex()) {
                      list.Skills.push_back({std::string(skill.ID), std::string(skill.Title)});
                    }
                    return toolValue::record(list);
                  },
                  .output = researchOpenOutput()});
  rows.push_back({.name = "corvane_skill_show",
                  .title = "Show corvi Skill",
                  .description = "Return one built-in agent workflow skill from the corvi skill registry.",
                  .input = inputSchema({{"skillId", stringSchema("Built-in skill ID.")}}),
                  .handler = [](const core::commandEnv&, const Value& args) { return researchSkillShow(args); },
                  .output = researchOpenOutput()});
  // Unlike the tools with an open output, this one promises a "guides" array, while the guides
  // inside it remain open objects.
  rows.push_back(
      {.name = "corvane_guides_list",
       .title = "List Operation Guides",
       .description = "List server-declared operation guides for the selected tenant.",
       .handler = [](const core::commandEnv& env, const Value&) { return researchGuidesList(env); },
       .output = inputSchema({{"guides", Value{{"type", "array"}, {"items", mcpcontract::openObjectSchema()}}}})});
  rows.push_back({.name = "corvane_guide_show",
                  .title = "Show Operation Guide",
                  .description = "Read one server-declared operation guide.",
                  .input = inputSchema({{"guideId", researchGuideIDProperty()}}),
                  .handler = [](const core::commandEnv& env, const Value& args) { return researchGuideShow(env, args); },
                  .output = researchOpenOutput()});
  // The last argument is sent as the final path segment, so it must be spelled as the server's
  // route is: "dry-run" with a hyphen, although the tool name has an underscore.
  rows.push_back(guideCheckRow("corvane_guide_check", "Check Operation Guide", "check"));
  rows.push_back(guideCheckRow("corvane_guide_dry_run", "Preview Operation Guide", "dry-run"));
  return toolsOf(server, std::move(rows));
}

}  // namespace corvi::mcp
