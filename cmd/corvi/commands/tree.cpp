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

void registerGroups(base::cli::Command& root, const core::commandEnv& env) {
  root.addCommand(session::newLoginCommand(env));
  root.addCommand(session::newLogoutCommand(env));
  root.addCommand(session::newProfilesCommand(env));
  root.addCommand(session::newStatusCommand(env));
  root.addCommand(session::newWhoamiCommand(env));
  root.addCommand(session::newScopesCommand(env));
  root.addCommand(diagnostics::newDoctorCommand(env));
  root.addCommand(diagnostics::newDiagnoseCommand(env));
  root.addCommand(session::newDiscoveryCommand(env));
  root.addCommand(session::newResourcesCommand(env));
  root.addCommand(system::newCredentialsCommand(env));
  root.addCommand(sites::newSitesCommand(env, {.catalog = sitepackages::newSitesCatalogCommand,
                                              .install = sitepackages::newSitesInstallCommand,
                                              .package = sitepackages::newSitesPackageCommand,
                                              .store = sitepackages::newSitesStoreCommand}));
  root.addCommand(system::newSystemCommand(env, {.diagnostics = diagnostics::newSystemDiagnosticsCommand}));
  root.addCommand(diagnostics::newFindingsCommand(env));
  root.addCommand(catalog::newPIMCommand(env));
  root.addCommand(catalog::newPIMReadinessCommand(env));
  root.addCommand(catalog::newShopCommand(env));
  root.addCommand(backoffice::newStaffTimeCommand(env));
  root.addCommand(catalog::newCommerceCommand(env));
  root.addCommand(backoffice::newPrintingCommand(env));
  root.addCommand(catalog::newTaxCommand(env));
  root.addCommand(system::newCMSCommand(env));
  root.addCommand(system::newWebCommand(env));
  root.addCommand(backoffice::newWorkflowCommand(env));
  root.addCommand(mcp::newSkillsCommand(env));
  root.addCommand(diagnostics::newGuidesCommand(env));
  root.addCommand(diagnostics::newTelemetryCommand(env));
  root.addCommand(diagnostics::newReadinessCommand(env));
  root.addCommand(diagnostics::newPerformanceCommand(env));
  root.addCommand(diagnostics::newPrivacyCommand(env));
  root.addCommand(diagnostics::newSchemaCommand(env));
  root.addCommand(mcp::newMCPCommand(env));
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
