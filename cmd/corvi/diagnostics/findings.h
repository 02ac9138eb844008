// The `findings` group: list, acknowledge and reopen the operational
// findings the server detected in a tenant's operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/diagnostics/sessionjson.h"

namespace corvi::diagnostics {

// Who acknowledged a finding, when and why. An empty AcknowledgedBy is left out of the JSON, while
// reason and time are written even when empty.
struct findingAcknowledgedView {
  std::string Reason;
  std::string AcknowledgedBy;
  std::string AcknowledgedAtUTC;
};
CORVI_JSON_RECORD(findingAcknowledgedView, CORVI_JSON_FIELD(Reason, "reason"),
                  CORVI_JSON_OMITEMPTY(AcknowledgedBy, "acknowledgedBy"),
                  CORVI_JSON_FIELD(AcknowledgedAtUTC, "acknowledgedAtUtc"))

struct findingView {
  // The tests fill this struct by position. Nearly all members are strings, so moving or inserting
  // one would still compile but shift values into the wrong fields.
  std::string Source;
  std::string Fingerprint;
  std::string Status;
  std::string Code;
  std::string Severity;
  std::string Summary;
  std::string Detail;
  std::string SubjectType;
  std::string SubjectID;
  std::string OccurredAtUTC;
  // Empty for a finding without an acknowledgement; printFindings tests it before reading the
  // reason and time.
  std::optional<findingAcknowledgedView> Acknowledged;
};
CORVI_JSON_RECORD(findingView, CORVI_JSON_FIELD(Source, "source"), CORVI_JSON_FIELD(Fingerprint, "fingerprint"),
                  CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(Code, "code"),
                  CORVI_JSON_FIELD(Severity, "severity"), CORVI_JSON_FIELD(Summary, "summary"),
                  CORVI_JSON_OMITEMPTY(Detail, "detail"), CORVI_JSON_OMITEMPTY(SubjectType, "subjectType"),
                  CORVI_JSON_OMITEMPTY(SubjectID, "subjectId"), CORVI_JSON_FIELD(OccurredAtUTC, "occurredAtUtc"),
                  CORVI_JSON_OMITEMPTY(Acknowledged, "acknowledged"))

struct findingsListView {
  std::string GeneratedAtUTC;
  std::string Source;
  std::string Status;
  std::optional<std::vector<findingView>> Findings;  // null when the server sent none
};
// The findings key is written even when the list is null, so a JSON reader can rely on it, whereas
// an empty source or status disappears.
CORVI_JSON_RECORD(findingsListView, CORVI_JSON_FIELD(GeneratedAtUTC, "generatedAtUtc"),
                  CORVI_JSON_OMITEMPTY(Source, "source"), CORVI_JSON_OMITEMPTY(Status, "status"),
                  CORVI_JSON_FIELD(Findings, "findings"))

struct findingsListOptions : core::commandEnv {
  // Repeats the flag defaults set in findings.cpp; change both together.
  std::string source = "mail_queue";
  std::string status = "all";
  bool json = false;
};

struct findingsActionOptions : core::commandEnv {
  std::string action;  // "acknowledge" or "reopen"
  std::string source = "mail_queue";
  // Starts empty, and runFindingsAction refuses a blank one, so the flag is in effect mandatory.
  std::string reason;
  bool json = false;
  std::string fingerprint;
};

// Builds the group and attaches the list command and both action commands.
std::unique_ptr<base::cli::Command> newFindingsCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newFindingsListCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newFindingsActionCommand(const core::commandEnv& env, const std::string& action);

base::Error runFindingsList(const findingsListOptions& o);
base::Error runFindingsAction(const findingsActionOptions& o);

// Takes the result of core::prepare, which therefore has to run first.
base::Result<tenantSession> resolveFindingsSession(const core::commandEnv& env, const core::localState& local);
// A blank source or status means no filter on that key.
base::Result<findingsListView> fetchFindings(const base::Context& ctx, core::app& a, const tenantSession& s,
                                             std::string_view source, std::string_view status);
// Fails before sending if source or fingerprint is a dot segment. It does not check the reason;
// that is up to the caller.
base::Result<findingView> postFindingAction(const base::Context& ctx, core::app& a, const tenantSession& s,
                                            std::string_view source, std::string_view fingerprint,
                                            std::string_view action, const std::string& reason);

void printFindings(const core::app& a, const findingsListView& list);

}  // namespace corvi::diagnostics
