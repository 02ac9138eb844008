#include "cmd/corvi/mcp/research.h"

#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/diagnostics/guides.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/session/discovery.h"
#include "cmd/corvi/session/endpoint.h"
#include "cmd/corvi/session/resources.h"
#include "cmd/corvi/session/tenant.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

const Value& researchNoArguments() {
  static const Value schema = Value::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
  return schema;
}

const Value& researchOpenObject() {
  static const Value schema = Value::parse(R"({"type":"object","additionalProperties":true})");
  return schema;
}

const Value& researchContextSchema() {
  static const Value schema = Value::parse(R"({
    "type": "object",
    "properties": {
      "host": {"type": "string", "description": "Selected Corvane host."},
      "profileAlias": {"type": "string", "description": "Selected corvi profile alias."},
      "apiMajor": {"type": "string", "description": "Supported API major."},
      "tenantId": {"type": "string", "description": "Configured active tenant ID."},
      "identityId": {"type": "string", "description": "Configured identity ID."}
    },
    "additionalProperties": false,
    "required": ["host", "profileAlias", "apiMajor", "tenantId", "identityId"]
  })");
  return schema;
}

const Value& researchGuidesSchema() {
  static const Value schema = Value::parse(R"({
    "type": "object",
    "properties": {"guides": {"type": "array", "items": {"type": "object", "additionalProperties": true}}},
    "additionalProperties": false,
    "required": ["guides"]
  })");
  return schema;
}

const Value& researchGuideIDProperty() {
  static const Value property = Value::parse(R"({"type":"string","description":"Operation guide ID."})");
  return property;
}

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

template <class T>
base::Result<toolValue> researchRecord(const base::Result<T>& r) {
  if (!r.ok()) return r.err();
  return toolValue::record(*r);
}

Tool researchTool(std::string name, std::string title, std::string description, Value input, Value output,
                  mcpcontract::Handler call) {
  Tool tool;
  tool.Name = std::move(name);
  tool.Title = std::move(title);
  tool.Description = std::move(description);
  tool.InputSchema = std::move(input);
  tool.OutputSchema = std::move(output);
  tool.Call = std::move(call);
  return tool;
}

base::Result<toolValue> researchDiscovery(const core::commandEnv& env) {
  auto selected = session::selectProfile(env, "discovery");
  if (!selected.ok()) return selected.err();
  auto url = core::apiURL(selected->baseURL, "/api/v1/meta/discovery");
  if (!url.ok()) return url.err();
  auto fetched = session::fetchPublicDiscovery(env.ctx, env.a->httpClient, *url);
  if (fetched.err) return fetched.err;
  return toolValue::record(fetched.view);
}

base::Result<toolValue> researchResourceMeta(const core::commandEnv& env, const Value& args) {
  auto entrypointID = requiredString(args, "entrypointId");
  if (!entrypointID.ok()) return entrypointID.err();
  auto params = mcpRouteParams(args);
  if (!params.ok()) return params.err();
  auto metaURL = session::resolveResourceMetaTarget(env, *entrypointID, *params);
  if (!metaURL.ok()) return metaURL.err();
  auto sess = session::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  return researchRecord(session::fetchResourceMeta(env.ctx, env.a->httpClient, *metaURL, *sess));
}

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
  if (!guides.ok()) return guides.err();
  // The advertised output schema requires a list.
  return toolValue::record(researchGuidesView{guides->value_or(std::vector<diagnostics::guideSummaryView>{})});
}

base::Result<toolValue> researchGuideShow(const core::commandEnv& env, const Value& args) {
  auto id = requiredPathSegment(args, "guideId");
  if (!id.ok()) return id.err();
  return researchRecord(diagnostics::fetchGuide(env, *id));
}

base::Result<toolValue> researchGuideCheck(const core::commandEnv& env, const Value& args, std::string_view action) {
  auto id = requiredPathSegment(args, "guideId");
  if (!id.ok()) return id.err();
  Value context = nullptr;
  if (auto it = args.find("context"); it != args.end() && it->is_object()) context = *it;
  auto sess = diagnostics::prepareGuideSession(env);
  if (!sess.ok()) return sess.err();
  auto path = diagnostics::guidePath(*id, action);
  if (!path.ok()) return path.err();
  return researchRecord(diagnostics::doGuideRequest<diagnostics::guideCheckResponseView>(
      env.ctx, *env.a, "POST", *path, *sess, Value{{"context", std::move(context)}}));
}

Tool guideCheckTool(std::string name, std::string title, std::string action, const corviMCPServer& server) {
  Value input = Value::parse(R"({
    "type": "object",
    "properties": {
      "context": {"type": "object", "additionalProperties": true,
                  "description": "Guide context checked structurally by the server."}
    },
    "additionalProperties": false,
    "required": ["guideId"]
  })");
  input["properties"]["guideId"] = researchGuideIDProperty();
  return researchTool(std::move(name), std::move(title),
                      "Check a guide context without executing guide steps or changing server state.",
                      std::move(input), researchOpenObject(),
                      [&server, action = std::move(action)](const base::Context& ctx, const Value& args) {
                        return researchGuideCheck(server.callEnv(ctx), args, action);
                      });
}

}  // namespace

base::Result<Value> safeContext(const core::commandEnv& env) {
  auto selected = session::selectProfile(env, "discovery");
  if (!selected.ok()) return selected.err();
  auto parsed = base::url::parse(selected->baseURL);
  if (!parsed.ok()) return parsed.err();
  parsed->user.reset();  // a password in the stored URL is no business of the agent
  auto [profile, found] = selected->local.config.profile(selected->name);
  (void)found;
  if (auto err = core::validateExpectedTenant(env.root->tenantID, profile.ActiveTenantID)) return err;
  return Value{{"apiMajor", "v1"},
               {"host", parsed->string()},
               {"identityId", base::trimSpace(profile.IdentityID)},
               {"profileAlias", selected->name},
               {"tenantId", base::trimSpace(profile.ActiveTenantID)}};
}

base::Result<std::vector<std::string>> mcpRouteParams(const Value& args) {
  std::vector<std::string> out;
  auto it = args.find("routeParams");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_object()) return mcpcontract::NewArgumentError("routeParams must be an object");
  for (const auto& [name, value] : it->items()) {  // members in ascending byte order
    std::string trimmed = value.is_string() ? base::trimSpace(value.get_ref<const std::string&>()) : "";
    if (trimmed.empty()) return mcpcontract::NewArgumentError("routeParams." + name + " must be a non-empty string");
    if (auto err = refuseDotSegment("routeParams." + name, trimmed)) return err;
    out.push_back(name + "=" + trimmed);
  }
  return out;
}

std::vector<Tool> researchTools(const corviMCPServer& server) {
  const corviMCPServer* s = &server;
  std::vector<Tool> tools;
  tools.push_back(researchTool("corvane_discovery", "Corvane Discovery",
                               "Read public API version and runtime capabilities from the selected Corvane host.",
                               researchNoArguments(), researchOpenObject(),
                               [s](const base::Context& ctx, const Value&) { return researchDiscovery(s->callEnv(ctx)); }));
  tools.push_back(researchTool(
      "corvane_context", "Corvane Context",
      "Return the selected non-secret corvi host, profile alias, API major, tenant and identity context.",
      researchNoArguments(), researchContextSchema(),
      [s](const base::Context& ctx, const Value&) -> base::Result<toolValue> {
        auto context = safeContext(s->callEnv(ctx));
        if (!context.ok()) return context.err();
        return toolValue::json(*context);
      }));
  tools.push_back(researchTool(
      "corvane_resources_list", "List Corvane Resources",
      "List authenticated resource entrypoints discovered for the selected tenant.", researchNoArguments(),
      researchOpenObject(), [s](const base::Context& ctx, const Value&) -> base::Result<toolValue> {
        auto env = s->callEnv(ctx);
        auto sess = session::prepareResourceSession(env);
        if (!sess.ok()) return sess.err();
        return researchRecord(session::fetchAuthenticatedResourceEntrypoints(ctx, env.a->httpClient, *sess));
      }));
  tools.push_back(researchTool(
      "corvane_resource_meta", "Corvane Resource Metadata",
      "Read CRUD metadata through an authenticated discovery entrypoint ID and optional named route parameters.",
      Value::parse(R"({
        "type": "object",
        "properties": {
          "entrypointId": {"type": "string", "description": "Authenticated resource entrypoint ID."},
          "routeParams": {"type": "object", "additionalProperties": {"type": "string"},
                          "description": "Named values for placeholders declared by the discovered metaHref."}
        },
        "additionalProperties": false,
        "required": ["entrypointId"]
      })"),
      researchOpenObject(),
      [s](const base::Context& ctx, const Value& args) { return researchResourceMeta(s->callEnv(ctx), args); }));
  tools.push_back(researchTool("corvane_skills_list", "List corvi Skills",
                               "List all built-in agent workflow skills from the same registry used by corvi skills.",
                               researchNoArguments(), researchOpenObject(),
                               [](const base::Context&, const Value&) -> base::Result<toolValue> {
                                 researchSkillsList list;
                                 for (const auto& skill : builtinSkills()) list.Skills.push_back({skill.ID, skill.Title});
                                 return toolValue::record(list);
                               }));
  tools.push_back(researchTool(
      "corvane_skill_show", "Show corvi Skill", "Return one built-in agent workflow skill from the corvi skill registry.",
      Value::parse(R"({
        "type": "object",
        "properties": {"skillId": {"type": "string", "description": "Built-in skill ID."}},
        "additionalProperties": false,
        "required": ["skillId"]
      })"),
      researchOpenObject(), [](const base::Context&, const Value& args) { return researchSkillShow(args); }));
  tools.push_back(researchTool("corvane_guides_list", "List Operation Guides",
                               "List server-declared operation guides for the selected tenant.", researchNoArguments(),
                               researchGuidesSchema(), [s](const base::Context& ctx, const Value&) {
                                 return researchGuidesList(s->callEnv(ctx));
                               }));
  Value guideShowInput = Value::parse(R"({"type":"object","additionalProperties":false,"required":["guideId"]})");
  guideShowInput["properties"] = {{"guideId", researchGuideIDProperty()}};
  tools.push_back(researchTool("corvane_guide_show", "Show Operation Guide", "Read one server-declared operation guide.",
                               std::move(guideShowInput), researchOpenObject(),
                               [s](const base::Context& ctx, const Value& args) {
                                 return researchGuideShow(s->callEnv(ctx), args);
                               }));
  tools.push_back(guideCheckTool("corvane_guide_check", "Check Operation Guide", "check", server));
  tools.push_back(guideCheckTool("corvane_guide_dry_run", "Preview Operation Guide", "dry-run", server));
  return tools;
}

}  // namespace corvi::mcp
