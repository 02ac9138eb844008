/*
 * Turns sales tool calls into single platform API requests. Tools come from two sources: rows
 * listed in salesTools, whose handlers read raw JSON arguments, and the contract's tools, which
 * reach the executor with typed input. Both check ids first, then take the path from the
 * salesrequests builders and hand it to corvaneToolCall, so a refused argument sends no request.
 * The two rows that change data also carry the approval gate and post a payload object. Both kinds
 * end up in one list that the server registers.
 */
#include "cmd/corvi/mcp/salestools.h"

#include <memory>
#include <string>

#include "base/text.h"
#include "cmd/corvi/mcp/salesrequests.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/toolrow.h"
#include "cmd/corvi/mcp/transport.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolGate;
using mcpcontract::toolValue;
namespace sales = mcpcontract::sales;

namespace {

// A GET of the resource that `path` names for the id argument `key`.
toolHandler readByID(std::string key, std::function<std::string(const std::string& id)> path) {
  // The handler owns its key and path function, since it is called long after readByID has
  // returned. The id is checked before `path` sees it, because the path builders only escape and
  // don't refuse dot segments.
  return [key = std::move(key), path = std::move(path)](const core::commandEnv& env,
                                                        const Value& args) -> base::Result<toolValue> {
    auto id = requiredPathSegment(args, key);
    if (!id.ok()) return id.err();
    return corvaneToolCall(env, "GET", path(*id));
  };
}

// A GET whose path is built from the arguments alone.
toolHandler readQuery(std::string (*path)(const Value& args)) {
  // No id check is needed here: the arguments end up in the query, not in a path segment.
  return [path](const core::commandEnv& env, const Value& args) { return corvaneToolCall(env, "GET", path(args)); };
}

}  // namespace

base::Result<Value> requiredObject(const Value& args, std::string_view name) {
  // Arguments that aren't an object hold no names, so they get the same "is required" error as a
  // missing key.
  auto it = args.is_object() ? args.find(std::string(name)) : args.end();
  if (!args.is_object() || it == args.end()) {
    return mcpcontract::NewArgumentError(std::string(name) + " is required");
  }
  // A key that is present with null lands here: {"payload":null} gives "must be an object", not
  // "is required".
  if (!it->is_object()) return mcpcontract::NewArgumentError(std::string(name) + " must be an object");
  return *it;
}

// ---- executor ----

base::Result<toolValue> corviSalesExecutor::ReviewPipeline(const base::Context& ctx,
                                                           const sales::PipelineInput& in) const {
  // Blank fields can be passed on as they are, because the path builder drops empty values after
  // trimming: a range of " " leaves no query at all.
  Value args = {{"range", in.Range}, {"from", in.From}, {"to", in.To}, {"ownerId", in.OwnerID}};
  return corvaneToolCall(server.callEnv(ctx), "GET", crmDashboardPath(args));
}

base::Result<toolValue> corviSalesExecutor::ListStaleOpportunities(const base::Context& ctx,
                                                                   const sales::StaleInput& in) const {
  Value args = {{"ownerId", in.OwnerID}};
  // Optional numbers are added only when set, which keeps an explicit 0 apart from an absent
  // value: inactiveDays 0 is sent as "?inactiveDays=0".
  if (in.InactiveDays) args["inactiveDays"] = *in.InactiveDays;
  if (in.Limit) args["limit"] = *in.Limit;
  return corvaneToolCall(server.callEnv(ctx), "GET", staleOpportunitiesPath(args));
}

base::Result<toolValue> corviSalesExecutor::PreviewLeadConversion(const base::Context& ctx,
                                                                  const sales::LeadInput& in) const {
  // Typed input doesn't pass through requiredPathSegment, so the trim and the dot check are done
  // here. The trim has to come first, or " .. " would pass the check and still be a dot segment
  // once trimmed.
  std::string id = base::trimSpace(in.LeadID);
  if (auto err = refuseDotSegment("leadId", id)) return err;
  return corvaneToolCall(server.callEnv(ctx), "GET", leadPath(id, "/conversion-preview"));
}

base::Result<toolValue> corviSalesExecutor::SearchQuotes(const base::Context& ctx,
                                                         const sales::QuoteSearchInput& in) const {
  // These keys are the ones quoteSearchPath reads. Status and opportunity don't become parameters
  // of their own but clauses of "q": query acme with status open is sent as (acme) AND
  // status="open".
  Value args = {{"q", in.Query}, {"status", in.Status}, {"opportunityId", in.OpportunityID}};
  if (in.Count) args["count"] = *in.Count;
  if (in.Offset) args["offset"] = *in.Offset;
  return corvaneToolCall(server.callEnv(ctx), "GET", quoteSearchPath(args));
}

base::Result<toolValue> corviSalesExecutor::CheckQuoteReadiness(const base::Context& ctx,
                                                                const sales::QuoteInput& in) const {
  std::string id = base::trimSpace(in.QuoteID);
  // A blank id is a valid request for a different resource: "  " reads /quotes/create-readiness,
  // while " q/1 " reads /quotes/q%2F1/execution-readiness.
  if (id.empty()) return corvaneToolCall(server.callEnv(ctx), "GET", quoteCreateReadinessPath());
  if (auto err = refuseDotSegment("quoteId", id)) return err;
  return corvaneToolCall(server.callEnv(ctx), "GET", quotePath(id, "/execution-readiness"));
}

// ---- tools ----

std::vector<Tool> salesTools(const corviMCPServer& server) {
  using mcpcontract::approvedProperty;
  using mcpcontract::inputSchema;
  using mcpcontract::objectValueSchema;
  using mcpcontract::searchInputSchema;
  using mcpcontract::stringSchema;
  // Shared by several rows, so that an argument is described to the agent in the same words
  // wherever it appears.
  const Value query = stringSchema("Optional search query.");
  const Value ownerID = stringSchema("Optional owner person UUID.");
  const Value leadID = stringSchema("Lead UUID.");
  const Value opportunityID = stringSchema("Opportunity UUID.");
  // Goes with toolGate::approval in the rows below: the schema shows the agent the flag, and the
  // gate refuses the call unless it is true.
  const auto approved = approvedProperty("Must be true after explicit user approval of this exact action and payload.");

  std::vector<toolRow> rows;
  // Answers from the built-in skill text and sends no request.
  rows.push_back({.name = "corvane_sales_skill",
                  .title = "Corvane Sales Skill",
                  .description = "Return the agent-oriented Corvane sales assistant workflow instructions.",
                  .handler = skillTextHandler("sales")});
  // The schema helper covers count and offset, which the row doesn't list: a count of 101 is
  // refused before the handler runs.
  rows.push_back({.name = "corvane_leads_search",
                  .title = "Search Leads",
                  .description = "Search leads visible to the selected tenant profile.",
                  .input = searchInputSchema({{"q", query},
                                              {"status", stringSchema("Optional lead status filter.")},
                                              {"ownerId", ownerID}}),
                  .handler = readQuery(leadsSearchPath)});
  // The lambda is needed because a default argument is lost through std::function: leadPath itself
  // takes two parameters, but readByID calls with the id alone.
  rows.push_back({.name = "corvane_lead_read",
                  .title = "Read Lead",
                  .description = "Read one lead visible to the selected tenant profile.",
                  .input = inputSchema({{"leadId", leadID}}),
                  .handler = readByID("leadId", [](const std::string& id) { return leadPath(id); })});
  rows.push_back(
      {.name = "corvane_lead_convert",
       .title = "Convert Lead",
       .description =
           "Convert one lead through the server API. Use only after explicit user approval of the exact payload.",
       .input = inputSchema({{"leadId", leadID},
                             approved,
                             {"payload", objectValueSchema("Lead conversion request body, matching the Corvane "
                                                           "LeadConvertRequest contract.")}}),
       .gate = toolGate::approval,
       .handler = [](const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
         auto id = requiredPathSegment(args, "leadId");
         if (!id.ok()) return id.err();
         // The schema already turns away a payload such as []; this check gives the handler the
         // object itself, or an error to return.
         auto payload = requiredObject(args, "payload");
         if (!payload.ok()) return payload.err();
         // Only the payload becomes the body. The id travels in the path, and `approved` is not
         // sent on.
         return corvaneToolCall(env, "POST", leadPath(*id, "/convert"), *payload);
       }});
  rows.push_back({.name = "corvane_opportunities_search",
                  .title = "Search Opportunities",
                  .description = "Search opportunities visible to the selected tenant profile.",
                  .input = searchInputSchema({{"q", query},
                                              {"stage", stringSchema("Optional opportunity stage filter.")},
                                              {"status", stringSchema("Optional opportunity status filter.")},
                                              {"ownerId", ownerID}}),
                  .handler = readQuery(opportunitiesSearchPath)});
  rows.push_back({.name = "corvane_opportunity_read",
                  .title = "Read Opportunity",
                  .description = "Read one opportunity visible to the selected tenant profile.",
                  .input = inputSchema({{"opportunityId", opportunityID}}),
                  .handler = readByID("opportunityId", [](const std::string& id) { return opportunityPath(id); })});
  // Has its own handler because the path also needs the optional limit, and readByID passes on the
  // id alone. Limit 7 gives /opportunities/o1/related?limit=7.
  rows.push_back(
      {.name = "corvane_opportunity_related",
       .title = "Related Opportunities",
       .description = "List opportunities related by account, contact, tags, source, or quote customer context.",
       .input = inputSchema({{"opportunityId", opportunityID}},
                            {{"limit", mcpcontract::integerSchema("Optional maximum number of results. Defaults to 25.")}}),
       .handler = [](const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
         auto id = requiredPathSegment(args, "opportunityId");
         if (!id.ok()) return id.err();
         return corvaneToolCall(env, "GET", opportunityRelatedPath(*id, args));
       }});
  rows.push_back({.name = "corvane_opportunity_transitions",
                  .title = "Opportunity Transitions",
                  .description = "List available workflow transitions for one opportunity without dispatching them.",
                  .input = inputSchema({{"opportunityId", opportunityID}}),
                  .handler = readByID("opportunityId", [](const std::string& id) {
                    // The transition tool below posts to this same path with the chosen key
                    // appended, such as /workflow/transitions/won.
                    return opportunityPath(id, "/workflow/transitions");
                  })});
  rows.push_back(
      {.name = "corvane_opportunity_transition",
       .title = "Execute Opportunity Transition",
       .description = "Execute one opportunity workflow transition. Use only after explicit user approval of the "
                      "exact transition and payload.",
       .input = inputSchema({{"opportunityId", opportunityID},
                             {"transitionKey", stringSchema("Workflow transition key.")},
                             approved,
                             {"payload", objectValueSchema("Workflow transition request body. Use an empty object "
                                                           "when the transition requires no fields.")}}),
       .gate = toolGate::approval,
       .handler = [](const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
         auto id = requiredPathSegment(args, "opportunityId");
         if (!id.ok()) return id.err();
         // The key becomes a path segment just like the id, so it gets the same check: ".." would
         // otherwise address another resource.
         auto key = requiredPathSegment(args, "transitionKey");
         if (!key.ok()) return key.err();
         // A transition without fields still needs an empty object; leaving the payload out is an
         // error.
         auto payload = requiredObject(args, "payload");
         if (!payload.ok()) return payload.err();
         return corvaneToolCall(env, "POST", opportunityTransitionPath(*id, *key), *payload);
       }});
  rows.push_back({.name = "corvane_quote_read",
                  .title = "Read Quote",
                  .description = "Read one quote visible to the selected tenant profile.",
                  .input = inputSchema({{"quoteId", stringSchema("Quote UUID.")}}),
                  .handler = readByID("quoteId", [](const std::string& id) { return quotePath(id); })});

  auto tools = toolsOf(server, std::move(rows));
  // The executor keeps a reference to the server, so the server must outlive these tools and stay
  // at the same address. newCorviMCPServer meets this by creating the server on the heap and
  // storing the tools inside it.
  auto contract = sales::Tools(std::make_shared<corviSalesExecutor>(server));
  // `contract` is left with moved-from tools and must not be read after this.
  tools.insert(tools.end(), std::make_move_iterator(contract.begin()), std::make_move_iterator(contract.end()));
  return tools;
}

}  // namespace corvi::mcp
