// The tool families that hold nothing but the runbook of one skill.
#pragma once

#include <vector>

#include "mcpcontract/registry.h"

namespace corvi::mcp {

struct corviMCPServer;

std::vector<mcpcontract::Tool> commerceShippingTools(const corviMCPServer& server);
std::vector<mcpcontract::Tool> publicStorefrontTools(const corviMCPServer& server);
std::vector<mcpcontract::Tool> rootKeyRotationTools(const corviMCPServer& server);
std::vector<mcpcontract::Tool> templateAuthoringTools(const corviMCPServer& server);

}  // namespace corvi::mcp
