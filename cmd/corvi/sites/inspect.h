// `sites inspect`: one view of where a site stands in its workflow, merged
// from five server documents, with a strict mode that turns blocking states
// into a failure so a delivery job can stop before building or publishing.
#pragma once

#include <memory>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sites {

// The data objects of the five answers; an answer without data gives an
// empty object. Written in this member order, each object's members sorted.
struct siteInspectResponse {
  base::json::Value Tessary = base::json::Value::object();
  base::json::Value DeveloperReadiness = base::json::Value::object();
  base::json::Value OperationsReadiness = base::json::Value::object();
  base::json::Value BuildStatus = base::json::Value::object();
  base::json::Value Maintenance = base::json::Value::object();
};
CORVI_JSON_RECORD(siteInspectResponse, CORVI_JSON_FIELD(Tessary, "tessary"),
                  CORVI_JSON_FIELD(DeveloperReadiness, "developerReadiness"),
                  CORVI_JSON_FIELD(OperationsReadiness, "operationsReadiness"),
                  CORVI_JSON_FIELD(BuildStatus, "buildStatus"), CORVI_JSON_FIELD(Maintenance, "maintenance"))

std::unique_ptr<base::cli::Command> newSitesInspectCommand(const core::commandEnv& env);

struct sitesInspectOptions : core::commandEnv {
  std::string siteID{};
  bool json = false;
  bool strict = false;
};
base::Error runSitesInspect(const sitesInspectOptions& o);

// Reads the five documents one after the other; the first failure ends it.
base::Result<siteInspectResponse> fetchSiteInspect(const core::commandEnv& env, const std::string& siteID);
void printSiteInspect(core::app& a, const std::string& siteID, const siteInspectResponse& inspect);
bool siteInspectHasCLIStrictBlocker(const siteInspectResponse& inspect);

// The trimmed "status" text, "unknown" when blank.
std::string siteStatusValue(const base::json::Value& document);
// "lastStatus", else "status", else "running" while running, else "unknown".
std::string siteBuildStatusSummary(const base::json::Value& buildStatus);
// The "state" of a "status" object, else the document's own "state"; may be empty.
std::string siteMaintenanceState(const base::json::Value& maintenance);

}  // namespace corvi::sites
