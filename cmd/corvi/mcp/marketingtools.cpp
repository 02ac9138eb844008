/*
 * Describes the marketing attribution tools as a table of rows and turns that table into registry
 * tools with toolsOf. Rows that search, read or create get their handler from a small factory that
 * captures the collection path; the summaries and the test URL have handlers of their own. At call
 * time a handler takes what it needs from the arguments, builds a path and sends one request
 * through corvaneToolCall. Writes depend on the approval gate set in their row, because the
 * handlers do not look at "approved" themselves.
 */
#include "cmd/corvi/mcp/marketingtools.h"

#include <string>

#include "cmd/corvi/mcp/salesrequests.h"
#include "cmd/corvi/mcp/salestools.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/toolrow.h"
#include "cmd/corvi/mcp/transport.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolGate;
using mcpcontract::toolValue;

namespace {

// The returned handler runs long after this function has ended, so it owns its copy of the
// collection path. The query is built from the arguments anew on each call. The body has a single
// return, so the lambda needs no explicit result type.
toolHandler marketingSearch(std::string collection) {
  return [collection = std::move(collection)](const core::commandEnv& env, const Value& args) {
    return corvaneToolCall(env, "GET", marketingSearchPath(collection, args));
  };
}

// A GET of one entry of `collection`, the id read from `key`.
toolHandler marketingRead(std::string key, std::string collection, std::string suffix = "") {
  // The result type is spelled out because the branches return different types, an error and a
  // tool result, and the compiler could not deduce one from both.
  return [key = std::move(key), collection = std::move(collection), suffix = std::move(suffix)](
             const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
    // Refuses a blank id as well as "." and "..", which would otherwise change the path the
    // request goes to. A slash is kept as data: " c/1 " under /campaigns ends up as
    // /campaigns/c%2F1.
    auto id = requiredPathSegment(args, key);
    if (!id.ok()) return id.err();
    return corvaneToolCall(env, "GET", marketingEntryPath(collection, *id, suffix));
  };
}

// Forwards the payload as the request body and checks only that it is an object; its fields are
// for the server to judge. Approval is not checked here, so a row using this handler has to set
// the approval gate.
toolHandler marketingCreate(std::string collection) {
  return [collection = std::move(collection)](const core::commandEnv& env,
                                              const Value& args) -> base::Result<toolValue> {
    auto payload = requiredObject(args, "payload");
    if (!payload.ok()) return payload.err();
    return corvaneToolCall(env, "POST", marketingPath(collection), *payload);
  };
}

// Both properties go into the required list of inputSchema, so create tools share one shape and
// differ only in how the payload is described. The name "payload" must stay the same as the one
// marketingCreate reads.
Value marketingCreateSchema(const char* payloadDescription) {
  return mcpcontract::inputSchema(
      {mcpcontract::approvedProperty("Must be true after explicit user approval of this exact action and payload."),
       {"payload", mcpcontract::objectValueSchema(payloadDescription)}});
}

}  // namespace

std::vector<Tool> marketingAttributionTools(const corviMCPServer& server) {
  using mcpcontract::inputSchema;
  using mcpcontract::searchInputSchema;
  using mcpcontract::stringSchema;
  // Shared by the three rows that take a tracking link id, so agents see the same wording in each.
  const Value trackingLinkID = stringSchema("Marketing tracking link UUID.");
  const mcpcontract::schemaProperties period = {
      {"from", stringSchema("Optional start date or timestamp accepted by the server.")},
      {"to", stringSchema("Optional end date or timestamp accepted by the server.")}};
  // This has to be a copy: the plain summary row below still uses period. Adding the four filters
  // to period itself would advertise them on that tool too. The CTA row ends up with six optional
  // properties, the two dates and these four.
  mcpcontract::schemaProperties ctaFilters = period;
  ctaFilters.insert(ctaFilters.end(),
                    {{"siteId", stringSchema("Optional site UUID filter.")},
                     {"campaignId", stringSchema("Optional marketing attribution campaign UUID filter.")},
                     {"channel", stringSchema("Optional source channel filter.")},
                     {"ctaKey", stringSchema("Optional CTA key filter.")}});

  // A row that leaves out .gate is registered as neither mutating nor in need of approval. That
  // suits the searches and reads, but a new row that writes has to name its gate.
  std::vector<toolRow> rows;
  // The id passed to skillTextHandler must match an entry of builtinSkills(), whose content is
  // what the agent receives. The row has no .input because the tool is called with an empty
  // object.
  rows.push_back({.name = "corvane_marketing_attribution_skill",
                  .title = "Corvane Marketing Attribution Skill",
                  .description = "Return the agent-oriented Corvane marketing attribution workflow instructions.",
                  .handler = skillTextHandler("marketing-attribution")});
  // Nothing is required, so {} is a valid call and asks for /summary without a query.
  rows.push_back({.name = "corvane_marketing_attribution_summary",
                  .title = "Marketing Attribution Summary",
                  .description = "Return tenant-scoped live campaign, tracking-link, click, conversion, value, and "
                                 "cost metrics.",
                  .input = inputSchema({}, period),
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    return corvaneToolCall(env, "GET", marketingSummaryPath(args));
                  }});
  // ctaFilters is moved into this row, its last use. A row added further down must not read it
  // again.
  rows.push_back({.name = "corvane_marketing_attribution_cta_summary",
                  .title = "Marketing Attribution CTA Summary",
                  .description = "Return tenant-scoped order-bound consentless CTA attribution grouped by CTA key, "
                                 "landing path, source channel, and currency.",
                  .input = inputSchema({}, std::move(ctaFilters)),
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    return corvaneToolCall(env, "GET", marketingCTASummaryPath(args));
                  }});
  // Only "q" is listed here; searchInputSchema brings the paging arguments with it, so count and
  // offset are accepted as well. A count of 0 is refused by the schema before the handler runs.
  rows.push_back({.name = "corvane_marketing_campaigns_search",
                  .title = "Search Marketing Campaigns",
                  .description = "Search marketing attribution campaigns visible to the selected tenant profile.",
                  .input = searchInputSchema({{"q", stringSchema("Optional campaign search query.")}}),
                  .handler = marketingSearch("/campaigns")});
  // The key given to marketingRead must be spelled like the schema property. If the two differ,
  // calls that pass the schema still fail, because the handler looks for an argument the agent was
  // not told about.
  rows.push_back({.name = "corvane_marketing_campaign_read",
                  .title = "Read Marketing Campaign",
                  .description = "Read one marketing attribution campaign visible to the selected tenant profile.",
                  .input = inputSchema({{"campaignId", stringSchema("Marketing attribution campaign UUID.")}}),
                  .handler = marketingRead("campaignId", "/campaigns")});
  // The gate turns the call away unless "approved" is true, and does so before a request is sent.
  // The sentence in the description only tells the agent about the rule; the gate is what enforces
  // it.
  rows.push_back({.name = "corvane_marketing_campaign_create",
                  .title = "Create Marketing Campaign",
                  .description = "Create one marketing attribution campaign through the server API. Use only after "
                                 "explicit user approval of the exact payload.",
                  .input = marketingCreateSchema("Marketing tracking campaign request body, matching the Corvane "
                                                 "API contract."),
                  .gate = toolGate::approval,
                  .handler = marketingCreate("/campaigns")});
  rows.push_back({.name = "corvane_marketing_tracking_links_search",
                  .title = "Search Marketing Tracking Links",
                  .description = "Search marketing tracking links visible to the selected tenant profile.",
                  .input = searchInputSchema({{"q", stringSchema("Optional tracking-link search query.")}}),
                  .handler = marketingSearch("/tracking-links")});
  rows.push_back({.name = "corvane_marketing_tracking_link_read",
                  .title = "Read Marketing Tracking Link",
                  .description = "Read one marketing tracking link visible to the selected tenant profile.",
                  .input = inputSchema({{"trackingLinkId", trackingLinkID}}),
                  .handler = marketingRead("trackingLinkId", "/tracking-links")});
  rows.push_back({.name = "corvane_marketing_tracking_link_create",
                  .title = "Create Marketing Tracking Link",
                  .description = "Create one marketing tracking link through the server API. Use only after "
                                 "explicit user approval of the exact payload.",
                  .input = marketingCreateSchema("Marketing tracking link request body, matching the Corvane API "
                                                 "contract."),
                  .gate = toolGate::approval,
                  .handler = marketingCreate("/tracking-links")});
  // Does not use marketingCreate, because there is no payload to pass on: the link id in the path
  // says all there is to say. The schema therefore refuses a payload argument, even an empty one.
  rows.push_back(
      {.name = "corvane_marketing_tracking_link_test_token",
       .title = "Create Marketing Tracking Link Test URL",
       .description = "Create a short-lived test URL for one active tracking link. The returned URL records "
                      "synthetic test clicks only.",
       .input = inputSchema({{"trackingLinkId", trackingLinkID},
                             mcpcontract::approvedProperty("Must be true after explicit user approval to create "
                                                           "this short-lived test token.")}),
       .gate = toolGate::approval,
       .handler = [](const core::commandEnv& env, const Value& args) -> base::Result<toolValue> {
         auto id = requiredPathSegment(args, "trackingLinkId");
         if (!id.ok()) return id.err();
         // The POST carries an empty JSON object instead of no body, which also gives the request
         // its application/json content type. For id "t1" the path ends in
         // /tracking-links/t1/test-token.
         return corvaneToolCall(env, "POST", marketingEntryPath("/tracking-links", *id, "/test-token"),
                                Value::object());
       }});
  // The suffix is appended after the id, giving /tracking-links/t1/test-summary for "t1". This is
  // a plain GET, so it needs no approval, unlike the row above that creates the test URL.
  rows.push_back({.name = "corvane_marketing_tracking_link_test_summary",
                  .title = "Marketing Tracking Link Test Summary",
                  .description = "Return synthetic test clicks for one tracking link in the recent server-side test "
                                 "window.",
                  .input = inputSchema({{"trackingLinkId", trackingLinkID}}),
                  .handler = marketingRead("trackingLinkId", "/tracking-links", "/test-summary")});
  rows.push_back({.name = "corvane_marketing_campaign_costs_search",
                  .title = "Search Marketing Campaign Costs",
                  .description = "Search campaign cost ledger entries visible to the selected tenant profile.",
                  .input = searchInputSchema({{"q", stringSchema("Optional campaign cost search query.")}}),
                  .handler = marketingSearch("/campaign-costs")});
  rows.push_back({.name = "corvane_marketing_campaign_cost_read",
                  .title = "Read Marketing Campaign Cost",
                  .description = "Read one campaign cost ledger entry visible to the selected tenant profile.",
                  .input = inputSchema({{"campaignCostId", stringSchema("Marketing campaign cost UUID.")}}),
                  .handler = marketingRead("campaignCostId", "/campaign-costs")});
  // The collection path must be the one the cost search and read rows use, so that a created entry
  // can be found through them.
  rows.push_back({.name = "corvane_marketing_campaign_cost_create",
                  .title = "Create Marketing Campaign Cost",
                  .description = "Create one campaign cost ledger entry through the server API. Use only after "
                                 "explicit user approval of the exact payload.",
                  .input = marketingCreateSchema("Marketing campaign cost request body, matching the Corvane API "
                                                 "contract."),
                  .gate = toolGate::approval,
                  .handler = marketingCreate("/campaign-costs")});
  // The rows are finished at this point and are handed over whole; toolsOf combines them with the
  // server to make the registry tools.
  return toolsOf(server, std::move(rows));
}

}  // namespace corvi::mcp
