/*
 * Turns tool rows into registry tools and request answers into tool results. A call runs the
 * closure made in toolsOf, which gets an environment from the server and hands it to the row's
 * handler. Handlers that only forward a request can end in corvaneToolCall or sendCall, and both
 * finish in jsonResult.
 */
#include "cmd/corvi/mcp/toolrow.h"

#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/transport.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::toolValue;

// The closures keep the server's address, so the server must not move either.
std::vector<mcpcontract::Tool> toolsOf(const corviMCPServer& server, std::vector<toolRow> rows) {
  std::vector<mcpcontract::Tool> tools;
  tools.reserve(rows.size());
  for (auto& row : rows) {
    tools.push_back(mcpcontract::toolOf({
        .name = std::move(row.name),
        .title = std::move(row.title),
        .description = std::move(row.description),
        .input = std::move(row.input),
        .gate = row.gate,
        .handler = [s = &server, handler = std::move(row.handler)](const base::Context& ctx, const Value& args) {
          return handler(s->callEnv(ctx), args);
        },
        .output = std::move(row.output),
    }));
  }
  return tools;
}

base::Result<toolValue> jsonResult(base::Result<Value> value) {
  if (!value.ok()) return value.err();
  return toolValue::json(*value);
}

base::Result<toolValue> corvaneToolCall(const core::commandEnv& env, std::string_view method, std::string_view path,
                                        const std::optional<Value>& body) {
  return jsonResult(callCorvane(env, method, path, body));
}

base::Result<toolValue> sendCall(const core::commandEnv& env, const base::Result<request::apiCall>& call) {
  // A call that could not be built returns its own error, and no request is made.
  if (!call.ok()) return call.err();
  return jsonResult(callCorvane(env, *call));
}

}  // namespace corvi::mcp
