// The `sites` command group: everything about the CMS sites of one tenant.
#pragma once

#include <functional>
#include <memory>

#include "base/cli.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sites {

// Groups of other families that live under `sites`; the program plugs them in.
struct sitesSubgroups {
  std::function<std::unique_ptr<base::cli::Command>(const core::commandEnv&)> catalog;
  std::function<std::unique_ptr<base::cli::Command>(const core::commandEnv&)> install;
  std::function<std::unique_ptr<base::cli::Command>(const core::commandEnv&)> package;
  std::function<std::unique_ptr<base::cli::Command>(const core::commandEnv&)> store;
};

std::unique_ptr<base::cli::Command> newSitesCommand(const core::commandEnv& env, const sitesSubgroups& subgroups = {});

}  // namespace corvi::sites
