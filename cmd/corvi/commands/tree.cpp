// Every command group of the program, registered on the root in a fixed
// order; help lists them sorted by name.
#include "cmd/corvi/commands/tree.h"

#include "cmd/corvi/backoffice/printing.h"
#include "cmd/corvi/backoffice/stafftime.h"
#include "cmd/corvi/backoffice/workflow.h"
#include "cmd/corvi/catalog/commerce.h"
#include "cmd/corvi/catalog/pim.h"
#include "cmd/corvi/catalog/shop.h"
#include "cmd/corvi/catalog/tax.h"
#include "cmd/corvi/diagnostics/diagnose.h"
#include "cmd/corvi/diagnostics/doctor.h"
#include "cmd/corvi/diagnostics/findings.h"
#include "cmd/corvi/diagnostics/domainaccess.h"
#include "cmd/corvi/diagnostics/guides.h"
#include "cmd/corvi/diagnostics/performance.h"
#include "cmd/corvi/diagnostics/privacy.h"
#include "cmd/corvi/diagnostics/readiness.h"
#include "cmd/corvi/diagnostics/schema.h"
#include "cmd/corvi/diagnostics/telemetry.h"
#include "cmd/corvi/mcp/mcp.h"
#include "cmd/corvi/mcp/skillscommand.h"
#include "cmd/corvi/session/api.h"
#include "cmd/corvi/session/discovery.h"
#include "cmd/corvi/session/login.h"
#include "cmd/corvi/session/logout.h"
#include "cmd/corvi/session/profiles.h"
#include "cmd/corvi/session/resources.h"
#include "cmd/corvi/session/whoami.h"
#include "cmd/corvi/sitepackages/install.h"
#include "cmd/corvi/sitepackages/package.h"
#include "cmd/corvi/sitepackages/store.h"
#include "cmd/corvi/sites/sites.h"
#include "cmd/corvi/system/domains.h"
#include "cmd/corvi/system/smtp.h"
#include "cmd/corvi/system/system.h"

namespace corvi::commands {

namespace {

// Passes the site package commands into the sites group as factories, so this file is where the
// two families are joined. The wrapper also brings the call down to the single `env` parameter
// that the table's function pointers require.
std::unique_ptr<base::cli::Command> newSites(const core::commandEnv& env) {
  return sites::newSitesCommand(env, {.catalog = sitepackages::newSitesCatalogCommand,
                                      .install = sitepackages::newSitesInstallCommand,
                                      .package = sitepackages::newSitesPackageCommand,
                                      .store = sitepackages::newSitesStoreCommand});
}

// Wrapped for the same reason as newSites: the diagnostics command is handed in as a factory, and
// the table needs a function that takes only `env`.
std::unique_ptr<base::cli::Command> newSystem(const core::commandEnv& env) {
  return system::newSystemCommand(env, {.diagnostics = diagnostics::newSystemDiagnosticsCommand});
}

// Each group by the name its command line word must match; a run builds
// only the group it walks into (help, completion and suggestions build all).
constexpr struct {
  const char* name;
  // A plain function pointer, which lets the table be constexpr. A factory with further parameters
  // does not fit and needs a small wrapper such as newSites.
  std::unique_ptr<base::cli::Command> (*build)(const core::commandEnv&);
} groups[] = {
    {"login", session::newLoginCommand},
    {"logout", session::newLogoutCommand},
    {"profiles", session::newProfilesCommand},
    {"status", session::newStatusCommand},
    {"whoami", session::newWhoamiCommand},
    {"scopes", session::newScopesCommand},
    {"doctor", diagnostics::newDoctorCommand},
    {"diagnose", diagnostics::newDiagnoseCommand},
    {"discovery", session::newDiscoveryCommand},
    {"resources", session::newResourcesCommand},
    {"credentials", system::newCredentialsCommand},
    {"sites", newSites},
    {"system", newSystem},
    {"findings", diagnostics::newFindingsCommand},
    {"pim", catalog::newPIMCommand},
    {"pim-readiness", catalog::newPIMReadinessCommand},
    {"shop", catalog::newShopCommand},
    {"staff-time", backoffice::newStaffTimeCommand},
    {"commerce", catalog::newCommerceCommand},
    {"printing", backoffice::newPrintingCommand},
    {"tax", catalog::newTaxCommand},
    {"cms", system::newCMSCommand},
    {"web", system::newWebCommand},
    {"workflow", backoffice::newWorkflowCommand},
    {"skills", mcp::newSkillsCommand},
    {"guides", diagnostics::newGuidesCommand},
    {"telemetry", diagnostics::newTelemetryCommand},
    {"readiness", diagnostics::newReadinessCommand},
    {"performance", diagnostics::newPerformanceCommand},
    {"privacy", diagnostics::newPrivacyCommand},
    {"schema", diagnostics::newSchemaCommand},
    {"mcp", mcp::newMCPCommand},
    {"api", session::newAPICommand},
    {"version", core::newVersionCommand},
};

// Passes on each name with its factory and calls no factory itself. The name has to be stored
// beside the factory because the command that would know it does not exist yet at this point.
void registerGroups(base::cli::Command& root, const core::commandEnv& env) {
  for (const auto& group : groups) core::addLazyCommand(root, group.name, group.build, env);
}

}  // namespace

// Hands out the factories in table order and builds no command. The names are left behind, so a
// caller learns a group's name only from the command it builds; tests use this list to fill their
// app's groups.
std::vector<core::commandFactory> commandGroups() {
  std::vector<core::commandFactory> all;
  for (const auto& group : groups) all.push_back(group.build);
  return all;
}

// Builds the root over options that belong to the same tree. Calling it twice gives two separate
// sets of options: `--profile other` on the first tree leaves the second at "default".
commandTree newCommandTree(core::app& a) {
  commandTree tree;
  // Must come before the root, which is given a reference to these options. They live on the heap,
  // so their address stays the same when the tree is moved to the caller.
  tree.options = std::make_unique<core::rootOptions>();
  // registerGroups is passed as a function, which leaves it to the root's construction to call it
  // with the environment the groups need.
  tree.root = core::newRootCommand(a, *tree.options, registerGroups);
  return tree;
}

}  // namespace corvi::commands
