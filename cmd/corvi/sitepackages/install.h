// `sites catalog` and the `sites install` group: plan a Site installation,
// apply the unchanged plan to an empty site, show its provenance or run,
// and resume or abort a persisted run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/sitepackages/server.h"

namespace corvi::sitepackages {

std::unique_ptr<base::cli::Command> newSitesCatalogCommand(const core::commandEnv& env);
// The group with plan, apply, status, resume and abort; run bare it prints its help.
std::unique_ptr<base::cli::Command> newSitesInstallCommand(const core::commandEnv& env);

std::unique_ptr<base::cli::Command> newSitesInstallPlanCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesInstallApplyCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesInstallStatusCommand(const core::commandEnv& env);
// `action` ("resume" or "abort") is the last path segment of the request.
std::unique_ptr<base::cli::Command> newSitesInstallRecoveryCommand(const core::commandEnv& env,
                                                                   const std::string& action);

// An object of texts: "type" is "store" (with publisher, site and version)
// or "external" (with descriptorUrl).
using siteInstallSourceObject = std::map<std::string, std::string>;
// Exactly one of a Store coordinate and an external descriptor URL.
base::Result<siteInstallSourceObject> siteInstallSource(const std::string& publisher, const std::string& site,
                                                        const std::string& version, const std::string& descriptorURL);

// The selection under "components": the theme options file (512 KiB) or
// the components file (64 KiB), never both.
base::Error addSitePackageThemeOptions(sitePackageRequestBody& body, const std::string& componentsFile,
                                       const std::string& themeOptionsFile);

// {"purchaseId", "token"} of a commercial Store Site, the token read as one
// line of at most 4,096 bytes from standard input; none without either flag.
using siteInstallDeliveryObject = std::map<std::string, std::string>;
base::Result<std::optional<siteInstallDeliveryObject>> readSiteInstallDelivery(core::app& a,
                                                                               const siteInstallSourceObject& source,
                                                                               const std::string& purchaseID,
                                                                               bool tokenFromStdin);

// The flags of plan and apply.
struct installRequestOptions : core::commandEnv {
  std::string siteID;
  std::string publisher;
  std::string site;
  std::string version;
  std::string descriptorURL;
  std::string planDigest;  // apply only
  std::string componentsFile;
  std::string themeOptionsFile;
  std::string purchaseID;
  bool deliveryTokenStdin = false;
};
base::Error runSitesInstallPlan(const installRequestOptions& o);
base::Error runSitesInstallApply(const installRequestOptions& o);

struct installStatusOptions : core::commandEnv {
  std::string siteID;
  bool run = false;
};
base::Error runSitesInstallStatus(const installStatusOptions& o);

struct installRecoveryOptions : core::commandEnv {
  std::string action;  // "resume" or "abort"
  std::string siteID;
  std::string runID;  // sent as given
};
base::Error runSitesInstallRecovery(const installRecoveryOptions& o);

}  // namespace corvi::sitepackages
