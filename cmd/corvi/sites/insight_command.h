// `sites insight`: a site's insight through the shared request runner.
#pragma once

#include <memory>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesInsightCommand(const core::commandEnv& env);

struct sitesInsightOptions : core::commandEnv {
  std::string siteID{};
  std::string from{};
  std::string to{};
  bool summary = false;
};
base::Error runSitesInsight(const sitesInsightOptions& o);

}  // namespace corvi::sites
