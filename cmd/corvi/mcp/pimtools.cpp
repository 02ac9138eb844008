/*
 * Offers the variant snippet skill text and an approval-gated tool that queues a rebuild. The
 * rebuild first resolves the session to learn the active tenant, then describes the request, then
 * sends it. Each of these steps returns its error at once, so nothing is queued for an unknown
 * tenant.
 */
#include "cmd/corvi/mcp/pimtools.h"

#include "cmd/corvi/catalog/snippets.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/toolrow.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/request/session.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;

base::Result<Value> rebuildPIMVariantSnippets(const core::commandEnv& env, const Value& args) {
  // The session is needed for its tenant id alone; the request itself is sent through env.
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  // Without a stored profile the session names no tenant: nothing to rebuild for.
  if (sess->activeTenantID.empty()) return mcpcontract::NewArgumentError("active tenant is required");
  auto force = args.find("force");
  // Only a JSON true counts. An absent force or the string "true" gives false, and the order of
  // the tests matters, since the value is read only once it is known to exist and be a boolean.
  const bool forced = force != args.end() && force->is_boolean() && force->get<bool>();
  // This only describes the call and can still fail; the request goes out with callCorvane below.
  // A locale or sales channel that was left out is passed as "".
  auto call = catalog::pimSnippetRebuildCall({.tenantID = sess->activeTenantID,
                                              .resourceType = "variant",
                                              .locale = optionalString(args, "locale", ""),
                                              .salesChannelID = optionalString(args, "salesChannelId", ""),
                                              .force = forced},
                                             catalog::pimSnippetRebuildForm::tool);
  if (!call.ok()) return call.err();
  return callCorvane(env, *call);
}

std::vector<Tool> pimVariantSnippetTools(const corviMCPServer& server) {
  using mcpcontract::booleanSchema;
  using mcpcontract::stringSchema;
  std::vector<toolRow> rows;
  rows.push_back({.name = "corvane_pim_variant_snippets_skill",
                  .title = "Corvane PIM Variant Snippets Skill",
                  .description = "Return the agent-oriented PIM variant snippets workflow instructions.",
                  .handler = skillTextHandler("pim-variant-snippets")});
  rows.push_back(
      {.name = "corvane_pim_variant_snippets_rebuild",
       .title = "Queue PIM Variant Snippet Rebuild",
       .description = "Queue a server-side rebuild for PIM product variant snippet artifacts. Use only after "
                      "explicit user approval.",
       .input = mcpcontract::inputSchema(
           {mcpcontract::approvedProperty("Must be true after explicit user approval of this exact action and scope.")},
           {{"locale", stringSchema("Optional locale scope.")},
            {"salesChannelId", stringSchema("Optional sales channel UUID scope.")},
            {"force", booleanSchema("Optional: queue a new job even when an active matching rebuild already "
                                    "exists.")}}),
       .gate = mcpcontract::toolGate::approval,
       .handler = [](const core::commandEnv& env, const Value& args) {
         // The rebuild returns plain JSON, so it is wrapped into a tool result here. Approval has
         // already been settled by the row's gate.
         return jsonResult(rebuildPIMVariantSnippets(env, args));
       }});
  return toolsOf(server, std::move(rows));
}

}  // namespace corvi::mcp
