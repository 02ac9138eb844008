/*
 * Builds the `deps` commands of a site and follows the server's sync job to its end. Status, add
 * and remove are single requests, while sync starts a job and, with --wait, polls it until it
 * completes, fails, is cancelled or runs out of time. The polling loop gets its fetch function and
 * clock from the caller, so it can run without a network or real sleeps. A failed job is turned
 * into one error line through a fixed table that maps failure codes to advice; codes outside the
 * table are reported under the default code.
 */
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/sites/deps.h"

#include <array>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/sitepath.h"
#include "cmd/corvi/sites/calls.h"

namespace corvi::sites {

namespace {

using base::cli::Command;
using base::json::Value;

// Must stay a code of the table below: dependencySyncFailureAction looks it up and uses the entry
// without a null check.
constexpr std::string_view defaultSyncFailureCode = "SITE_DEPENDENCY_SYNC_FAILED";

struct dependencyFailure {
  std::string_view code;
  std::string_view action;
};

// Keep the array size equal to the number of rows. A larger size would add rows with an empty
// code, and an empty code from the server would then count as known.
constexpr std::array<dependencyFailure, 8> dependencyFailures{{
    {"SITE_DEPENDENCY_SYNC_FAILED", "contact the operator with the job id; local package managers are not required"},
    {"SITE_DEPENDENCY_ARCHIVE_UNSAFE", "remove or replace the rejected package before retrying"},
    {"SITE_DEPENDENCY_LIMIT_EXCEEDED", "reduce dependency count or package size before retrying"},
    {"SITE_DEPENDENCY_PACKAGE_INVALID", "check package.json dependencies and retry the server-side sync"},
    {"SITE_DEPENDENCY_PACKAGE_NOT_FOUND", "check package names in package.json and retry the server-side sync"},
    {"SITE_DEPENDENCY_VERSION_NOT_FOUND", "check dependency version constraints and retry the server-side sync"},
    {"SITE_DEPENDENCY_INTEGRITY_MISMATCH", "contact the operator; do not bypass the package integrity check"},
    {"SITE_DEPENDENCY_REGISTRY_UNAVAILABLE", "retry the server-side sync after registry connectivity recovers"},
}};

// Compares exactly, so callers trim the code first. The returned pointer refers to the constant
// table and stays valid for the whole run; null means an unknown code.
const dependencyFailure* findDependencyFailure(std::string_view code) {
  for (const auto& entry : dependencyFailures) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

std::pair<std::string, std::string> splitPackageSpec(std::string_view spec) {
  std::string text = base::trimSpace(spec);
  if (base::hasPrefix(text, "@")) {
    // "@scope/name@version": the scope's own "@" is not a version separator.
    std::vector<std::string> parts = base::split(text, "@");
    // Splitting `@scope/pkg@^2.0.0` at each "@" gives "", `scope/pkg` and `^2.0.0`, so three parts
    // mean that a version is there. Parts after the third are dropped: `@scope/pkg@1@2` gives
    // version `1`.
    if (parts.size() >= 3) return {"@" + parts[1], parts[2]};
    return {text, "latest"};
  }
  // Cuts at the first "@" and keeps the rest whole: `pkg@1@2` gives `1@2`. A trailing "@" counts
  // as a version that is empty, so `pkg@` does not become `latest`.
  base::CutResult cut = base::cut(text, "@");
  if (cut.found) return {cut.before, cut.after};
  return {text, "latest"};
}

bool knownDependencySyncFailureCode(std::string_view code) { return findDependencyFailure(code) != nullptr; }

std::string dependencySyncFailureAction(std::string_view code) {
  const dependencyFailure* entry = findDependencyFailure(code);
  if (entry == nullptr) entry = findDependencyFailure(defaultSyncFailureCode);
  return std::string(entry->action);
}

// Details are added just for `failed`; another status, such as `cancelled`, yields the short line
// even if the job holds a failure object.
base::Error dependencySyncTerminalError(const std::string& status, const std::string& jobID, const Value& job) {
  if (status != "failed") return base::errorf("dependency sync status: %s", status);
  // Lets `failure` point at a valid value in each case, so a job that is null or has no failure
  // object ends up with an empty code and the default advice.
  static const Value noFailure;
  const Value* failure = &noFailure;
  if (job.is_object()) {
    // A failure that is not an object, such as a plain string, is treated as if it were absent.
    if (auto it = job.find("failure"); it != job.end() && it->is_object()) failure = &*it;
  }
  std::string code = base::trimSpace(request::stringMember(*failure, "code"));
  bool retryable = false;
  // The server's retryable flag counts only together with a known code. `NPM_EXPLODED` with
  // retryable true is reported as SITE_DEPENDENCY_SYNC_FAILED with retryable=false, since the flag
  // belonged to a code that is no longer shown.
  if (knownDependencySyncFailureCode(code)) {
    retryable = request::boolMember(*failure, "retryable");
  } else {
    code = std::string(defaultSyncFailureCode);
  }
  return base::errorf("dependency sync status: failed; code=%s; retryable=%t; action=%s; job=%s", code, retryable,
                      dependencySyncFailureAction(code), jobID);
}

base::Error runSitesDepsSync(const sitesDepsSyncOptions& o) {
  core::app& a = *o.a;
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  // A refused site id is carried inside this result and passed to sitesJSON; `call` is
  // dereferenced only after that has returned without an error.
  auto call = siteDependencySyncCall(o.siteID);
  core::envelope<siteDependencySyncData> started;
  if (auto err = request::sitesJSON(o, call, *sess, started)) return err;
  // Comes before the --json check, so --wait with --json prints the finished job and not the
  // answer that started it.
  if (o.wait) return waitForSiteDependencyJob(o, o.siteID, started.Data.Job.ID, o.timeout, o.json, *sess, o.clock);
  if (o.json) return core::writeJSON(*a.out, started);
  request::printAcceptedSummary(a, call->method, call->path);
  return base::Error();
}

base::Error waitForSiteDependencyJob(const core::commandEnv& env, const std::string& siteID, const std::string& jobID,
                                     base::Duration timeout, bool json, const request::resourceSessionContext& sess,
                                     const sitePollClock& clock) {
  // The job id comes from the server's answer; escaping keeps a slash in it from adding path
  // segments.
  const std::string path = request::sitePath(siteID, "dependencies/jobs/" + base::url::pathEscape(jobID));
  // Captures by reference, which holds because the fetch is used only until the wait below
  // returns.
  siteDependencyJobFetch fetch = [&](core::envelope<Value>& answer) {
    return request::sitesJSON(env.ctx, *env.a, "GET", path, std::nullopt, sess, answer);
  };
  return waitForSiteDependencyJob(*env.a, fetch, clock, jobID, timeout, json);
}

base::Error waitForSiteDependencyJob(core::app& a, const siteDependencyJobFetch& fetch, const sitePollClock& clock,
                                     const std::string& jobID, base::Duration timeout, bool json) {
  // Stops before the first poll, as a blank id would ask for a path that names no job.
  if (base::trimSpace(jobID).empty()) return core::newCLIError("dependency sync response missing job id");
  // Fixed once before the first poll, so the timeout covers the requests as well as the sleeps.
  const auto deadline = clock.deadlineAfter(timeout);
  core::envelope<Value> job;
  std::string status;
  for (;;) {
    // Starts each poll with an empty envelope, so no field of the previous answer can remain.
    job = {};
    if (auto err = fetch(job)) return err;
    // Spaces and line ends around the status are ignored but case is not: `Completed` counts as
    // still running.
    status = base::trimSpace(request::stringMember(job.Data, "status"));
    if (status == "completed") {
      if (json) return core::writeJSON(*a.out, job);
      (void)a.out->write("dependency sync status: completed\n");
      return base::Error();
    }
    if (status == "failed" || status == "cancelled") break;
    // Checked after the status, so a timeout of zero still polls once and a job that finishes on
    // the last poll is a success. The sleep is not shortened to fit the time left.
    if (clock.passed(deadline)) {
      return core::newExitCodeError(1, base::newError("dependency sync wait timed out"));
    }
    clock.sleep(sitePollInterval);
  }
  // The job goes out before the error is returned, so a script gets the JSON of a failed or
  // cancelled job along with exit code 1.
  if (json) {
    if (auto err = core::writeJSON(*a.out, job)) return err;
  }
  return core::newExitCodeError(1, dependencySyncTerminalError(status, jobID, job.Data));
}

std::unique_ptr<Command> newSitesDepsCommand(const core::commandEnv& env) {
  // status, add and remove: one request, the summary by default, the raw answer with --json.
  auto group = core::newHelpOnlyGroupCommand("deps", "Manage site ESM dependencies");
  group->addCommand(request::newEndpointCommand(env, {.use = "status SITE_ID",
                                                      .shortHelp = "Show site ESM dependency status",
                                                      .argCount = 1,
                                                      .call = [](const std::vector<std::string>& args) {
                                                        return siteDependencyStatusCall(args.at(0));
                                                      }}));
  group->addCommand(request::newEndpointCommand(env, {.use = "add SITE_ID PACKAGE[@VERSION]",
                                                      .shortHelp = "Add or update a site ESM dependency",
                                                      .argCount = 2,
                                                      .call = [](const std::vector<std::string>& args) {
                                                        auto [name, version] = splitPackageSpec(args.at(1));
                                                        return siteDependencyAddCall(args.at(0), name, version);
                                                      }}));
  group->addCommand(request::newEndpointCommand(env, {.use = "remove SITE_ID PACKAGE",
                                                      .shortHelp = "Remove a site ESM dependency",
                                                      .argCount = 2,
                                                      .call = [](const std::vector<std::string>& args) {
                                                        return siteDependencyRemoveCall(args.at(0), args.at(1));
                                                      }}));

  // The flags write into `o`, the same options object that setRun hands to runSitesDepsSync.
  auto [sync, o] = core::newBoundCommand<sitesDepsSyncOptions>(env, "sync SITE_ID",
                                                                "Start a site ESM dependency sync job");
  sync->args = base::cli::exactArgs(1);
  sync->flags().boolVar(&o->wait, "wait", false, "poll dependency sync status until it finishes");
  sync->flags().durationVar(&o->timeout, "timeout", std::chrono::minutes(5), "maximum wait time");
  sync->flags().boolVar(&o->json, "json", false, "print final dependency sync status as JSON");
  core::setRun(*sync, o, runSitesDepsSync, core::firstArgInto(&sitesDepsSyncOptions::siteID));
  // The move leaves `sync` empty, so its flags and run function have to be set before this.
  group->addCommand(std::move(sync));
  return group;
}

}  // namespace corvi::sites
