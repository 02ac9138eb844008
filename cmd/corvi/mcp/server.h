// The agent tool server: JSON-RPC 2.0 over standard input and output, one
// message per line, one client session per process. Only protocol replies
// ever reach standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "mcpcontract/registry.h"

namespace corvi::mcp {

inline constexpr std::size_t mcpInitialLineBuffer = std::size_t{64} << 10;
// A line and its line feed must fit.
inline constexpr std::size_t mcpMaxLineBuffer = std::size_t{8} << 20;
// Allocations up to this size come from the heap and stay there once freed
// while the server runs (a line, its parsed form and its reply fit).
inline constexpr int mcpKeptAllocation = 32 << 20;

// Protocol versions this server speaks, newest first: the first answers a
// client that asked for one we do not know.
inline constexpr std::string_view mcpProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// Reads lines ending at "\n" (a "\r" before it dropped; the last line may
// lack its "\n"); the buffer grows from 64 KiB up to the 8 MiB limit.
class mcpLineReader {
 public:
  explicit mcpLineReader(base::Reader& in, std::size_t initial = mcpInitialLineBuffer,
                         std::size_t limit = mcpMaxLineBuffer);
  // The next line, or none at the end of input.
  base::Result<std::optional<std::string>> next();

 private:
  base::Reader& in_;
  std::size_t limit_;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
};

// The lifecycle only moves forward: 0 before "initialize", 1 once it is
// answered, 2 (ready) after the client's "notifications/initialized".
enum class mcpLifecycleState : std::uint8_t { fresh = 0, initialized = 1, ready = 2 };

struct corviMCPServer {
  core::commandEnv env;                   // app and global flags; tools read the session anew per call
  std::vector<mcpcontract::Tool> tools;   // in name order once the registry is built
  std::string toolsList;                  // the encoded tools/list result: the tools never change
  mcpLifecycleState state = mcpLifecycleState::fresh;
  mcpcontract::Registry registry;
  base::Error startupErr;                 // a registration failure, reported by serve

  // The environment of one tool call.
  core::commandEnv callEnv(const base::Context& ctx) const;

  base::Error serve(const base::Context& ctx);
  // The reply to one trimmed, non-empty line, or none.
  std::optional<std::string> handle(const base::Context& ctx, std::string_view line);
  std::string handleToolCall(const base::Context& ctx, const base::json::RawJSON& id,
                             const base::json::RawJSON& params);
};

// A tool family: descriptors and handlers that reach the server through it.
using mcpToolFamily = std::vector<mcpcontract::Tool> (*)(const corviMCPServer& server);

// Builds the registry from the families; never fails itself (a registration
// error waits in startupErr). The server is not movable: tools point to it.
std::unique_ptr<corviMCPServer> newCorviMCPServer(const core::commandEnv& env);
// The same with a chosen family list (tests).
std::unique_ptr<corviMCPServer> newCorviMCPServer(const core::commandEnv& env,
                                                  const std::vector<mcpToolFamily>& families);

// Reply encoding: compact, map members sorted, HTML characters and U+2028/9 escaped.
std::string mcpResult(const base::json::RawJSON& id, std::string_view encodedResult);
std::string mcpError(const base::json::RawJSON& id, int code, std::string_view message);
std::string mcpToolResult(const base::json::RawJSON& id, const mcpcontract::toolValue& value, bool isError);

}  // namespace corvi::mcp
