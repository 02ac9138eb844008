// The `pim` and `pim-readiness` command groups: the product information
// service of the selected tenant. Each leaf sends one request and prints
// what comes back; nothing is stored, polled or retried.
#pragma once

#include <memory>

#include "base/cli.h"
#include "cmd/corvi/core/command.h"

namespace corvi::catalog {

std::unique_ptr<base::cli::Command> newPIMCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newPIMReadinessCommand(const core::commandEnv& env);

}  // namespace corvi::catalog
