// The research tools: read-only tools with which an agent finds out where it
// is and what it may do (discovery, context, resource entrypoints and their
// metadata, skills, operation guides) before it touches anything.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "mcpcontract/registry.h"

namespace corvi::mcp {

struct corviMCPServer;

std::vector<mcpcontract::Tool> researchTools(const corviMCPServer& server);

// The non-secret context of the selected profile: host (without user
// information), profile alias, API major, tenant and identity.
base::Result<base::json::Value> safeContext(const core::commandEnv& env);

// The route parameters of a metadata lookup as sorted "name=value" texts.
base::Result<std::vector<std::string>> mcpRouteParams(const base::json::Value& args);

}  // namespace corvi::mcp
