// The root command, the five global flags and the `version` command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/error.h"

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

std::unique_ptr<command> newRootCommand(app& a);
std::unique_ptr<command> newVersionCommand(app& a);
void printVersion(const app& a, const std::string& version, const std::string& commit,
                  const std::string& built, const std::string& notice);
std::string copyrightNotice(const app& a);
bool isUnknownConfigFlag(const base::Error& err);
const std::vector<std::string>& configPathHints();

}  // namespace corvi::core
