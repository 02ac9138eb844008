/*
 * Gathers five server documents about one site and reports them as text or JSON. runSitesInspect
 * fetches them all over one session, prints the result, and only then applies the strict rules, so
 * a blocked site still gets its full report. The documents stay loose JSON: the small readers
 * below treat a member of the wrong type like a missing one, which turns into "unknown", 0 or a
 * left-out line instead of an error.
 */
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/sites/inspect.h"

#include <map>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/sites/buildfailure.h"
#include "cmd/corvi/sites/calls.h"

namespace corvi::sites {

namespace {

using base::json::Value;
using request::boolMember;
using request::stringMember;

// The member `key` when it is an object; nothing otherwise.
const Value* inspectObjectMember(const Value& document, std::string_view key) {
  // The result points into `document`, so it is valid only while that value lives unchanged.
  if (!document.is_object()) return nullptr;
  auto it = document.find(key);
  return it != document.end() && it->is_object() ? &*it : nullptr;
}

// The length of the list member `key`; 0 when it is no list.
std::size_t inspectListLength(const Value* document, std::string_view key) {
  // Null is accepted so that the result of inspectObjectMember can be passed straight in, as the
  // report does for "previewHandoff".
  if (document == nullptr || !document->is_object()) return 0;
  auto it = document->find(key);
  return it != document->end() && it->is_array() ? it->size() : 0;
}

std::string inspectText(const Value& document, std::string_view key) {
  return base::trimSpace(stringMember(document, key));
}

// Only a real boolean decides: {"active":"yes"} gives "unknown", not "active".
std::string devSessionStatus(const Value& tessary) {
  const Value* devSession = inspectObjectMember(tessary, "devSession");
  if (devSession == nullptr) return "unknown";
  auto active = devSession->find("active");
  if (active == devSession->end() || !active->is_boolean()) return "unknown";
  return active->get<bool>() ? "active" : "inactive";
}

}  // namespace

std::string siteStatusValue(const Value& document) {
  return core::firstNonEmpty(inspectText(document, "status"), "unknown");
}

std::string siteBuildStatusSummary(const Value& buildStatus) {
  std::string status = core::firstNonEmpty(inspectText(buildStatus, "lastStatus"), inspectText(buildStatus, "status"));
  if (!status.empty()) return status;
  // The flag counts only when both texts are blank, so a "queued" status wins over isRunning true.
  return boolMember(buildStatus, "isRunning") ? "running" : "unknown";
}

std::string siteMaintenanceState(const Value& maintenance) {
  // A "status" object wins even when it has no state: {"status":{},"state":"active"} gives an
  // empty text. A "status" that is plain text is ignored and the document's own "state" is read.
  if (const Value* status = inspectObjectMember(maintenance, "status")) return inspectText(*status, "state");
  return inspectText(maintenance, "state");
}

base::Result<siteInspectResponse> fetchSiteInspect(const core::commandEnv& env, const std::string& siteID) {
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  siteInspectResponse inspect;
  // Ties each document to the field it fills, in the order of the requests. The pointers refer to
  // the local `inspect`, which outlives the loop.
  const std::pair<siteDocument, Value*> documents[] = {
      {siteDocument::tessary, &inspect.Tessary},
      {siteDocument::developerReadiness, &inspect.DeveloperReadiness},
      {siteDocument::operationsReadiness, &inspect.OperationsReadiness},
      {siteDocument::buildStatus, &inspect.BuildStatus},
      {siteDocument::maintenance, &inspect.Maintenance},
  };
  for (const auto& [what, document] : documents) {
    // A map, so data that is no object fails the decode; null leaves it empty.
    core::envelope<std::map<std::string, Value>> answer;
    // On a failure the documents read so far are dropped, so a caller never gets a half-filled
    // result.
    if (auto err = request::sitesJSON(env, siteStateCall(siteID, what), *sess, answer)) return err;
    *document = Value(std::move(answer.Data));
  }
  return inspect;
}

// Collects the whole report before the single write. Most lines always appear, with "unknown" or 0
// as filler, while the attempt and failure lines depend on the build document.
void printSiteInspect(core::app& a, const std::string& siteID, const siteInspectResponse& inspect) {
  std::string text = base::format("site: %s\n", siteID);
  text += base::format("developer readiness: %s\n", siteStatusValue(inspect.DeveloperReadiness));
  text += base::format("operations readiness: %s\n", siteStatusValue(inspect.OperationsReadiness));
  text += base::format("dev session: %s\n", devSessionStatus(inspect.Tessary));
  text += base::format("domains: %d\n", inspectListLength(&inspect.Tessary, "domains"));
  text += base::format("preview public targets: %d\n",
                       inspectListLength(inspectObjectMember(inspect.Tessary, "previewHandoff"), "publicTargets"));
  text += base::format("build status: %s\n", siteBuildStatusSummary(inspect.BuildStatus));
  // An id that normalizes to nothing drops the line: "build-7" prints none, while a padded
  // upper-case UUID prints trimmed in lower case.
  if (std::string attempt = normalizedSiteBuildAttemptID(stringMember(inspect.BuildStatus, "attemptId"));
      !attempt.empty()) {
    text += base::format("build attempt: %s\n", attempt);
  }
  if (const Value* failure = inspectObjectMember(inspect.BuildStatus, "failure")) {
    // Code and retry flag are normalized together, and the action follows from the normalized
    // code. An unknown code such as NPM_EXPLODED with retryable true prints as SITE_BUILD_INTERNAL
    // with retryable=false.
    auto [code, retryable] =
        normalizedSiteBuildFailure(stringMember(*failure, "code"), boolMember(*failure, "retryable"));
    text +=
        base::format("build failure: %s | retryable=%t | action=%s\n", code, retryable, siteBuildFailureAction(code));
  }
  text += base::format("maintenance: %s\n", core::firstNonEmpty(siteMaintenanceState(inspect.Maintenance), "unknown"));
  (void)a.out->write(text);
}

// The texts are trimmed but compared by exact case, so " blocked " blocks and "Blocked" does not.
// Listed blockers count even when the developer status is "ready".
bool siteInspectHasCLIStrictBlocker(const siteInspectResponse& inspect) {
  if (siteStatusValue(inspect.DeveloperReadiness) == "blocked") return true;
  if (inspectListLength(&inspect.DeveloperReadiness, "blockers") > 0) return true;
  // A missing operations status reads "unknown" and blocks; the developer
  // side blocks only on an explicit "blocked".
  if (siteStatusValue(inspect.OperationsReadiness) != "ready") return true;
  // Reads "lastStatus" alone, unlike the printed summary. With a blank lastStatus and status
  // "failed" the report says "failed", yet this rule does not block.
  const std::string lastStatus = inspectText(inspect.BuildStatus, "lastStatus");
  if (lastStatus == "failed" || lastStatus == "published_failed") return true;
  // An empty state, which the report shows as "unknown", does not block.
  const std::string maintenance = siteMaintenanceState(inspect.Maintenance);
  return maintenance == "active" || maintenance == "pending";
}

base::Error runSitesInspect(const sitesInspectOptions& o) {
  auto inspect = fetchSiteInspect(o, o.siteID);
  if (!inspect.ok()) return inspect.err();
  if (o.json) {
    if (auto err = core::writeJSON(*o.a->out, *inspect)) return err;
  } else {
    printSiteInspect(*o.a, o.siteID, *inspect);
  }
  // Reported after the full output, so a delivery job sees what blocked.
  if (o.strict && siteInspectHasCLIStrictBlocker(*inspect)) {
    return core::newExitCodeError(1, base::newError("site inspect found blocking workflow state"));
  }
  return base::Error();
}

std::unique_ptr<base::cli::Command> newSitesInspectCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<sitesInspectOptions>(
      env, "inspect SITE_ID", "Summarize site workflow state from tessary, readiness, build, and maintenance");
  // Guarantees the one argument that is stored as siteID before the run.
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().boolVar(&o->json, "json", false, "print aggregated site workflow state as JSON");
  cmd->flags().boolVar(&o->strict, "strict", false,
                       "exit with code 1 when readiness, build, or maintenance state is blocking");
  core::setRun(*cmd, o, runSitesInspect, core::firstArgInto(&sitesInspectOptions::siteID));
  return std::move(cmd);
}

}  // namespace corvi::sites
