#include "cmd/corvi/mcp/insighttool.h"

#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/sites/insight.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

base::Result<toolValue> callSiteInsight(const core::commandEnv& env, const Value& args) {
  auto siteID = requiredString(args, "siteId");
  if (!siteID.ok()) return siteID.err();
  auto path = sites::siteInsightPath(*siteID, optionalString(args, "from", ""), optionalString(args, "to", ""));
  if (!path.ok()) return path.err();
  auto answer = callCorvane(env, "GET", *path);
  if (!answer.ok()) return answer.err();
  return toolValue::json(*answer);
}

}  // namespace

std::vector<Tool> siteInsightTools(const corviMCPServer& server) {
  const corviMCPServer* s = &server;
  Tool tool;
  tool.Name = "corvane_site_insight";
  tool.Title = "Site Insight";
  tool.Description =
      "Return privacy-safe page-view and known direct Same-Site transition aggregates for exactly one site.";
  tool.InputSchema = Value::parse(R"({
    "type": "object",
    "properties": {
      "siteId": {"type": "string", "description": "Required CMS site UUID."},
      "from": {"type": "string", "description": "Optional inclusive start as YYYY-MM-DD or RFC3339."},
      "to": {"type": "string", "description": "Optional exclusive end as YYYY-MM-DD or RFC3339."}
    },
    "additionalProperties": false,
    "required": ["siteId"]
  })");
  tool.Call = [s](const base::Context& ctx, const Value& args) { return callSiteInsight(s->callEnv(ctx), args); };
  return {std::move(tool)};
}

}  // namespace corvi::mcp
