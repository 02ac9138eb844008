#include "cmd/corvi/mcp/skills.h"

namespace corvi::mcp {

std::vector<skillDoc> builtinSkills() { return {}; }

}  // namespace corvi::mcp
