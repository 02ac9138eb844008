/*
 * Builds the `mcp` command group with its `serve` command and ties that command to a run function,
 * which creates a server from the bound options and serves until it returns an error value.
 */
#include "cmd/corvi/mcp/mcp.h"

#include "cmd/corvi/mcp/server.h"

namespace corvi::mcp {

base::Error runMCPServe(const mcpServeOptions& o) {
  auto server = newCorviMCPServer(o);
  return server->serve(o.ctx);
}

std::unique_ptr<base::cli::Command> newMCPCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("mcp", "Run local MCP adapters for corvi workflows");
  auto [serve, o] = core::newBoundCommand<mcpServeOptions>(env, "serve", "Serve corvi workflows over local MCP stdio");
  serve->longHelp =
      "Serve corvi workflows over local MCP stdio.\n"
      "\n"
      "The command reads newline-delimited JSON-RPC messages from stdin and writes only MCP JSON-RPC messages to "
      "stdout.\n"
      "It uses the selected corvi profile or tenant alias and never exposes session tokens as tool output.";
  serve->args = base::cli::noArgs;
  core::setRun(*serve, o, runMCPServe);
  // Has to come last: the move gives the command to the group, so help text, argument rule and run
  // function must be set by then.
  group->addCommand(std::move(serve));
  return group;
}

}  // namespace corvi::mcp
