#include "cmd/corvi/sites/sites.h"

#include "cmd/corvi/sitepackages/package.h"
#include "cmd/corvi/sites/build.h"
#include "cmd/corvi/sites/deps.h"
#include "cmd/corvi/sites/publish.h"
#include "cmd/corvi/sites/state.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesCommand(core::app& a, core::rootOptions* opts) {
  auto cmd = std::make_unique<base::cli::Command>(
      "sites", "Work with CMS sites, developer tessaries, files, builds, and releases");
  cmd->args = base::cli::noArgs;
  cmd->run = [](base::cli::Command& self, const std::vector<std::string>&) { return self.help(); };
  // Subcommands in their fixed order; help lists them sorted by name.
  cmd->addCommand(newSitesListCommand(a, opts));
  cmd->addCommand(sitepackages::newSitesPackageCommand(a, opts));
  cmd->addCommand(newSitesInitCommand(a, opts));
  cmd->addCommand(newSitesKitsCommand(a, opts));
  cmd->addCommand(newSitesTessaryCommand(a, opts));
  cmd->addCommand(newSitesStructureCommand(a, opts));
  cmd->addCommand(newSitesReadinessCommand(a, opts));
  cmd->addCommand(newSitesValidateCommand(a, opts));
  cmd->addCommand(newSitesDepsCommand(a, opts));
  cmd->addCommand(newSitesReleasesCommand(a, opts));
  cmd->addCommand(newSitesBuildStatusCommand(a, opts));
  cmd->addCommand(newSitesBuildCommand(a, opts));
  cmd->addCommand(newSitesPublishCommand(a, opts));
  return cmd;
}

}  // namespace corvi::sites
