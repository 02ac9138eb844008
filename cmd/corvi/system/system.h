// The `system` command group: operator commands in a session of the system tenant.
#pragma once

#include <functional>
#include <memory>

#include "base/cli.h"
#include "cmd/corvi/core/command.h"

namespace corvi::system {

// Groups of other families that live under `system`; the program plugs them in.
struct systemSubgroups {
  std::function<std::unique_ptr<base::cli::Command>(const core::commandEnv&)> diagnostics;
};

std::unique_ptr<base::cli::Command> newSystemCommand(const core::commandEnv& env, const systemSubgroups& subgroups = {});

}  // namespace corvi::system
