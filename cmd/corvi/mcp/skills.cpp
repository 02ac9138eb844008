#include "cmd/corvi/mcp/skills.h"

#include <array>
#include <string_view>

#include "cmd/corvi/mcp/skilltexts.h"

namespace corvi::mcp {

namespace {

struct skillRow {
  std::string_view id;
  std::string_view title;
};

// The fixed order of the table; each row's text is "<id>.md", embedded at
// build time (the build fails when one is missing).
constexpr std::array<skillRow, 23> skillRows{{
    {"commerce-shipping", "Corvane Commerce Shipping Workflow"},
    {"deployment", "Corvane Installation and Update Workflow"},
    {"emergency-release", "Corvane Emergency Release Workflow"},
    {"individual-unit-offers", "Corvane Individual Unit Offer Workflow"},
    {"mail", "Corvane Mail Operations Workflow"},
    {"manufacturing-refurbishment", "Corvane Manufacturing Refurbishment Workflow"},
    {"marketing-attribution", "Corvane Marketing Attribution Workflow"},
    {"operations", "Corvane Operations Diagnostics Workflow"},
    {"oidc-login-federation", "Corvane OIDC Login Federation Workflow"},
    {"pim-content-transparency", "Corvane PIM Content Transparency Workflow"},
    {"pim-catalog-products", "Corvane PIM Catalog Products Workflow"},
    {"pim-product-maintenance", "Corvane PIM Product Maintenance Workflow"},
    {"pim-public-catalog-search", "Corvane PIM Public Catalog Search Rebuild Workflow"},
    {"pim-variant-snippets", "Corvane PIM Variant Snippets Workflow"},
    {"printing", "Corvane Printing Setup and Diagnostics Workflow"},
    {"public-storefront", "Corvane Public Storefront Workflow"},
    {"root-key-rotation", "Corvane Root-Key Rotation Workflow"},
    {"sales", "Corvane Sales Assistant Workflow"},
    {"sites", "Corvane Site Development Workflow"},
    {"system-artifacts", "Corvane System Artifact Release Workflow"},
    {"tenant-administration", "Corvane Tenant Administration Workflow"},
    {"template-authoring", "Corvane Template Authoring Workflow"},
    {"warehouse-management", "Corvane Warehouse Management Workflow"},
}};

std::string_view skillTextOf(std::string_view id) {
  for (const skillText& text : embeddedSkillTexts()) {
    if (text.path.size() == id.size() + 3 && text.path.starts_with(id) && text.path.ends_with(".md")) {
      return text.bytes;
    }
  }
  return {};
}

}  // namespace

std::vector<skillDoc> builtinSkills() {
  std::vector<skillDoc> skills;
  skills.reserve(skillRows.size());
  for (const skillRow& row : skillRows) {
    skills.push_back({std::string(row.id), std::string(row.title), std::string(skillTextOf(row.id))});
  }
  return skills;
}

toolHandler skillTextHandler(std::string_view skillID) {
  return [text = std::string(skillTextOf(skillID))](const core::commandEnv&, const base::json::Value&) {
    return base::Result<mcpcontract::toolValue>(mcpcontract::toolValue::text(text));
  };
}

}  // namespace corvi::mcp
