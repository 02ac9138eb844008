// `sites package runtime`: the storefront runtime this client carries,
// exported into a new directory without a server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "cmd/corvi/core/command.h"
#include "sitepackage/runtime.h"

namespace corvi::sitepackages {

std::unique_ptr<base::cli::Command> newSitesPackageRuntimeCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesPackageRuntimeExportCommand(const core::commandEnv& env);

struct runtimeExportOptions : core::commandEnv {
  std::string version;
  std::string outputDir;
};
base::Error runSitesPackageRuntimeExport(const runtimeExportOptions& o);

// The whole export: all or nothing, into a directory that must not exist.
base::Error exportVaruvavavavivRuntime(std::string_view clientVersion, std::string_view requestedVersion,
                                       std::string_view outputDir);
// Writes one new file below dir (parents created); an existing file fails.
base::Error writeRuntimeExportFile(const std::string& dir, const std::string& relPath, std::string_view bytes);
// Compares a written directory with the manifest, file by file.
base::Error verifyRuntimeExport(const std::string& dir, const sitepackage::RuntimeManifest& manifest);

}  // namespace corvi::sitepackages
