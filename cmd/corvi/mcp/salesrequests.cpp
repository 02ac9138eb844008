/*
 * Turns tool arguments into request paths for leads, opportunities, quotes and marketing
 * attribution; nothing is sent from here. Search paths pick named arguments, turn them into text
 * and append those that are not empty as an encoded query. Entry paths put an escaped ID between a
 * fixed root and a suffix. Quote search differs in that it folds its filters into a single search
 * expression.
 */
#include "cmd/corvi/mcp/salesrequests.h"

#include <cstdint>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"

namespace corvi::mcp {

using base::json::Value;

namespace {

constexpr std::string_view leadsRoot = "/api/v1/leads";
constexpr std::string_view opportunitiesRoot = "/api/v1/opportunities";
constexpr std::string_view quotesRoot = "/api/v1/quotes";
constexpr std::string_view marketingRoot = "/api/v1/marketing/attribution";

// The decimal form of a double, whole numbers in the 64-bit range as digits.
std::string salesNumberText(double d) {
  // 2^63: the conversion below is only defined inside the range.
  constexpr double limit = 9223372036854775808.0;
  // The upper bound is exclusive because 2^63 itself does not fit a signed 64-bit integer, while
  // -2^63 does. NaN fails both comparisons and goes to the general format.
  if (d >= -limit && d < limit) {
    auto whole = static_cast<std::int64_t>(d);
    // The cast cuts off the fraction, so comparing back finds whole numbers: 2.0 gives "2", but
    // 2.5 becomes 2, differs, and is formatted as a double.
    if (static_cast<double>(whole) == d) return std::to_string(whole);
  }
  return base::formatFloatV(d);
}

std::string salesEncodedPath(std::string_view path, const base::url::Values& query) {
  std::string encoded = base::url::encodeValues(query);
  // Without a query the path stays bare, with no "?" at its end.
  if (encoded.empty()) return std::string(path);
  return std::string(path) + "?" + encoded;
}

// Escapes the ID but appends the suffix as it is, so a caller that builds a suffix from input must
// escape it first.
std::string entryPath(std::string_view root, std::string_view id, std::string_view suffix) {
  return std::string(root) + "/" + base::url::pathEscape(id) + std::string(suffix);
}

}  // namespace

// An empty result means "leave it out": missing keys, booleans, null, arrays and objects all end
// there, as does blank text. A numeric 0 gives "0" and is kept.
std::string optionalQueryValue(const Value& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(std::string(key));
  if (it == args.end()) return "";
  if (it->is_string()) return base::trimSpace(it->get_ref<const std::string&>());
  // Must come before the signed test, which also accepts unsigned values. Anything above INT64_MAX
  // is at least 2^63 as a double, so it is written in the general format and may lose digits.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return std::to_string(u);
    return salesNumberText(static_cast<double>(u));
  }
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number_float()) return salesNumberText(it->get<double>());
  return "";
}

// The key list decides what may be sent; other arguments are ignored without an error.
std::string salesQueryPath(std::string_view path, const Value& args, std::initializer_list<std::string_view> keys) {
  base::url::Values query;
  for (auto key : keys) {
    std::string value = optionalQueryValue(args, key);
    if (!value.empty()) query[std::string(key)] = {std::move(value)};
  }
  return salesEncodedPath(path, query);
}

// Prepares text for use between double quotes. The backslash needs escaping too, or one at the end
// of the text would cancel the closing quote.
std::string escapeSearchLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string leadsSearchPath(const Value& args) {
  return salesQueryPath(leadsRoot, args, {"q", "status", "ownerId", "count", "offset"});
}

std::string leadPath(std::string_view leadID, std::string_view suffix) { return entryPath(leadsRoot, leadID, suffix); }

std::string opportunitiesSearchPath(const Value& args) {
  return salesQueryPath(opportunitiesRoot, args, {"q", "stage", "status", "ownerId", "count", "offset"});
}

std::string opportunityPath(std::string_view opportunityID, std::string_view suffix) {
  return entryPath(opportunitiesRoot, opportunityID, suffix);
}

std::string opportunityRelatedPath(std::string_view opportunityID, const Value& args) {
  return salesQueryPath(opportunityPath(opportunityID, "/related"), args, {"limit"});
}

std::string opportunityTransitionPath(std::string_view opportunityID, std::string_view transitionKey) {
  // The key is escaped here because entryPath takes the suffix unchanged.
  return opportunityPath(opportunityID, "/workflow/transitions/" + base::url::pathEscape(transitionKey));
}

std::string staleOpportunitiesPath(const Value& args) {
  return salesQueryPath("/api/v1/crm/opportunities/stale", args, {"inactiveDays", "ownerId", "limit"});
}

// Status and opportunityId are not sent as parameters of their own but become clauses of q. With q
// "a OR b" and status "open" the expression is (a OR b) AND status="open".
std::string quoteSearchPath(const Value& args) {
  std::string q = optionalQueryValue(args, "q");
  std::vector<std::string> clauses;
  for (const char* key : {"status", "opportunityId"}) {
    std::string value = optionalQueryValue(args, key);
    if (!value.empty()) clauses.push_back(std::string(key) + "=\"" + escapeSearchLiteral(value) + "\"");
  }
  std::vector<std::string> parts;
  // The parentheses hold the caller's expression together as one operand; with no clauses to join
  // it is sent unchanged.
  if (!q.empty()) parts.push_back(clauses.empty() ? q : "(" + q + ")");
  parts.insert(parts.end(), clauses.begin(), clauses.end());

  base::url::Values query;
  if (!parts.empty()) query["q"] = {base::join(parts, " AND ")};
  for (const char* key : {"count", "offset"}) {
    std::string value = optionalQueryValue(args, key);
    if (!value.empty()) query[key] = {std::move(value)};
  }
  return salesEncodedPath(quotesRoot, query);
}

std::string quotePath(std::string_view quoteID, std::string_view suffix) {
  return entryPath(quotesRoot, quoteID, suffix);
}

std::string quoteCreateReadinessPath() { return std::string(quotesRoot) + "/create-readiness"; }

std::string crmDashboardPath(const Value& args) {
  return salesQueryPath("/api/v1/crm/dashboard/stats", args, {"range", "from", "to", "ownerId"});
}

// Appends the rest unescaped, so it must start with a slash and come from code, not from an
// argument.
std::string marketingPath(std::string_view rest) { return std::string(marketingRoot) + std::string(rest); }

std::string marketingSummaryPath(const Value& args) {
  return salesQueryPath(marketingPath("/summary"), args, {"from", "to"});
}

std::string marketingCTASummaryPath(const Value& args) {
  return salesQueryPath(marketingPath("/cta-summary"), args,
                        {"from", "to", "siteId", "campaignId", "channel", "ctaKey"});
}

std::string marketingSearchPath(std::string_view collection, const Value& args) {
  return salesQueryPath(marketingPath(collection), args, {"q", "count", "offset"});
}

std::string marketingEntryPath(std::string_view collection, std::string_view id, std::string_view suffix) {
  return entryPath(marketingPath(collection), id, suffix);
}

}  // namespace corvi::mcp
