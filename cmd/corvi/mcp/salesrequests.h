// The requests of the sales and marketing attribution tools, which have no
// command of their own: every path they send is built here, ids escaped as
// one path segment and queries in ascending key order. Ids reach these
// functions trimmed and checked for dot segments.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvi::mcp {

// The text form of an optional scalar argument: a string trimmed, a whole
// number in decimal digits, any other number in its shortest form; empty
// for anything else or absent.
std::string optionalQueryValue(const base::json::Value& args, std::string_view key);
// `path` with a form query of the listed arguments that are not empty,
// keys in ascending byte order; no "?" when none is left.
std::string salesQueryPath(std::string_view path, const base::json::Value& args,
                           std::initializer_list<std::string_view> keys);
// Backslash and double quote escaped for a quoted clause value.
std::string escapeSearchLiteral(std::string_view text);

// Leads: the search ("q", "status", "ownerId", "count", "offset") and one
// lead, with an optional suffix such as "/convert".
std::string leadsSearchPath(const base::json::Value& args);
std::string leadPath(std::string_view leadID, std::string_view suffix = {});

// Opportunities: the search ("q", "stage", "status", "ownerId", "count",
// "offset"), one opportunity with an optional suffix, its related list
// ("limit"), one workflow transition, and the stale list
// ("inactiveDays", "ownerId", "limit").
std::string opportunitiesSearchPath(const base::json::Value& args);
std::string opportunityPath(std::string_view opportunityID, std::string_view suffix = {});
std::string opportunityRelatedPath(std::string_view opportunityID, const base::json::Value& args);
std::string opportunityTransitionPath(std::string_view opportunityID, std::string_view transitionKey);
std::string staleOpportunitiesPath(const base::json::Value& args);

// Quotes: the search, with "q" built from the free text and the quoted
// status and opportunityId clauses, plus count and offset; one quote with
// an optional suffix; the create readiness.
std::string quoteSearchPath(const base::json::Value& args);
std::string quotePath(std::string_view quoteID, std::string_view suffix = {});
std::string quoteCreateReadinessPath();

// The CRM dashboard figures ("range", "from", "to", "ownerId").
std::string crmDashboardPath(const base::json::Value& args);

// Marketing attribution: `rest` below the attribution root ("/campaigns",
// ...), the summary ("from", "to"), the CTA summary (those and "siteId",
// "campaignId", "channel", "ctaKey"), a collection search ("q", "count",
// "offset"), one entry of a collection with an optional suffix.
std::string marketingPath(std::string_view rest);
std::string marketingSummaryPath(const base::json::Value& args);
std::string marketingCTASummaryPath(const base::json::Value& args);
std::string marketingSearchPath(std::string_view collection, const base::json::Value& args);
std::string marketingEntryPath(std::string_view collection, std::string_view id, std::string_view suffix = {});

}  // namespace corvi::mcp
