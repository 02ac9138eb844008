// The root command, the five global flags and the `version` command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"

namespace corvi::core {

struct app;

// The values of the global flags, filled by the flag parser before a
// command runs.
struct rootOptions {
  std::string profile = "default";
  std::string tenantProfile;
  std::string tenantID;
  std::string host;
  std::string configDir;

  // The selected profile: --tenant, else --profile, else "default".
  std::string profileName() const;
};

using command = base::cli::Command;

// Adds the command groups to a new root; the program decides which.
using commandRegistration = std::function<void(command& root, const commandEnv& env)>;

// Builds one command of a group.
using commandFactory = std::function<std::unique_ptr<command>(const commandEnv& env)>;
// Registers the command `build` makes under `parent` by its name only: it is
// built when a command line walks into it, or when help, completion or
// suggestions list every command. `name` is the first word of its use.
void addLazyCommand(command& parent, std::string name, commandFactory build, const commandEnv& env);

// The root with the global flags bound into `options`, which must outlive it.
std::unique_ptr<command> newRootCommand(app& a, rootOptions& options, const commandRegistration& registerGroups);
std::unique_ptr<command> newVersionCommand(const commandEnv& env);
void printVersion(const app& a, const std::string& version, const std::string& commit,
                  const std::string& built, const std::string& notice);
std::string copyrightNotice(const app& a);
bool isUnknownConfigFlag(const base::Error& err);
const std::vector<std::string>& configPathHints();

}  // namespace corvi::core
