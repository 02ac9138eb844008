/*
 * Starts a site build, follows its status by polling, and wires the `releases`, `build-status` and
 * `build` commands. The run functions prepare a session and wrap the status request in a fetch
 * closure, which the wait and watch loops call together with a clock passed in from outside. Both
 * loops work in the same order: fetch, judge the answer, check the deadline, sleep. So even a zero
 * time-out gets one poll, and a fetch error ends the loop without another try.
 */
#include "cmd/corvi/sites/build.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/request/sitepath.h"
#include "cmd/corvi/sites/calls.h"
#include "cmd/corvi/sites/state.h"

namespace corvi::sites {

namespace {

using base::cli::Command;

// Time-outs carry an explicit exit code of 1, whereas a failed build leaves the wait loop as a
// plain error.
base::Error timedOut(std::string message) { return core::newExitCodeError(1, base::newError(std::move(message))); }

// A blank status counts as empty and outer spaces are dropped: "  " gives the fallback, " failed"
// gives "failed".
std::string statusOr(const std::string& lastStatus, const char* fallback) {
  return core::firstNonEmpty(lastStatus, fallback);
}

siteBuildStatusFetch statusFetch(const core::commandEnv& env, const std::string& siteID,
                                 const request::resourceSessionContext& sess) {
  // The call is built once and reused by each poll. Everything is captured by value, so the
  // closure does not depend on the caller's locals staying alive.
  return [env, call = siteStateCall(siteID, siteDocument::buildStatus),
          sess](core::envelope<siteBuildStatusData>& answer) { return request::sitesJSON(env, call, sess, answer); };
}

}  // namespace

base::Error runSitesBuild(const sitesBuildOptions& o) {
  core::app& a = *o.a;
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  auto call = siteBuildCall(o.siteID);
  core::envelope<siteBuildStartData> started;
  if (auto err = request::sitesJSON(o, call, *sess, started)) return err;
  // The wait loop compares ids as text, so the id must be canonical before it is passed on. If it
  // does not parse it becomes empty, and the wait then accepts the status of any attempt.
  const std::string attemptID = normalizedSiteBuildAttemptID(started.Data.AttemptID);
  if (o.wait) return waitForSiteBuild(o, o.siteID, attemptID, o.timeout, o.json, o.clock);
  if (o.json) return core::writeJSON(*a.out, started);
  // The server may answer 200 or 202; the summary always names the accepted start.
  request::printAcceptedSummary(a, call->method, call->path);
  if (!attemptID.empty()) (void)a.out->write(base::format("attempt: %s\n", attemptID));
  return base::Error();
}

base::Error waitForSiteBuild(const core::commandEnv& env, const std::string& siteID, const std::string& attemptID,
                             base::Duration timeout, bool json, const sitePollClock& clock) {
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  return waitForSiteBuildAtInterval(*env.a, statusFetch(env, siteID, *sess), clock, attemptID, timeout,
                                    sitePollInterval, json);
}

// With a 10s time-out, a 2s interval and a build that keeps running, polls happen at 0, 2, 4, 6, 8
// and 10 seconds, six in all. Sleeps are not shortened to fit the deadline: with 3s the polls are
// at 0, 2 and 4, so the wait can overrun.
base::Error waitForSiteBuildAtInterval(core::app& a, const siteBuildStatusFetch& fetch, const sitePollClock& clock,
                                       const std::string& attemptID, base::Duration timeout, base::Duration interval,
                                       bool json) {
  const auto deadline = clock.deadlineAfter(timeout);
  core::envelope<siteBuildStatusData> last;
  for (;;) {
    // Each fetch expects a fresh envelope; without the reset, values of the previous poll could
    // survive in members the new answer leaves out.
    last = {};
    if (auto err = fetch(last)) return err;
    // A status of another attempt (often the previous build's terminal one) says nothing about ours.
    if (!attemptID.empty() && normalizedSiteBuildAttemptID(last.Data.AttemptID) != attemptID) {
      if (clock.passed(deadline)) return timedOut(base::format("build wait timed out for attempt %s", attemptID));
      clock.sleep(interval);
      continue;
    }
    if (!siteBuildIsRunning(last.Data)) break;
    if (clock.passed(deadline)) return timedOut("build wait timed out");
    clock.sleep(interval);
  }
  // The record goes out before the failure check, so with JSON a failed build still prints its
  // final status and then returns the error.
  if (json) {
    if (auto err = core::writeJSON(*a.out, last)) return err;
  }
  if (siteBuildFailed(last.Data)) return siteBuildTerminalError(last.Data);
  if (!json) {
    (void)a.out->write(base::format("build status: %s\n", statusOr(last.Data.LastStatus, "none")));
  }
  return base::Error();
}

base::Error watchSiteBuildStatus(core::app& a, const siteBuildStatusFetch& fetch, const sitePollClock& clock, bool json,
                                 base::Duration timeout, base::Duration interval) {
  // A zero or negative interval would poll without a pause, so the default takes its place.
  if (interval <= base::Duration::zero()) interval = sitePollInterval;
  const auto deadline = clock.deadlineAfter(timeout);
  for (;;) {
    core::envelope<siteBuildStatusData> answer;
    if (auto err = fetch(answer)) return err;
    if (!siteBuildIsRunning(answer.Data)) {
      // With --json the status document is the result, even of a failed build.
      if (json) return core::writeJSON(*a.out, answer);
      // Unlike the wait loop, the watch wraps the build failure in an exit code error.
      if (siteBuildFailed(answer.Data)) return core::newExitCodeError(1, siteBuildTerminalError(answer.Data));
      (void)a.out->write(base::format("build status: %s\n", statusOr(answer.Data.LastStatus, "none")));
      return base::Error();
    }
    if (clock.passed(deadline)) return timedOut("build status watch timed out");
    clock.sleep(interval);
  }
}

// Collects the lines first and writes them in one go. Lines whose value is blank after normalising
// are left out: an attempt id of "bad" gives no attempt line.
void printSiteBuildStatus(core::app& a, const siteBuildStatusData& status) {
  std::string text = base::format("build status: %s\n", statusOr(status.LastStatus, "unknown"));
  std::string attemptID = normalizedSiteBuildAttemptID(status.AttemptID);
  if (!attemptID.empty()) text += base::format("attempt: %s\n", attemptID);
  std::string errorCode = base::trimSpace(status.ErrorCode);
  if (!errorCode.empty()) text += base::format("error code: %s\n", errorCode);
  if (status.Failure) {
    // The action is looked up by the normalised code, so code, flag and action agree.
    // SITE_BUILD_ASSETS_FAILED sent with retryable=true prints retryable=false.
    auto [code, retryable] = normalizedSiteBuildFailure(status.Failure->Code, status.Failure->Retryable);
    text += base::format("failure: %s | retryable=%t | action=%s\n", code, retryable, siteBuildFailureAction(code));
  }
  (void)a.out->write(text);
}

base::Error runSitesBuildStatus(const sitesBuildStatusOptions& o) {
  core::app& a = *o.a;
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  siteBuildStatusFetch fetch = statusFetch(o, o.siteID, *sess);
  if (o.watch) return watchSiteBuildStatus(a, fetch, o.clock, o.json, o.timeout, o.interval);
  core::envelope<siteBuildStatusData> answer;
  if (auto err = fetch(answer)) return err;
  // A single status query treats a failed build as data to show and does not turn it into an
  // error, unlike the watch.
  return core::writeJSONOr(*a.out, o.json, answer, [&] { printSiteBuildStatus(a, answer.Data); });
}

std::unique_ptr<Command> newSitesReleasesCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("releases", "Inspect site releases");
  group->addCommand(request::newEndpointCommand(
      env, {.use = "list SITE_ID", .shortHelp = "List built releases for a site", .argCount = 1,
            .call = request::siteEndpoint("releases"), .print = siteNamedItemsPrinter("releases")}));
  return group;
}

std::unique_ptr<Command> newSitesBuildStatusCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<sitesBuildStatusOptions>(env, "build-status SITE_ID",
                                                                  "Show current or last site build status");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().boolVar(&o->json, "json", false, "print build status as JSON");
  cmd->flags().boolVar(&o->watch, "watch", false, "poll build status until it stops running");
  cmd->flags().durationVar(&o->timeout, "timeout", std::chrono::minutes(5), "maximum watch time");
  cmd->flags().durationVar(&o->interval, "interval", std::chrono::seconds(2), "watch poll interval");
  // The run step reads the site id from the first argument, which the exact count of one set above
  // guarantees.
  core::setRun(*cmd, o, runSitesBuildStatus, core::firstArgInto(&sitesBuildStatusOptions::siteID));
  // A structured binding is not moved implicitly on return, so the move must be spelled out.
  return std::move(cmd);
}

// There is no interval flag here; waiting uses the fixed `sitePollInterval`.
std::unique_ptr<Command> newSitesBuildCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<sitesBuildOptions>(env, "build SITE_ID", "Trigger a site build");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().boolVar(&o->wait, "wait", false, "poll build status until it finishes");
  cmd->flags().durationVar(&o->timeout, "timeout", std::chrono::minutes(5), "maximum wait time");
  cmd->flags().boolVar(&o->json, "json", false, "print build response and final wait status as JSON");
  core::setRun(*cmd, o, runSitesBuild, core::firstArgInto(&sitesBuildOptions::siteID));
  return std::move(cmd);
}

}  // namespace corvi::sites
