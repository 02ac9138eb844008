#include "cmd/corvi/sites/sites.h"

#include "cmd/corvi/sites/backup.h"
#include "cmd/corvi/sites/build.h"
#include "cmd/corvi/sites/deps.h"
#include "cmd/corvi/sites/dev.h"
#include "cmd/corvi/sites/files.h"
#include "cmd/corvi/sites/insight_command.h"
#include "cmd/corvi/sites/inspect.h"
#include "cmd/corvi/sites/mount.h"
#include "cmd/corvi/sites/publish.h"
#include "cmd/corvi/sites/routes.h"
#include "cmd/corvi/sites/state.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesCommand(const core::commandEnv& env, const sitesSubgroups& subgroups) {
  auto cmd = core::newGroupCommand("sites", "Work with CMS sites, developer tessaries, files, builds, and releases");
  // Subcommands in their fixed order; help lists them sorted by name.
  cmd->addCommand(newSitesListCommand(env));
  if (subgroups.catalog) cmd->addCommand(subgroups.catalog(env));
  if (subgroups.install) cmd->addCommand(subgroups.install(env));
  if (subgroups.package) cmd->addCommand(subgroups.package(env));
  if (subgroups.store) cmd->addCommand(subgroups.store(env));
  cmd->addCommand(newSitesInspectCommand(env));
  cmd->addCommand(newSitesInitCommand(env));
  cmd->addCommand(newSitesKitsCommand(env));
  cmd->addCommand(newSitesTessaryCommand(env));
  cmd->addCommand(newSitesStructureCommand(env));
  cmd->addCommand(newSitesReadinessCommand(env));
  cmd->addCommand(newSitesInsightCommand(env));
  cmd->addCommand(newSitesValidateCommand(env));
  cmd->addCommand(newSitesRedirectsCommand(env));
  cmd->addCommand(newSitesRoutesCommand(env));
  cmd->addCommand(newSitesRouteCommand(env));
  cmd->addCommand(newSitesMountInfoCommand(env));
  cmd->addCommand(newSitesDevCommand(env));
  cmd->addCommand(newSitesPreviewCommand(env));
  cmd->addCommand(newSitesFilesCommand(env));
  cmd->addCommand(newSitesBackupCommand(env));
  cmd->addCommand(newSitesRestoreCommand(env));
  cmd->addCommand(newSitesDepsCommand(env));
  cmd->addCommand(newSitesReleasesCommand(env));
  cmd->addCommand(newSitesBuildStatusCommand(env));
  cmd->addCommand(newSitesBuildCommand(env));
  cmd->addCommand(newSitesPublishCommand(env));
  return cmd;
}

}  // namespace corvi::sites
