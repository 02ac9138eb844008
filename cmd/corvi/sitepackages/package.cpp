#include "cmd/corvi/sitepackages/package.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/heap.h"
#include "base/text.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/sitepackages/runtime.h"
#include "cmd/corvi/sitepackages/server.h"
#include "sitepackage/archive.h"
#include "sitepackage/errors.h"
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

}  // namespace

base::Error runSitesPackageInit(const packageInitOptions& o) {
  sitepackage::localInitOptions init;
  init.Publisher = o.publisher;
  init.Site = o.site;
  init.License = o.license;
  init.LicenseFile = o.licenseFile;
  init.RequiredCapabilities = o.requiredCapabilities;
  init.Force = o.force;
  auto config = sitepackage::initLocalSitePackage(o.project, init);
  if (!config.ok()) return commandError(config.err());
  return o.a->out->write("Site Package initialized: " + config->Publisher + "/" + config->Site + "\n");
}

base::Error runSitesPackageValidate(const packageValidateOptions& o) {
  // An archive and the files it declares stay in memory until the end: one
  // arena for what the archive can hold, as for a build below. A small
  // archive too: many small files take more memory in the records of their
  // entries than in their bytes, a fault for every 4 KiB.
  // Not under an address-space limit, where the reservation would leave
  // too little for the libraries the check still loads.
  if (auto st = base::statPath(o.projectOrArchive);
      st.ok() && S_ISREG(st->st_mode) && !base::addressSpaceLimited()) {
    const auto bytes = static_cast<std::size_t>(sitepackage::estimateParseMemory(st->st_size));
    if (bytes >= std::size_t{1} << 20) (void)base::reserveBulkHeap(bytes);
  }
  auto result = sitepackage::validateLocalSitePackage(o.projectOrArchive, o.version);
  if (!result.ok()) return commandError(result.err());
  return o.a->out->write(result->Summary);
}

base::Error runSitesPackageBuild(const packageBuildOptions& o) {
  // The project's files and the archive stay in memory until the end: one
  // arena for what this project needs, so a small project under a memory
  // limit is not refused for what a large one would take. Below a MiB the
  // library's own steps do as well.
  if (auto root = sitepackage::localSiteProjectRoot(o.project); root.ok()) {
    const sitepackage::buildMemory need = sitepackage::estimateBuildMemory(*root);
    const auto bytes = static_cast<std::size_t>(need.unpacked + need.archive);
    if (bytes >= std::size_t{1} << 20) (void)base::reserveBulkHeap(bytes);
  }
  // A target that can never take the archive fails before it is built.
  core::saveFile file(*o.a);
  if (!base::trimSpace(o.output).empty()) {
    if (auto err = request::openSaveFile(file, o.output, base::ExistingFileMode::Keep)) return err;
  }
  auto built = sitepackage::buildLocalSitePackageArchive(o.project, o.version, o.output);
  if (!built.ok()) return commandError(built.err());
  // Without --output the archive's path is the build's own choice.
  if (base::trimSpace(o.output).empty()) {
    if (auto err = request::openSaveFile(file, built->OutputPath, base::ExistingFileMode::Keep)) return err;
  }
  // Replaces an earlier archive only once the new one is completely written.
  if (auto err = request::writeSaveFile(file, built->Package.Archive)) return err;
  return o.a->out->write("Site Package saved: " + built->OutputPath + "\n");
}

namespace {

std::unique_ptr<Command> newSitesPackageInitCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<packageInitOptions>(
      env, "init PROJECT --publisher PUBLISHER --site SITE --license SPDX",
      "Initialize local Site Package metadata without a Tessary");
  cmd->args = base::cli::exactArgs(1);
  cmd->argsAreFiles = true;
  auto& flags = cmd->flags();
  flags.stringVar(&o->publisher, "publisher", "", "lowercase Publisher coordinate");
  flags.stringVar(&o->site, "site", "", "lowercase Site coordinate");
  flags.stringVar(&o->license, "license", "", "SPDX license expression or LicenseRef identifier");
  flags.stringVar(&o->licenseFile, "license-file", "", "project-relative license file for a LicenseRef");
  (void)flags.markFilename("license-file");
  flags.stringSliceVar(&o->requiredCapabilities, "required-capability", {},
                       "required Tessary capability; may be repeated");
  flags.boolVar(&o->force, "force", false, "replace existing local metadata");
  core::setRun(*cmd, o, runSitesPackageInit, core::firstArgInto(&packageInitOptions::project));
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesPackageValidateCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<packageValidateOptions>(
      env, "validate PROJECT_OR_ARCHIVE", "Validate local Site sources or a built Site Package without a server");
  cmd->args = base::cli::exactArgs(1);
  cmd->argsAreFiles = true;
  cmd->flags().stringVar(&o->version, "version", "", "semantic version used for source validation; defaults to 0.0.0");
  core::setRun(*cmd, o, runSitesPackageValidate, core::firstArgInto(&packageValidateOptions::projectOrArchive));
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesPackageBuildCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<packageBuildOptions>(env, "build PROJECT --version VERSION [--output FILE]",
                                                              "Build a deterministic Site Package locally without a Tessary");
  cmd->args = base::cli::exactArgs(1);
  cmd->argsAreFiles = true;
  cmd->flags().stringVar(&o->version, "version", "", "semantic Site version");
  cmd->flags().stringVar(&o->output, "output", "", "output ZIP; defaults to publisher-site-version.zip");
  (void)cmd->flags().markFilename("output");
  core::setRun(*cmd, o, runSitesPackageBuild, core::firstArgInto(&packageBuildOptions::project));
  return std::move(cmd);
}

}  // namespace

std::unique_ptr<base::cli::Command> newSitesPackageCommand(const core::commandEnv& env) {
  auto cmd = core::newHelpOnlyGroupCommand("package", "Initialize, validate, build, or export editable Site Packages");
  cmd->addCommand(newSitesPackageInitCommand(env));
  cmd->addCommand(newSitesPackageValidateCommand(env));
  cmd->addCommand(newSitesPackageBuildCommand(env));
  cmd->addCommand(newSitesPackageRuntimeCommand(env));
  cmd->addCommand(newSitesPackageExportCommand(env));
  cmd->addCommand(newSitesPackageCandidatesCommand(env));
  cmd->addCommand(newSitesPackageProfileGraphCommand(env));
  return cmd;
}

}  // namespace corvi::sitepackages
