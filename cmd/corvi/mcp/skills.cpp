/*
 * Turns the embedded text table into skill documents, an index and tool handlers, keeping the
 * table's order and taking each id from its path.
 */
#include "cmd/corvi/mcp/skills.h"

#include "cmd/corvi/mcp/skilltexts.h"

namespace corvi::mcp {

namespace {

constexpr std::string_view skillTextSuffix = ".md";

std::string_view skillIDOf(const skillText& text) {
  // Relies on the path ending in the suffix: "sites.md" has 8 characters, less 3 leaves "sites".
  return text.path.substr(0, text.path.size() - skillTextSuffix.size());
}

std::string_view skillTextOf(std::string_view id) {
  for (const skillText& text : embeddedSkillTexts()) {
    if (skillIDOf(text) == id) return text.bytes;
  }
  return {};
}

}  // namespace

std::vector<skillDoc> builtinSkills() {
  std::vector<skillDoc> skills;
  skills.reserve(embeddedSkillTexts().size());
  for (const skillText& text : embeddedSkillTexts()) {
    skills.push_back({std::string(skillIDOf(text)), std::string(text.title), std::string(text.bytes)});
  }
  return skills;
}

std::vector<skillEntry> builtinSkillIndex() {
  std::vector<skillEntry> index;
  index.reserve(embeddedSkillTexts().size());
  for (const skillText& text : embeddedSkillTexts()) index.push_back({skillIDOf(text), text.title});
  return index;
}

toolHandler skillTextHandler(std::string_view skillID) {
  // The text is copied into the handler once, when it is made; an unknown id gives an empty text.
  return [text = std::string(skillTextOf(skillID))](const core::commandEnv&, const base::json::Value&) {
    return base::Result<mcpcontract::toolValue>(mcpcontract::toolValue::text(text));
  };
}

}  // namespace corvi::mcp
