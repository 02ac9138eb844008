// `corvi skills`: lists the built-in runbooks and prints one of them. Needs
// no profile, session or network.
#pragma once

#include <memory>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"

namespace corvi::mcp {

struct skillsShowOptions : core::commandEnv {
  std::string skillID;
  std::string format = "markdown";
};

std::unique_ptr<base::cli::Command> newSkillsCommand(const core::commandEnv& env);
base::Error runSkillsList(const core::commandEnv& env);
base::Error runSkillsShow(const skillsShowOptions& o);

}  // namespace corvi::mcp
