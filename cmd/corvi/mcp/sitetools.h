// The site development tools: an agent reads and changes the CMS sites of
// the selected tenant (state documents, files, backups, dev sessions and
// preview links, dependencies, builds, releases) in that profile's session.
#pragma once

#include <vector>

#include "mcpcontract/registry.h"

namespace corvi::mcp {

struct corviMCPServer;

// The tools in their catalogue order; the ones that change anything are gated.
std::vector<mcpcontract::Tool> siteTools(const corviMCPServer& server);

}  // namespace corvi::mcp
