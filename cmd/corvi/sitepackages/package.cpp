#include "cmd/corvi/sitepackages/package.h"

#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/session/api.h"
#include "sitepackage/local.h"

namespace corvi::sitepackages {
namespace {

using base::cli::Command;

// Local package failures are the user's to mend: shown with their hints.
base::Error commandError(const base::Error& err) {
  if (const auto* local = base::as<sitepackage::localPackageError>(err)) {
    return core::newCLIError(local->message(), local->hints());
  }
  return err;
}

struct packageInitOptions {
  std::string publisher;
  std::string site;
  std::string license;
  std::string licenseFile;
  std::vector<std::string> requiredCapabilities;  // already split at commas by the flag
  bool force = false;
};

base::Error runSitesPackageInit(core::app& a, const packageInitOptions& opts, const std::string& project) {
  sitepackage::localInitOptions init;
  init.Publisher = opts.publisher;
  init.Site = opts.site;
  init.License = opts.license;
  init.LicenseFile = opts.licenseFile;
  init.RequiredCapabilities = opts.requiredCapabilities;
  init.Force = opts.force;
  auto config = sitepackage::initLocalSitePackage(project, init);
  if (!config.ok()) return commandError(config.err());
  return a.out->write("Site Package initialized: " + config->Publisher + "/" + config->Site + "\n");
}

base::Error runSitesPackageValidate(core::app& a, const std::string& version, const std::string& argument) {
  auto result = sitepackage::validateLocalSitePackage(argument, version);
  if (!result.ok()) return commandError(result.err());
  return a.out->write(result->Summary);
}

base::Error runSitesPackageBuild(core::app& a, const std::string& version, const std::string& output,
                                 const std::string& project) {
  auto built = sitepackage::buildLocalSitePackageArchive(project, version, output);
  if (!built.ok()) return commandError(built.err());
  // Replaces an earlier archive only once the new one is completely written.
  if (auto err = session::writeResponseBodyFile(built->OutputPath, built->Package.Archive)) return err;
  return a.out->write("Site Package saved: " + built->OutputPath + "\n");
}

std::unique_ptr<Command> newSitesPackageInitCommand(core::app& a) {
  auto opts = std::make_shared<packageInitOptions>();
  auto cmd = std::make_unique<Command>("init PROJECT --publisher PUBLISHER --site SITE --license SPDX",
                                       "Initialize local Site Package metadata without a Tessary");
  cmd->args = base::cli::exactArgs(1);
  auto& flags = cmd->flags();
  flags.stringVar(&opts->publisher, "publisher", "", "lowercase Publisher coordinate");
  flags.stringVar(&opts->site, "site", "", "lowercase Site coordinate");
  flags.stringVar(&opts->license, "license", "", "SPDX license expression or LicenseRef identifier");
  flags.stringVar(&opts->licenseFile, "license-file", "", "project-relative license file for a LicenseRef");
  flags.stringSliceVar(&opts->requiredCapabilities, "required-capability", {},
                       "required Tessary capability; may be repeated");
  flags.boolVar(&opts->force, "force", false, "replace existing local metadata");
  cmd->run = [&a, opts](Command&, const std::vector<std::string>& args) {
    return runSitesPackageInit(a, *opts, args[0]);
  };
  return cmd;
}

std::unique_ptr<Command> newSitesPackageValidateCommand(core::app& a) {
  auto version = std::make_shared<std::string>();
  auto cmd = std::make_unique<Command>("validate PROJECT_OR_ARCHIVE",
                                       "Validate local Site sources or a built Site Package without a server");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().stringVar(version.get(), "version", "",
                         "semantic version used for source validation; defaults to 0.0.0");
  cmd->run = [&a, version](Command&, const std::vector<std::string>& args) {
    return runSitesPackageValidate(a, *version, args[0]);
  };
  return cmd;
}

std::unique_ptr<Command> newSitesPackageBuildCommand(core::app& a) {
  struct buildOptions {
    std::string version;
    std::string output;
  };
  auto opts = std::make_shared<buildOptions>();
  auto cmd = std::make_unique<Command>("build PROJECT --version VERSION [--output FILE]",
                                       "Build a deterministic Site Package locally without a Tessary");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().stringVar(&opts->version, "version", "", "semantic Site version");
  cmd->flags().stringVar(&opts->output, "output", "", "output ZIP; defaults to publisher-site-version.zip");
  cmd->run = [&a, opts](Command&, const std::vector<std::string>& args) {
    return runSitesPackageBuild(a, opts->version, opts->output, args[0]);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<base::cli::Command> newSitesPackageCommand(core::app& a, core::rootOptions*) {
  // A group only: run bare, it prints its help.
  auto cmd = std::make_unique<Command>("package", "Initialize, validate, build, or export editable Site Packages");
  cmd->addCommand(newSitesPackageInitCommand(a));
  cmd->addCommand(newSitesPackageValidateCommand(a));
  cmd->addCommand(newSitesPackageBuildCommand(a));
  return cmd;
}

}  // namespace corvi::sitepackages
