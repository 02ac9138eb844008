// The `sites package` group: initialise, validate, build and export Site Packages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sitepackages {

std::unique_ptr<base::cli::Command> newSitesPackageCommand(const core::commandEnv& env);

struct packageInitOptions : core::commandEnv {
  std::string project;
  std::string publisher;
  std::string site;
  std::string license;
  std::string licenseFile;
  std::vector<std::string> requiredCapabilities;  // already split at commas by the flag
  bool force = false;
};
base::Error runSitesPackageInit(const packageInitOptions& o);

struct packageValidateOptions : core::commandEnv {
  std::string projectOrArchive;
  std::string version;
};
base::Error runSitesPackageValidate(const packageValidateOptions& o);

struct packageBuildOptions : core::commandEnv {
  std::string project;
  std::string version;
  std::string output;
};
base::Error runSitesPackageBuild(const packageBuildOptions& o);

}  // namespace corvi::sitepackages
