#include "cmd/corvi/system/system.h"

namespace corvi::system {

std::unique_ptr<base::cli::Command> newSystemCommand(const core::commandEnv& env, const systemSubgroups& subgroups) {
  auto cmd = core::newGroupCommand("system", "Run system-scoped operator commands");
  // Subgroups in their fixed order; help lists them sorted by name.
  if (subgroups.diagnostics) cmd->addCommand(subgroups.diagnostics(env));
  return cmd;
}

}  // namespace corvi::system
