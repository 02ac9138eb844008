// The lines an agent host sends `corvi mcp serve`, for the process tests
// that drive it over standard input.
#pragma once

#include <string>

namespace corvi::testsupport {

// How a host opens a session: initialize (with `id`) and the notification
// that it is done, each on a line of its own.
inline std::string mcpHandshake(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"host","version":"1"}}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n";
}

// A tools/call line; `arguments` is JSON text.
inline std::string mcpToolCall(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}

}  // namespace corvi::testsupport
