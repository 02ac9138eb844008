// Every command group of the program, registered on the root in a fixed
// order; help lists them sorted by name.
#include "cmd/corvi/commands/tree.h"

#include "cmd/corvi/diagnostics/domainaccess.h"
#include "cmd/corvi/diagnostics/guides.h"
#include "cmd/corvi/diagnostics/readiness.h"
#include "cmd/corvi/diagnostics/telemetry.h"
#include "cmd/corvi/session/api.h"
#include "cmd/corvi/session/discovery.h"
#include "cmd/corvi/session/login.h"
#include "cmd/corvi/session/logout.h"
#include "cmd/corvi/session/profiles.h"
#include "cmd/corvi/session/resources.h"
#include "cmd/corvi/session/whoami.h"
#include "cmd/corvi/sitepackages/package.h"
#include "cmd/corvi/sites/sites.h"
#include "cmd/corvi/system/system.h"

namespace corvi::commands {

namespace {

void registerGroups(base::cli::Command& root, const core::commandEnv& env) {
  root.addCommand(session::newLoginCommand(env));
  root.addCommand(session::newLogoutCommand(env));
  root.addCommand(session::newProfilesCommand(env));
  root.addCommand(session::newStatusCommand(env));
  root.addCommand(session::newWhoamiCommand(env));
  root.addCommand(session::newScopesCommand(env));
  root.addCommand(session::newDiscoveryCommand(env));
  root.addCommand(session::newResourcesCommand(env));
  root.addCommand(diagnostics::newGuidesCommand(env));
  root.addCommand(sites::newSitesCommand(env, {.package = sitepackages::newSitesPackageCommand}));
  root.addCommand(system::newSystemCommand(env, {.diagnostics = diagnostics::newSystemDiagnosticsCommand}));
  root.addCommand(diagnostics::newTelemetryCommand(env));
  root.addCommand(diagnostics::newReadinessCommand(env));
  root.addCommand(session::newAPICommand(env));
  root.addCommand(core::newVersionCommand(env));
}

}  // namespace

commandTree newCommandTree(core::app& a) {
  commandTree tree;
  tree.options = std::make_unique<core::rootOptions>();
  tree.root = core::newRootCommand(a, *tree.options, registerGroups);
  return tree;
}

}  // namespace corvi::commands
