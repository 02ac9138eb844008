// The marketing attribution family of the agent tool server: live
// attribution figures, campaigns, tracking links and campaign costs, with
// creates and tracking test URLs behind approval.
#pragma once

#include <vector>

#include "mcpcontract/registry.h"

namespace corvi::mcp {

struct corviMCPServer;

std::vector<mcpcontract::Tool> marketingAttributionTools(const corviMCPServer& server);

}  // namespace corvi::mcp
