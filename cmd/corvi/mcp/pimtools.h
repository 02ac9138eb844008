// The PIM variant snippet tools: the runbook and the approved rebuild of
// the tenant's variant snippet artifacts.
#pragma once

#include <vector>

#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "mcpcontract/registry.h"

namespace corvi::mcp {

struct corviMCPServer;

std::vector<mcpcontract::Tool> pimVariantSnippetTools(const corviMCPServer& server);

// Queues the rebuild for the session's active tenant; the server's answer as it came.
base::Result<base::json::Value> rebuildPIMVariantSnippets(const core::commandEnv& env, const base::json::Value& args);

}  // namespace corvi::mcp
