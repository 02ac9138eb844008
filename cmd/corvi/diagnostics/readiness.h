// The system readiness registry, read with a system-tenant session: listed,
// counted and waited on, with an exit code a script can act on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/pollclock.h"
#include "base/gotime.h"
#include "base/json.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/command.h"

namespace corvi::base::cli {
// A forward declaration is enough, as this header only names the type inside a unique_ptr return
// type.
class Command;
}

namespace corvi::diagnostics {

// Used both to decode the server's answer and to print JSON, so a change to a field name in the
// record below affects both directions.
struct readinessCheck {
  // Optional in the answer; flattening overwrites it with the name of the enclosing group.
  std::string Domain{};
  std::string CheckKey{};
  std::string Type{};
  // Free text from the server; values other than ok, pending, warning and error are kept and
  // counted as unknown.
  std::string Status{};
  std::string LastCheck{};
  // Not looked at by the commands, only carried through to the JSON output. A null in the answer
  // is accepted.
  std::map<std::string, base::json::Value> Metadata{};
  std::string ActionURL{};
  bool Stale = false;
};
CORVI_JSON_RECORD(readinessCheck, CORVI_JSON_OMITEMPTY(Domain, "domain"), CORVI_JSON_FIELD(CheckKey, "check_key"),
                  CORVI_JSON_FIELD(Type, "type"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_OMITEMPTY(LastCheck, "last_check"), CORVI_JSON_OMITEMPTY(Metadata, "metadata"),
                  CORVI_JSON_OMITEMPTY(ActionURL, "action_url"), CORVI_JSON_FIELD(Stale, "stale"))

struct readinessDomain {
  std::string Domain{};
  std::vector<readinessCheck> Checks{};
};
CORVI_JSON_RECORD(readinessDomain, CORVI_JSON_FIELD(Domain, "domain"), CORVI_JSON_FIELD(Checks, "checks"))

struct readinessResponse {
  // The content of the answer's `data` member, not the whole body.
  std::vector<readinessDomain> Domains{};
};
CORVI_JSON_RECORD(readinessResponse, CORVI_JSON_FIELD(Domains, "domains"))

struct readinessSummary {
  int Total = 0;
  int OK = 0;
  int Pending = 0;
  int Warning = 0;
  int Error = 0;
  // Overlaps the status counts, so it is not part of the sum that makes up Total.
  int Stale = 0;
  // Omitted from the JSON when zero, so a reader must take a missing `unknown` as 0.
  int Unknown = 0;
};
CORVI_JSON_RECORD(readinessSummary, CORVI_JSON_FIELD(Total, "total"), CORVI_JSON_FIELD(OK, "ok"),
                  CORVI_JSON_FIELD(Pending, "pending"), CORVI_JSON_FIELD(Warning, "warning"),
                  CORVI_JSON_FIELD(Error, "error"), CORVI_JSON_FIELD(Stale, "stale"),
                  CORVI_JSON_OMITEMPTY(Unknown, "unknown"))

struct readinessView {
  std::string Profile{};
  std::string Host{};
  // The alias given for this run, trimmed; empty when none was given, and then left out of both
  // text and JSON.
  std::string TenantAlias{};
  std::string ActiveTenantID{};
  readinessSummary Summary{};
  std::vector<readinessCheck> Checks{};  // always an array, [] when nothing is selected
};
// These keys are camelCase, while those of the checks inside follow the server's snake_case.
CORVI_JSON_RECORD(readinessView, CORVI_JSON_FIELD(Profile, "profile"), CORVI_JSON_FIELD(Host, "host"),
                  CORVI_JSON_OMITEMPTY(TenantAlias, "tenantAlias"),
                  CORVI_JSON_OMITEMPTY(ActiveTenantID, "activeTenantId"), CORVI_JSON_FIELD(Summary, "summary"),
                  CORVI_JSON_FIELD(Checks, "checks"))

struct readinessFilters {
  // Domain and check are compared whole, ignoring case and surrounding blanks in the filter value;
  // there is no prefix or pattern matching.
  std::string domain{};
  std::string check{};
  std::vector<std::string> statuses{};
};

std::string normalizeReadinessStatus(std::string_view status);
// Every group's checks under the group's trimmed name, sorted by domain and key.
std::vector<readinessCheck> flattenReadinessChecks(const std::vector<readinessDomain>& domains);
std::vector<readinessCheck> filterReadinessChecks(const std::vector<readinessCheck>& checks,
                                                  const readinessFilters& filters);
// Returns all zeros for an empty list, which readinessExitCode maps to 1.
readinessSummary summarizeReadiness(const std::vector<readinessCheck>& checks);
// 3 unknown, 2 error, 1 pending, warning or nothing selected, else 0.
int readinessExitCode(const readinessSummary& summary);
// Gives an empty error for code 0, otherwise a silent one that only carries the code.
base::Error readinessExit(const readinessSummary& summary);

base::Result<std::vector<readinessDomain>> fetchSystemReadiness(const base::Context& ctx, core::app& a,
                                                                const std::string& baseURL,
                                                                const std::string& cookieName,
                                                                const std::string& token);
// An empty selection is not an error; it gives a view with no checks and a Total of 0.
base::Result<readinessView> loadReadinessView(const core::commandEnv& env, const readinessFilters& filters);

core::apiErrorHints readinessHints();
// Adds advice on login, tenant and server support to a failed request; the run functions apply it
// once, after loading or waiting has failed.
base::Error readinessRequestError(const base::Error& err);

void printReadinessList(core::app& a, const readinessView& view);
void printReadinessSummary(core::app& a, const readinessView& view);
void printReadinessWaitTimeout(core::app& a, const readinessView& view);

// The clock of the wait, injected so tests need not wait.

struct readinessWaitResult {
  // The view from the last load, filled on a time-out as well so that the caller can show what was
  // still stale.
  readinessView view{};
  bool timedOut = false;
};
// Expects a positive interval, which runReadinessWait checks before calling. Errors come back as
// the load gave them.
base::Result<readinessWaitResult> waitForReadiness(const core::commandEnv& env, base::Duration timeout,
                                                   base::Duration interval, const readinessFilters& filters,
                                                   const base::pollClock& clock);

// Serves all three subcommands; list and summary leave the timing fields and the clock untouched.
struct readinessOptions : core::commandEnv {
  readinessFilters filters{};
  bool json = false;
  // The wait flags repeat this default and the one for the interval, so the values must be changed
  // together.
  base::Duration timeout = std::chrono::seconds(30);
  base::Duration interval = std::chrono::seconds(2);
  base::pollClock clock = base::systemPollClock();
};
base::Error runReadinessList(const readinessOptions& o);
base::Error runReadinessSummary(const readinessOptions& o);
base::Error runReadinessWait(const readinessOptions& o);

std::unique_ptr<base::cli::Command> newReadinessCommand(const core::commandEnv& env);

}  // namespace corvi::diagnostics
