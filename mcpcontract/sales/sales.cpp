/*
 * Builds the sales tools as rows, each pairing a name, texts and an input schema with a handler
 * that decodes the arguments into a typed record and calls one executor operation. The rows become
 * tools in one step at the end. Each handler holds its own share of the executor, so the tools
 * stay callable after the caller drops its pointer. Only the lead preview checks its input further
 * before the executor sees it.
 */
#include "mcpcontract/sales/sales.h"

#include "base/text.h"
#include "mcpcontract/toolrow.h"

namespace corvi::mcpcontract::sales {

using base::json::Value;

namespace {

// Binds one executor operation; the executor lives as long as any handler.
template <class Input>
Handler bindOperation(const std::shared_ptr<const Executor>& executor,
                      base::Result<toolValue> (Executor::*operation)(const base::Context&, const Input&) const) {
  // Input is named explicitly because it cannot be deduced from a lambda. Decoding and its failure
  // stay in bind, so the lambda only ever sees a filled record. The call through the member
  // pointer is virtual and reaches the derived executor's override.
  return bind<Input>([executor, operation](const base::Context& ctx, const Input& in) {
    return ((*executor).*operation)(ctx, in);
  });
}

}  // namespace

std::vector<Tool> Tools(std::shared_ptr<const Executor> executor) {
  // Shared by the pipeline and stale tools so that both word the owner filter alike.
  const Value ownerID = stringSchema("Optional owner person UUID.");
  std::vector<toolRow> rows;
  rows.push_back({.name = "corvane_sales_pipeline_review",
                  .title = "Sales Pipeline Review",
                  .description = "Return CRM dashboard stats for pipeline review without mutating sales data.",
                  .input = inputSchema({}, {{"range", stringSchema("Optional range such as week, month, quarter, or year.")},
                                            {"from", stringSchema("Optional start date in YYYY-MM-DD format.")},
                                            {"to", stringSchema("Optional end date in YYYY-MM-DD format.")},
                                            {"ownerId", ownerID}}),
                  .handler = bindOperation(executor, &Executor::ReviewPipeline)});
  // The defaults 10 and 25 are only told to the agent here. An omitted number reaches the executor
  // as absent, so applying them is left to it.
  rows.push_back(
      {.name = "corvane_opportunities_stale",
       .title = "Stale Opportunities",
       .description =
           "List open opportunities with no server-recognized sales activity for the requested number of days.",
       .input = inputSchema({}, {{"inactiveDays", integerSchema("Optional inactivity threshold in days. Defaults to 10.")},
                                 {"ownerId", ownerID},
                                 {"limit", integerSchema("Optional maximum number of results. Defaults to 25.")}}),
       .handler = bindOperation(executor, &Executor::ListStaleOpportunities)});
  rows.push_back(
      {.name = "corvane_lead_conversion_preview",
       .title = "Lead Conversion Preview",
       .description = "Preview lead conversion requirements and duplicate findings without mutating data.",
       .input = inputSchema({{"leadId", stringSchema("Lead UUID.")}}),
       .handler = bind<LeadInput>([executor](const base::Context& ctx, const LeadInput& in) -> base::Result<toolValue> {
         LeadInput trimmed{base::trimSpace(in.LeadID)};
         if (trimmed.LeadID.empty()) return NewArgumentError("leadId must be a non-empty string");
         return executor->PreviewLeadConversion(ctx, trimmed);
       })});
  // Only the filters are given here; searchInputSchema adds the paging properties.
  rows.push_back({.name = "corvane_quotes_search",
                  .title = "Search Quotes",
                  .description = "Search quotes visible to the selected tenant profile.",
                  .input = searchInputSchema({{"q", stringSchema("Optional search query.")},
                                              {"status", stringSchema("Optional quote status filter.")},
                                              {"opportunityId", stringSchema("Optional opportunity UUID.")}}),
                  .handler = bindOperation(executor, &Executor::SearchQuotes)});
  // An omitted quoteId decodes to an empty string, so the executor cannot tell it from an explicit
  // "".
  rows.push_back(
      {.name = "corvane_quote_readiness",
       .title = "Quote Readiness",
       .description = "Return quote create readiness or, when quoteId is set, execution readiness for one quote.",
       .input = inputSchema({}, {{"quoteId", stringSchema("Optional quote UUID. Omit for quote create readiness.")}}),
       .handler = bindOperation(executor, &Executor::CheckQuoteReadiness)});
  return toolsOf(std::move(rows));
}

}  // namespace corvi::mcpcontract::sales
