// Backups of a site's project files: `sites backup` downloads the archive
// the server builds, `sites restore` uploads one for a plan or a restore.
// The client only moves the bytes; the archive is the server's business.
#pragma once

#include <memory>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sites {

inline constexpr const char* siteArchiveAccept = "application/json, application/zip";

struct sitesBackupOptions : core::commandEnv {
  std::string siteID{};
  std::string output{};
};

struct sitesRestoreOptions : core::commandEnv {
  std::string siteID{};
  std::string input{};
  bool apply = false;
  bool json = false;
};

std::unique_ptr<base::cli::Command> newSitesBackupCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesRestoreCommand(const core::commandEnv& env);

base::Error runSitesBackup(const sitesBackupOptions& o);
base::Error runSitesRestore(const sitesRestoreOptions& o);

}  // namespace corvi::sites
