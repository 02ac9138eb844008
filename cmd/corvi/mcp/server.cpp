#include "cmd/corvi/mcp/server.h"

#include <algorithm>
#include <cstring>
#include <map>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/runcommands.h"
#include "cmd/corvi/mcp/assessment.h"
#include "cmd/corvi/mcp/emergencyassessment.h"
#include "cmd/corvi/mcp/insighttool.h"
#include "cmd/corvi/mcp/marketingtools.h"
#include "cmd/corvi/mcp/pimtools.h"
#include "cmd/corvi/mcp/research.h"
#include "cmd/corvi/mcp/salestools.h"
#include "cmd/corvi/mcp/sitetools.h"
#include "cmd/corvi/mcp/skilltools.h"
#include "cmd/corvi/mcp/systemtools.h"
#include "cmd/corvi/mcp/transport.h"

namespace corvi::mcp {

using base::json::RawJSON;
using base::json::Value;

struct mcpRequest {
  std::string JSONRPC;
  RawJSON ID;  // empty when the message carried none; "null" counts as an id
  std::string Method;
  RawJSON Params;
};
CORVI_JSON_RECORD(mcpRequest, CORVI_JSON_FIELD(JSONRPC, "jsonrpc"), CORVI_JSON_FIELD(ID, "id"),
                  CORVI_JSON_FIELD(Method, "method"), CORVI_JSON_FIELD(Params, "params"))

struct mcpClientInfo {
  std::string Name;
  std::string Version;
};
CORVI_JSON_RECORD(mcpClientInfo, CORVI_JSON_FIELD(Name, "name"), CORVI_JSON_FIELD(Version, "version"))

struct mcpInitializeParams {
  std::string ProtocolVersion;
  std::optional<std::map<std::string, Value>> Capabilities;
  mcpClientInfo ClientInfo;
};
CORVI_JSON_RECORD(mcpInitializeParams, CORVI_JSON_FIELD(ProtocolVersion, "protocolVersion"),
                  CORVI_JSON_FIELD(Capabilities, "capabilities"), CORVI_JSON_FIELD(ClientInfo, "clientInfo"))

struct mcpToolCallParams {
  std::string Name;
  Value Arguments;  // null when absent or null
};
CORVI_JSON_RECORD(mcpToolCallParams, CORVI_JSON_FIELD(Name, "name"), CORVI_JSON_FIELD(Arguments, "arguments"))

namespace {

constexpr int codeParseError = -32700;
constexpr int codeInvalidRequest = -32600;
constexpr int codeMethodNotFound = -32601;
constexpr int codeInvalidParams = -32602;
constexpr int codeNotInitialized = -32002;

bool hasID(const RawJSON& id) { return !id.bytes.empty(); }

// Bytes that are not UTF-8 can only stand inside a string: each becomes
// \ufffd, as the encoder writes them anywhere else, so a reply stays UTF-8.
std::string validUTF8JSON(std::string text) {
  if (base::isValidUTF8(text)) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [r, width] = base::decodeRune(text, i);
    if (r == base::kRuneError && width == 1) {
      out += "\\ufffd";
    } else {
      out.append(text, i, width);
    }
    i += width;
  }
  return out;
}

std::string encodedID(const RawJSON& id) {
  if (base::trimSpace(id.bytes).empty()) return "null";
  auto compacted = base::json::compact(id.bytes, true);
  return compacted.ok() ? validUTF8JSON(std::move(*compacted)) : "null";
}

// Appends `s` as a JSON string (HTML characters and U+2028/9 escaped), without a copy of it first.
void appendJSONString(std::string& out, std::string_view s) {
  base::json::detail::Encoder e;
  e.out = std::move(out);
  e.string(s);
  out = std::move(e.out);
}

std::string encodeString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

std::string serverVersion() {
  std::string v = base::trimSpace(core::buildVersion);
  return v.empty() ? "unknown" : v;
}

std::string negotiatedProtocolVersion(std::string_view asked) {
  for (auto known : mcpProtocolVersions) {
    if (asked == known) return std::string(known);
  }
  return std::string(mcpProtocolVersions[0]);
}

std::string toolsListResult(const std::vector<mcpcontract::Tool>& tools) {
  Value list = Value::array();
  for (const auto& tool : tools) {
    Value entry = {{"name", tool.Name},
                   {"title", tool.Title},
                   {"description", tool.Description},
                   {"inputSchema", tool.InputSchema},
                   {"annotations", {{"readOnlyHint", !tool.Mutating}}}};
    if (tool.OutputSchema) entry["outputSchema"] = *tool.OutputSchema;
    list.push_back(std::move(entry));
  }
  return base::json::encode(Value{{"tools", std::move(list)}});
}

}  // namespace

namespace {

// A result reply up to its result, with room reserved for `room` more bytes
// and the closing brace and line feed, so the reply is never copied again.
std::string resultHead(const RawJSON& id, std::size_t room) {
  const std::string encoded = encodedID(id);
  std::string out;
  out.reserve(encoded.size() + room + 40);
  out += R"({"id":)";
  out += encoded;
  out += R"(,"jsonrpc":"2.0","result":)";
  return out;
}

}  // namespace

std::string mcpResult(const RawJSON& id, std::string_view encodedResult) {
  std::string out = resultHead(id, encodedResult.size());
  out += encodedResult;
  out += '}';
  return out;
}

std::string mcpError(const RawJSON& id, int code, std::string_view message) {
  std::string out = R"({"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  out += encodeString(message);
  out += R"(},"id":)";
  out += encodedID(id);
  out += R"(,"jsonrpc":"2.0"})";
  return out;
}

// The structured form goes only with a successful object result: the
// protocol defines it as an object, and clients check it against the
// output schema. A text (or bytes that are not JSON) is structured as
// {"text": ...} ({"raw": ...}), the same encoded string as the content.
std::string mcpToolResult(const RawJSON& id, const mcpcontract::toolValue& value, bool isError) {
  using kind = mcpcontract::toolValue::kind;
  std::string reencoded;
  std::string_view text = "null";
  std::string_view structured;  // an encoded object
  std::string_view wrapKey;     // or the text wrapped in an object under this key
  switch (value.k) {
    case kind::none:
      break;
    case kind::text:
      text = value.data;
      wrapKey = "text";
      break;
    case kind::rawJSON: {
      auto parsed = base::json::parse(value.data);
      if (!parsed.ok()) {
        text = value.data;
        wrapKey = "raw";
        break;
      }
      reencoded = base::json::encode(*parsed);
      text = reencoded;
      if (parsed->is_object()) structured = reencoded;
      break;
    }
    case kind::encodedJSON:
      text = value.data;
      if (!value.data.empty() && value.data.front() == '{') structured = value.data;
      break;
  }
  if (isError) structured = wrapKey = {};

  std::string out = resultHead(id, text.size() + text.size() / 8 + 64);
  out += R"({"content":[{"text":)";
  const std::size_t textAt = out.size();
  appendJSONString(out, text);
  const std::size_t textLen = out.size() - textAt;
  out += R"(,"type":"text"}],"isError":)";
  out += isError ? "true" : "false";
  // Reserved first: the encoded text is appended from the reply itself.
  out.reserve(out.size() + textLen + structured.size() + 48);
  if (!wrapKey.empty()) {
    out += R"(,"structuredContent":{")";
    out += wrapKey;
    out += "\":";
    out.append(out, textAt, textLen);
    out += '}';
  } else if (!structured.empty()) {
    out += R"(,"structuredContent":)";
    out += structured;
  }
  out += "}}";
  return out;
}

// ---- line reader ----

mcpLineReader::mcpLineReader(base::Reader& in, std::size_t initial, std::size_t limit)
    : in_(in), limit_(limit), buf_(std::min(initial, limit), '\0') {}

base::Result<std::optional<std::string>> mcpLineReader::next() {
  while (true) {
    const char* begin = buf_.data() + start_;
    // Bytes before `scanned_` held no line feed: long lines are searched once.
    if (const void* lf = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
      std::size_t len = static_cast<const char*>(lf) - begin;
      std::string line(begin, len);
      start_ += len + 1;
      scanned_ = start_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) {
      if (start_ == end_) return std::optional<std::string>();
      std::string line(begin, end_ - start_);
      start_ = end_;
      scanned_ = end_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Make room: move the partial line to the front, then grow up to the limit.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    scanned_ = end_;
    if (end_ == buf_.size()) {
      if (buf_.size() >= limit_) return base::newError("MCP message line exceeds the 8 MiB limit");
      buf_.resize(std::min(buf_.size() * 2, limit_));
    }
    auto n = in_.read(buf_.data() + end_, buf_.size() - end_);
    if (!n.ok()) return n.err();
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

// ---- server ----

core::commandEnv corviMCPServer::callEnv(const base::Context& ctx) const {
  core::commandEnv out = env;
  out.ctx = ctx;
  out.commandName = "serve";
  return out;
}

std::unique_ptr<corviMCPServer> newCorviMCPServer(const core::commandEnv& env,
                                                  const std::vector<mcpToolFamily>& families) {
  auto server = std::make_unique<corviMCPServer>();
  server->env = env;
  for (auto family : families) {
    auto tools = family(*server);
    server->tools.insert(server->tools.end(), std::make_move_iterator(tools.begin()),
                         std::make_move_iterator(tools.end()));
  }
  auto registry = mcpcontract::NewRegistry(server->tools);
  if (!registry.ok()) {
    server->startupErr = registry.err();
    return server;
  }
  server->registry = std::move(*registry);
  server->tools = server->registry.Tools();
  server->toolsList = toolsListResult(server->tools);
  return server;
}

std::unique_ptr<corviMCPServer> newCorviMCPServer(const core::commandEnv& env) {
  // The order decides only which registration error is reported first.
  return newCorviMCPServer(env, {researchTools, siteTools, siteInsightTools, commerceShippingTools, salesTools,
                                 marketingAttributionTools, pimVariantSnippetTools, publicStorefrontTools,
                                 rootKeyRotationTools, systemArtifactTools, systemTenantTools, deploymentTools,
                                 emergencyReleaseTools, templateAuthoringTools});
}

base::Error corviMCPServer::serve(const base::Context& ctx) {
  if (startupErr) return startupErr;
  // The terminal, if any, belongs to whoever runs the agent: no meter.
  env.a->noProgress = true;
#ifdef __GLIBC__
  // Every message allocates and frees about the same: memory freed stays in
  // the heap for the next one instead of going back to the system (and
  // large replies are not mapped anew each time), which spares the page
  // faults of handing it out again.
  mallopt(M_MMAP_THRESHOLD, mcpKeptAllocation);
  mallopt(M_TRIM_THRESHOLD, 2 * mcpKeptAllocation);
#endif
  mcpLineReader lines(*env.a->in);
  while (true) {
    auto line = lines.next();
    if (!line.ok()) return line.err();
    if (!*line) return {};
    std::string trimmed = base::trimSpace(**line);
    if (trimmed.empty()) continue;
    auto reply = handle(ctx, trimmed);
    if (!reply) continue;
    // The reply and its line feed in one write: one system call, and a
    // reader never sees a message without its end.
    reply->push_back('\n');
    if (auto err = env.a->protocolOut->write(*reply)) return err;
  }
}

std::optional<std::string> corviMCPServer::handle(const base::Context& ctx, std::string_view line) {
  mcpRequest req;
  if (base::json::unmarshal(line, req)) return mcpError({}, codeParseError, "parse error");
  if (req.JSONRPC != "2.0") return mcpError(req.ID, codeInvalidRequest, "invalid request");
  if (req.Method == "initialize") {
    if (!hasID(req.ID) || state != mcpLifecycleState::fresh) {
      return mcpError(req.ID, codeInvalidRequest, "invalid initialize sequence");
    }
    mcpInitializeParams params;
    if (base::json::unmarshal(req.Params.bytes, params) || base::trimSpace(params.ProtocolVersion).empty() ||
        !params.Capabilities || base::trimSpace(params.ClientInfo.Name).empty() ||
        base::trimSpace(params.ClientInfo.Version).empty()) {
      return mcpError(req.ID, codeInvalidParams, "invalid initialize params");
    }
    state = mcpLifecycleState::initialized;
    Value result = {{"capabilities", {{"tools", {{"listChanged", false}}}}},
                    {"protocolVersion", negotiatedProtocolVersion(base::trimSpace(params.ProtocolVersion))},
                    {"serverInfo", {{"name", "corvi"}, {"version", serverVersion()}}}};
    return mcpResult(req.ID, base::json::encode(result));
  }
  if (req.Method == "notifications/initialized") {
    if (hasID(req.ID)) return mcpError(req.ID, codeInvalidRequest, "invalid initialized notification sequence");
    if (state == mcpLifecycleState::initialized) state = mcpLifecycleState::ready;
    return std::nullopt;
  }
  if (!hasID(req.ID)) return std::nullopt;  // notifications, and requests sent without an id
  if (state != mcpLifecycleState::ready) return mcpError(req.ID, codeNotInitialized, "server not initialized");
  if (req.Method == "ping") return mcpResult(req.ID, "{}");
  if (req.Method == "tools/list") return mcpResult(req.ID, toolsList);
  if (req.Method == "tools/call") return handleToolCall(ctx, req.ID, req.Params);
  if (req.Method == "prompts/list") return mcpResult(req.ID, R"({"prompts":[]})");
  if (req.Method == "resources/list") return mcpResult(req.ID, R"({"resources":[]})");
  return mcpError(req.ID, codeMethodNotFound, "method not found");
}

std::string corviMCPServer::handleToolCall(const base::Context& ctx, const RawJSON& id, const RawJSON& params) {
  mcpToolCallParams call;
  if (base::json::unmarshal(params.bytes, call) || !(call.Arguments.is_null() || call.Arguments.is_object())) {
    return mcpError(id, codeInvalidParams, "invalid tool call params");
  }
  if (!registry.Contains(call.Name)) return mcpError(id, codeInvalidParams, "unknown tool");
  auto value = registry.Call(ctx, call.Name, call.Arguments);
  if (!value.ok()) {
    const std::string text = core::forThisRun(*env.a, *env.root, safeMCPError(value.err()));
    return mcpToolResult(id, mcpcontract::toolValue::json(Value{{"error", text}}), true);
  }
  return mcpToolResult(id, *value, false);
}

}  // namespace corvi::mcp
