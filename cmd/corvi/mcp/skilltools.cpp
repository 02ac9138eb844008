/*
 * Defines four tool families, each made of a single tool that returns the text of one built-in
 * skill. Each function describes its tool as one row and passes it with the server to toolsOf,
 * which yields the finished tool list. The handler is made by skillTextHandler from a skill id, so
 * the families differ only in their wording and in that id.
 */
#include "cmd/corvi/mcp/skilltools.h"

#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/toolrow.h"

namespace corvi::mcp {

std::vector<mcpcontract::Tool> commerceShippingTools(const corviMCPServer& server) {
  // The row names neither an input schema nor a gate, so both keep the defaults of toolRow. The
  // same holds for the other families here.
  return toolsOf(server, {{.name = "corvane_commerce_shipping_skill",
                           .title = "Corvane Commerce Shipping Skill",
                           .description = "Return the agent-oriented Corvane commerce shipping workflow instructions.",
                           .handler = skillTextHandler("commerce-shipping")}});
}

std::vector<mcpcontract::Tool> publicStorefrontTools(const corviMCPServer& server) {
  // The tool name uses underscores and its own prefix, while the handler takes the skill id with
  // hyphens; changing one does not change the other.
  return toolsOf(server, {{.name = "corvane_public_storefront_skill",
                           .title = "Corvane Public Storefront Skill",
                           .description = "Return the agent-oriented Corvane public storefront workflow instructions.",
                           .handler = skillTextHandler("public-storefront")}});
}

std::vector<mcpcontract::Tool> rootKeyRotationTools(const corviMCPServer& server) {
  return toolsOf(server, {{.name = "corvane_root_key_rotation_skill",
                           .title = "Corvane Root-Key Rotation Skill",
                           .description = "Return the safe decision, gate, and escalation workflow for routine, "
                                          "emergency, and legacy root-key changes without accessing key material.",
                           .handler = skillTextHandler("root-key-rotation")}});
}

std::vector<mcpcontract::Tool> templateAuthoringTools(const corviMCPServer& server) {
  return toolsOf(server, {{.name = "corvane_template_authoring_skill",
                           .title = "Corvane Template Authoring Skill",
                           .description = "Return the agent-oriented Corvane template authoring workflow for document, "
                                          "mail, public page, placeholder, DOM measurement, and branding/logo work.",
                           .handler = skillTextHandler("template-authoring")}});
}

}  // namespace corvi::mcp
