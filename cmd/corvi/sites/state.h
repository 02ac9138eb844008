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
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/endpoint.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesListCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesInitCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesKitsCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesTessaryCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesStructureCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesReadinessCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesValidateCommand(const core::commandEnv& env);

struct sitesInitOptions : core::commandEnv {
  std::string siteID;
  std::string kit;
  bool release = false;
  bool json = false;
  bool summary = false;
};
base::Error runSitesInit(const sitesInitOptions& o);

// The compact body of `sites init`: {} or {"kit":..,"release":true}.
std::string siteInitBody(std::string_view kit, bool release);

// Lists the array member `key` of a decoded answer, one label per line;
// "releases" falls back to "availableVersions".
void printSiteNamedItems(core::app& a, const base::json::Value& data, std::string_view key);
// printSiteNamedItems of `key` as an endpoint printer.
request::dataPrinter siteNamedItemsPrinter(std::string key);

}  // namespace corvi::sites
