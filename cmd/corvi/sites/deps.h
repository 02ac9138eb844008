// A site's browser-side ESM dependencies: the list the server keeps, and
// the server-side sync job that resolves and freezes the packages.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/cli.h"
#include "base/gotime.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/sites/poll.h"

namespace corvi::sites {

struct siteDependencySyncJob {
  std::string ID{};
};
CORVI_JSON_RECORD(siteDependencySyncJob, CORVI_JSON_FIELD(ID, "id"))

struct siteDependencySyncData {
  siteDependencySyncJob Job;
};
CORVI_JSON_RECORD(siteDependencySyncData, CORVI_JSON_FIELD(Job, "job"))

std::unique_ptr<base::cli::Command> newSitesDepsCommand(const core::commandEnv& env);

// "name@version" into its parts; "latest" when no version is given.
std::pair<std::string, std::string> splitPackageSpec(std::string_view spec);

bool knownDependencySyncFailureCode(std::string_view code);
std::string dependencySyncFailureAction(std::string_view code);
base::Error dependencySyncTerminalError(const std::string& status, const std::string& jobID,
                                        const base::json::Value& job);

struct sitesDepsSyncOptions : core::commandEnv {
  std::string siteID{};
  bool wait = false;
  base::Duration timeout = std::chrono::minutes(5);
  bool json = false;
  sitePollClock clock = systemPollClock();
};
base::Error runSitesDepsSync(const sitesDepsSyncOptions& o);

// One GET of the sync job into a fresh envelope.
using siteDependencyJobFetch = std::function<base::Error(core::envelope<base::json::Value>& answer)>;

base::Error waitForSiteDependencyJob(const core::commandEnv& env, const std::string& siteID, const std::string& jobID,
                                     base::Duration timeout, bool json, const request::resourceSessionContext& sess,
                                     const sitePollClock& clock);
base::Error waitForSiteDependencyJob(core::app& a, const siteDependencyJobFetch& fetch, const sitePollClock& clock,
                                     const std::string& jobID, base::Duration timeout, bool json);

}  // namespace corvi::sites
