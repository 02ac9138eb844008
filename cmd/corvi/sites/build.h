// The build lifecycle of a site: its releases, starting a build (with an
// optional wait for the started attempt) and the build status (with an
// optional watch).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/cli.h"
#include "base/gotime.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/sites/buildfailure.h"
#include "cmd/corvi/sites/poll.h"

namespace corvi::sites {

struct siteBuildStartData {
  std::string AttemptID{};
  std::string Status{};
};
CORVI_JSON_RECORD(siteBuildStartData, CORVI_JSON_FIELD(AttemptID, "attemptId"), CORVI_JSON_FIELD(Status, "status"))

std::unique_ptr<base::cli::Command> newSitesReleasesCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesBuildStatusCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesBuildCommand(const core::commandEnv& env);

struct sitesBuildOptions : core::commandEnv {
  std::string siteID{};
  bool wait = false;
  base::Duration timeout = std::chrono::minutes(5);
  bool json = false;
  sitePollClock clock = systemPollClock();
};
base::Error runSitesBuild(const sitesBuildOptions& o);

struct sitesBuildStatusOptions : core::commandEnv {
  std::string siteID{};
  bool json = false;
  bool watch = false;
  base::Duration timeout = std::chrono::minutes(5);
  base::Duration interval = std::chrono::seconds(2);
  sitePollClock clock = systemPollClock();
};
base::Error runSitesBuildStatus(const sitesBuildStatusOptions& o);

// One GET of the build status into a fresh envelope.
using siteBuildStatusFetch = std::function<base::Error(core::envelope<siteBuildStatusData>& answer)>;

// The `build --wait` loop: polls until the attempt `attemptID` (any attempt
// when empty) stops running or the time-out passes.
base::Error waitForSiteBuild(const core::commandEnv& env, const std::string& siteID, const std::string& attemptID,
                             base::Duration timeout, bool json, const sitePollClock& clock);
base::Error waitForSiteBuildAtInterval(core::app& a, const siteBuildStatusFetch& fetch, const sitePollClock& clock,
                                       const std::string& attemptID, base::Duration timeout, base::Duration interval,
                                       bool json);

// The `build-status --watch` loop: no attempt matching.
base::Error watchSiteBuildStatus(core::app& a, const siteBuildStatusFetch& fetch, const sitePollClock& clock, bool json,
                                 base::Duration timeout, base::Duration interval);

void printSiteBuildStatus(core::app& a, const siteBuildStatusData& status);

}  // namespace corvi::sites
