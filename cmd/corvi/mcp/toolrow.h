// The tool row of the agent tool server: mcpcontract's row whose handler
// gets the environment of its call (the app, the global flags and the call's
// context); the session is read anew by each call.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/call.h"
#include "mcpcontract/registry.h"
#include "mcpcontract/toolrow.h"

namespace corvi::mcp {

struct corviMCPServer;

using toolHandler =
    std::function<base::Result<mcpcontract::toolValue>(const core::commandEnv& env, const base::json::Value& args)>;
using toolRow = mcpcontract::basicToolRow<toolHandler>;

// The rows' tools, in row order; the server outlives them.
std::vector<mcpcontract::Tool> toolsOf(const corviMCPServer& server, std::vector<toolRow> rows);

// A decoded answer (a value) as the tool's result.
base::Result<mcpcontract::toolValue> jsonResult(base::Result<base::json::Value> value);
// A record as the tool's result, its fields in record order.
template <class T>
base::Result<mcpcontract::toolValue> recordResult(const base::Result<T>& record) {
  if (!record.ok()) return record.err();
  return mcpcontract::toolValue::record(*record);
}
// One JSON request in the call's session (callCorvane); the whole decoded
// answer is the tool's result.
base::Result<mcpcontract::toolValue> corvaneToolCall(const core::commandEnv& env, std::string_view method,
                                                     std::string_view path,
                                                     const std::optional<base::json::Value>& body = std::nullopt);
// The family's call (shared with its command), sent as one JSON request;
// the whole decoded answer is the tool's result.
base::Result<mcpcontract::toolValue> sendCall(const core::commandEnv& env, const base::Result<request::apiCall>& call);

}  // namespace corvi::mcp
