/*
 * Builds the request path for one site's insight and sends it as a command. The command binds its
 * argument and flags to an options object; on a run the path is built first, the dates are checked
 * for line breaks, and a GET goes to the shared request runner. A bad site id or date therefore
 * ends the run before any request.
 */
#include "cmd/corvi/sites/insight.h"

#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/sites/insight_command.h"
#include "cmd/corvi/request/sitepath.h"

namespace corvi::sites {

base::Result<std::string> siteInsightPath(std::string_view siteID, std::string_view from, std::string_view to) {
  auto id = base::uuid::canonical(siteID);
  if (!id) return core::newCLIError("SITE_ID must be a valid UUID");
  base::url::Values query;
  // A blank date adds no key, so " " for both leaves the query empty and the path without a "?".
  for (auto [key, value] : {std::pair<const char*, std::string_view>{"from", from}, {"to", to}}) {
    std::string trimmed = base::trimSpace(value);
    if (!trimmed.empty()) query[key] = {std::move(trimmed)};
  }
  std::string path = "/api/v1/site/analytics/sites/" + base::url::pathEscape(*id) + "/insight";
  if (!query.empty()) path += "?" + base::url::encodeValues(query);
  return path;
}

base::Error runSitesInsight(const sitesInsightOptions& o) {
  auto path = siteInsightPath(o.siteID, o.from, o.to);
  if (!path.ok()) return path.err();
  // Checks the trimmed date, the same text that siteInsightPath puts into the query.
  if (auto err = core::refuseLineBreaks("--from", base::trimSpace(o.from))) return err;
  if (auto err = core::refuseLineBreaks("--to", base::trimSpace(o.to))) return err;
  return request::runAPIRequest(o, request::runnerRequest({"GET", *path}, o.summary));
}

std::unique_ptr<base::cli::Command> newSitesInsightCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<sitesInsightOptions>(
      env, "insight SITE_ID", "Read privacy-safe page-path and checkout insight for one site");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().stringVar(&o->from, "from", "", "optional inclusive start as YYYY-MM-DD or RFC3339");
  cmd->flags().stringVar(&o->to, "to", "", "optional exclusive end as YYYY-MM-DD or RFC3339");
  cmd->flags().boolVar(&o->summary, "summary", false, request::summaryUsage);
  core::setRun(*cmd, o, runSitesInsight, core::firstArgInto(&sitesInsightOptions::siteID));
  // The explicit move is needed because cmd is a structured binding, which a return statement does
  // not move by itself.
  return std::move(cmd);
}

}  // namespace corvi::sites
