/*
 * Assembles the `system` command group by passing one command environment to the builder of each
 * subcommand. The diagnostics group is supplied by the caller and left out when its function is
 * empty, as with the default argument. The caller owns the finished command tree.
 */
#include "cmd/corvi/system/system.h"

#include "cmd/corvi/system/init.h"
#include "cmd/corvi/system/release.h"
#include "cmd/corvi/system/tenants.h"
#include "cmd/corvi/system/update.h"

namespace corvi::system {

std::unique_ptr<base::cli::Command> newSystemCommand(const core::commandEnv& env, const systemSubgroups& subgroups) {
  auto cmd = core::newGroupCommand("system", "Run system-scoped operator commands");
  // Subgroups in their fixed order; help lists them sorted by name.
  if (subgroups.diagnostics) cmd->addCommand(subgroups.diagnostics(env));
  cmd->addCommand(newSystemInitCommand(env));
  cmd->addCommand(newSystemReleaseCommand(env));
  cmd->addCommand(newSystemPublicCatalogSearchCommand(env));
  cmd->addCommand(newSystemUpdateCommand(env));
  cmd->addCommand(newTenantProvisioningCommand(env));
  cmd->addCommand(newSystemTenantsCommand(env));
  cmd->addCommand(newSystemApplicationsCommand(env));
  return cmd;
}

}  // namespace corvi::system
