/*
 * Polls a CMS site's operations readiness until the trimmed status is exactly "ready", and builds
 * the commands for a single look and for the wait. The wait prepares session and request first,
 * then loops: request, compare, check the deadline, pause. A failed request ends it at once, while
 * running out of time gives an error with exit code 1.
 */
#include "cmd/corvi/system/webops.h"

#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::system {

base::Error runWebWait(const webWaitOptions& o) {
  core::app& a = *o.a;
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  auto call = request::siteOperationsReadinessCall(o.siteID);
  if (!call.ok()) return call.err();
  // The time starts here, so preparing the session does not count against the timeout.
  const auto deadline = a.now() + o.timeout;
  for (;;) {
    // A fresh envelope per poll keeps an earlier status out of this answer; null data leaves
    // Status empty, which the timeout message shows as "unknown".
    core::envelope<webOperationsReadinessView> answer;
    if (auto err = request::sitesJSON(o, call, *sess, answer)) return err;
    const std::string status = base::trimSpace(answer.Data.Status);
    if (status == "ready") {
      if (o.json) return core::writeJSON(*a.out, answer);
      (void)a.out->write("operations readiness: ready\n");
      return base::Error();
    }
    // Checked after the request, so even a zero or negative timeout polls once. The pause is not
    // cut to the time left: with 12s and an interval of 5s, the fourth poll, about 15s in, ends
    // the wait.
    if (a.now() > deadline) {
      return core::newExitCodeError(1, base::errorf("operations readiness wait timed out with status %q",
                                                    status.empty() ? std::string("unknown") : status));
    }
    if (o.sleep) {
      o.sleep(o.interval);
    } else if (o.interval > base::Duration::zero()) {
      std::this_thread::sleep_for(o.interval);
    }
  }
}

std::unique_ptr<base::cli::Command> newWebReadinessCommand(const core::commandEnv& env) {
  return request::newEndpointCommand(env, {.use = "readiness SITE_ID",
                                           .shortHelp = "Show live operations readiness for a CMS site",
                                           .argCount = 1,
                                           .call = [](const std::vector<std::string>& args) {
                                             return request::siteOperationsReadinessCall(args.at(0));
                                           },
                                           .summaryFlag = true});
}

std::unique_ptr<base::cli::Command> newWebWaitCommand(const core::commandEnv& env) {
  auto [cmd, o] =
      core::newBoundCommand<webWaitOptions>(env, "wait SITE_ID", "Wait until site operations readiness is ready");
  cmd->args = base::cli::exactArgs(1);
  auto& f = cmd->flags();
  f.durationVar(&o->timeout, "timeout", std::chrono::minutes(5), "maximum wait time");
  f.durationVar(&o->interval, "interval", std::chrono::seconds(5), "poll interval");
  f.boolVar(&o->json, "json", false, "print final operations readiness as JSON");
  // The first argument goes into siteID; exactArgs(1) above makes sure there is one.
  core::setRun(*cmd, o, runWebWait, core::firstArgInto(&webWaitOptions::siteID));
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(cmd);
}

}  // namespace corvi::system
