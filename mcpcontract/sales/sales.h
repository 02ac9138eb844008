// The read-only sales tools of the agent tool server, apart from any
// transport: the executor through which they reach the sales data, one input
// record per tool, and the tool records bound to an executor. Performs no
// requests and keeps no state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcpcontract/registry.h"

namespace corvi::mcpcontract::sales {

// Strings absent from the arguments are empty; optional numbers stay absent
// (absent is not 0).
struct PipelineInput {
  std::string Range;
  std::string From;
  std::string To;
  std::string OwnerID;
};
CORVI_JSON_RECORD(PipelineInput, CORVI_JSON_FIELD(Range, "range"), CORVI_JSON_FIELD(From, "from"),
                  CORVI_JSON_FIELD(To, "to"), CORVI_JSON_FIELD(OwnerID, "ownerId"))

struct StaleInput {
  std::optional<double> InactiveDays;
  std::string OwnerID;
  std::optional<double> Limit;
};
CORVI_JSON_RECORD(StaleInput, CORVI_JSON_FIELD(InactiveDays, "inactiveDays"), CORVI_JSON_FIELD(OwnerID, "ownerId"),
                  CORVI_JSON_FIELD(Limit, "limit"))

struct LeadInput {
  std::string LeadID;
};
CORVI_JSON_RECORD(LeadInput, CORVI_JSON_FIELD(LeadID, "leadId"))

struct QuoteSearchInput {
  std::string Query;
  std::string Status;
  std::string OpportunityID;
  std::optional<double> Count;
  std::optional<double> Offset;
};
CORVI_JSON_RECORD(QuoteSearchInput, CORVI_JSON_FIELD(Query, "q"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(OpportunityID, "opportunityId"), CORVI_JSON_FIELD(Count, "count"),
                  CORVI_JSON_FIELD(Offset, "offset"))

struct QuoteInput {
  std::string QuoteID;
};
CORVI_JSON_RECORD(QuoteInput, CORVI_JSON_FIELD(QuoteID, "quoteId"))

// Where the sales data comes from. The value goes back to the agent as the
// tool's result; the error is the tool's failure.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<toolValue> CheckQuoteReadiness(const base::Context& ctx, const QuoteInput& in) const = 0;
  virtual base::Result<toolValue> ListStaleOpportunities(const base::Context& ctx, const StaleInput& in) const = 0;
  virtual base::Result<toolValue> PreviewLeadConversion(const base::Context& ctx, const LeadInput& in) const = 0;
  virtual base::Result<toolValue> ReviewPipeline(const base::Context& ctx, const PipelineInput& in) const = 0;
  virtual base::Result<toolValue> SearchQuotes(const base::Context& ctx, const QuoteSearchInput& in) const = 0;
};

inline constexpr const char* argumentsMismatchText = "arguments do not match inputSchema";

// A typed operation as a registry handler: the arguments are decoded into a
// fresh input record; a decode failure is an argument error and the
// operation is not called.
template <class Input>
Handler bind(std::function<base::Result<toolValue>(const base::Context&, const Input&)> operation) {
  return [operation = std::move(operation)](const base::Context& ctx,
                                            const base::json::Value& arguments) -> base::Result<toolValue> {
    Input in;
    if (auto err = base::json::unmarshal(base::json::encode(arguments), in)) {
      return NewArgumentError(argumentsMismatchText);
    }
    return operation(ctx, in);
  };
}

// The five tools in their fixed order, each with fresh schemas and a
// handler that keeps `executor`.
std::vector<Tool> Tools(std::shared_ptr<const Executor> executor);

}  // namespace corvi::mcpcontract::sales
