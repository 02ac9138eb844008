/*
 * Assembles the `sites` command group from factories, most of them from this folder and four
 * handed in by the caller. Each factory is registered under its name together with env and runs
 * only when that name is used, so the flags and arguments of a command are set up by its own
 * factory and not here.
 */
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
#include "cmd/corvi/core/root.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesCommand(const core::commandEnv& env, const sitesSubgroups& subgroups) {
  auto cmd = core::newGroupCommand("sites", "Work with CMS sites, developer tessaries, files, builds, and releases");
  // Subcommands in their fixed order; help lists them sorted by name. Each
  // is built only when the command line walks into it.
  const auto add = [&](std::string name, const core::commandFactory& build) {
    // A subgroup the caller did not plug in is an empty function and gets no entry. With the
    // default argument, `catalog`, `install`, `package` and `store` are therefore absent from the
    // group.
    if (build) core::addLazyCommand(*cmd, std::move(name), build, env);
  };
  add("list", newSitesListCommand);
  add("catalog", subgroups.catalog);
  add("install", subgroups.install);
  add("package", subgroups.package);
  add("store", subgroups.store);
  add("inspect", newSitesInspectCommand);
  add("init", newSitesInitCommand);
  add("kits", newSitesKitsCommand);
  add("tessary", newSitesTessaryCommand);
  add("structure", newSitesStructureCommand);
  add("readiness", newSitesReadinessCommand);
  add("insight", newSitesInsightCommand);
  add("validate", newSitesValidateCommand);
  add("redirects", newSitesRedirectsCommand);
  add("routes", newSitesRoutesCommand);
  // The check for a command-local --host looks for the word `route` on the command line, so a
  // rename here has to be carried over to siteRouteInspectUsesCommandLocalHost.
  add("route", newSitesRouteCommand);
  add("mount-info", newSitesMountInfoCommand);
  add("dev", newSitesDevCommand);
  add("preview", newSitesPreviewCommand);
  add("files", newSitesFilesCommand);
  add("backup", newSitesBackupCommand);
  add("restore", newSitesRestoreCommand);
  add("deps", newSitesDepsCommand);
  add("releases", newSitesReleasesCommand);
  add("build-status", newSitesBuildStatusCommand);
  add("build", newSitesBuildCommand);
  add("publish", newSitesPublishCommand);
  return cmd;
}

}  // namespace corvi::sites
