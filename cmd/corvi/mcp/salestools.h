// The sales family of the agent tool server: leads, opportunities, quotes
// and pipeline figures, with conversion and workflow transitions behind
// approval; the executor that serves the read-only sales contract over the
// platform API; and the query, schema and argument helpers that the other
// thin families reuse.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcpcontract/registry.h"
#include "mcpcontract/sales/sales.h"

namespace corvi::mcp {

struct corviMCPServer;

// Property and object schemas: exactly "type" and "description".
base::json::Value stringSchema(std::string_view description);
base::json::Value booleanSchema(std::string_view description);
base::json::Value integerSchema(std::string_view description);
base::json::Value objectValueSchema(std::string_view description);
// {"type":"object","properties":...,"additionalProperties":false}, with
// "required" only when the list is not empty.
base::json::Value objectSchema(base::json::Value properties, std::vector<std::string> required = {});
// The object schema of a search: the properties plus the bounded
// "count" (1 to 100) and "offset" (at least 0) pair.
base::json::Value paginatedSearchSchema(base::json::Value properties);

base::Error errMCPArgument(std::string message);
base::Error requireToolApproval(const base::json::Value& args);
// The argument `name` as an object: "<name> is required" when absent,
// "<name> must be an object" when it is anything else.
base::Result<base::json::Value> requiredObject(const base::json::Value& args, std::string_view name);

// The text form of an optional scalar argument: a string trimmed, a whole
// number in decimal digits, any other number in its shortest form; empty
// for anything else or absent.
std::string optionalQueryValue(const base::json::Value& args, std::string_view key);
// `path` with a form query of the listed arguments that are not empty,
// keys in ascending byte order; no "?" when none is left.
std::string salesQueryPath(std::string_view path, const base::json::Value& args,
                           std::initializer_list<std::string_view> keys);
// "/api/v1/quotes" with "q" built from the free text and the quoted
// status and opportunityId clauses, plus count and offset.
std::string quoteSearchPath(const base::json::Value& args);
// Backslash and double quote escaped for a quoted clause value.
std::string escapeSearchLiteral(std::string_view text);

// One JSON request in the selected session; the whole decoded answer.
base::Result<mcpcontract::toolValue> corvaneToolCall(const corviMCPServer& server, const base::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     const std::optional<base::json::Value>& body = std::nullopt);
// The handler of a skill-text tool: the runbook of built-in skill `id`.
mcpcontract::Handler skillTextHandler(std::string id);
// A tool record with both flags off and no output schema (the registry
// gates what requires "approved").
mcpcontract::Tool thinTool(std::string name, std::string title, std::string description, base::json::Value input,
                           mcpcontract::Handler call);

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
