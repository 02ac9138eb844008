// The system tools: tenant administration through the exact contract that
// authenticated discovery publishes, and the release of global system
// artifacts through server-side plans. Both need a System Tenant profile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/call.h"
#include "cmd/corvi/system/tenantcontract.h"
#include "mcpcontract/registry.h"

namespace corvi::mcp {

struct corviMCPServer;

std::vector<mcpcontract::Tool> systemArtifactTools(const corviMCPServer& server);
std::vector<mcpcontract::Tool> systemTenantTools(const corviMCPServer& server);

// The canonical lower-case form of a UUID argument in any usual textual
// form; the nil UUID passes. Else "<key> must be a UUID".
base::Result<std::string> requiredUUIDArgument(const base::json::Value& args, std::string_view key);
// The same for a tenant id, which is never the nil UUID.
base::Result<std::string> requiredSystemTenantUUIDArgument(const base::json::Value& args, std::string_view key);

// The create input of both create tools, checked as the create command
// checks it; every refusal is an argument error.
base::Result<system::systemTenantCreateInput> systemTenantCreateInputFromMCP(const base::json::Value& args);

// One system artifact request; the whole decoded answer. An HTTP failure
// shows its status and, when well formed, the server's error code only.
base::Result<base::json::Value> callSystemArtifact(const core::commandEnv& env,
                                                   const base::Result<request::apiCall>& call);

}  // namespace corvi::mcp
