// Local project metadata (".corvi/site-package.json") and the logic of the
// local package commands (init, validate, build); the commands themselves
// only parse flags, call these functions and print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sitepackage/archive.h"

namespace corvi::sitepackage {

inline constexpr std::string_view kLocalMetadataDir = ".corvi";
inline constexpr std::string_view kLocalMetadataFile = "site-package.json";

// A failure the command layer shows as a cliError with these hints.
class localPackageError final : public base::ErrorNode {
 public:
  localPackageError(std::string message, std::vector<std::string> hints, base::Error cause = {})
      : message_(std::move(message)), hints_(std::move(hints)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  const base::Error* unwrap() const override { return cause_ ? &cause_ : nullptr; }
  const std::vector<std::string>& hints() const { return hints_; }

 private:
  std::string message_;
  std::vector<std::string> hints_;
  base::Error cause_;
};

struct localSitePackageConfig {
  std::string ID;
  std::string Publisher;
  std::string Site;
  sitepackage::License License;
  std::vector<std::string> RequiredCapabilities;  // written only when not empty
  bool operator==(const localSitePackageConfig&) const = default;
};

// Trimmed, absolute, an existing directory.
base::Result<std::string> localSiteProjectRoot(std::string_view project);
// Reads, strictly decodes and checks the metadata; values as read.
base::Result<localSitePackageConfig> readLocalSitePackageConfig(const std::string& root);
base::Error validateLocalSitePackageConfig(std::string_view id, std::string_view publisher, std::string_view site,
                                           std::string_view licenseExpression, std::string_view licenseFile,
                                           const std::vector<std::string>& capabilities);
// Trimmed, blanks dropped, unique, sorted by bytes; never absent.
std::vector<std::string> normalizeSiteCapabilities(const std::vector<std::string>& capabilities);
// The metadata file's text: two-space indented JSON and one line feed.
std::string encodeLocalSitePackageConfig(const localSitePackageConfig& config);
// Writes the metadata (0600) into ".corvi" (0700) below root; ".corvi" is
// never followed through a symbolic link.
base::Error writeLocalSitePackageConfig(const std::string& root, const localSitePackageConfig& config);

// The common road of validate and build on a project directory.
// archiveOnly: see BuildOptions::ArchiveOnly.
base::Result<Package> buildLocalSitePackage(std::string_view project, std::string_view version,
                                            bool archiveOnly = false);

// `sites package init` PROJECT: flag checks, a new id, the metadata written.
struct localInitOptions {
  std::string Publisher;
  std::string Site;
  std::string License;
  std::string LicenseFile;
  std::vector<std::string> RequiredCapabilities;  // flag values, already split at commas
  bool Force = false;
};
// The record written; the command prints "Site Package initialized: %s/%s".
base::Result<localSitePackageConfig> initLocalSitePackage(std::string_view project, const localInitOptions& options);

// `sites package validate` PROJECT_OR_ARCHIVE.
struct localValidateResult {
  bool Archive = false;  // the argument was an archive file, not a directory
  sitepackage::Package Package;
  // "Site sources valid: ..." or "Site Package valid: ...", with a line feed.
  std::string Summary;
};
base::Result<localValidateResult> validateLocalSitePackage(std::string_view argument, std::string_view version);

// Reads an archive file, at most one byte over the archive limit, so a
// pipe or a device cannot hang the command or exhaust memory.
base::Result<std::string> readArchiveFile(const std::string& path);

// `sites package build` PROJECT: everything but writing the file (the
// command saves Archive at OutputPath and prints the saved line). Only the
// archive is kept: Package.Files is empty.
struct localBuildResult {
  sitepackage::Package Package;
  std::string OutputPath;  // --output unchanged, or publisher-site-version.zip
  std::string Digest;      // SHA-256 of the archive
};
base::Result<localBuildResult> buildLocalSitePackageArchive(std::string_view project, std::string_view version,
                                                            std::string_view output);

}  // namespace corvi::sitepackage
