// The developer's server-side session of a site and its preview handoff
// links: `sites dev start` (the dev group also holds `mount`) and the
// `sites preview` group.
#pragma once

#include <memory>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/sites/preview.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesDevCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesPreviewCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesPreviewTargetsCommand(const core::commandEnv& env);

struct sitesDevStartOptions : core::commandEnv {
  std::string siteID{};
  std::string reviewWindow = "7d";
  std::string host{};
  bool open = false;
  bool json = false;
};
base::Error runSitesDevStart(const sitesDevStartOptions& o);

struct sitesPreviewLinkOptions : core::commandEnv {
  std::string siteID{};
  sitePreviewLinkOptions link{.mode = "dev", .consumer = "authenticated", .redirectPath = "/", .reviewWindow = "7d"};
  bool open = false;
  bool json = false;
};
base::Error runSitesPreviewLink(const sitesPreviewLinkOptions& o);

struct sitesPreviewTargetsOptions : core::commandEnv {
  std::string siteID{};
  bool json = false;
};
base::Error runSitesPreviewTargets(const sitesPreviewTargetsOptions& o);

// Hands a server-given link to the browser opener only when it is an
// absolute http or https URL; any other is printed and refused.
base::Error openSitePreviewURL(const core::commandEnv& env, const std::string& url);

}  // namespace corvi::sites
