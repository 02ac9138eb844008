// `web readiness` and `web wait`: a CMS site's live operations readiness,
// shown once or polled until the site reports "ready".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "base/gotime.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"

namespace corvi::system {

struct webOperationsReadinessView {
  std::string Status;
};
CORVI_JSON_RECORD(webOperationsReadinessView, CORVI_JSON_FIELD(Status, "status"))

struct webWaitOptions : core::commandEnv {
  std::string siteID;
  base::Duration timeout = std::chrono::minutes(5);
  base::Duration interval = std::chrono::seconds(5);
  bool json = false;
  // The pause between polls; none: a plain sleep.
  std::function<void(base::Duration)> sleep;
};
base::Error runWebWait(const webWaitOptions& o);

std::unique_ptr<base::cli::Command> newWebReadinessCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newWebWaitCommand(const core::commandEnv& env);

}  // namespace corvi::system
