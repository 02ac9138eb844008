/*
 * Sends one request per tool call in the selected session and reads the tools' arguments. The JSON
 * calls all run through exchangeJSON, the ZIP call has its own path, and both get session and URL
 * from prepareToolExchange. Errors travel up unchanged with their type, and safeMCPError later
 * picks the agent's text by that type. No state is kept between calls.
 */
#include "cmd/corvi/mcp/transport.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "mcpcontract/registry.h"

namespace corvi::mcp {

using base::json::Value;

namespace {

struct toolExchange {
  std::string url;
  request::resourceSessionContext session;
};

// The session comes first because its base URL is needed to build the request URL; a failure in
// either ends the call before anything is sent.
base::Result<toolExchange> prepareToolExchange(const core::commandEnv& env, std::string_view path) {
  auto session = request::prepareResourceSession(env);
  if (!session.ok()) return session.err();
  auto url = core::apiURL(session->baseURL, path);
  if (!url.ok()) return url.err();
  return toolExchange{std::move(*url), std::move(*session)};
}

}  // namespace

namespace {

base::Result<corvaneAnswer> exchangeJSON(const core::commandEnv& env, std::string_view method, std::string_view path,
                                         core::requestBody encoded) {
  auto exchange = prepareToolExchange(env, path);
  if (!exchange.ok()) return exchange.err();
  core::headerMap headers{{"Accept", {"application/json"}}};
  // Has to be tested here, since the body is moved away in the send below.
  if (encoded) headers["Content-Type"] = {"application/json"};
  auto resp = request::sendSessionRequest(env.ctx, env.a->httpClient, method, exchange->url,
                                          exchange->session.cookieName, exchange->session.token, std::move(headers),
                                          std::move(encoded));
  if (!resp.ok()) return resp.err();
  // A body that broke off while being read is reported as such, not as bad JSON.
  if (resp->bodyErr) return resp->bodyErr;
  // Decoded before the status test: an error page that is not JSON is a decode failure.
  Value decoded = Value::object();
  if (!base::trimSpace(resp->body).empty()) {
    auto parsed = base::json::parse(resp->body);
    if (!parsed.ok()) return parsed.err();
    decoded = std::move(*parsed);
  }
  // Anything below 400 counts as an answer, not just the 2xx range.
  if (resp->statusCode >= 400) return request::httpStatusErrorOf(*resp);
  return corvaneAnswer{std::move(decoded), resp->header};
}

}  // namespace

base::Result<corvaneAnswer> callCorvaneWithHeaders(const core::commandEnv& env, std::string_view method,
                                                   std::string_view path, const std::optional<Value>& body) {
  // No body and a JSON null differ: the first sends nothing, the second sends the text null with a
  // Content-Type.
  return exchangeJSON(env, method, path, body ? core::requestBody(base::json::encode(*body)) : core::requestBody());
}

base::Result<Value> callCorvane(const core::commandEnv& env, std::string_view method, std::string_view path,
                                const std::optional<Value>& body) {
  auto answer = callCorvaneWithHeaders(env, method, path, body);
  if (!answer.ok()) return answer.err();
  return std::move(answer->value);
}

base::Result<Value> callCorvane(const core::commandEnv& env, const request::apiCall& call) {
  auto answer = exchangeJSON(env, call.method, call.path, call.body);
  if (!answer.ok()) return answer.err();
  return std::move(answer->value);
}

// Unlike the JSON calls, nothing is decoded, so an error page of any format still ends as an HTTP
// status error and an empty body is returned as an empty string.
base::Result<std::string> callCorvaneBinary(const core::commandEnv& env, std::string_view method,
                                            std::string_view path, core::requestBody body) {
  auto exchange = prepareToolExchange(env, path);
  if (!exchange.ok()) return exchange.err();
  core::headerMap headers{{"Accept", {"application/json, application/zip"}}};
  if (body) headers["Content-Type"] = {"application/zip"};
  auto resp = request::sendSessionRequest(env.ctx, env.a->httpClient, method, exchange->url,
                                          exchange->session.cookieName, exchange->session.token, std::move(headers),
                                          std::move(body));
  if (!resp.ok()) return resp.err();
  if (resp->bodyErr) return resp->bodyErr;
  if (resp->statusCode >= 400) return request::httpStatusErrorOf(*resp);
  return std::move(resp->body);
}

// The type of the error decides, in this order. An HTTP failure with status 409 becomes "Corvane
// request failed with HTTP 409"; a new error type falls through to the general text until it gets
// a branch here.
std::string safeMCPError(const base::Error& err) {
  if (auto* argument = base::as<mcpcontract::ArgumentError>(err)) return argument->message();
  if (auto* status = base::as<core::httpStatusError>(err)) {
    return base::format("Corvane request failed with HTTP %d", status->StatusCode);
  }
  if (auto* cli = base::as<core::cliError>(err)) return cli->message();
  return "tool execution failed";
}

base::Result<std::string> requiredString(const Value& args, std::string_view key) {
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  // Arguments that are not an object are treated as if the key were missing.
  if (!args.is_object() || it == args.end()) return mcpcontract::NewArgumentError(std::string(key) + " is required");
  if (!it->is_string() || base::trimSpace(it->get_ref<const std::string&>()).empty()) {
    return mcpcontract::NewArgumentError(std::string(key) + " must be a non-empty string");
  }
  return base::trimSpace(it->get_ref<const std::string&>());
}

// Never fails: a number under the key gives the fallback, just as a blank string does. The
// fallback itself is not trimmed.
std::string optionalString(const Value& args, std::string_view key, std::string_view fallback) {
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end() && it->is_string()) {
      std::string trimmed = base::trimSpace(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return trimmed;
    }
  }
  return std::string(fallback);
}

// An empty error means the value is accepted. Only the two exact values are refused, so "..." or
// "v1.2" passes.
base::Error refuseDotSegment(std::string_view name, std::string_view value) {
  if (value == "." || value == "..") {
    return mcpcontract::NewArgumentError(std::string(name) + R"( must not be "." or "..")");
  }
  return {};
}

base::Result<std::string> requiredPathSegment(const Value& args, std::string_view key) {
  auto value = requiredString(args, key);
  if (!value.ok()) return value;
  // The value is already trimmed here, so " .. " is refused as well.
  if (auto err = refuseDotSegment(key, *value)) return err;
  return value;
}

}  // namespace corvi::mcp
