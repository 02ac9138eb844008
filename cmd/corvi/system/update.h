// `system update doctor`: the running (source) server's product-release
// status against an isolated target build's preflight report, judged into
// a verdict code for scripts (0 ready, 1 action required, 2 blocked or
// mismatched, 3 contract, evidence or request failure). Nothing on either
// server is changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/gotime.h"
#include "base/json.h"
#include "base/pollclock.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/system/release.h"

namespace corvi::system {

// Joined to the server part of --target-url; a path in the flag's value is dropped.
inline constexpr const char* updatePreflightPath = "/api/v1/system/update/preflight";
// Compared exactly, so a target that speaks another version is refused before its other fields are
// judged.
inline constexpr const char* updatePreflightContract = "update.corvane/v1";
// Two mebibytes, 2 * 1024 * 1024. Bytes beyond this are dropped from the answer.
inline constexpr std::size_t updatePreflightAnswerLimit = 2097152;
// Longest accepted span from generation to expiry, the limit included.
inline constexpr base::Duration updateEvidenceLongestWindow = std::chrono::minutes(15);

// Describes one release, and serves both for the target itself and for the source as the target
// sees it. The tests fill it by position, so a new or moved member changes what their initialisers
// mean.
struct updateDoctorIdentity {
  std::string Release;
  std::string Commit;
  std::string ManifestDigest;
  std::string ArtifactDigest;
  // Zero stands for "not given", in the rules as well as in JSON, where a zero is left out.
  std::int64_t ContractVersion = 0;
  std::int64_t SchemaBaseline = 0;
};
// schemaBaseline is written even when it is 0, unlike the other fields, which drop out when empty.
// Output for a source without a contract version therefore still shows a baseline.
CORVI_JSON_RECORD(updateDoctorIdentity, CORVI_JSON_OMITEMPTY(Release, "release"),
                  CORVI_JSON_OMITEMPTY(Commit, "commit"), CORVI_JSON_OMITEMPTY(ManifestDigest, "manifestDigest"),
                  CORVI_JSON_OMITEMPTY(ArtifactDigest, "artifactDigest"),
                  CORVI_JSON_OMITEMPTY(ContractVersion, "contractVersion"),
                  CORVI_JSON_FIELD(SchemaBaseline, "schemaBaseline"))

struct updateDoctorTransition {
  // A step leads from this baseline to the next field's, for example from 41 to 42. The text
  // report shows just the number of steps.
  std::int64_t SourceBaseline = 0;
  std::int64_t TargetBaseline = 0;
  std::string MigrationID;
  std::string TransitionClass;
  std::string ManifestDigest;
};
CORVI_JSON_RECORD(updateDoctorTransition, CORVI_JSON_FIELD(SourceBaseline, "sourceBaseline"),
                  CORVI_JSON_FIELD(TargetBaseline, "targetBaseline"), CORVI_JSON_FIELD(MigrationID, "migrationId"),
                  CORVI_JSON_FIELD(TransitionClass, "transitionClass"),
                  CORVI_JSON_FIELD(ManifestDigest, "manifestDigest"))

struct updateDoctorNode {
  // May be missing for a node; it is then left out of the JSON output, while lifecycle is always
  // written.
  std::string Release;
  std::string Lifecycle;
};
CORVI_JSON_RECORD(updateDoctorNode, CORVI_JSON_OMITEMPTY(Release, "release"), CORVI_JSON_FIELD(Lifecycle, "lifecycle"))

struct updateDoctorActiveWork {
  // Neither field is judged. The watch depends on the list having entries and on an action code,
  // not on the kind or status of the work.
  std::string Kind;
  std::string Status;
};
CORVI_JSON_RECORD(updateDoctorActiveWork, CORVI_JSON_FIELD(Kind, "kind"), CORVI_JSON_FIELD(Status, "status"))

struct updateDoctorCheck {
  std::string Code;
  std::string Status;
  std::optional<std::int64_t> AffectedCount;  // none: no count given
};
// Leaving out an empty count drops a missing or null one but keeps 0, so "no count" and "nothing
// affected" stay distinct in the output.
CORVI_JSON_RECORD(updateDoctorCheck, CORVI_JSON_FIELD(Code, "code"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_OMITEMPTY(AffectedCount, "affectedCount"))

struct updateDoctorAction {
  // update_active_release_work is the one code the watch looks for; the others are passed through
  // to the report.
  std::string Code;
  std::string ReasonKey;
  std::string ActionKey;
  std::string OwnerArea;
  // Shown in the report but not used for the verdict, which follows the status and the ready flag.
  bool Blocking = false;
};
CORVI_JSON_RECORD(updateDoctorAction, CORVI_JSON_FIELD(Code, "code"), CORVI_JSON_FIELD(ReasonKey, "reasonKey"),
                  CORVI_JSON_FIELD(ActionKey, "actionKey"), CORVI_JSON_FIELD(OwnerArea, "ownerArea"),
                  CORVI_JSON_FIELD(Blocking, "blocking"))

struct updateDoctorEvidence {
  // Must be 64 lower-case hex digits without a prefix, unlike the target's artifact digest, which
  // is compared as free text.
  std::string Digest;
  // Both times are kept as the text received and parsed only when judged, so the JSON output
  // repeats them unchanged, a malformed one included.
  std::string GeneratedAt;
  std::string ExpiresAt;
};
CORVI_JSON_RECORD(updateDoctorEvidence, CORVI_JSON_FIELD(Digest, "digest"),
                  CORVI_JSON_FIELD(GeneratedAt, "generatedAt"), CORVI_JSON_FIELD(ExpiresAt, "expiresAt"))

struct updateDoctorCoverage {
  // The text report prints evaluated, expected and failed, such as 4/5 with 1 failed; this flag
  // appears in JSON only.
  bool Complete = false;
  std::int64_t Expected = 0;
  std::int64_t Evaluated = 0;
  std::int64_t Failed = 0;
};
CORVI_JSON_RECORD(updateDoctorCoverage, CORVI_JSON_FIELD(Complete, "complete"), CORVI_JSON_FIELD(Expected, "expected"),
                  CORVI_JSON_FIELD(Evaluated, "evaluated"), CORVI_JSON_FIELD(Failed, "failed"))

struct updateDoctorComponent {
  std::string Key;
  std::string Status;
  // Left out of the JSON when empty, while key and status are always written.
  std::string Code;
};
CORVI_JSON_RECORD(updateDoctorComponent, CORVI_JSON_FIELD(Key, "key"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_OMITEMPTY(Code, "code"))

struct updateDoctorProductRelease {
  // Informational: the verdict doesn't look at the product release, so its status and blocker
  // count reach the user through the report alone.
  std::string Status;
  updateDoctorCoverage Coverage;
  // None when the answer has no such list, and then written as null; an empty list stays [].
  std::optional<std::vector<updateDoctorComponent>> Components;
  std::int64_t OperationCount = 0;
  std::int64_t BlockerCount = 0;
  std::string PlanDigest;
  std::string SourceFingerprint;
};
// The two digests at the end drop out when empty, while the counts are written even at 0.
CORVI_JSON_RECORD(updateDoctorProductRelease, CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(Coverage, "coverage"), CORVI_JSON_FIELD(Components, "components"),
                  CORVI_JSON_FIELD(OperationCount, "operationCount"), CORVI_JSON_FIELD(BlockerCount, "blockerCount"),
                  CORVI_JSON_OMITEMPTY(PlanDigest, "planDigest"),
                  CORVI_JSON_OMITEMPTY(SourceFingerprint, "sourceFingerprint"))

// The target's preflight report. A list the answer leaves out stays none
// and is written back as null.
struct updateDoctorResult {
  std::string APIVersion;
  // Expected to be ready, action_required or blocked, in exactly this spelling. Another word gives
  // code 3 and is quoted in the reason.
  std::string Status;
  // Must be true for ready and false for the other two known statuses. It defaults to false, so a
  // target that omits it can't be judged ready.
  bool Ready = false;
  std::string UpdateMode;
  updateDoctorIdentity Source;
  updateDoctorIdentity Target;
  std::optional<std::vector<updateDoctorTransition>> Path;
  std::optional<std::vector<updateDoctorNode>> Nodes;
  // None and empty both mean that nothing is running, so neither starts a wait.
  std::optional<std::vector<updateDoctorActiveWork>> ActiveWork;
  std::optional<std::vector<updateDoctorCheck>> Checks;
  std::optional<std::vector<updateDoctorAction>> Actions;
  updateDoctorEvidence Evidence;
  updateDoctorProductRelease ProductRelease;
  // Must be exactly "system"; the comparison is case-sensitive.
  std::string Tenant;
};
// The member Path is schemaTransitions in JSON; the other keys follow their member names.
CORVI_JSON_RECORD(updateDoctorResult, CORVI_JSON_FIELD(APIVersion, "apiVersion"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(Ready, "ready"), CORVI_JSON_FIELD(UpdateMode, "updateMode"),
                  CORVI_JSON_FIELD(Source, "source"), CORVI_JSON_FIELD(Target, "target"),
                  CORVI_JSON_FIELD(Path, "schemaTransitions"), CORVI_JSON_FIELD(Nodes, "nodes"),
                  CORVI_JSON_FIELD(ActiveWork, "activeWork"), CORVI_JSON_FIELD(Checks, "checks"),
                  CORVI_JSON_FIELD(Actions, "actions"), CORVI_JSON_FIELD(Evidence, "evidence"),
                  CORVI_JSON_FIELD(ProductRelease, "productRelease"), CORVI_JSON_FIELD(Tenant, "tenant"))

// One poll: both sides, and the JSON output.
struct updateDoctorOutput {
  systemReleaseStatusData Source;
  updateDoctorResult Target;
};
// These keys are the top level of the --json output, so scripts depend on them.
CORVI_JSON_RECORD(updateDoctorOutput, CORVI_JSON_FIELD(Source, "sourceServer"),
                  CORVI_JSON_FIELD(Target, "targetPreflight"))

struct updateDoctorFetch {
  std::string raw;  // the target's answer as read
  updateDoctorOutput output;
};

// The verdict: an exit code and, when the evidence itself is at fault, why.
struct updateDoctorVerdict {
  int code = 0;
  // Set for code 3 and for mismatches with code 2. Without it, code 2 means a target that reports
  // itself blocked, and the runner exits without a further message.
  std::optional<std::string> reason;
};

std::unique_ptr<base::cli::Command> newSystemUpdateCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSystemUpdateDoctorCommand(const core::commandEnv& env);

// The credential of the source goes to the target too: only over https or
// to a loopback host.
base::Error requireUpdateTargetTransport(std::string_view targetURL);

// Returns an error when either side can't be read or decoded, and the source's is prefixed with
// "read source server status". It judges nothing, and it leaves the transport check to the caller.
base::Result<updateDoctorFetch> fetchUpdateDoctor(const core::commandEnv& env, bool tokenStdin,
                                                  std::string_view targetURL,
                                                  const request::resourceSessionContext& sess);

// expectedDigest must already be trimmed and lower-cased, since the comparison is exact.
updateDoctorVerdict evaluateUpdateDoctor(std::string_view expectedDigest, const updateDoctorOutput& output);
// Takes the time as an argument so that expiry can be tested to the nanosecond.
updateDoctorVerdict evaluateUpdateDoctorAt(std::string_view expectedDigest, base::Time now,
                                           const updateDoctorOutput& output);

base::Error printUpdateDoctor(core::app& a, std::string_view raw, bool json, const updateDoctorOutput& output);

struct systemUpdateDoctorOptions : core::commandEnv {
  std::string targetURL;
  // Trimmed and lower-cased by the runner before use, so it may be given in upper case.
  std::string targetDigest;
  bool json = false;
  bool watch = false;
  // The defaults for timeout and interval appear again in the flag definitions and in the runner's
  // fallback for non-positive values, so a change has to be made in all three places.
  base::Duration timeout = std::chrono::minutes(15);
  base::Duration interval = std::chrono::seconds(2);
  bool tokenStdin = false;
  // Supplies the time for the deadline and the pause between polls. The tests put in a clock that
  // moves only when the runner pauses.
  base::pollClock clock = base::systemPollClock();
};
// Returns no error for a ready target; otherwise the error carries the exit code 1, 2 or 3.
base::Error runSystemUpdateDoctor(const systemUpdateDoctorOptions& o);

}  // namespace corvi::system
