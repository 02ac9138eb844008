/*
 * Fetches a tenant's diagnostics from the server and prints them as JSON, coloured text or plain
 * text. A run covers either the one selected session, where a failure ends the command, or the
 * stored profiles one after another, where a failure becomes part of that profile's entry. Both
 * ways share one fetch function and then lay locally known values such as profile and host over
 * the decoded answer. The printers take finished views and make no requests, and the same mail
 * lines feed both text layouts.
 */
#include "cmd/corvi/diagnostics/diagnose.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/diagnostics/sessionjson.h"
#include "cmd/corvi/request/session.h"

namespace corvi::diagnostics {

namespace {

constexpr std::string_view diagnosticsPath = "/api/v1/diagnostics";

// Profile names of the all-tenant run: trimmed, blank read as "default",
// in byte order; names equal after trimming stay separate entries.
std::vector<std::string> diagnoseProfileNames(const core::configFile& cfg) {
  std::vector<std::string> names;
  names.reserve(cfg.Profiles.size());
  for (const auto& [key, profile] : cfg.Profiles) names.push_back(core::cleanProfileName(key));
  // Sorting comes after the trimming because trimming can change the order: the key " b" sorts
  // before "a", but its trimmed name "b" sorts after it.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives one entry whatever happens: a missing host or session yields a skipped "warn", a failed
// fetch yields "fail", and success yields the server's view with the local fields put on top.
diagnoseView diagnoseProfileEntry(const core::commandEnv& env, const core::localState& local, const std::string& name) {
  // The lookup uses the trimmed name, not the original key. A profile stored as " b" is therefore
  // looked up as "b", and when that is not stored the entry ends as "host not configured".
  auto [stored, found] = local.config.profile(name);
  diagnoseView entry;
  entry.Profile = name;
  entry.TenantAlias = name;
  entry.ActiveTenantID = stored.ActiveTenantID;
  // The host is checked before the session, so a profile without a usable host is reported that
  // way even if it has a token.
  auto baseURL = core::normalizeBaseURL(stored.BaseURL);
  if (!baseURL.ok()) {
    entry.Status = "warn";
    entry.Skipped = true;
    entry.Detail = "host not configured";
    return entry;
  }
  entry.Host = *baseURL;
  // Only a session kept for the profile counts: CORVI_TOKEN belongs to no profile.
  core::tokenLookup token = local.tokens.getPersistent(env.ctx, name);
  if (token.err) {
    entry.Status = "warn";
    // Skipped takes precedence over Status in the summary: this entry shows "warn" but raises the
    // Skipped count, not Warn.
    entry.Skipped = true;
    entry.Detail = "persistent session not available";
    return entry;
  }
  const std::string cookieName = core::firstNonEmpty(stored.CookieName, request::defaultSessionCookieName);
  auto fetched = fetchTenantDiagnostics(env.ctx, *env.a, entry.Host, cookieName, token.token);
  // A failed fetch is not marked as skipped, so it counts among the checked profiles. The host set
  // above stays in the entry.
  if (!fetched.ok()) {
    entry.Status = "fail";
    entry.Detail = summarizeDiagnoseError(fetched.err());
    return entry;
  }
  // The answer is decoded into the same struct that is printed, so the server can fill in any of
  // these fields. The assignments below replace them, for example a "skipped": true in the answer,
  // to keep the entry in line with the local profile.
  diagnoseView view = std::move(fetched.value());
  view.Profile = name;
  view.Host = entry.Host;
  view.ActiveTenantID = stored.ActiveTenantID;
  view.Skipped = false;
  view.Detail.clear();
  view.TenantAlias = name;
  return view;
}

// Keeps two sums true: Profiles = Checked + Skipped, and Checked = OK + Warn + Acknowledged +
// Fail. Nine entries with three skipped give 9 = 6 + 3.
void countDiagnoseEntry(diagnoseSummaryView& summary, const diagnoseView& entry) {
  ++summary.Profiles;
  if (entry.Skipped) {
    ++summary.Skipped;
    return;
  }
  ++summary.Checked;
  if (entry.Status == "ok") {
    ++summary.OK;
  } else if (entry.Status == "warn") {
    ++summary.Warn;
  } else if (entry.Status == "acknowledged") {
    ++summary.Acknowledged;
  } else {
    // The comparison is exact, so an empty status, an unknown one or "FAIL" in capitals lands here
    // too.
    ++summary.Fail;
  }
}

core::styledText diagnoseStatusValue(const core::terminalUI& ui, const std::string& status) {
  return core::doctorStatusLabel(ui, status) + " " + status;
}

}  // namespace

std::unique_ptr<base::cli::Command> newDiagnoseCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<diagnoseOptions>(
      env, "diagnose", "Run redacted tenant diagnostics for the selected corvi session");
  cmd->flags().boolVar(&o->json, "json", false, "print diagnostics as JSON");
  cmd->flags().boolVar(&o->allTenants, "all-tenants", false,
                       "run diagnostics for all locally configured tenant profiles with persistent sessions");
  cmd->args = base::cli::noArgs;
  core::setRun(*cmd, o, runDiagnose);
  return std::move(cmd);
}

base::Error runDiagnose(const diagnoseOptions& o) {
  core::app& a = *o.a;
  auto local = core::prepare(a, *o.root);
  if (!local.ok()) return local.err();
  if (o.allTenants) {
    // Selectors are trimmed first, so a blank `--tenant` counts as not given. The check stands
    // before the run, so a refused combination sends no diagnostics request.
    if (!base::trimSpace(o.root->tenantProfile).empty() || !base::trimSpace(o.root->tenantID).empty()) {
      return core::newCLIError(
          "`diagnose --all-tenants` cannot be combined with `--tenant` or `--tenant-id`",
          {"run `corvi --tenant <alias> diagnose` for one tenant or omit tenant selectors for the local profile "
           "summary"});
    }
    diagnoseAllView all = runAllTenantDiagnostics(o, *local);
    // Failed profiles do not make the command fail; they show only in the entries and the summary.
    // The result is that of writing the output.
    return core::writeJSONOr(*a.out, o.json, all, [&] { printDiagnoseAll(a, all.Summary, all.Tenants); });
  }
  auto view = runSingleTenantDiagnostics(o, *local);
  // A single run does return its failure, and nothing has been printed by then.
  if (!view.ok()) return view.err();
  return core::writeJSONOr(*a.out, o.json, *view, [&] { printDiagnose(a, *view); });
}

base::Result<diagnoseView> runSingleTenantDiagnostics(const core::commandEnv& env, const core::localState& local) {
  auto s = resolveTenantSession(env, local, "diagnose", "diagnostics");
  if (!s.ok()) return s.err();
  auto fetched = fetchTenantDiagnostics(env.ctx, *env.a, s->baseURL, s->cookieName, s->token);
  if (!fetched.ok()) return fetched.err();
  diagnoseView view = std::move(fetched.value());
  view.Profile = s->profileName;
  view.Host = s->baseURL;
  // Without a stored profile this becomes blank, which also discards an active tenant named by the
  // server.
  view.ActiveTenantID = s->found ? s->stored.ActiveTenantID : "";
  view.Skipped = false;
  view.Detail.clear();
  // The server's alias is replaced only when `--tenant` was given. The all-tenant run differs:
  // there the profile name is used as the alias.
  std::string alias = base::trimSpace(env.root->tenantProfile);
  if (!alias.empty()) view.TenantAlias = alias;
  return view;
}

diagnoseAllView runAllTenantDiagnostics(const core::commandEnv& env, const core::localState& local) {
  diagnoseAllView all;
  for (const auto& name : diagnoseProfileNames(local.config)) {
    all.Tenants.push_back(diagnoseProfileEntry(env, local, name));
    // Counts the stored entry right after it is added, so the summary and the list cannot drift
    // apart. Profiles are queried one at a time, in name order.
    countDiagnoseEntry(all.Summary, all.Tenants.back());
  }
  return all;
}

// Errors from building the URL and from the request are passed on unchanged, because
// summarizeDiagnoseError looks for the HTTP status error inside them.
base::Result<diagnoseView> fetchTenantDiagnostics(const base::Context& ctx, core::app& a, const std::string& baseURL,
                                                  const std::string& cookieName, const std::string& token) {
  auto url = core::apiURL(baseURL, diagnosticsPath);
  if (!url.ok()) return url.err();
  auto answer = sessionJSON<diagnoseView>(ctx, a, "GET", *url, cookieName, token);
  if (answer.err) return answer.err;
  return std::move(answer.data);
}

// Reduces an error to a short fixed text. The status is found even under a wrapping error, so a
// wrapped 500 gives "diagnostics endpoint returned status 500". Errors without a status, such as a
// refused connection, share one general text and their own message is not shown.
std::string summarizeDiagnoseError(const base::Error& err) {
  const auto* status = base::as<core::httpStatusError>(err);
  if (status == nullptr) return "diagnostics request failed";
  if (status->StatusCode == 403) return "diagnostics permission missing";
  if (status->StatusCode == 401) return "session rejected";
  return base::format("diagnostics endpoint returned status %d", status->StatusCode);
}

// Blank values are handed over as well; it is printSection that leaves their lines out.
std::vector<core::outputField> diagnoseHeaderFields(const core::terminalUI& ui, const diagnoseView& view) {
  return {{"Profile", view.Profile},
          {"Host", ui.paint(core::styleCyan, view.Host)},
          {"Tenant alias", view.TenantAlias},
          {"Active tenant", view.ActiveTenantID},
          {"Status", diagnoseStatusValue(ui, view.Status)},
          {"Contract", view.Contract},
          {"Generated", view.GeneratedAtUTC},
          {"API", view.APIMajor},
          {"Server version", view.ServerVersion}};
}

void printDiagnose(const core::app& a, const diagnoseView& view) {
  core::terminalUI ui = core::newOutputUI(a);
  if (ui.color) {
    ui.printSection("corvi diagnose", diagnoseHeaderFields(ui, view));
    printDiagnoseChecks(ui, view.Checks);
    if (view.Mail) printDiagnoseMail(ui, *view.Mail);
    return;
  }
  // The plain layout writes Profile and Status even when they are blank, while the other header
  // lines appear only when set.
  base::Writer& w = *a.out;
  (void)w.write("corvi diagnose\n");
  (void)w.write(base::format("Profile: %s\n", view.Profile));
  core::printIfSet(w, "Host", view.Host);
  core::printIfSet(w, "Tenant alias", view.TenantAlias);
  core::printIfSet(w, "Active tenant", view.ActiveTenantID);
  (void)w.write(base::format("Status: %s\n", view.Status));
  core::printIfSet(w, "Contract", view.Contract);
  core::printIfSet(w, "Generated", view.GeneratedAtUTC);
  core::printIfSet(w, "API", view.APIMajor);
  core::printIfSet(w, "Server version", view.ServerVersion);
  printPlainDiagnoseChecks(ui, view.Checks);
  if (view.Mail) printPlainDiagnoseMail(ui, *view.Mail);
}

void printDiagnoseChecks(const core::terminalUI& ui, const std::vector<diagnoseCheckView>& checks) {
  for (const auto& check : checks) {
    core::styledText line = "  " + core::doctorStatusLabel(ui, check.Status) + " " + check.ID;
    if (!base::trimSpace(check.Summary).empty()) line += " " + ui.paint(core::styleDim, check.Summary);
    (void)ui.write(line + "\n");
  }
}

void printPlainDiagnoseChecks(const core::terminalUI& ui, const std::vector<diagnoseCheckView>& checks) {
  for (const auto& check : checks) {
    std::string line = check.ID + ": " + check.Status;
    // A summary of spaces alone adds no brackets: the line is then "db: ok" rather than "db: ok (
    // )".
    if (!base::trimSpace(check.Summary).empty()) line += " (" + check.Summary + ")";
    (void)ui.out->write(line + "\n");
  }
}

namespace {

// The lines of the mail block after their label; both layouts print them.
struct diagnoseMailLine {
  std::string label;
  std::string value;
};

// The four lines for config and queue are there in every case. Configured and the two oldest ages
// have no line here and show up only in JSON.
std::vector<diagnoseMailLine> diagnoseMailLines(const diagnoseMailView& mail) {
  const diagnoseMailConfigView& c = mail.Config;
  const diagnoseMailQueueView& q = mail.Queue;
  std::vector<diagnoseMailLine> lines{
      {"Config", c.Status},
      {"Configs", base::format("total=%d validated=%d unvalidated=%d", c.TotalCount, c.ValidatedCount,
                               c.UnvalidatedCount)},
      {"Queue", q.Status},
      {"Jobs", base::format("pending=%d due=%d overdue=%d processing=%d stale=%d failed=%d sent24h=%d",
                            q.PendingCount, q.DueNowCount, q.OverduePendingCount, q.ProcessingCount,
                            q.StaleProcessingCount, q.FailedCount, q.SentLast24HoursCount)}};
  // One non-zero count is enough, and then both are shown, as in "open=0 acknowledged=1".
  if (q.OpenFindingCount > 0 || q.AcknowledgedFindingCount > 0) {
    lines.push_back({"Findings", base::format("open=%d acknowledged=%d", q.OpenFindingCount,
                                              q.AcknowledgedFindingCount)});
  }
  for (const auto& failure : q.RecentFailureClasses) {
    lines.push_back({"Failure", base::format("%s=%d", failure.ErrorClass, failure.Count)});
  }
  return lines;
}

}  // namespace

void printDiagnoseMail(const core::terminalUI& ui, const diagnoseMailView& mail) {
  (void)ui.write("\n" + ui.paint(core::styleBold, "Mail") + "\n");
  // Labels are padded here so that the values line up in a column; the plain layout uses a colon
  // instead.
  for (const auto& line : diagnoseMailLines(mail)) {
    (void)ui.write("  " + ui.paint(core::styleDim, core::padLabel(line.label)) + " " + line.value + "\n");
  }
}

void printPlainDiagnoseMail(const core::terminalUI& ui, const diagnoseMailView& mail) {
  (void)ui.out->write("Mail:\n");
  for (const auto& line : diagnoseMailLines(mail)) {
    (void)ui.out->write("  " + line.label + ": " + line.value + "\n");
  }
}

void printDiagnoseAll(const core::app& a, const diagnoseSummaryView& summary, const std::vector<diagnoseView>& entries) {
  core::terminalUI ui = core::newOutputUI(a);
  // A vector of pairs keeps this order on screen, and both layouts read it, so a count added here
  // appears in both.
  const std::vector<std::pair<std::string, int>> counts{
      {"Profiles", summary.Profiles}, {"Checked", summary.Checked}, {"OK", summary.OK},
      {"Acknowledged", summary.Acknowledged}, {"Warnings", summary.Warn}, {"Failures", summary.Fail},
      {"Skipped", summary.Skipped}};
  if (ui.color) {
    std::vector<core::outputField> fields;
    for (const auto& [label, count] : counts) fields.push_back({label, std::to_string(count)});
    ui.printSection("corvi diagnose --all-tenants", fields);
    for (const auto& entry : entries) {
      core::styledText line = "  " + core::doctorStatusLabel(ui, entry.Status) + " " + entry.Profile;
      // Tells only that an active tenant is recorded, without printing its ID. The plain layout
      // has no such note; the JSON form carries the ID itself.
      if (!base::trimSpace(entry.ActiveTenantID).empty()) {
        line += " " + ui.paint(core::styleDim, "tenant metadata present");
      }
      if (!base::trimSpace(entry.Detail).empty()) line += " " + ui.paint(core::styleDim, entry.Detail);
      (void)ui.write(line + "\n");
    }
    return;
  }
  (void)a.out->write("corvi diagnose --all-tenants\n");
  for (const auto& [label, count] : counts) (void)a.out->write(base::format("%s: %d\n", label, count));
  for (const auto& entry : entries) {
    std::string line = entry.Profile + ": " + entry.Status;
    if (!base::trimSpace(entry.Detail).empty()) line += " (" + entry.Detail + ")";
    (void)a.out->write(line + "\n");
  }
}

}  // namespace corvi::diagnostics
