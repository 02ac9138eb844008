// The runbook texts as the build embedded them (generated at build time from
// cmd/corvi/mcp/skills: one record per line of index.txt, in its order).
#pragma once

#include <span>
#include <string_view>

namespace corvi::mcp {

struct skillText {
  std::string_view path;   // "<id>.md"
  std::string_view title;  // from index.txt
  std::string_view bytes;
};

std::span<const skillText> embeddedSkillTexts();

}  // namespace corvi::mcp
