// The sales family of the agent tool server: leads, opportunities, quotes
// and pipeline figures, with conversion and workflow transitions behind
// approval, and the executor that serves the read-only sales contract over
// the platform API. Their requests are built in salesrequests.h.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcpcontract/registry.h"
#include "mcpcontract/sales/sales.h"

namespace corvi::mcp {

struct corviMCPServer;

// The argument `name` as an object: "<name> is required" when absent,
// "<name> must be an object" when it is anything else (argument errors).
base::Result<base::json::Value> requiredObject(const base::json::Value& args, std::string_view name);

// The read-only sales contract over the platform API.
class corviSalesExecutor final : public mcpcontract::sales::Executor {
 public:
  explicit corviSalesExecutor(const corviMCPServer& server) : server(server) {}
  base::Result<mcpcontract::toolValue> CheckQuoteReadiness(const base::Context& ctx,
                                                           const mcpcontract::sales::QuoteInput& in) const override;
  base::Result<mcpcontract::toolValue> ListStaleOpportunities(const base::Context& ctx,
                                                              const mcpcontract::sales::StaleInput& in) const override;
  base::Result<mcpcontract::toolValue> PreviewLeadConversion(const base::Context& ctx,
                                                             const mcpcontract::sales::LeadInput& in) const override;
  base::Result<mcpcontract::toolValue> ReviewPipeline(const base::Context& ctx,
                                                      const mcpcontract::sales::PipelineInput& in) const override;
  base::Result<mcpcontract::toolValue> SearchQuotes(const base::Context& ctx,
                                                    const mcpcontract::sales::QuoteSearchInput& in) const override;

  const corviMCPServer& server;  // referenced, not owned
};

// The ten sales tools followed by the five of the sales contract.
std::vector<mcpcontract::Tool> salesTools(const corviMCPServer& server);

}  // namespace corvi::mcp
