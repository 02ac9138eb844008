// The `mcp` group and `mcp serve`, the agent tool server over stdio.
#pragma once

#include <memory>

#include "base/cli.h"
#include "cmd/corvi/core/command.h"

namespace corvi::mcp {

struct mcpServeOptions : core::commandEnv {};
base::Error runMCPServe(const mcpServeOptions& o);

std::unique_ptr<base::cli::Command> newMCPCommand(const core::commandEnv& env);

}  // namespace corvi::mcp
