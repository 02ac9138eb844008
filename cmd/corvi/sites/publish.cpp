/*
 * Implements the publish command and its plan subcommand for one release of a site. Both take the
 * site ID from their argument and insist on an explicit release. runSitesPublish sends the
 * publishing call, while runSitesPublishPlan only GETs the plan, prints it through
 * printSitePublishPlan and turns a blocked plan into exit code 1. The printers work on untyped
 * JSON and leave out parts that are absent or of the wrong type.
 */
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/sites/publish.h"

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/request/sitepath.h"
#include "cmd/corvi/sites/calls.h"

namespace corvi::sites {

namespace {

using base::cli::Command;
using base::json::Value;

// Code and status are written even when empty, the message only when it has text: {"code":"C4"}
// gives "C4: ".
std::string checkLine(const Value& check) {
  std::string line =
      base::format("%s: %s", request::stringMember(check, "code"), request::stringMember(check, "status"));
  std::string message = request::stringMember(check, "message");
  if (!message.empty()) line += " | " + message;
  return line;
}

}  // namespace

base::Error runSitesPublish(const sitesPublishOptions& o) {
  // Publishing stays explicit: there is no "latest build" form.
  if (base::trimSpace(o.release).empty()) {
    return core::newCLIError("--release is required for publish",
                             {"publish remains explicit; pass the exact release version to set live"});
  }
  auto call = sitePublishCall(o.siteID, o.release);
  if (!call.ok()) return call.err();
  return request::runAPIRequest(o, request::runnerRequest(std::move(*call), !o.json));
}

base::Error runSitesPublishPlan(const sitesPublishOptions& o) {
  const std::string release = base::trimSpace(o.release);
  if (release.empty()) {
    return core::newCLIError("--release is required for publish plan", {"pass the release version to evaluate"});
  }
  auto planPath = request::requireSitePath(o.siteID, "publish-plan");
  if (!planPath.ok()) return planPath.err();
  // Escaping keeps a release that holds "&" or "=" as one parameter value.
  const std::string path = *planPath + "?release=" + base::url::queryEscape(release);
  return request::runJSONOrPrint(o, o.json, request::runnerRequest({"GET", path}), [](core::app& a, const Value& plan) {
    // Printing comes before the status test, so a blocked plan still shows its checks ahead of the
    // error.
    printSitePublishPlan(a, plan);
    // Only the exact text "blocked" fails here; another status, or none, ends without an error.
    if (request::stringMember(plan, "status") == "blocked") {
      return core::newExitCodeError(1, base::newError("publish plan is blocked"));
    }
    return base::Error();
  });
}

// The release and status lines come first and are written for any plan, with missing members as
// empty text. The diff and the checks need an object.
void printSitePublishPlan(core::app& a, const Value& plan) {
  (void)a.out->write(base::format("release: %s\nstatus: %s\n", request::stringMember(plan, "release"),
                                  request::stringMember(plan, "status")));
  if (!plan.is_object()) return;
  if (auto summary = plan.find("diffSummary"); summary != plan.end()) printSiteDiffSummary(a, *summary);
  auto checks = plan.find("checks");
  if (checks == plan.end() || !checks->is_array()) return;
  for (const Value& check : *checks) {
    if (check.is_object()) (void)a.out->write(checkLine(check) + "\n");
  }
}

// Counts are rounded to whole numbers and a missing or non-numeric one prints as 0: added 2.6 and
// modified "3" give "+3 ~0".
void printSiteDiffSummary(core::app& a, const Value& summary) {
  if (!summary.is_object()) return;
  (void)a.out->write(base::format("diff: +%.0f ~%.0f -%.0f unchanged %.0f\n", request::numberMember(summary, "added"),
                                  request::numberMember(summary, "modified"),
                                  request::numberMember(summary, "deleted"),
                                  request::numberMember(summary, "unchanged")));
}

std::unique_ptr<Command> newSitesPublishCommand(const core::commandEnv& env) {
  auto [cmd, o] =
      core::newBoundCommand<sitesPublishOptions>(env, "publish SITE_ID --release VERSION", "Publish a built site release");
  // Exactly one argument is required, so firstArgInto has a first argument to store as the site
  // ID.
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().stringVar(&o->release, "release", "", "release version to set live");
  cmd->flags().boolVar(&o->json, "json", false, request::rawJSONUsage);
  core::setRun(*cmd, o, runSitesPublish, core::firstArgInto(&sitesPublishOptions::siteID));

  auto [plan, p] = core::newBoundCommand<sitesPublishOptions>(
      env, "plan SITE_ID --release VERSION", "Check publish readiness for a release without publishing");
  plan->args = base::cli::exactArgs(1);
  plan->flags().stringVar(&p->release, "release", "", "release version to evaluate");
  plan->flags().boolVar(&p->json, "json", false, request::rawJSONUsage);
  core::setRun(*plan, p, runSitesPublishPlan, core::firstArgInto(&sitesPublishOptions::siteID));
  cmd->addCommand(std::move(plan));
  // cmd is a structured binding, which a return statement does not move by itself; the unique_ptr
  // needs the explicit move.
  return std::move(cmd);
}

}  // namespace corvi::sites
