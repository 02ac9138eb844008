/*
 * Builds the `workflow` command tree and runs its commands against the tenant workflow endpoints.
 * The tree functions near the end bind flags and arguments to option structs and pass those to the
 * run functions, which check local input, call prepareWorkflowSession for base URL, cookie name
 * and token, send JSON requests and print the result. Commands made by newWorkflowApplyCommand
 * send a preflight first and the changing request only under --apply, so a failed preflight stops
 * the change. The answer structs serve twice: they are decoded from the server and written back
 * for JSON output.
 */
#include "cmd/corvi/backoffice/workflow.h"

#include <cstdint>
#include <map>
#include <vector>

#include "base/format.h"
#include "base/jsontime.h"
#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/session.h"

namespace corvi::backoffice {

// ---- answers ----

struct workflowRetentionInventoryView {
  // The plain inventory text shows four of these numbers: eligible instances, missing terminal
  // epochs, open dead letters and legal holds. The others reach the user through --json alone.
  std::string TenantID;
  std::int64_t WorkflowOverrides = 0;
  std::int64_t InheritedPolicies = 0;
  std::int64_t UnlimitedPolicies = 0;
  std::int64_t MissingTerminalEpochs = 0;
  std::int64_t OpenDeadLetters = 0;
  std::int64_t ActiveRequests = 0;
  std::int64_t ActiveExecutions = 0;
  std::int64_t ActiveDeliveries = 0;
  std::int64_t ActiveArtifactOps = 0;
  std::int64_t LegalHolds = 0;
  std::int64_t EligibleInstances = 0;
  base::OffsetTime ObservedAt;
};
// The member list is shared by the inventory record and the reconcile record, so both read and
// write the same names. A new counter needs its field in the struct and its entry here; without
// the entry it would be neither decoded nor printed.
#define CORVI_WORKFLOW_INVENTORY_FIELDS                                                                           \
  CORVI_JSON_FIELD(TenantID, "tenantId"), CORVI_JSON_FIELD(WorkflowOverrides, "workflowOverrides"),               \
      CORVI_JSON_FIELD(InheritedPolicies, "inheritedPolicies"),                                                   \
      CORVI_JSON_FIELD(UnlimitedPolicies, "unlimitedPolicies"),                                                   \
      CORVI_JSON_FIELD(MissingTerminalEpochs, "missingTerminalEpochs"),                                           \
      CORVI_JSON_FIELD(OpenDeadLetters, "openDeadLetters"), CORVI_JSON_FIELD(ActiveRequests, "activeRequests"),   \
      CORVI_JSON_FIELD(ActiveExecutions, "activeExecutions"),                                                     \
      CORVI_JSON_FIELD(ActiveDeliveries, "activeDeliveries"),                                                     \
      CORVI_JSON_FIELD(ActiveArtifactOps, "activeArtifactOperations"), CORVI_JSON_FIELD(LegalHolds, "legalHolds"), \
      CORVI_JSON_FIELD(EligibleInstances, "eligibleInstances"), CORVI_JSON_FIELD(ObservedAt, "observedAt")
CORVI_JSON_RECORD(workflowRetentionInventoryView, CORVI_WORKFLOW_INVENTORY_FIELDS)

// The inventory's members sit at the top level of the same object.
struct workflowRetentionReconcileView : workflowRetentionInventoryView {
  // This is the server's word on whether the change was made. The text output goes by it, not by
  // the --apply flag, when it decides whether to add the "not executed" line.
  bool Applied = false;
  std::int64_t Deleted = 0;
  std::int64_t Batches = 0;
  std::int64_t Duration = 0;  // nanoseconds
  bool BudgetReached = false;
};
CORVI_JSON_RECORD(workflowRetentionReconcileView, CORVI_WORKFLOW_INVENTORY_FIELDS,
                  CORVI_JSON_FIELD(Applied, "applied"), CORVI_JSON_FIELD(Deleted, "deleted"),
                  CORVI_JSON_FIELD(Batches, "batches"), CORVI_JSON_FIELD(Duration, "duration"),
                  CORVI_JSON_FIELD(BudgetReached, "budgetReached"))
#undef CORVI_WORKFLOW_INVENTORY_FIELDS

struct workflowArchivePreflightView {
  std::string Mode;
  bool Applied = false;
  std::string WorkflowInstanceID;
  // False until the server says otherwise, so a blank preflight answer stops the archive instead
  // of letting it go on.
  bool Eligible = false;
  // Shown as the hint of the error when the instance is not eligible.
  std::string ReadinessCode;
};
CORVI_JSON_RECORD(workflowArchivePreflightView, CORVI_JSON_FIELD(Mode, "mode"), CORVI_JSON_FIELD(Applied, "applied"),
                  CORVI_JSON_FIELD(WorkflowInstanceID, "workflowInstanceId"), CORVI_JSON_FIELD(Eligible, "eligible"),
                  CORVI_JSON_OMITEMPTY(ReadinessCode, "readinessCode"))

struct workflowArchiveView {
  std::string WorkflowInstanceID;
  std::string Status;
  base::OffsetTime VerifiedAt;
  // Starts as false, which makes a blank answer to the archive request count as "not deleted".
  // runWorkflowRetentionArchive depends on that default.
  bool Deleted = false;
};
CORVI_JSON_RECORD(workflowArchiveView, CORVI_JSON_FIELD(WorkflowInstanceID, "workflowInstanceId"),
                  CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(VerifiedAt, "verifiedAt"),
                  CORVI_JSON_FIELD(Deleted, "deleted"))

struct workflowArchiveProfileView {
  std::string ID;
  std::int64_t RetentionDays = 0;
  bool Active = false;
  std::string ReadinessStatus;
  std::string ReadinessCode;
  // Optional, so that a profile without a check time can be told from one with a time; the member
  // is then left out of the JSON output instead of showing a zero date.
  std::optional<base::OffsetTime> LastCheckedAt;
};
CORVI_JSON_RECORD(workflowArchiveProfileView, CORVI_JSON_FIELD(ID, "id"),
                  CORVI_JSON_FIELD(RetentionDays, "retentionDays"), CORVI_JSON_FIELD(Active, "active"),
                  CORVI_JSON_FIELD(ReadinessStatus, "readinessStatus"),
                  CORVI_JSON_OMITEMPTY(ReadinessCode, "readinessCode"),
                  CORVI_JSON_OMITEMPTY(LastCheckedAt, "lastCheckedAt"))

struct workflowTriggerReconcileView {
  std::string Mode;
  bool Applied = false;
  std::string TriggerID;
  std::int64_t Generation = 0;
  // One entry is enough to stop the reconcile command after its preflight. The texts are handed on
  // as the hints of the error.
  std::vector<std::string> Violations;
};
CORVI_JSON_RECORD(workflowTriggerReconcileView, CORVI_JSON_FIELD(Mode, "mode"), CORVI_JSON_FIELD(Applied, "applied"),
                  CORVI_JSON_FIELD(TriggerID, "triggerId"), CORVI_JSON_FIELD(Generation, "generation"),
                  CORVI_JSON_OMITEMPTY(Violations, "violations"))

struct workflowTriggerReplayView {
  std::string Mode;
  bool Applied = false;
  std::string Topic;
  base::OffsetTime From;
  base::OffsetTime To;
  std::int64_t MatchingEvents = 0;
  // Appears in JSON output only, and there only when it is not zero.
  std::int64_t ScanGeneration = 0;
};
CORVI_JSON_RECORD(workflowTriggerReplayView, CORVI_JSON_FIELD(Mode, "mode"), CORVI_JSON_FIELD(Applied, "applied"),
                  CORVI_JSON_FIELD(Topic, "topic"), CORVI_JSON_FIELD(From, "from"), CORVI_JSON_FIELD(To, "to"),
                  CORVI_JSON_FIELD(MatchingEvents, "matchingEvents"),
                  CORVI_JSON_OMITEMPTY(ScanGeneration, "scanGeneration"))

struct workflowTriggerMaterializationFailureView {
  std::string EventID;
  std::string Topic;
  std::string Kind;
  std::string SubjectID;
  base::OffsetTime FailedAt;
  int AttemptCount = 0;
  std::string Code;
  bool Replayable = false;
};
CORVI_JSON_RECORD(workflowTriggerMaterializationFailureView, CORVI_JSON_FIELD(EventID, "eventId"),
                  CORVI_JSON_FIELD(Topic, "topic"), CORVI_JSON_FIELD(Kind, "kind"),
                  CORVI_JSON_FIELD(SubjectID, "subjectId"), CORVI_JSON_FIELD(FailedAt, "failedAt"),
                  CORVI_JSON_FIELD(AttemptCount, "attemptCount"), CORVI_JSON_FIELD(Code, "code"),
                  CORVI_JSON_FIELD(Replayable, "replayable"))

struct workflowTriggerMaterializationFailurePageView {
  // Optional because the list may be null in the answer. The text output treats null and an empty
  // list alike, and code that walks the list must test the optional first.
  std::optional<std::vector<workflowTriggerMaterializationFailureView>> Failures;
  // Empty when there is no further page to ask for; otherwise the value to pass back through
  // --cursor.
  std::string NextCursor;
};
CORVI_JSON_RECORD(workflowTriggerMaterializationFailurePageView, CORVI_JSON_FIELD(Failures, "failures"),
                  CORVI_JSON_OMITEMPTY(NextCursor, "nextCursor"))

struct workflowTriggerMaterializationReplayView {
  std::string Mode;
  bool Applied = false;
  // Read together with Applied: applied and created means a new event, applied without created
  // means that the replay event was there before.
  bool Created = false;
  std::string EventID;
  std::string ReplayEventID;
  std::string Kind;
  std::string SubjectID;
};
CORVI_JSON_RECORD(workflowTriggerMaterializationReplayView, CORVI_JSON_FIELD(Mode, "mode"),
                  CORVI_JSON_FIELD(Applied, "applied"), CORVI_JSON_FIELD(Created, "created"),
                  CORVI_JSON_FIELD(EventID, "eventId"), CORVI_JSON_FIELD(ReplayEventID, "replayEventId"),
                  CORVI_JSON_FIELD(Kind, "kind"), CORVI_JSON_FIELD(SubjectID, "subjectId"))

struct workflowRecoveryDeadLetterView {
  std::string ID;
  std::string WorkflowInstanceID;
  std::string TransitionName;
  // Decides the shape of the text output. With a name the dead letter is shown as an action and
  // its phase; without one it is shown as a transition between two states.
  std::string ActionName;
  std::string ActionPhase;
  std::string RecoveryKind;
  std::string SourceState;
  std::string TargetState;
  int ExpectedVersion = 0;
  int TargetVersion = 0;
  std::string Status;
  int AttemptCount = 0;
  std::string ErrorCode;
  std::string ErrorSummary;
};
CORVI_JSON_RECORD(workflowRecoveryDeadLetterView, CORVI_JSON_FIELD(ID, "id"),
                  CORVI_JSON_FIELD(WorkflowInstanceID, "workflowInstanceId"),
                  CORVI_JSON_OMITEMPTY(TransitionName, "transitionName"), CORVI_JSON_OMITEMPTY(ActionName, "actionName"),
                  CORVI_JSON_OMITEMPTY(ActionPhase, "actionPhase"), CORVI_JSON_FIELD(RecoveryKind, "recoveryKind"),
                  CORVI_JSON_OMITEMPTY(SourceState, "sourceState"), CORVI_JSON_OMITEMPTY(TargetState, "targetState"),
                  CORVI_JSON_FIELD(ExpectedVersion, "expectedVersion"),
                  CORVI_JSON_FIELD(TargetVersion, "targetVersion"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(AttemptCount, "attemptCount"), CORVI_JSON_OMITEMPTY(ErrorCode, "errorCode"),
                  CORVI_JSON_OMITEMPTY(ErrorSummary, "errorSummary"))

struct workflowRecoveryQueuedView {
  std::string ID;
  std::string Status;
};
CORVI_JSON_RECORD(workflowRecoveryQueuedView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Status, "status"))

// Built here, never received.
struct workflowRecoveryReplayView {
  std::string Mode;
  bool Applied = false;
  workflowRecoveryDeadLetterView DeadLetter;
  // Set after the queueing request has succeeded, and left out of the JSON for a plain preflight.
  // Mode, Applied and this member have to change together.
  std::optional<workflowRecoveryQueuedView> Queued;
};
CORVI_JSON_RECORD(workflowRecoveryReplayView, CORVI_JSON_FIELD(Mode, "mode"), CORVI_JSON_FIELD(Applied, "applied"),
                  CORVI_JSON_FIELD(DeadLetter, "deadLetter"), CORVI_JSON_OMITEMPTY(Queued, "queued"))

struct workflowOpportunityUpgradeTargetView {
  std::string InstanceID;
  int ExpectedInstanceVersion = 0;
  std::string CurrentState;
};
CORVI_JSON_RECORD(workflowOpportunityUpgradeTargetView, CORVI_JSON_FIELD(InstanceID, "instanceId"),
                  CORVI_JSON_FIELD(ExpectedInstanceVersion, "expectedInstanceVersion"),
                  CORVI_JSON_FIELD(CurrentState, "currentState"))

struct workflowOpportunityUpgradeBlockerView {
  std::string InstanceID;
  std::string Code;
};
CORVI_JSON_RECORD(workflowOpportunityUpgradeBlockerView, CORVI_JSON_OMITEMPTY(InstanceID, "instanceId"),
                  CORVI_JSON_FIELD(Code, "code"))

struct workflowOpportunityUpgradeView {
  std::string Mode;
  // Identifies the plan that was computed. The apply request sends it back along with the same
  // instance IDs, which ties the change to the plan just read.
  std::string PlanDigest;
  // Both lists may be null in the answer, so they are counted and tested through the optional and
  // never dereferenced blindly.
  std::optional<std::vector<workflowOpportunityUpgradeTargetView>> Targets;
  std::optional<std::vector<workflowOpportunityUpgradeBlockerView>> Blockers;
  int AppliedCount = 0;
};
CORVI_JSON_RECORD(workflowOpportunityUpgradeView, CORVI_JSON_FIELD(Mode, "mode"),
                  CORVI_JSON_FIELD(PlanDigest, "planDigest"), CORVI_JSON_FIELD(Targets, "targets"),
                  CORVI_JSON_FIELD(Blockers, "blockers"), CORVI_JSON_FIELD(AppliedCount, "appliedCount"))

// ---- request bodies (members in sorted key order) ----

struct workflowApplyBody {
  // False by default, so a body that nobody filled in asks for a preflight and not for the change.
  bool apply = false;
};
CORVI_JSON_RECORD(workflowApplyBody, CORVI_JSON_FIELD(apply, "apply"))

struct workflowReplayBody {
  bool apply = false;
  // Both ends are written from the parsed times and not copied from the command line, so the
  // server gets one uniform notation.
  std::string from;
  std::string to;
  std::string topic;
};
CORVI_JSON_RECORD(workflowReplayBody, CORVI_JSON_FIELD(apply, "apply"), CORVI_JSON_FIELD(from, "from"),
                  CORVI_JSON_FIELD(to, "to"), CORVI_JSON_FIELD(topic, "topic"))

struct workflowHoldBody {
  std::string correlationId;
  // The opposite of the --release flag: true places a hold, false records its release.
  bool hold = true;
  std::string reason;
};
CORVI_JSON_RECORD(workflowHoldBody, CORVI_JSON_FIELD(correlationId, "correlationId"), CORVI_JSON_FIELD(hold, "hold"),
                  CORVI_JSON_FIELD(reason, "reason"))

struct workflowCancelBody {
  std::string correlationId;
  // Taken unchanged from --expected-fence; without the flag the request carries 0.
  std::int64_t expectedFence = 0;
  std::string reason;
};
CORVI_JSON_RECORD(workflowCancelBody, CORVI_JSON_FIELD(correlationId, "correlationId"),
                  CORVI_JSON_FIELD(expectedFence, "expectedFence"), CORVI_JSON_FIELD(reason, "reason"))

struct workflowArchiveProfileBody {
  bool active = true;
  // Holds JSON text that goes into the body as JSON, not as a quoted string. With the default `{}`
  // the body contains `"config":{}`. The text must therefore have been checked before it is put
  // here.
  base::json::RawJSON config;
  // Stays empty when no credential was given, and the member is then missing from the body
  // altogether.
  std::string credentialSecretId;
  std::string provider;
  int retentionDays = 0;
};
CORVI_JSON_RECORD(workflowArchiveProfileBody, CORVI_JSON_FIELD(active, "active"), CORVI_JSON_FIELD(config, "config"),
                  CORVI_JSON_OMITEMPTY(credentialSecretId, "credentialSecretId"),
                  CORVI_JSON_FIELD(provider, "provider"), CORVI_JSON_FIELD(retentionDays, "retentionDays"))

struct workflowUpgradePlanBody {
  // An empty list means that the user named no instance and the plan is not limited to particular
  // ones.
  std::vector<std::string> instanceIds;
};
CORVI_JSON_RECORD(workflowUpgradePlanBody, CORVI_JSON_FIELD(instanceIds, "instanceIds"))

struct workflowUpgradeApplyBody {
  std::vector<std::string> instanceIds;
  // Comes from the plan answer of the same run; there is no flag to supply it.
  std::string planDigest;
};
CORVI_JSON_RECORD(workflowUpgradeApplyBody, CORVI_JSON_FIELD(instanceIds, "instanceIds"),
                  CORVI_JSON_FIELD(planDigest, "planDigest"))

namespace {

// ---- failure texts ----

constexpr const char* workflowUnauthorizedHint =
    "run `corvi login` for the selected tenant profile or provide a valid `CORVI_TOKEN`";

// These tables are constants shared between calls and carry no subject of their own. requestFailed
// adds the subject of the request at hand to a copy.
const core::apiErrorHints workflowRetentionErrorHints{
    "", workflowUnauthorizedHint, "workflow retention operation is not allowed for the selected tenant session",
    "use a tenant profile with the required workflow retention permission",
    "verify the workflow instance and selected tenant alias"};
const core::apiErrorHints workflowTriggerErrorHints{
    "", workflowUnauthorizedHint, "workflow trigger operation is not allowed for the selected tenant session",
    "use a tenant profile with workflow trigger activate or replay permission",
    "verify the trigger ID, topic and selected tenant alias"};
// Used by the dead-letter replay. The cancel command reports through the retention texts instead,
// as its endpoint lies below the retention path.
const core::apiErrorHints workflowRecoveryErrorHints{
    "", workflowUnauthorizedHint, "workflow recovery is not allowed for the selected tenant session",
    "use a tenant profile with the workflow dead-letter recovery permissions",
    "verify the dead-letter ID and selected tenant alias"};

// The hints are taken by value on purpose: setting the subject changes this copy, while the shared
// table stays as it is for the next error.
base::Error requestFailed(const base::Error& err, core::apiErrorHints hints, std::string subject) {
  hints.subject = std::move(subject);
  return core::apiRequestError(err, hints);
}

base::Error workflowRetentionRequestError(const base::Error& err, std::string subject) {
  return requestFailed(err, workflowRetentionErrorHints, std::move(subject));
}

// ---- the request pattern ----

template <class B>
base::Result<std::string> encodeWorkflowBody(const B& body) {
  return base::json::marshal(body);
}

// One request to an already resolved URL with the session cookie; the
// answer's data member is the result (all zero for a blank answer).
template <class T>
base::Result<T> sendWorkflowRequest(const core::commandEnv& env, const workflowSession& s, std::string_view method,
                                    const std::string& url, std::optional<std::string> body) {
  // The token travels as a cookie and in no other header. If the cookie cannot be built, the
  // function returns before anything is sent.
  core::headerMap headers;
  if (auto err = core::addCookie(headers, core::firstNonEmpty(s.cookieName, request::defaultSessionCookieName),
                                 s.token)) {
    return err;
  }
  // Sending and decoding are chained, so a failed request and an answer that cannot be read both
  // arrive in `answer.err`. It has to be tested before the data is moved out, or an error would
  // look like an answer full of zeros.
  auto answer = core::decodeJSONAnswer<T>(
      core::sendJSONRequest(env.ctx, env.a->httpClient, method, url, headers, std::move(body)));
  if (answer.err) return answer.err;
  return std::move(answer.data);
}

// Joins a path to the session's base URL and sends the request. Callers that build a URL with a
// query, or that resolve it themselves first, use sendWorkflowRequest directly.
template <class T>
base::Result<T> workflowRequest(const core::commandEnv& env, const workflowSession& s, std::string_view method,
                                const std::string& path, std::optional<std::string> body = std::nullopt) {
  auto url = core::apiURL(s.baseURL, path);
  if (!url.ok()) return url.err();
  return sendWorkflowRequest<T>(env, s, method, *url, std::move(body));
}

// Encodes the body before the URL is resolved or anything is sent, so a body that cannot be
// encoded never becomes a half-made request. Errors come back without a subject; the caller adds
// that, because the same path may serve both preflight and apply.
template <class T, class B>
base::Result<T> workflowPost(const core::commandEnv& env, const workflowSession& s, const std::string& path,
                             const B& body) {
  auto encoded = encodeWorkflowBody(body);
  if (!encoded.ok()) return encoded.err();
  return workflowRequest<T>(env, s, "POST", path, std::move(encoded.value()));
}

// Gives the closing line, with its line break, for a change that was not made and nothing for one
// that was. It can be appended to any text that already ends its last line.
std::string applyLine(bool applied, std::string_view line) { return applied ? "" : std::string(line) + "\n"; }

// Fixed lines around server text: on a terminal the server's part cannot
// steer the screen; a pipe or file gets the bytes as they came.
base::Error printWorkflowText(const core::commandEnv& env, const std::string& text) { return env.a->out->write(text); }

// Writes the decoded view and not the raw answer, so a member that the struct does not declare
// will not show up in --json output.
template <class T>
base::Error printWorkflowJSON(const core::commandEnv& env, const T& view) {
  return core::writeJSON(*env.a->out, view);
}

// Returns the given ID untouched, including blanks around it, and makes a random UUID when it is
// empty or blank. For example `op-7` stays `op-7`, while three spaces lead to a new UUID. Callers
// print the result, which is how the operator learns a generated one.
base::Result<std::string> workflowCorrelationID(const std::string& given) {
  if (!base::trimSpace(given).empty()) return given;
  auto id = base::uuid::newRandom();
  if (!id.ok()) return id.err();
  return id->string();
}

// ---- retention ----

struct workflowJSONOptions : core::commandEnv {
  bool json = false;
};

// Shared by the commands built through newWorkflowApplyCommand, which is why their run functions
// have one signature. The retention reconcile has no positional argument, so its `id` stays empty
// and must not be used there.
struct workflowApplyOptions : core::commandEnv {
  std::string id;  // canonical after binding
  bool apply = false;
  bool json = false;
};

// Binds the positional UUID, refusing what does not parse before any local state is read.
core::argsBinder<workflowApplyOptions> workflowIDInto(std::string message, std::vector<std::string> hints = {}) {
  // The lambda owns its message and hints. It is kept inside the command and runs after this
  // function has returned, so capturing by reference would leave it with dangling strings.
  return [message = std::move(message), hints = std::move(hints)](workflowApplyOptions& o,
                                                                  const std::vector<std::string>& args) {
    // Index 0 is there because newWorkflowApplyCommand demands exactly one argument whenever a
    // binder is passed.
    auto id = canonicalWorkflowUUID(args.at(0));
    if (!id) return core::newCLIError(message, hints);
    o.id = *id;
    return base::Error();
  };
}

// A single read with no preflight. Errors from the URL, the transport and the decoding all end up
// under the same subject.
base::Error runWorkflowRetentionInventory(const workflowJSONOptions& o) {
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  auto view = workflowRequest<workflowRetentionInventoryView>(o, *s, "GET", "/api/v1/workflows/retention/inventory");
  if (!view.ok()) return workflowRetentionRequestError(view.err(), "workflow retention inventory");
  if (o.json) return printWorkflowJSON(o, *view);
  return printWorkflowText(
      o, base::format("Workflow retention inventory\nEligible instances: %d\n", view->EligibleInstances) +
             base::format("Missing terminal epochs: %d\nOpen dead letters: %d\nLegal holds: %d\n",
                          view->MissingTerminalEpochs, view->OpenDeadLetters, view->LegalHolds));
}

// Sends the preflight in each run and the apply request only after it succeeded. The second answer
// overwrites the first, so what is printed describes the last request made: counts of what could
// go without --apply, counts of what was deleted with it.
base::Error runWorkflowRetentionReconcile(const workflowApplyOptions& o) {
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  const std::string path = "/api/v1/workflows/retention/reconcile";
  auto view = workflowPost<workflowRetentionReconcileView>(o, *s, path, workflowApplyBody{false});
  if (!view.ok()) return workflowRetentionRequestError(view.err(), "workflow retention reconcile preflight");
  // The two requests share path and body type and differ in the flag alone, so the preflight asks
  // about the very operation that is applied.
  if (o.apply) {
    view = workflowPost<workflowRetentionReconcileView>(o, *s, path, workflowApplyBody{true});
    if (!view.ok()) return workflowRetentionRequestError(view.err(), "workflow retention reconcile apply");
  }
  if (o.json) return printWorkflowJSON(o, *view);
  return printWorkflowText(o, base::format("Workflow retention reconcile: eligible=%d deleted=%d batches=%d\n",
                                           view->EligibleInstances, view->Deleted, view->Batches) +
                                  applyLine(view->Applied, "Apply: not executed; rerun with --apply"));
}

// Only an answer that says "deleted": true reports the source as gone;
// anything else (a failed status, no data at all) is shown and fails.
base::Error workflowArchiveNotDeleted(const workflowApplyOptions& o, const workflowArchiveView& answer) {
  // Shows what the server did say and then fails in any case. The caller comes here after a
  // request that went through but did not report a deletion, so the exit must not look like
  // success.
  base::Error printed;
  if (o.json) {
    printed = printWorkflowJSON(o, answer);
  } else {
    std::string text = "Workflow archive not confirmed\n";
    // Blank members are skipped. An answer without data therefore prints the heading and `Deleted:
    // false`, with no empty labels between them.
    if (!base::trimSpace(answer.WorkflowInstanceID).empty()) {
      text += base::format("Instance: %s\n", answer.WorkflowInstanceID);
    }
    if (!base::trimSpace(answer.Status).empty()) text += base::format("Status: %s\n", answer.Status);
    printed = printWorkflowText(o, text + "Deleted: false\n");
  }
  // A failed write is reported first, since the user has then not seen the answer that the error
  // below refers to.
  if (printed) return printed;
  return core::newCLIError("workflow archive was not confirmed: the source was not deleted",
                           {"the server did not answer \"deleted\": true; the workflow instance stays in place",
                            "check `corvi workflow retention profile readiness` before archiving it again"});
}

// Archiving ends with the source being deleted, so it passes three gates: the preflight must
// succeed, the instance must be eligible, and --apply must be given. Even then the result counts
// only if the answer confirms the deletion.
base::Error runWorkflowRetentionArchive(const workflowApplyOptions& o) {
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  const std::string path = "/api/v1/workflows/retention/archive/" + base::url::pathEscape(o.id);
  auto preflight = workflowPost<workflowArchivePreflightView>(o, *s, path, workflowApplyBody{false});
  if (!preflight.ok()) return workflowRetentionRequestError(preflight.err(), "workflow archive preflight");
  // Tested before the flag, so an instance that is not eligible fails the command without --apply
  // too, and a script can use the plain preflight as a check.
  if (!preflight->Eligible) {
    return core::newCLIError("workflow instance is not eligible for archive", {preflight->ReadinessCode});
  }
  if (!o.apply) {
    if (o.json) return printWorkflowJSON(o, *preflight);
    return printWorkflowText(
        o, base::format("Workflow archive preflight passed\nInstance: %s\nApply: not executed; rerun with --apply\n",
                        o.id));
  }
  auto archived = workflowPost<workflowArchiveView>(o, *s, path, workflowApplyBody{true});
  if (!archived.ok()) return workflowRetentionRequestError(archived.err(), "workflow archive and delete");
  // A successful status is not enough. This test has to stay ahead of both output branches, or
  // --json would print an unconfirmed archive and end without an error.
  if (!archived->Deleted) return workflowArchiveNotDeleted(o, *archived);
  if (o.json) return printWorkflowJSON(o, *archived);
  return printWorkflowText(o, base::format("Workflow archive verified and source deleted\nInstance: %s\nStatus: %s\n",
                                           archived->WorkflowInstanceID, archived->Status));
}

// There is neither an apply nor a JSON option here: the command sends one request, and that
// request records the hold or its release.
struct workflowHoldOptions : core::commandEnv {
  std::string id;
  bool release = false;
  std::string reason;
  std::string correlationID;
};

// The reason and the correlation ID are settled before the session is prepared, so a missing
// reason is refused without reading the profile or the token.
base::Error runWorkflowRetentionHold(const workflowHoldOptions& o) {
  std::string reason = base::trimSpace(o.reason);
  if (reason.empty()) return core::newCLIError("workflow legal hold requires --reason");
  auto correlation = workflowCorrelationID(o.correlationID);
  if (!correlation.ok()) return correlation.err();
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  auto url = core::apiURL(s->baseURL, "/api/v1/workflows/retention/holds/" + base::url::pathEscape(o.id));
  if (!url.ok()) return url.err();
  // The flag is turned round here. Without --release the body says `"hold":true`, with it
  // `"hold":false`; both go to the same URL.
  auto body = encodeWorkflowBody(workflowHoldBody{*correlation, !o.release, reason});
  if (!body.ok()) return body.err();
  // The answer is read as a generic JSON value because nothing in it is used. What matters is that
  // the request succeeded and that the answer could be decoded.
  auto answer = sendWorkflowRequest<base::json::Value>(o, *s, "POST", *url, std::move(body.value()));
  if (!answer.ok()) return workflowRetentionRequestError(answer.err(), "workflow legal hold");
  return printWorkflowText(o, base::format("Workflow legal hold recorded\nCorrelation: %s\n", *correlation));
}

// ---- archive profile ----

constexpr const char* archiveProfilePath = "/api/v1/workflows/retention/archive-profile";

// Prints JSON without being asked: the profile commands have no --json flag and no text form.
base::Error runWorkflowArchiveProfileGet(const core::commandEnv& o) {
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  auto view = workflowRequest<workflowArchiveProfileView>(o, *s, "GET", archiveProfilePath);
  if (!view.ok()) return workflowRetentionRequestError(view.err(), "workflow archive profile");
  return printWorkflowJSON(o, *view);
}

base::Error runWorkflowArchiveProfileReadiness(const core::commandEnv& o) {
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  // The empty map is encoded as `{}`, so the endpoint receives a JSON object although there is
  // nothing to say. Passing no body would send a different kind of request.
  auto view = workflowPost<workflowArchiveProfileView>(o, *s, std::string(archiveProfilePath) + "/readiness",
                                                       std::map<std::string, bool>{});
  if (!view.ok()) return workflowRetentionRequestError(view.err(), "workflow archive profile readiness");
  return printWorkflowJSON(o, *view);
}

struct workflowArchiveProfileSetOptions : core::commandEnv {
  std::string provider;
  // The same default is given again where the flag is registered. Change both together, or the
  // struct and the help text will disagree.
  int retentionDays = 365;
  std::string credentialSecretID;
  std::string config = "{}";
  bool active = true;
};

// Checks the JSON and the credential ID before the session is prepared, so a typing error costs
// neither a token lookup nor a request. Provider and retention days go to the server as they were
// given.
base::Error runWorkflowArchiveProfileSet(const workflowArchiveProfileSetOptions& o) {
  // Proves that the text is JSON and drops the spacing between its tokens: `{ "a": 1 }` is sent as
  // `{"a":1}`. The body embeds the text as it stands, so text that is not JSON would spoil the
  // whole request.
  auto config = base::json::compact(o.config, true);
  if (!config.ok()) return core::newCLIError("workflow archive --config must be valid JSON");
  workflowArchiveProfileBody body{o.active, base::json::RawJSON{*config}, "", o.provider, o.retentionDays};
  // A blank ID means that no credential is referred to, which is allowed here. Whether the chosen
  // provider needs one is not decided on this side.
  if (!base::trimSpace(o.credentialSecretID).empty()) {
    // Parsed as given: a value with blanks around it is refused, not mended.
    auto id = base::uuid::parse(o.credentialSecretID);
    if (!id.ok()) return core::newCLIError("workflow archive credential secret ID must be a UUID");
    // The UUID's own text form is sent, not the spelling from the command line.
    body.credentialSecretId = id->string();
  }
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  auto view = workflowPost<workflowArchiveProfileView>(o, *s, archiveProfilePath, body);
  if (!view.ok()) return workflowRetentionRequestError(view.err(), "workflow archive profile set");
  return printWorkflowJSON(o, *view);
}

// ---- triggers ----

base::Error workflowTriggerRequestError(const base::Error& err, std::string subject) {
  return requestFailed(err, workflowTriggerErrorHints, std::move(subject));
}

// Works like the retention reconcile with one more gate: a preflight can succeed as a request and
// still report violations, and those end the command before any activation.
base::Error runWorkflowTriggerReconcile(const workflowApplyOptions& o) {
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  const std::string path = "/api/v1/workflows/triggers/" + base::url::pathEscape(o.id) + "/reconcile";
  auto view = workflowPost<workflowTriggerReconcileView>(o, *s, path, workflowApplyBody{false});
  if (!view.ok()) return workflowTriggerRequestError(view.err(), "workflow trigger reconcile preflight");
  // Applies without --apply and with --json as well, so violations are reported as an error and
  // not as an ordinary result.
  if (!view->Violations.empty()) {
    return core::newCLIError("workflow trigger reconcile preflight reported violations", view->Violations);
  }
  if (o.apply) {
    view = workflowPost<workflowTriggerReconcileView>(o, *s, path, workflowApplyBody{true});
    if (!view.ok()) return workflowTriggerRequestError(view.err(), "workflow trigger reconcile apply");
  }
  if (o.json) return printWorkflowJSON(o, *view);
  return printWorkflowText(
      o, base::format("Workflow trigger reconcile %s\nTrigger: %s\nGeneration: %d\n", view->Mode, view->TriggerID,
                      view->Generation) +
             applyLine(view->Applied, "Apply: not executed; rerun with --apply to activate"));
}

struct workflowTriggerReplayOptions : core::commandEnv {
  std::string topic;
  std::string from;
  std::string to;
  bool apply = false;
  bool json = false;
};

// Validates the window locally, then sends the same window for preflight and apply. The topic is
// trimmed but not checked against a list.
base::Error runWorkflowTriggerReplay(const workflowTriggerReplayOptions& o) {
  auto from = base::parseRFC3339Time(base::trimSpace(o.from));
  if (!from.ok()) return core::newCLIError("workflow trigger replay --from must be RFC3339");
  auto to = base::parseRFC3339Time(base::trimSpace(o.to));
  // The order of the test matters: `*to` may be read only once parsing is known to have worked.
  // The comparison is strict, so a window that starts and ends at 2026-01-01T00:00:00Z is refused
  // as empty.
  if (!to.ok() || !(*to > *from)) {
    return core::newCLIError("workflow trigger replay --to must be RFC3339 and after --from");
  }
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  const std::string path = "/api/v1/workflows/triggers/replay";
  workflowReplayBody body{false, base::formatRFC3339Nano(*from), base::formatRFC3339Nano(*to),
                          base::trimSpace(o.topic)};
  auto view = workflowPost<workflowTriggerReplayView>(o, *s, path, body);
  if (!view.ok()) return workflowTriggerRequestError(view.err(), "workflow trigger replay preflight");
  if (o.apply) {
    // Only the flag changes. Building a second body here would risk applying a window other than
    // the one the preflight looked at.
    body.apply = true;
    view = workflowPost<workflowTriggerReplayView>(o, *s, path, body);
    if (!view.ok()) return workflowTriggerRequestError(view.err(), "workflow trigger replay apply");
  }
  if (o.json) return printWorkflowJSON(o, *view);
  // Mode, topic and window are printed from the answer, so the user sees what the server
  // understood and not an echo of the flags.
  return printWorkflowText(
      o, base::format("Workflow trigger replay %s\nTopic: %s\nWindow: %s - %s\nMatching events: %d\n", view->Mode,
                      view->Topic, view->From.formatRFC3339(), view->To.formatRFC3339(), view->MatchingEvents) +
             applyLine(view->Applied, "Apply: not executed; rerun with --apply to create the replay generation"));
}

struct workflowTriggerFailureListOptions : core::commandEnv {
  std::string cursor;
  int limit = 50;
  bool json = false;
};

// Puts the query together through the URL type instead of joining strings, because the cursor is
// opaque and may hold characters with a meaning in a query. A cursor of `a&b` is sent as `a%26b`
// and so remains one value. An empty cursor is left out, which asks for the first page.
base::Result<std::string> workflowFailureListURL(const std::string& baseURL, const std::string& cursor, int limit) {
  auto resolved = core::apiURL(baseURL, "/api/v1/workflows/triggers/materialization-failures");
  if (!resolved.ok()) return resolved.err();
  auto parsed = base::url::parse(*resolved);
  if (!parsed.ok()) return parsed.err();
  base::url::Values query;
  query["limit"] = {std::to_string(limit)};
  if (!cursor.empty()) query["cursor"] = {cursor};
  parsed->rawQuery = base::url::encodeValues(query);
  return parsed->string();
}

base::Error runWorkflowTriggerFailureList(const workflowTriggerFailureListOptions& o) {
  // Refused before any session work. 1 and 100 are accepted, 0 and 101 are not; the range is also
  // stated in the flag's help text.
  if (o.limit < 1 || o.limit > 100) {
    return core::newCLIError("workflow trigger failure list --limit must be between 1 and 100");
  }
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  const std::string subject = "workflow trigger materialization failure list";
  // The cursor is trimmed here, so one made of blanks counts as none, and the URL builder can test
  // for emptiness alone.
  auto url = workflowFailureListURL(s->baseURL, base::trimSpace(o.cursor), o.limit);
  if (!url.ok()) return workflowTriggerRequestError(url.err(), subject);
  auto page = sendWorkflowRequest<workflowTriggerMaterializationFailurePageView>(o, *s, "GET", *url, std::nullopt);
  if (!page.ok()) return workflowTriggerRequestError(page.err(), subject);
  if (o.json) return printWorkflowJSON(o, *page);
  std::string text;
  // This line and the loop below exclude each other: it appears for a null or an empty list, the
  // loop prints for a filled one. The next cursor is handled apart from both, so it is shown even
  // when the page itself is empty.
  if (!page->Failures || page->Failures->empty()) text += "No open workflow trigger materialization failures\n";
  if (page->Failures) {
    for (const auto& f : *page->Failures) {
      text += base::format("%s  %s  %s  attempts=%d  replayable=%t\n", f.EventID, f.Kind, f.FailedAt.formatRFC3339(),
                           f.AttemptCount, f.Replayable);
    }
  }
  if (!page->NextCursor.empty()) text += base::format("Next cursor: %s\n", page->NextCursor);
  return printWorkflowText(o, text);
}

// The ID is that of the failed event, while the answer names a second one, the replay event.
// Running the command again with --apply is a case of its own and not an error, as the closing
// line shows.
base::Error runWorkflowTriggerFailureReplay(const workflowApplyOptions& o) {
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  const std::string path =
      "/api/v1/workflows/triggers/materialization-failures/" + base::url::pathEscape(o.id) + "/replay";
  auto view = workflowPost<workflowTriggerMaterializationReplayView>(o, *s, path, workflowApplyBody{false});
  if (!view.ok()) return workflowTriggerRequestError(view.err(), "workflow trigger materialization replay preflight");
  if (o.apply) {
    view = workflowPost<workflowTriggerMaterializationReplayView>(o, *s, path, workflowApplyBody{true});
    if (!view.ok()) return workflowTriggerRequestError(view.err(), "workflow trigger materialization replay apply");
  }
  if (o.json) return printWorkflowJSON(o, *view);
  // Applied is tested first, since Created has no meaning for a preflight. Applied true with
  // Created false gives the "already exists" line, which is what a repeated run may report.
  std::string closing = !view->Applied  ? "Apply: not executed; rerun with --apply to create the replay event"
                        : view->Created ? "Replay event created"
                                        : "Replay event already exists with matching authority";
  return printWorkflowText(
      o, base::format("Workflow trigger materialization replay %s\nFailed event: %s\nReplay event: %s\n"
                      "Subject: %s (%s)\n",
                      view->Mode, view->EventID, view->ReplayEventID, view->SubjectID, view->Kind) +
             closing + "\n");
}

// ---- dead-letter recovery ----

base::Result<std::string> workflowRecoveryURL(const std::string& baseURL, bool replay, const std::string& id) {
  // Both recovery requests start from one path, which keeps them on the same dead letter. With
  // `replay` false it ends in the ID, with true in the ID followed by `/replay`.
  return core::apiURL(baseURL, "/api/v1/workflow-dead-letters/" + base::url::pathEscape(id) + (replay ? "/replay" : ""));
}

// This preflight is a plain GET of the dead letter, unlike the other commands, which post `apply:
// false` to the path that makes the change.
base::Result<workflowRecoveryDeadLetterView> preflightWorkflowRecovery(const core::commandEnv& env,
                                                                       const workflowSession& s,
                                                                       const std::string& id) {
  auto url = workflowRecoveryURL(s.baseURL, false, id);
  if (!url.ok()) return url.err();
  return sendWorkflowRequest<workflowRecoveryDeadLetterView>(env, s, "GET", *url, std::nullopt);
}

base::Result<workflowRecoveryQueuedView> applyWorkflowRecovery(const core::commandEnv& env, const workflowSession& s,
                                                               const std::string& id) {
  auto url = workflowRecoveryURL(s.baseURL, true, id);
  if (!url.ok()) return url.err();
  // The queueing request carries no body, so no content type either.
  return sendWorkflowRequest<workflowRecoveryQueuedView>(env, s, "POST", *url, std::nullopt);
}

// Turns the combined view into text. It is used for both modes, so each line must also make sense
// when nothing has been queued.
std::string workflowRecoveryReplayText(const workflowRecoveryReplayView& v) {
  const auto& d = v.DeadLetter;
  std::string text = "Workflow recovery " + v.Mode + "\n" + base::format("Dead letter: %s\n", d.ID) +
                     base::format("Instance: %s\n", d.WorkflowInstanceID) +
                     base::format("Recovery: %s (%s)\n", d.RecoveryKind, d.Status);
  // A dead letter comes from an action or from a transition, and the action name tells which. For
  // a transition the text shows its name with the source and target state, as in `submit (draft ->
  // open)`.
  if (!d.ActionName.empty()) {
    text += base::format("Action: %s [%s]\n", d.ActionName, d.ActionPhase);
  } else {
    text += base::format("Transition: %s (%s -> %s)\n", d.TransitionName, d.SourceState, d.TargetState);
  }
  // Both conditions are needed: Applied selects the wording, and the optional must hold a value
  // before its status is read.
  if (v.Applied && v.Queued) {
    text += base::format("Apply: queued (%s)\n", v.Queued->Status);
  } else {
    text += "Apply: not executed; rerun with --apply to queue this recovery\n";
  }
  return text;
}

base::Error runWorkflowRecoveryReplay(const workflowApplyOptions& o) {
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  auto deadLetter = preflightWorkflowRecovery(o, *s, o.id);
  if (!deadLetter.ok()) {
    return requestFailed(deadLetter.err(), workflowRecoveryErrorHints, "workflow recovery preflight");
  }
  // Starts out as a finished preflight result. It is returned like this without --apply, and the
  // branch below changes it only after the queueing has succeeded.
  workflowRecoveryReplayView view{"preflight", false, std::move(deadLetter.value()), std::nullopt};
  if (o.apply) {
    // An error here returns at once and the view is not printed, so the output cannot claim a
    // queued recovery that failed.
    auto queued = applyWorkflowRecovery(o, *s, o.id);
    if (!queued.ok()) return requestFailed(queued.err(), workflowRecoveryErrorHints, "workflow recovery apply");
    view.Mode = "apply";
    view.Applied = true;
    view.Queued = std::move(queued.value());
  }
  if (o.json) return printWorkflowJSON(o, view);
  return printWorkflowText(o, workflowRecoveryReplayText(view));
}

struct workflowRecoveryCancelOptions : core::commandEnv {
  std::string id;
  std::int64_t expectedFence = 0;
  std::string reason;
  std::string correlationID;
  bool apply = false;
};

// Has no preflight to fall back on, so --apply is required and not optional: without it the
// command refuses instead of showing a plan. The reason is trimmed first, and one made of blanks
// counts as missing.
base::Error runWorkflowRecoveryCancel(const workflowRecoveryCancelOptions& o) {
  std::string reason = base::trimSpace(o.reason);
  if (!o.apply || reason.empty()) return core::newCLIError("workflow recovery cancel requires --apply and --reason");
  auto correlation = workflowCorrelationID(o.correlationID);
  if (!correlation.ok()) return correlation.err();
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  auto url = core::apiURL(s->baseURL,
                          "/api/v1/workflows/retention/recovery/" + base::url::pathEscape(o.id) + "/cancel");
  if (!url.ok()) return url.err();
  // The fence is passed on as given, for the server to compare with the current claim; nothing is
  // compared here.
  auto body = encodeWorkflowBody(workflowCancelBody{*correlation, o.expectedFence, reason});
  if (!body.ok()) return body.err();
  auto answer = sendWorkflowRequest<base::json::Value>(o, *s, "POST", *url, std::move(body.value()));
  if (!answer.ok()) return workflowRetentionRequestError(answer.err(), "workflow recovery cancel");
  return printWorkflowText(o, base::format("Workflow recovery cancel recorded\nCorrelation: %s\n", *correlation));
}

// ---- instance upgrade ----

struct workflowOpportunityUpgradeOptions : core::commandEnv {
  std::vector<std::string> instances;
  bool apply = false;
  bool json = false;
};

// Plans in each run and applies in the same run under --apply. The plan request and the apply
// request carry the same ID list, and the digest from the first goes into the second.
base::Error runWorkflowOpportunityV1Upgrade(const workflowOpportunityUpgradeOptions& o) {
  std::vector<std::string> ids;
  for (const auto& given : o.instances) {
    auto id = canonicalWorkflowUUID(given);
    // One bad ID refuses the whole command before the session is prepared, so a list is never sent
    // in part.
    if (!id) return core::newCLIError("workflow instance ID must be a UUID");
    // IDs are collected in canonical form and in the order given. Repeated ones are not removed.
    ids.push_back(*id);
  }
  auto s = prepareWorkflowSession(o);
  if (!s.ok()) return s.err();
  const std::string prefix = "/api/v1/workflows/instance-upgrades/opportunity-v1/";
  auto view = workflowPost<workflowOpportunityUpgradeView>(o, *s, prefix + "plan", workflowUpgradePlanBody{ids});
  if (!view.ok()) return workflowRetentionRequestError(view.err(), "Opportunity V1 instance upgrade plan");
  if (o.apply) {
    // Blockers stop the apply step only. Without --apply the plan is printed along with their
    // number, and --json shows each blocker, which is the way to find out what stands in the way.
    if (view->Blockers && !view->Blockers->empty()) {
      return core::newCLIError("Opportunity V1 instance upgrade plan is blocked");
    }
    // Sends back the digest of the plan that was just checked for blockers. Without it the request
    // would not say which plan it means.
    view = workflowPost<workflowOpportunityUpgradeView>(o, *s, prefix + "apply",
                                                        workflowUpgradeApplyBody{ids, view->PlanDigest});
    if (!view.ok()) return workflowRetentionRequestError(view.err(), "Opportunity V1 instance upgrade apply");
  }
  if (o.json) return printWorkflowJSON(o, *view);
  // A null list counts as zero; calling size() on it directly would read an optional that holds
  // nothing.
  auto count = [](const auto& list) { return list ? list->size() : std::size_t{0}; };
  // This answer has no applied member, only a count, so the closing line goes by the flag here. A
  // run with --apply that changed nothing shows `applied=0` and no advice to run again.
  return printWorkflowText(o, base::format("Opportunity V1 instance upgrade: mode=%s targets=%d blockers=%d applied=%d\n",
                                           view->Mode, count(view->Targets), count(view->Blockers),
                                           view->AppliedCount) +
                                  (o.apply ? "" : "Apply: not executed; rerun with --apply\n"));
}

// ---- the tree ----

std::unique_ptr<base::cli::Command> newWorkflowApplyCommand(const core::commandEnv& env, std::string use,
                                                            std::string shortHelp, std::string applyUsage,
                                                            std::string jsonUsage,
                                                            base::Error (*run)(const workflowApplyOptions&),
                                                            core::argsBinder<workflowApplyOptions> bind) {
  // Makes a command with --apply and --json and a run function over workflowApplyOptions. The
  // options object `o` is shared by the flags, the binder and the run function: flags and binder
  // fill it in, and the run function reads it.
  auto [cmd, o] = core::newBoundCommand<workflowApplyOptions>(env, std::move(use), std::move(shortHelp));
  // The presence of a binder also sets the argument rule: with one, exactly one argument is
  // required; with nullptr, none is allowed. It must be tested here, before the binder is moved
  // away further down.
  cmd->args = bind ? base::cli::exactArgs(1) : base::cli::noArgs;
  // The default is false, so a command run without flags changes nothing.
  cmd->flags().boolVar(&o->apply, "apply", false, std::move(applyUsage));
  cmd->flags().boolVar(&o->json, "json", false, std::move(jsonUsage));
  core::setRun(*cmd, o, run, std::move(bind));
  // The explicit move is needed. `cmd` is a structured binding, which a return statement does not
  // move by itself, and a unique_ptr cannot be copied.
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newWorkflowRetentionInventoryCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<workflowJSONOptions>(env, "inventory", "Read tenant workflow retention inventory");
  cmd->args = base::cli::noArgs;
  cmd->flags().boolVar(&o->json, "json", false, "print the inventory as JSON");
  core::setRun(*cmd, o, runWorkflowRetentionInventory);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newWorkflowRetentionHoldCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<workflowHoldOptions>(env, "hold <workflow-instance-id>",
                                                             "Set or release an append-only legal hold");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().boolVar(&o->release, "release", false, "append a hold release event");
  cmd->flags().stringVar(&o->reason, "reason", "", "auditable reason");
  cmd->flags().stringVar(&o->correlationID, "correlation-id", "", "stable operator correlation ID");
  // Has its own binder because workflowIDInto is written for workflowApplyOptions. The rule is the
  // same: the argument must parse as a UUID, and the canonical form is what gets stored.
  core::setRun(*cmd, o, runWorkflowRetentionHold,
               core::argsBinder<workflowHoldOptions>([](workflowHoldOptions& h, const std::vector<std::string>& args) {
                 auto id = canonicalWorkflowUUID(args.at(0));
                 if (!id) return core::newCLIError("workflow instance ID must be a UUID");
                 h.id = *id;
                 return base::Error();
               }));
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newWorkflowArchiveProfileCommand(const core::commandEnv& env) {
  // Each subcommand below is made in a block of its own, so the names `cmd` and `o` can be used
  // again and a flag cannot be bound to the options of a neighbour.
  auto group = core::newGroupCommand("profile", "Inspect and configure the tenant workflow archive profile");
  {
    auto [cmd, o] = core::newBoundCommand<core::commandEnv>(env, "get", "Read the active archive profile");
    cmd->args = base::cli::noArgs;
    core::setRun(*cmd, o, runWorkflowArchiveProfileGet);
    group->addCommand(std::move(cmd));
  }
  {
    auto [cmd, o] = core::newBoundCommand<workflowArchiveProfileSetOptions>(
        env, "set", "Create a safe archive profile using a credential reference");
    cmd->args = base::cli::noArgs;
    // The flags write into the options object, so each default here has to agree with the initial
    // value in workflowArchiveProfileSetOptions.
    auto& f = cmd->flags();
    f.stringVar(&o->provider, "provider", "", "filesystem or s3-compatible");
    f.intVar(&o->retentionDays, "retention-days", 365, "archive retention; zero means unlimited");
    f.stringVar(&o->credentialSecretID, "credential-secret-id", "", "tenant secret reference; required for s3-compatible");
    f.stringVar(&o->config, "config", "{}", "safe provider configuration as JSON");
    f.boolVar(&o->active, "active", true, "activate the new profile");
    (void)cmd->markFlagRequired("provider");
    core::setRun(*cmd, o, runWorkflowArchiveProfileSet);
    group->addCommand(std::move(cmd));
  }
  {
    auto [cmd, o] = core::newBoundCommand<core::commandEnv>(env, "readiness", "Validate active archive profile readiness");
    cmd->args = base::cli::noArgs;
    core::setRun(*cmd, o, runWorkflowArchiveProfileReadiness);
    group->addCommand(std::move(cmd));
  }
  return group;
}

std::unique_ptr<base::cli::Command> newWorkflowRetentionCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("retention", "Inspect and operate tenant workflow retention");
  group->addCommand(newWorkflowRetentionInventoryCommand(env));
  // The nullptr stands for "no positional argument": the reconcile works on the whole tenant and
  // not on one instance.
  group->addCommand(newWorkflowApplyCommand(env, "reconcile", "Preflight or apply bounded workflow retention",
                                            "delete eligible instances after a successful preflight",
                                            "print the operation result as JSON", runWorkflowRetentionReconcile,
                                            nullptr));
  group->addCommand(newWorkflowApplyCommand(env, "archive <workflow-instance-id>",
                                            "Explicitly archive and delete one eligible workflow instance",
                                            "confirm verified archive and source deletion",
                                            "print the operation result as JSON", runWorkflowRetentionArchive,
                                            workflowIDInto("workflow instance ID must be a UUID")));
  group->addCommand(newWorkflowRetentionHoldCommand(env));
  group->addCommand(newWorkflowArchiveProfileCommand(env));
  return group;
}

std::unique_ptr<base::cli::Command> newWorkflowTriggerReplayCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<workflowTriggerReplayOptions>(
      env, "replay", "Preflight or create one bounded tenant workflow fact replay");
  cmd->args = base::cli::noArgs;
  auto& f = cmd->flags();
  f.stringVar(&o->topic, "topic", "", "catalogued workflow fact topic");
  f.stringVar(&o->from, "from", "", "inclusive RFC3339 start");
  f.stringVar(&o->to, "to", "", "exclusive RFC3339 end");
  f.boolVar(&o->apply, "apply", false, "create the replay generation only after successful preflight");
  f.boolVar(&o->json, "json", false, "print the operation result as JSON");
  // The names must match the flags registered above. With all three required, the run function is
  // left to check their content and not their presence.
  for (const char* name : {"topic", "from", "to"}) (void)cmd->markFlagRequired(name);
  core::setRun(*cmd, o, runWorkflowTriggerReplay);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newWorkflowTriggerFailuresCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("failures", "Inspect and replay failed trigger materializations");
  {
    auto [cmd, o] = core::newBoundCommand<workflowTriggerFailureListOptions>(
        env, "list", "List open tenant workflow trigger materialization failures");
    cmd->args = base::cli::noArgs;
    cmd->flags().stringVar(&o->cursor, "cursor", "", "opaque cursor returned by the previous page");
    // The help text repeats the range that runWorkflowTriggerFailureList enforces; the flag itself
    // accepts any integer.
    cmd->flags().intVar(&o->limit, "limit", 50, "number of failures to return (1-100)");
    cmd->flags().boolVar(&o->json, "json", false, "print the failure page as JSON");
    core::setRun(*cmd, o, runWorkflowTriggerFailureList);
    group->addCommand(std::move(cmd));
  }
  // Sits beside `list`, which prints the event IDs that this command takes as its argument.
  group->addCommand(newWorkflowApplyCommand(env, "replay <event-id>",
                                            "Preflight or replay one failed trigger materialization",
                                            "create the replay event after a successful read-only preflight",
                                            "print the replay result as JSON", runWorkflowTriggerFailureReplay,
                                            workflowIDInto("workflow trigger materialization event ID must be a UUID")));
  return group;
}

std::unique_ptr<base::cli::Command> newWorkflowTriggerCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("triggers", "Preflight and operate durable workflow triggers");
  // This `reconcile` takes a trigger ID, unlike the one under `retention`, which takes nothing.
  // The binder makes that difference.
  group->addCommand(newWorkflowApplyCommand(env, "reconcile <trigger-id>",
                                            "Validate or explicitly activate one tenant workflow trigger",
                                            "activate only after a successful read-only preflight",
                                            "print the operation result as JSON", runWorkflowTriggerReconcile,
                                            workflowIDInto("workflow trigger ID must be a UUID")));
  group->addCommand(newWorkflowTriggerReplayCommand(env));
  group->addCommand(newWorkflowTriggerFailuresCommand(env));
  return group;
}

std::unique_ptr<base::cli::Command> newWorkflowRecoveryCancelCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<workflowRecoveryCancelOptions>(env, "cancel <dead-letter-id>",
                                                                       "Fence and audit an operator recovery cancel");
  cmd->args = base::cli::exactArgs(1);
  auto& f = cmd->flags();
  f.int64Var(&o->expectedFence, "expected-fence", 0, "current recovery claim fence");
  f.stringVar(&o->reason, "reason", "", "auditable cancel reason");
  f.stringVar(&o->correlationID, "correlation-id", "", "stable operator correlation ID");
  f.boolVar(&o->apply, "apply", false, "confirm the fenced recovery cancel");
  // The binder stores the canonical ID, so the run function can put it into the path without
  // checking it again. It differs from the hold command's binder in the options type and the
  // message.
  core::setRun(*cmd, o, runWorkflowRecoveryCancel,
               core::argsBinder<workflowRecoveryCancelOptions>(
                   [](workflowRecoveryCancelOptions& c, const std::vector<std::string>& args) {
                     auto id = canonicalWorkflowUUID(args.at(0));
                     if (!id) return core::newCLIError("workflow dead-letter ID must be a UUID");
                     c.id = *id;
                     return base::Error();
                   }));
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newWorkflowRecoveryCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("recovery", "Inspect and queue workflow dead-letter recovery");
  group->addCommand(newWorkflowApplyCommand(
      env, "replay <dead-letter-id>", "Preflight or queue one workflow dead-letter replay",
      "queue recovery after a successful read-only preflight", "print the preflight or apply result as JSON",
      runWorkflowRecoveryReplay,
      workflowIDInto("workflow dead-letter ID must be a UUID", {"pass the ID returned by the workflow dead-letter API"})));
  group->addCommand(newWorkflowRecoveryCancelCommand(env));
  return group;
}

std::unique_ptr<base::cli::Command> newWorkflowInstanceUpgradeCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("instance-upgrade", "Plan or apply bounded workflow instance upgrades");
  // The instances are given by a repeatable flag and not as arguments, hence noArgs below. Their
  // UUIDs are therefore checked in the run function and not in a binder.
  auto [cmd, o] = core::newBoundCommand<workflowOpportunityUpgradeOptions>(
      env, "opportunity-v1", "Plan or apply the Opportunity V1 to V2 instance upgrade");
  cmd->args = base::cli::noArgs;
  cmd->flags().stringSliceVar(&o->instances, "instance", {}, "limit the plan to a workflow instance UUID (repeatable)");
  cmd->flags().boolVar(&o->apply, "apply", false, "apply the exact server-generated plan");
  cmd->flags().boolVar(&o->json, "json", false, "print the plan or result as JSON");
  core::setRun(*cmd, o, runWorkflowOpportunityV1Upgrade);
  group->addCommand(std::move(cmd));
  return group;
}

}  // namespace

// Gives an empty optional for text that is no UUID and leaves the message to the caller, because
// each command names a different kind of ID in its error.
std::optional<std::string> canonicalWorkflowUUID(std::string_view raw) {
  return base::uuid::canonical(raw, true);
}

base::Result<workflowSession> prepareWorkflowSession(const core::commandEnv& env) {
  // One key for every workflow command: a missing host reads the same everywhere.
  auto selected = request::selectProfile(env, "workflow recovery");
  if (!selected.ok()) return selected.err();
  // The token is looked up under the name of the selected profile, so that profile has to be
  // settled first.
  core::tokenLookup token = selected->local.tokens.get(env.ctx, selected->name);
  if (token.err) {
    // Only the "not found" error is turned into advice on how to log in. Other failures of the
    // lookup are returned as they are, since advice to log in would hide their cause.
    if (base::is(token.err, core::errTokenNotFound())) {
      return core::newCLIError("session token not available for workflow recovery",
                               {"run `corvi login`, select a configured tenant alias with `--tenant`, or set "
                                "`CORVI_TOKEN` for this process"});
    }
    return token.err;
  }
  auto [stored, found] = selected->local.config.profile(selected->name);
  // Without a stored profile there is no cookie name to read, so the default name is used with the
  // selected base URL and the token found above.
  if (!found) return workflowSession{selected->baseURL, request::defaultSessionCookieName, token.token};
  // Compares the tenant expected by the command line with the one stored in the profile. It runs
  // before the session is handed out, so on a mismatch no workflow request is sent.
  if (auto err = core::validateExpectedTenant(env.root->tenantID, stored.ActiveTenantID)) return err;
  // An empty stored name falls back to the default. sendWorkflowRequest has the same fallback for
  // a session whose cookie name is empty.
  return workflowSession{selected->baseURL, core::firstNonEmpty(stored.CookieName, request::defaultSessionCookieName),
                         token.token};
}

// Only assembles the groups; no profile, token or network is touched until one of the run
// functions is called. Each builder returns an owned command, which passes to its parent group.
std::unique_ptr<base::cli::Command> newWorkflowCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("workflow", "Inspect and operate tenant workflow recovery");
  cmd->addCommand(newWorkflowRecoveryCommand(env));
  cmd->addCommand(newWorkflowTriggerCommand(env));
  cmd->addCommand(newWorkflowRetentionCommand(env));
  cmd->addCommand(newWorkflowInstanceUpgradeCommand(env));
  return cmd;
}

}  // namespace corvi::backoffice
