// What the thin tools share: one request to the Corvane server in the
// selected tenant session (read anew on every call), the one rule for what
// text of a failure the agent may see, and the argument readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/headers.h"
#include "cmd/corvi/request/call.h"

namespace corvi::mcp {

// The whole decoded answer (nothing unwrapped) and a copy of its headers.
struct corvaneAnswer {
  base::json::Value value;
  core::headerMap header;
};

// JSON request; a blank answer reads as {}; an answer that is not JSON fails
// whatever its status; 400 or above is an httpStatusError.
base::Result<corvaneAnswer> callCorvaneWithHeaders(const core::commandEnv& env, std::string_view method,
                                                   std::string_view path,
                                                   const std::optional<base::json::Value>& body = std::nullopt);
base::Result<base::json::Value> callCorvane(const core::commandEnv& env, std::string_view method,
                                            std::string_view path,
                                            const std::optional<base::json::Value>& body = std::nullopt);
// The family's call as one JSON request, its body sent as it was built.
base::Result<base::json::Value> callCorvane(const core::commandEnv& env, const request::apiCall& call);
// ZIP archives up and down: the answer bytes as they came.
base::Result<std::string> callCorvaneBinary(const core::commandEnv& env, std::string_view method,
                                            std::string_view path, core::requestBody body = {});

// The text of a failed call that reaches the agent: argument errors and
// user-facing messages verbatim, an HTTP failure by its status alone,
// anything else (transport, decoding, plain session errors) as
// "tool execution failed". Server messages and bodies never pass.
std::string safeMCPError(const base::Error& err);

// The trimmed string argument `key`; missing: "<key> is required"; not a
// string or blank: "<key> must be a non-empty string" (argument errors).
base::Result<std::string> requiredString(const base::json::Value& args, std::string_view key);
// The trimmed string argument, or `fallback` as given when it is absent,
// not a string or blank.
std::string optionalString(const base::json::Value& args, std::string_view key, std::string_view fallback);
// requiredString for a value that becomes one path segment: "." and ".."
// would be resolved away and send the session elsewhere.
base::Result<std::string> requiredPathSegment(const base::json::Value& args, std::string_view key);
// The same refusal for a value read otherwise; `name` is the argument's name.
base::Error refuseDotSegment(std::string_view name, std::string_view value);

}  // namespace corvi::mcp
