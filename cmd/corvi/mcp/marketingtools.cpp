#include "cmd/corvi/mcp/marketingtools.h"

#include <string>

#include "base/url.h"
#include "cmd/corvi/mcp/salestools.h"
#include "cmd/corvi/mcp/transport.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

constexpr std::string_view marketingBase = "/api/v1/marketing/attribution";

const char* const marketingApprovedText =
    "Must be true after explicit user approval of this exact action and payload.";
const char* const marketingTrackingLinkIDText = "Marketing tracking link UUID.";

std::string marketingPath(std::string_view rest) { return std::string(marketingBase) + std::string(rest); }

// The trimmed id as one escaped path segment.
base::Result<std::string> marketingID(const Value& args, std::string_view key) {
  auto id = requiredPathSegment(args, key);
  if (!id.ok()) return id;
  return base::url::pathEscape(*id);
}

Value marketingCreateSchema(const char* payloadDescription) {
  return objectSchema({{"approved", booleanSchema(marketingApprovedText)},
                       {"payload", objectValueSchema(payloadDescription)}},
                      {"approved", "payload"});
}

}  // namespace

std::vector<Tool> marketingAttributionTools(const corviMCPServer& server) {
  const corviMCPServer* s = &server;
  auto search = [s](std::string rest) -> mcpcontract::Handler {
    return [s, path = marketingPath(rest)](const base::Context& ctx, const Value& args) {
      return corvaneToolCall(*s, ctx, "GET", salesQueryPath(path, args, {"q", "count", "offset"}));
    };
  };
  auto read = [s](std::string key, std::string collection, std::string suffix = "") -> mcpcontract::Handler {
    return [s, key = std::move(key), prefix = marketingPath(collection), suffix = std::move(suffix)](
               const base::Context& ctx, const Value& args) -> base::Result<toolValue> {
      auto id = marketingID(args, key);
      if (!id.ok()) return id.err();
      return corvaneToolCall(*s, ctx, "GET", prefix + *id + suffix);
    };
  };
  auto create = [s](std::string collection) -> mcpcontract::Handler {
    return [s, path = marketingPath(collection)](const base::Context& ctx,
                                                 const Value& args) -> base::Result<toolValue> {
      if (auto err = requireToolApproval(args)) return err;
      auto payload = requiredObject(args, "payload");
      if (!payload.ok()) return payload.err();
      return corvaneToolCall(*s, ctx, "POST", path, *payload);
    };
  };
  const Value period = {{"from", stringSchema("Optional start date or timestamp accepted by the server.")},
                        {"to", stringSchema("Optional end date or timestamp accepted by the server.")}};

  std::vector<Tool> tools;
  tools.push_back(thinTool("corvane_marketing_attribution_skill", "Corvane Marketing Attribution Skill",
                           "Return the agent-oriented Corvane marketing attribution workflow instructions.",
                           objectSchema(Value::object()), skillTextHandler("marketing-attribution")));
  tools.push_back(thinTool(
      "corvane_marketing_attribution_summary", "Marketing Attribution Summary",
      "Return tenant-scoped live campaign, tracking-link, click, conversion, value, and cost metrics.",
      objectSchema(period), [s](const base::Context& ctx, const Value& args) {
        return corvaneToolCall(*s, ctx, "GET", salesQueryPath(marketingPath("/summary"), args, {"from", "to"}));
      }));
  Value ctaProperties = period;
  ctaProperties["siteId"] = stringSchema("Optional site UUID filter.");
  ctaProperties["campaignId"] = stringSchema("Optional marketing attribution campaign UUID filter.");
  ctaProperties["channel"] = stringSchema("Optional source channel filter.");
  ctaProperties["ctaKey"] = stringSchema("Optional CTA key filter.");
  tools.push_back(thinTool(
      "corvane_marketing_attribution_cta_summary", "Marketing Attribution CTA Summary",
      "Return tenant-scoped order-bound consentless CTA attribution grouped by CTA key, landing path, source "
      "channel, and currency.",
      objectSchema(std::move(ctaProperties)), [s](const base::Context& ctx, const Value& args) {
        return corvaneToolCall(
            *s, ctx, "GET",
            salesQueryPath(marketingPath("/cta-summary"), args, {"from", "to", "siteId", "campaignId", "channel", "ctaKey"}));
      }));
  tools.push_back(thinTool("corvane_marketing_campaigns_search", "Search Marketing Campaigns",
                           "Search marketing attribution campaigns visible to the selected tenant profile.",
                           paginatedSearchSchema({{"q", stringSchema("Optional campaign search query.")}}),
                           search("/campaigns")));
  tools.push_back(thinTool(
      "corvane_marketing_campaign_read", "Read Marketing Campaign",
      "Read one marketing attribution campaign visible to the selected tenant profile.",
      objectSchema({{"campaignId", stringSchema("Marketing attribution campaign UUID.")}}, {"campaignId"}),
      read("campaignId", "/campaigns/")));
  tools.push_back(thinTool("corvane_marketing_campaign_create", "Create Marketing Campaign",
                           "Create one marketing attribution campaign through the server API. Use only after "
                           "explicit user approval of the exact payload.",
                           marketingCreateSchema("Marketing tracking campaign request body, matching the Corvane API "
                                                 "contract."),
                           create("/campaigns")));
  tools.push_back(thinTool("corvane_marketing_tracking_links_search", "Search Marketing Tracking Links",
                           "Search marketing tracking links visible to the selected tenant profile.",
                           paginatedSearchSchema({{"q", stringSchema("Optional tracking-link search query.")}}),
                           search("/tracking-links")));
  tools.push_back(thinTool(
      "corvane_marketing_tracking_link_read", "Read Marketing Tracking Link",
      "Read one marketing tracking link visible to the selected tenant profile.",
      objectSchema({{"trackingLinkId", stringSchema(marketingTrackingLinkIDText)}}, {"trackingLinkId"}),
      read("trackingLinkId", "/tracking-links/")));
  tools.push_back(thinTool("corvane_marketing_tracking_link_create", "Create Marketing Tracking Link",
                           "Create one marketing tracking link through the server API. Use only after explicit user "
                           "approval of the exact payload.",
                           marketingCreateSchema("Marketing tracking link request body, matching the Corvane API "
                                                 "contract."),
                           create("/tracking-links")));
  tools.push_back(thinTool(
      "corvane_marketing_tracking_link_test_token", "Create Marketing Tracking Link Test URL",
      "Create a short-lived test URL for one active tracking link. The returned URL records synthetic test clicks "
      "only.",
      objectSchema({{"trackingLinkId", stringSchema(marketingTrackingLinkIDText)},
                    {"approved", booleanSchema("Must be true after explicit user approval to create this short-lived "
                                               "test token.")}},
                   {"trackingLinkId", "approved"}),
      [s](const base::Context& ctx, const Value& args) -> base::Result<toolValue> {
        auto id = marketingID(args, "trackingLinkId");
        if (!id.ok()) return id.err();
        if (auto err = requireToolApproval(args)) return err;
        return corvaneToolCall(*s, ctx, "POST", marketingPath("/tracking-links/" + *id + "/test-token"),
                               Value::object());
      }));
  tools.push_back(thinTool(
      "corvane_marketing_tracking_link_test_summary", "Marketing Tracking Link Test Summary",
      "Return synthetic test clicks for one tracking link in the recent server-side test window.",
      objectSchema({{"trackingLinkId", stringSchema(marketingTrackingLinkIDText)}}, {"trackingLinkId"}),
      read("trackingLinkId", "/tracking-links/", "/test-summary")));
  tools.push_back(thinTool("corvane_marketing_campaign_costs_search", "Search Marketing Campaign Costs",
                           "Search campaign cost ledger entries visible to the selected tenant profile.",
                           paginatedSearchSchema({{"q", stringSchema("Optional campaign cost search query.")}}),
                           search("/campaign-costs")));
  tools.push_back(thinTool(
      "corvane_marketing_campaign_cost_read", "Read Marketing Campaign Cost",
      "Read one campaign cost ledger entry visible to the selected tenant profile.",
      objectSchema({{"campaignCostId", stringSchema("Marketing campaign cost UUID.")}}, {"campaignCostId"}),
      read("campaignCostId", "/campaign-costs/")));
  tools.push_back(thinTool("corvane_marketing_campaign_cost_create", "Create Marketing Campaign Cost",
                           "Create one campaign cost ledger entry through the server API. Use only after explicit "
                           "user approval of the exact payload.",
                           marketingCreateSchema("Marketing campaign cost request body, matching the Corvane API "
                                                 "contract."),
                           create("/campaign-costs")));
  return tools;
}

}  // namespace corvi::mcp
