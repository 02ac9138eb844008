// The built-in skills: Markdown runbooks compiled into the program, printed
// by `corvi skills` and returned by the agent tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cmd/corvi/mcp/toolrow.h"

namespace corvi::mcp {

struct skillDoc {
  std::string ID;
  std::string Title;
  std::string Content;
};
CORVI_JSON_RECORD(skillDoc, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Title, "title"),
                  CORVI_JSON_FIELD(Content, "content"))

// A fresh copy of the whole table in the fixed order of skills/index.txt: no
// caller can change what the next one sees.
std::vector<skillDoc> builtinSkills();

// Ids and titles alone, in the same order, for listings that need no text.
struct skillEntry {
  std::string_view ID;
  std::string_view Title;
};
std::vector<skillEntry> builtinSkillIndex();

// The handler of a tool without arguments that returns the text of one skill.
toolHandler skillTextHandler(std::string_view skillID);

}  // namespace corvi::mcp
