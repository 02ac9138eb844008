#include "cmd/corvi/mcp/pimtools.h"

#include "cmd/corvi/catalog/snippets.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/session/tenant.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

base::Result<Value> rebuildPIMVariantSnippets(const core::commandEnv& env, const Value& args) {
  if (auto err = mcpcontract::RequireApproval(args)) return err;
  auto sess = session::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  // Without a stored profile the session names no tenant: nothing to rebuild for.
  if (sess->activeTenantID.empty()) return mcpcontract::NewArgumentError("active tenant is required");
  Value body = {{"tenantId", sess->activeTenantID}, {"resourceType", "variant"}};
  Value scope = Value::object();
  if (auto locale = optionalString(args, "locale", ""); !locale.empty()) scope["locale"] = locale;
  if (auto channel = optionalString(args, "salesChannelId", ""); !channel.empty()) scope["salesChannelId"] = channel;
  if (!scope.empty()) body["scope"] = std::move(scope);
  if (auto force = args.find("force"); force != args.end() && force->is_boolean() && force->get<bool>()) {
    body["force"] = true;
  }
  return callCorvane(env, "POST", catalog::pimSnippetRebuildPath, body);
}

std::vector<Tool> pimVariantSnippetTools(const corviMCPServer& server) {
  const corviMCPServer* s = &server;
  std::vector<Tool> tools;
  tools.push_back(skillTextTool("corvane_pim_variant_snippets_skill", "Corvane PIM Variant Snippets Skill",
                                "Return the agent-oriented PIM variant snippets workflow instructions.",
                                "pim-variant-snippets"));
  Tool rebuild;
  rebuild.Name = "corvane_pim_variant_snippets_rebuild";
  rebuild.Title = "Queue PIM Variant Snippet Rebuild";
  rebuild.Description =
      "Queue a server-side rebuild for PIM product variant snippet artifacts. Use only after explicit user approval.";
  rebuild.InputSchema = Value::parse(R"({
    "type": "object",
    "properties": {
      "approved": {"type": "boolean",
                   "description": "Must be true after explicit user approval of this exact action and scope."},
      "locale": {"type": "string", "description": "Optional locale scope."},
      "salesChannelId": {"type": "string", "description": "Optional sales channel UUID scope."},
      "force": {"type": "boolean",
                "description": "Optional: queue a new job even when an active matching rebuild already exists."}
    },
    "additionalProperties": false,
    "required": ["approved"]
  })");
  rebuild.Call = [s](const base::Context& ctx, const Value& args) -> base::Result<toolValue> {
    auto answer = rebuildPIMVariantSnippets(s->callEnv(ctx), args);
    if (!answer.ok()) return answer.err();
    return toolValue::json(*answer);
  };
  tools.push_back(std::move(rebuild));
  return tools;
}

}  // namespace corvi::mcp
