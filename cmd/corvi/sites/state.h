// The `sites` commands that read or initialise a site's state documents on
// the server, and the printer of named items that the releases list shares.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/root.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesListCommand(core::app& a, core::rootOptions* opts);
std::unique_ptr<base::cli::Command> newSitesInitCommand(core::app& a, core::rootOptions* opts);
std::unique_ptr<base::cli::Command> newSitesKitsCommand(core::app& a, core::rootOptions* opts);
std::unique_ptr<base::cli::Command> newSitesTessaryCommand(core::app& a, core::rootOptions* opts);
std::unique_ptr<base::cli::Command> newSitesStructureCommand(core::app& a, core::rootOptions* opts);
std::unique_ptr<base::cli::Command> newSitesReadinessCommand(core::app& a, core::rootOptions* opts);
std::unique_ptr<base::cli::Command> newSitesValidateCommand(core::app& a, core::rootOptions* opts);

// One request of a thin state command, printed by the shared runner.
struct sitesStateRequestOptions {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  bool json = false;
  bool summary = false;
};
base::Error runSitesStateRequest(base::cli::Command& cmd, core::app& a, const core::rootOptions& opts,
                                 const sitesStateRequestOptions& o);

// The compact body of `sites init`: {} or {"kit":..,"release":true}.
std::string siteInitBody(std::string_view kit, bool release);

// Lists the array member `key` of a decoded answer, one label per line;
// "releases" falls back to "availableVersions".
void printSiteNamedItems(core::app& a, const base::json::Value& data, std::string_view key);

}  // namespace corvi::sites
