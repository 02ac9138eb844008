#include "cmd/corvi/mcp/salestools.h"

#include <cstdint>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;
namespace sales = mcpcontract::sales;

namespace {

Value typedSchema(const char* type, std::string_view description) {
  return {{"type", type}, {"description", std::string(description)}};
}

// The decimal form of a double, whole numbers in the 64-bit range as digits.
std::string salesNumberText(double d) {
  // 2^63: the conversion below is only defined inside the range.
  constexpr double limit = 9223372036854775808.0;
  if (d >= -limit && d < limit) {
    auto whole = static_cast<std::int64_t>(d);
    if (static_cast<double>(whole) == d) return std::to_string(whole);
  }
  return base::formatFloatV(d);
}

std::string salesEncodedPath(std::string_view path, const base::url::Values& query) {
  std::string encoded = base::url::encodeValues(query);
  if (encoded.empty()) return std::string(path);
  return std::string(path) + "?" + encoded;
}

// An id read from the arguments, trimmed and escaped as one path segment.
base::Result<std::string> salesPathID(const Value& args, std::string_view key) {
  auto id = requiredPathSegment(args, key);
  if (!id.ok()) return id;
  return base::url::pathEscape(*id);
}

const char* const approvedText = "Must be true after explicit user approval of this exact action and payload.";
const char* const ownerText = "Optional owner person UUID.";
const char* const opportunityIDText = "Opportunity UUID.";

// The changing tools: ids, then approval, then the payload object.
base::Result<Value> salesApprovedPayload(const Value& args) {
  if (auto err = requireToolApproval(args)) return err;
  return requiredObject(args, "payload");
}

}  // namespace

Value stringSchema(std::string_view description) { return typedSchema("string", description); }
Value booleanSchema(std::string_view description) { return typedSchema("boolean", description); }
Value integerSchema(std::string_view description) { return typedSchema("integer", description); }
Value objectValueSchema(std::string_view description) { return typedSchema("object", description); }

Value objectSchema(Value properties, std::vector<std::string> required) {
  Value schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

Value paginatedSearchSchema(Value properties) {
  if (!properties.is_object()) properties = Value::object();
  properties["count"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 100},
                         {"description", "Optional page size from 1 to 100."}};
  properties["offset"] = {{"type", "integer"}, {"minimum", 0}, {"description", "Optional zero-based page offset."}};
  return objectSchema(std::move(properties));
}

base::Error errMCPArgument(std::string message) { return mcpcontract::NewArgumentError(std::move(message)); }

base::Error requireToolApproval(const Value& args) { return mcpcontract::RequireApproval(args); }

base::Result<Value> requiredObject(const Value& args, std::string_view name) {
  auto it = args.is_object() ? args.find(std::string(name)) : args.end();
  if (!args.is_object() || it == args.end()) return errMCPArgument(std::string(name) + " is required");
  if (!it->is_object()) return errMCPArgument(std::string(name) + " must be an object");
  return *it;
}

std::string optionalQueryValue(const Value& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(std::string(key));
  if (it == args.end()) return "";
  if (it->is_string()) return base::trimSpace(it->get_ref<const std::string&>());
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return std::to_string(u);
    return salesNumberText(static_cast<double>(u));
  }
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number_float()) return salesNumberText(it->get<double>());
  return "";
}

std::string salesQueryPath(std::string_view path, const Value& args, std::initializer_list<std::string_view> keys) {
  base::url::Values query;
  for (auto key : keys) {
    std::string value = optionalQueryValue(args, key);
    if (!value.empty()) query[std::string(key)] = {std::move(value)};
  }
  return salesEncodedPath(path, query);
}

std::string escapeSearchLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string quoteSearchPath(const Value& args) {
  std::string q = optionalQueryValue(args, "q");
  std::vector<std::string> clauses;
  for (const char* key : {"status", "opportunityId"}) {
    std::string value = optionalQueryValue(args, key);
    if (!value.empty()) clauses.push_back(std::string(key) + "=\"" + escapeSearchLiteral(value) + "\"");
  }
  std::vector<std::string> parts;
  if (!q.empty()) parts.push_back(clauses.empty() ? q : "(" + q + ")");
  parts.insert(parts.end(), clauses.begin(), clauses.end());

  base::url::Values query;
  if (!parts.empty()) query["q"] = {base::join(parts, " AND ")};
  for (const char* key : {"count", "offset"}) {
    std::string value = optionalQueryValue(args, key);
    if (!value.empty()) query[key] = {std::move(value)};
  }
  return salesEncodedPath("/api/v1/quotes", query);
}

base::Result<toolValue> corvaneToolCall(const corviMCPServer& server, const base::Context& ctx,
                                        std::string_view method, std::string_view path,
                                        const std::optional<Value>& body) {
  auto answer = callCorvane(server.callEnv(ctx), method, path, body);
  if (!answer.ok()) return answer.err();
  return toolValue::json(*answer);
}

mcpcontract::Handler skillTextHandler(std::string id) {
  return [id = std::move(id)](const base::Context&, const Value&) -> base::Result<toolValue> {
    for (auto& skill : builtinSkills()) {
      if (skill.ID == id) return toolValue::text(std::move(skill.Content));
    }
    return base::newError("unknown built-in skill " + id);
  };
}

Tool thinTool(std::string name, std::string title, std::string description, Value input, mcpcontract::Handler call) {
  Tool tool;
  tool.Name = std::move(name);
  tool.Title = std::move(title);
  tool.Description = std::move(description);
  tool.InputSchema = std::move(input);
  tool.Call = std::move(call);
  return tool;
}

// ---- executor ----

base::Result<toolValue> corviSalesExecutor::ReviewPipeline(const base::Context& ctx,
                                                           const sales::PipelineInput& in) const {
  Value args = {{"range", in.Range}, {"from", in.From}, {"to", in.To}, {"ownerId", in.OwnerID}};
  return corvaneToolCall(server, ctx, "GET",
                         salesQueryPath("/api/v1/crm/dashboard/stats", args, {"range", "from", "to", "ownerId"}));
}

base::Result<toolValue> corviSalesExecutor::ListStaleOpportunities(const base::Context& ctx,
                                                                   const sales::StaleInput& in) const {
  Value args = {{"ownerId", in.OwnerID}};
  if (in.InactiveDays) args["inactiveDays"] = *in.InactiveDays;
  if (in.Limit) args["limit"] = *in.Limit;
  return corvaneToolCall(server, ctx, "GET",
                         salesQueryPath("/api/v1/crm/opportunities/stale", args, {"inactiveDays", "ownerId", "limit"}));
}

base::Result<toolValue> corviSalesExecutor::PreviewLeadConversion(const base::Context& ctx,
                                                                  const sales::LeadInput& in) const {
  std::string id = base::trimSpace(in.LeadID);
  if (auto err = refuseDotSegment("leadId", id)) return err;
  return corvaneToolCall(server, ctx, "GET", "/api/v1/leads/" + base::url::pathEscape(id) + "/conversion-preview");
}

base::Result<toolValue> corviSalesExecutor::SearchQuotes(const base::Context& ctx,
                                                         const sales::QuoteSearchInput& in) const {
  Value args = {{"q", in.Query}, {"status", in.Status}, {"opportunityId", in.OpportunityID}};
  if (in.Count) args["count"] = *in.Count;
  if (in.Offset) args["offset"] = *in.Offset;
  return corvaneToolCall(server, ctx, "GET", quoteSearchPath(args));
}

base::Result<toolValue> corviSalesExecutor::CheckQuoteReadiness(const base::Context& ctx,
                                                                const sales::QuoteInput& in) const {
  std::string id = base::trimSpace(in.QuoteID);
  if (id.empty()) return corvaneToolCall(server, ctx, "GET", "/api/v1/quotes/create-readiness");
  if (auto err = refuseDotSegment("quoteId", id)) return err;
  return corvaneToolCall(server, ctx, "GET", "/api/v1/quotes/" + base::url::pathEscape(id) + "/execution-readiness");
}

// ---- tools ----

std::vector<Tool> salesTools(const corviMCPServer& server) {
  const corviMCPServer* s = &server;
  // A GET of one id-addressed resource: prefix + escaped id + suffix.
  auto readByID = [s](std::string key, std::string prefix, std::string suffix = "") -> mcpcontract::Handler {
    return [s, key = std::move(key), prefix = std::move(prefix), suffix = std::move(suffix)](
               const base::Context& ctx, const Value& args) -> base::Result<toolValue> {
      auto id = salesPathID(args, key);
      if (!id.ok()) return id.err();
      return corvaneToolCall(*s, ctx, "GET", prefix + *id + suffix);
    };
  };

  std::vector<Tool> tools;
  tools.push_back(thinTool("corvane_sales_skill", "Corvane Sales Skill",
                           "Return the agent-oriented Corvane sales assistant workflow instructions.",
                           objectSchema(Value::object()), skillTextHandler("sales")));
  tools.push_back(thinTool(
      "corvane_leads_search", "Search Leads", "Search leads visible to the selected tenant profile.",
      paginatedSearchSchema({{"q", stringSchema("Optional search query.")},
                             {"status", stringSchema("Optional lead status filter.")},
                             {"ownerId", stringSchema(ownerText)}}),
      [s](const base::Context& ctx, const Value& args) {
        return corvaneToolCall(*s, ctx, "GET",
                               salesQueryPath("/api/v1/leads", args, {"q", "status", "ownerId", "count", "offset"}));
      }));
  tools.push_back(thinTool("corvane_lead_read", "Read Lead", "Read one lead visible to the selected tenant profile.",
                           objectSchema({{"leadId", stringSchema("Lead UUID.")}}, {"leadId"}),
                           readByID("leadId", "/api/v1/leads/")));
  tools.push_back(thinTool(
      "corvane_lead_convert", "Convert Lead",
      "Convert one lead through the server API. Use only after explicit user approval of the exact payload.",
      objectSchema({{"leadId", stringSchema("Lead UUID.")},
                    {"approved", booleanSchema(approvedText)},
                    {"payload", objectValueSchema("Lead conversion request body, matching the Corvane "
                                                  "LeadConvertRequest contract.")}},
                   {"leadId", "approved", "payload"}),
      [s](const base::Context& ctx, const Value& args) -> base::Result<toolValue> {
        auto id = salesPathID(args, "leadId");
        if (!id.ok()) return id.err();
        auto payload = salesApprovedPayload(args);
        if (!payload.ok()) return payload.err();
        return corvaneToolCall(*s, ctx, "POST", "/api/v1/leads/" + *id + "/convert", *payload);
      }));
  tools.push_back(thinTool(
      "corvane_opportunities_search", "Search Opportunities",
      "Search opportunities visible to the selected tenant profile.",
      paginatedSearchSchema({{"q", stringSchema("Optional search query.")},
                             {"stage", stringSchema("Optional opportunity stage filter.")},
                             {"status", stringSchema("Optional opportunity status filter.")},
                             {"ownerId", stringSchema(ownerText)}}),
      [s](const base::Context& ctx, const Value& args) {
        return corvaneToolCall(
            *s, ctx, "GET",
            salesQueryPath("/api/v1/opportunities", args, {"q", "stage", "status", "ownerId", "count", "offset"}));
      }));
  tools.push_back(thinTool("corvane_opportunity_read", "Read Opportunity",
                           "Read one opportunity visible to the selected tenant profile.",
                           objectSchema({{"opportunityId", stringSchema(opportunityIDText)}}, {"opportunityId"}),
                           readByID("opportunityId", "/api/v1/opportunities/")));
  tools.push_back(thinTool(
      "corvane_opportunity_related", "Related Opportunities",
      "List opportunities related by account, contact, tags, source, or quote customer context.",
      objectSchema({{"opportunityId", stringSchema(opportunityIDText)},
                    {"limit", integerSchema("Optional maximum number of results. Defaults to 25.")}},
                   {"opportunityId"}),
      [s](const base::Context& ctx, const Value& args) -> base::Result<toolValue> {
        auto id = salesPathID(args, "opportunityId");
        if (!id.ok()) return id.err();
        return corvaneToolCall(*s, ctx, "GET",
                               salesQueryPath("/api/v1/opportunities/" + *id + "/related", args, {"limit"}));
      }));
  tools.push_back(thinTool("corvane_opportunity_transitions", "Opportunity Transitions",
                           "List available workflow transitions for one opportunity without dispatching them.",
                           objectSchema({{"opportunityId", stringSchema(opportunityIDText)}}, {"opportunityId"}),
                           readByID("opportunityId", "/api/v1/opportunities/", "/workflow/transitions")));
  tools.push_back(thinTool(
      "corvane_opportunity_transition", "Execute Opportunity Transition",
      "Execute one opportunity workflow transition. Use only after explicit user approval of the exact transition "
      "and payload.",
      objectSchema({{"opportunityId", stringSchema(opportunityIDText)},
                    {"transitionKey", stringSchema("Workflow transition key.")},
                    {"approved", booleanSchema(approvedText)},
                    {"payload", objectValueSchema("Workflow transition request body. Use an empty object when the "
                                                  "transition requires no fields.")}},
                   {"opportunityId", "transitionKey", "approved", "payload"}),
      [s](const base::Context& ctx, const Value& args) -> base::Result<toolValue> {
        auto id = salesPathID(args, "opportunityId");
        if (!id.ok()) return id.err();
        auto key = salesPathID(args, "transitionKey");
        if (!key.ok()) return key.err();
        auto payload = salesApprovedPayload(args);
        if (!payload.ok()) return payload.err();
        return corvaneToolCall(*s, ctx, "POST", "/api/v1/opportunities/" + *id + "/workflow/transitions/" + *key,
                               *payload);
      }));
  tools.push_back(thinTool("corvane_quote_read", "Read Quote", "Read one quote visible to the selected tenant profile.",
                           objectSchema({{"quoteId", stringSchema("Quote UUID.")}}, {"quoteId"}),
                           readByID("quoteId", "/api/v1/quotes/")));

  auto contract = sales::Tools(std::make_shared<corviSalesExecutor>(server));
  tools.insert(tools.end(), std::make_move_iterator(contract.begin()), std::make_move_iterator(contract.end()));
  return tools;
}

}  // namespace corvi::mcp
