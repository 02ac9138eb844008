/*
 * Builds commands that only group subcommands, and answers after parsing whether a flag was given.
 */
#include "cmd/corvi/core/command.h"

namespace corvi::core {

std::unique_ptr<base::cli::Command> newGroupCommand(std::string use, std::string shortHelp) {
  auto group = std::make_unique<base::cli::Command>(std::move(use), std::move(shortHelp));
  group->args = base::cli::noArgs;
  group->run = [](base::cli::Command& self, const std::vector<std::string>&) { return self.help(); };
  return group;
}

// Leaves both args and run unset, so stray words never meet noArgs here.
std::unique_ptr<base::cli::Command> newHelpOnlyGroupCommand(std::string use, std::string shortHelp) {
  return std::make_unique<base::cli::Command>(std::move(use), std::move(shortHelp));
}

// Looks the flag up once, so declare it first.
flagGiven::flagGiven(base::cli::Command& cmd, std::string_view name) : flag_(cmd.flags().lookup(name)) {}

// Reads `changed` at each call; a flag the lookup missed counts as not given.
bool flagGiven::operator()() const { return flag_ != nullptr && flag_->changed; }

}  // namespace corvi::core
