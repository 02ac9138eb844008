// Publishing one built release of a site, and the plan that says whether
// that release may be published.
#pragma once

#include <memory>
#include <string>

#include "base/cli.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesPublishCommand(const core::commandEnv& env);

struct sitesPublishOptions : core::commandEnv {
  std::string siteID;
  std::string release;
  bool json = false;
};
base::Error runSitesPublish(const sitesPublishOptions& o);
base::Error runSitesPublishPlan(const sitesPublishOptions& o);

void printSitePublishPlan(core::app& a, const base::json::Value& plan);
// "diff: +A ~M -D unchanged U" for a change summary object; nothing otherwise.
void printSiteDiffSummary(core::app& a, const base::json::Value& summary);

}  // namespace corvi::sites
