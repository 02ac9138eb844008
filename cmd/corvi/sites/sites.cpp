#include "cmd/corvi/sites/sites.h"

#include "cmd/corvi/sitepackages/package.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesCommand(core::app& a, core::rootOptions* opts) {
  auto cmd = std::make_unique<base::cli::Command>(
      "sites", "Work with CMS sites, developer tessaries, files, builds, and releases");
  cmd->args = base::cli::noArgs;
  cmd->run = [](base::cli::Command& self, const std::vector<std::string>&) { return self.help(); };
  // Subcommands in their fixed order; help lists them sorted by name.
  cmd->addCommand(sitepackages::newSitesPackageCommand(a, opts));
  return cmd;
}

}  // namespace corvi::sites
