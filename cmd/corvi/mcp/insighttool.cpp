/*
 * Offers one agent tool that turns a site id and an optional date range into a single GET and
 * hands the JSON answer back. Control runs straight down the handler, and the first step that
 * fails ends the call with its own error.
 */
#include "cmd/corvi/mcp/insighttool.h"

#include "cmd/corvi/mcp/toolrow.h"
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
  // The id is checked while the path is built, so "my-site" is refused before callCorvane runs. A
  // bound that is left out arrives as "" and adds nothing to the query.
  auto path = sites::siteInsightPath(*siteID, optionalString(args, "from", ""), optionalString(args, "to", ""));
  if (!path.ok()) return path.err();
  auto answer = callCorvane(env, "GET", *path);
  if (!answer.ok()) return answer.err();
  return toolValue::json(*answer);
}

}  // namespace

std::vector<Tool> siteInsightTools(const corviMCPServer& server) {
  using mcpcontract::stringSchema;
  return toolsOf(
      server,
      {{.name = "corvane_site_insight",
        .title = "Site Insight",
        .description = "Return privacy-safe page-view and known direct Same-Site transition aggregates for exactly "
                       "one site.",
        .input = mcpcontract::inputSchema(
            {{"siteId", stringSchema("Required CMS site UUID.")}},
            {{"from", stringSchema("Optional inclusive start as YYYY-MM-DD or RFC3339.")},
             {"to", stringSchema("Optional exclusive end as YYYY-MM-DD or RFC3339.")}}),
        .handler = callSiteInsight}});
}

}  // namespace corvi::mcp
