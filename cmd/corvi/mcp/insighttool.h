// The read-only insight tool: a site's privacy-safe page-view and
// same-site transition aggregates, the request of `sites insight`.
#pragma once

#include <vector>

#include "mcpcontract/registry.h"

namespace corvi::mcp {

struct corviMCPServer;

std::vector<mcpcontract::Tool> siteInsightTools(const corviMCPServer& server);

}  // namespace corvi::mcp
