// The `sites package` commands that ask the server: export a site's
// development sources as a Site Package, list the components it can export
// and preview their profile graph. Also the bounded reader of the JSON
// selection files that these and the install commands send.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sitepackages {

// A request body assembled member by member: encoded with its members in
// sorted order and every value compact.
using sitePackageRequestBody = std::map<std::string, base::json::RawJSON>;

inline constexpr std::size_t sitePackageComponentsLimit = 64 * 1024;
inline constexpr std::size_t sitePackageProfileGraphLimit = 512 * 1024;

// Puts the JSON value of the file at `path` into `body` under `member`.
// A blank path adds nothing. The file must be a regular file (no link, FIFO
// or device; opened without blocking) of at most `limit` bytes holding one
// JSON value; its content is sent unchanged, written compactly.
base::Error addSitePackageJSONFileLimit(sitePackageRequestBody& body, const std::string& member,
                                        const std::string& path, std::size_t limit);

// The body as sent: members sorted, values compact.
base::Result<std::string> encodeSitePackageRequestBody(const sitePackageRequestBody& body);

// POSTs the body to the site path + `suffix` through the shared runner,
// which prints the answer unchanged.
base::Error postSitePackageRequest(const core::commandEnv& env, const std::string& siteID, const std::string& suffix,
                                   const sitePackageRequestBody& body);

struct packageExportOptions : core::commandEnv {
  std::string siteID;
  std::string publisher;
  std::string site;
  std::string version;
  std::string license;
  std::string licenseFile;
  std::vector<std::string> requiredCapabilities;  // already split at commas by the flag
  std::string output;
  std::string packageID;
  std::string componentsFile;
  std::string bindingsFile;
};
base::Error runSitesPackageExport(const packageExportOptions& o);

struct packageCandidatesOptions : core::commandEnv {
  std::string siteID;
  int limit = 100;
  bool limitGiven = false;  // the limit goes into the query only when given, even as 100
  std::string cursor;
};
base::Error runSitesPackageCandidates(const packageCandidatesOptions& o);

struct packageProfileGraphOptions : core::commandEnv {
  std::string siteID;
  std::string componentsFile;
};
base::Error runSitesPackageProfileGraph(const packageProfileGraphOptions& o);

std::unique_ptr<base::cli::Command> newSitesPackageExportCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesPackageCandidatesCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesPackageProfileGraphCommand(const core::commandEnv& env);

}  // namespace corvi::sitepackages
