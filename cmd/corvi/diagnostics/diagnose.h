// `diagnose`: the redacted diagnostics of the selected tenant, or a summary
// over every stored profile with a persistent session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/tokens.h"

namespace corvi::diagnostics {

// One check as the server reports it. ID and Status are printed as they come; Summary may be blank
// and is then left out of the text.
struct diagnoseCheckView {
  std::string ID;
  std::string Status;
  std::string Summary;
};
CORVI_JSON_RECORD(diagnoseCheckView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(Summary, "summary"))

struct diagnoseMailConfigView {
  std::string Status;
  // Shown in JSON only; the text layouts rely on Status and the counts.
  bool Configured = false;
  // The three counts are taken from the server as they are; nothing here checks that validated and
  // unvalidated add up to the total.
  std::int64_t TotalCount = 0;
  std::int64_t ValidatedCount = 0;
  std::int64_t UnvalidatedCount = 0;
};
CORVI_JSON_RECORD(diagnoseMailConfigView, CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(Configured, "configured"), CORVI_JSON_FIELD(TotalCount, "totalCount"),
                  CORVI_JSON_FIELD(ValidatedCount, "validatedCount"),
                  CORVI_JSON_FIELD(UnvalidatedCount, "unvalidatedCount"))

struct diagnoseMailFailureClassView {
  // Printed together with its count as "class=count", for example "smtp_auth=4".
  std::string ErrorClass;
  std::int64_t Count = 0;
};
CORVI_JSON_RECORD(diagnoseMailFailureClassView, CORVI_JSON_FIELD(ErrorClass, "errorClass"),
                  CORVI_JSON_FIELD(Count, "count"))

struct diagnoseMailQueueView {
  std::string Status;
  std::int64_t PendingCount = 0;
  std::int64_t DueNowCount = 0;
  std::int64_t OverduePendingCount = 0;
  std::int64_t ProcessingCount = 0;
  std::int64_t StaleProcessingCount = 0;
  std::int64_t FailedCount = 0;
  std::int64_t SentLast24HoursCount = 0;
  // The text layouts show the two finding counts together, and drop the line when neither is above
  // 0.
  std::int64_t OpenFindingCount = 0;
  std::int64_t AcknowledgedFindingCount = 0;
  // Optional, so that "no age given" can be told apart from an age of 0 seconds. Neither text
  // layout prints the two ages.
  std::optional<std::int64_t> OldestDueAgeSeconds;
  std::optional<std::int64_t> OldestProcessingAgeSeconds;
  // Printed in the order received, one "Failure" line for each entry.
  std::vector<diagnoseMailFailureClassView> RecentFailureClasses;
};
CORVI_JSON_RECORD(diagnoseMailQueueView, CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(PendingCount, "pendingCount"), CORVI_JSON_FIELD(DueNowCount, "dueNowCount"),
                  CORVI_JSON_FIELD(OverduePendingCount, "overduePendingCount"),
                  CORVI_JSON_FIELD(ProcessingCount, "processingCount"),
                  CORVI_JSON_FIELD(StaleProcessingCount, "staleProcessingCount"),
                  CORVI_JSON_FIELD(FailedCount, "failedCount"),
                  CORVI_JSON_FIELD(SentLast24HoursCount, "sentLast24HoursCount"),
                  CORVI_JSON_FIELD(OpenFindingCount, "openFindingCount"),
                  CORVI_JSON_FIELD(AcknowledgedFindingCount, "acknowledgedFindingCount"),
                  CORVI_JSON_OMITEMPTY(OldestDueAgeSeconds, "oldestDueAgeSeconds"),
                  CORVI_JSON_OMITEMPTY(OldestProcessingAgeSeconds, "oldestProcessingAgeSeconds"),
                  CORVI_JSON_OMITEMPTY(RecentFailureClasses, "recentFailureClasses"))

struct diagnoseMailView {
  diagnoseMailConfigView Config;
  diagnoseMailQueueView Queue;
};
CORVI_JSON_RECORD(diagnoseMailView, CORVI_JSON_FIELD(Config, "config"), CORVI_JSON_FIELD(Queue, "queue"))

struct diagnoseView {
  // Profile, Host and ActiveTenantID describe the local side: after a fetch the callers overwrite
  // whatever the server sent for them.
  std::string Profile;
  std::string Host;
  std::string TenantAlias;
  std::string ActiveTenantID;
  // Comes from the server after a successful fetch; otherwise it is set locally to "warn" for a
  // skipped profile or "fail" for a failed request.
  std::string Status;
  std::string Contract;
  std::string GeneratedAtUTC;
  std::string APIMajor;
  std::string ServerVersion;
  std::vector<diagnoseCheckView> Checks;
  // Without a value the mail block is missing from the text layouts altogether.
  std::optional<diagnoseMailView> Mail;
  // True only in the all-tenant run, for a profile given up before any request because its host or
  // session is missing.
  bool Skipped = false;
  // The reason for a skipped or failed entry; cleared after a successful fetch.
  std::string Detail;
};
// The same keys are used to read the server's answer and to write the command's JSON, so renaming
// one changes both sides.
CORVI_JSON_RECORD(diagnoseView, CORVI_JSON_FIELD(Profile, "profile"), CORVI_JSON_OMITEMPTY(Host, "host"),
                  CORVI_JSON_OMITEMPTY(TenantAlias, "tenantAlias"),
                  CORVI_JSON_OMITEMPTY(ActiveTenantID, "activeTenantId"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_OMITEMPTY(Contract, "contract"), CORVI_JSON_OMITEMPTY(GeneratedAtUTC, "generatedAtUtc"),
                  CORVI_JSON_OMITEMPTY(APIMajor, "apiMajor"), CORVI_JSON_OMITEMPTY(ServerVersion, "serverVersion"),
                  CORVI_JSON_OMITEMPTY(Checks, "checks"), CORVI_JSON_OMITEMPTY(Mail, "mail"),
                  CORVI_JSON_OMITEMPTY(Skipped, "skipped"), CORVI_JSON_OMITEMPTY(Detail, "detail"))

struct diagnoseSummaryView {
  // Equals Checked + Skipped.
  int Profiles = 0;
  // Equals OK + Acknowledged + Warn + Fail; a profile whose request failed is included.
  int Checked = 0;
  int OK = 0;
  int Acknowledged = 0;
  int Warn = 0;
  // Also takes in statuses that match none of the other three counters.
  int Fail = 0;
  int Skipped = 0;
};
CORVI_JSON_RECORD(diagnoseSummaryView, CORVI_JSON_FIELD(Profiles, "profiles"), CORVI_JSON_FIELD(Checked, "checked"),
                  CORVI_JSON_FIELD(OK, "ok"), CORVI_JSON_FIELD(Acknowledged, "acknowledged"),
                  CORVI_JSON_FIELD(Warn, "warn"), CORVI_JSON_FIELD(Fail, "fail"), CORVI_JSON_FIELD(Skipped, "skipped"))

struct diagnoseAllView {
  diagnoseSummaryView Summary;
  std::vector<diagnoseView> Tenants;  // [] when there are no profiles
};
// Tenants is a plain field, not an omit-empty one, so that a run without profiles still writes
// "tenants":[].
CORVI_JSON_RECORD(diagnoseAllView, CORVI_JSON_FIELD(Summary, "summary"), CORVI_JSON_FIELD(Tenants, "tenants"))

struct diagnoseOptions : core::commandEnv {
  bool json = false;
  // Cannot be combined with a non-blank `--tenant` or `--tenant-id`; runDiagnose returns an error
  // then.
  bool allTenants = false;
};

std::unique_ptr<base::cli::Command> newDiagnoseCommand(const core::commandEnv& env);
base::Error runDiagnose(const diagnoseOptions& o);

// Fails when the session cannot be resolved or the fetch fails, unlike the all-tenant run.
base::Result<diagnoseView> runSingleTenantDiagnostics(const core::commandEnv& env, const core::localState& local);
// Never fails: a profile's failure is folded into its entry.
diagnoseAllView runAllTenantDiagnostics(const core::commandEnv& env, const core::localState& local);
// Returns the view just as decoded. Callers must still set the local fields and reset Skipped and
// Detail before showing it.
base::Result<diagnoseView> fetchTenantDiagnostics(const base::Context& ctx, core::app& a, const std::string& baseURL,
                                                  const std::string& cookieName, const std::string& token);
std::string summarizeDiagnoseError(const base::Error& err);

// The two top-level printers choose the layout themselves and ignore write errors.
void printDiagnose(const core::app& a, const diagnoseView& view);
void printDiagnoseAll(const core::app& a, const diagnoseSummaryView& summary, const std::vector<diagnoseView>& entries);
std::vector<core::outputField> diagnoseHeaderFields(const core::terminalUI& ui, const diagnoseView& view);
// For each block the first function is meant for a ui with colour and its "Plain" partner for one
// without; the caller has to pick the right one.
void printDiagnoseChecks(const core::terminalUI& ui, const std::vector<diagnoseCheckView>& checks);
void printPlainDiagnoseChecks(const core::terminalUI& ui, const std::vector<diagnoseCheckView>& checks);
void printDiagnoseMail(const core::terminalUI& ui, const diagnoseMailView& mail);
void printPlainDiagnoseMail(const core::terminalUI& ui, const diagnoseMailView& mail);

}  // namespace corvi::diagnostics
