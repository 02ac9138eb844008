#include "mcpcontract/sales/sales.h"

#include "base/text.h"

namespace corvi::mcpcontract::sales {

using base::json::Value;

namespace {

Value text(const char* description) { return {{"type", "string"}, {"description", description}}; }
Value integer(const char* description) { return {{"type", "integer"}, {"description", description}}; }
Value object(Value properties) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
}

const char* const ownerIDText = "Optional owner person UUID.";

Tool salesContractTool(const char* name, const char* title, const char* description, Value input, Handler call) {
  Tool tool;
  tool.Name = name;
  tool.Title = title;
  tool.Description = description;
  tool.InputSchema = std::move(input);
  tool.Call = std::move(call);
  return tool;
}

// Binds one executor operation; the executor lives as long as any handler.
template <class Input>
Handler bindOperation(const std::shared_ptr<const Executor>& executor,
                      base::Result<toolValue> (Executor::*operation)(const base::Context&, const Input&) const) {
  return bind<Input>([executor, operation](const base::Context& ctx, const Input& in) {
    return ((*executor).*operation)(ctx, in);
  });
}

}  // namespace

std::vector<Tool> Tools(std::shared_ptr<const Executor> executor) {
  std::vector<Tool> tools;
  tools.push_back(salesContractTool(
      "corvane_sales_pipeline_review", "Sales Pipeline Review",
      "Return CRM dashboard stats for pipeline review without mutating sales data.",
      object({{"range", text("Optional range such as week, month, quarter, or year.")},
              {"from", text("Optional start date in YYYY-MM-DD format.")},
              {"to", text("Optional end date in YYYY-MM-DD format.")},
              {"ownerId", text(ownerIDText)}}),
      bindOperation(executor, &Executor::ReviewPipeline)));
  tools.push_back(salesContractTool(
      "corvane_opportunities_stale", "Stale Opportunities",
      "List open opportunities with no server-recognized sales activity for the requested number of days.",
      object({{"inactiveDays", integer("Optional inactivity threshold in days. Defaults to 10.")},
              {"ownerId", text(ownerIDText)},
              {"limit", integer("Optional maximum number of results. Defaults to 25.")}}),
      bindOperation(executor, &Executor::ListStaleOpportunities)));

  Value leadInput = object({{"leadId", text("Lead UUID.")}});
  leadInput["required"] = Value::array({"leadId"});
  tools.push_back(salesContractTool(
      "corvane_lead_conversion_preview", "Lead Conversion Preview",
      "Preview lead conversion requirements and duplicate findings without mutating data.", std::move(leadInput),
      bind<LeadInput>([executor](const base::Context& ctx, const LeadInput& in) -> base::Result<toolValue> {
        LeadInput trimmed{base::trimSpace(in.LeadID)};
        if (trimmed.LeadID.empty()) return NewArgumentError("leadId must be a non-empty string");
        return executor->PreviewLeadConversion(ctx, trimmed);
      })));

  tools.push_back(salesContractTool(
      "corvane_quotes_search", "Search Quotes", "Search quotes visible to the selected tenant profile.",
      object({{"q", text("Optional search query.")},
              {"status", text("Optional quote status filter.")},
              {"opportunityId", text("Optional opportunity UUID.")},
              {"count",
               {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"description", "Optional page size from 1 to 100."}}},
              {"offset", {{"type", "integer"}, {"minimum", 0}, {"description", "Optional zero-based page offset."}}}}),
      bindOperation(executor, &Executor::SearchQuotes)));
  tools.push_back(salesContractTool(
      "corvane_quote_readiness", "Quote Readiness",
      "Return quote create readiness or, when quoteId is set, execution readiness for one quote.",
      object({{"quoteId", text("Optional quote UUID. Omit for quote create readiness.")}}),
      bindOperation(executor, &Executor::CheckQuoteReadiness)));
  return tools;
}

}  // namespace corvi::mcpcontract::sales
