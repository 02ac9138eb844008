/*
 * Fetches the server's schema drift report, prints it and turns its status into the exit code.
 * runSchemaDrift drives the command: loadSchemaDriftReport settles profile, token and cookie name,
 * fetchSchemaDrift makes the request, one of three output forms is written, and schemaDriftExit
 * decides the result. Fetch errors pass through apiRequestError with schemaDriftHints, so they
 * come with advice about the system tenant. Status and severity are free text from the server: the
 * exit code and the colors compare them trimmed and in lower case, with a fallback for unknown
 * words.
 */
#include "cmd/corvi/diagnostics/schema.h"

#include "base/cli.h"
#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/diagnostics/guides.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/session.h"

namespace corvi::diagnostics {

namespace {

constexpr std::string_view schemaDriftPath = "/api/v1/system/schema/drift";

// Built before the profile is looked at and handed to selectDiagnosticsProfile, so that the advice
// names the system tenant rather than a general login.
base::Error schemaDriftTokenMissing() {
  return core::newCLIError("session token not available for schema drift",
                           {"run `corvi login`, select the system tenant alias with `--tenant system`, or set "
                            "`CORVI_TOKEN` for this process"});
}

// Used by both text forms, so their counts read the same. The numbers are the server's own and are
// not recounted from the findings.
std::string schemaDriftCounts(const schemaDriftSummary& s) {
  return base::format("checkedTables=%d findings=%d errors=%d warnings=%d", s.CheckedTables, s.Findings, s.Errors,
                      s.Warnings);
}

// Keeps a missing side of an expected/actual pair visible: " text " gives "text", while "" and "
// " give "-".
std::string orDash(std::string_view value) {
  std::string trimmed = base::trimSpace(value);
  return trimmed.empty() ? "-" : trimmed;
}

}  // namespace

core::apiErrorHints schemaDriftHints() {
  return {.subject = "schema drift",
          .unauthorizedHint = "run `corvi login` for the system tenant or provide a valid `CORVI_TOKEN`",
          .forbiddenMessage = "schema drift requires a system-tenant operator session",
          .forbiddenHint =
              "use a profile that is logged in to the system tenant, for example `corvi --tenant system schema "
              "drift`",
          .notFoundHint =
              "schema drift is available only on Corvane server builds that expose `/api/v1/system/schema/drift`"};
}

// Takes the session as plain values and looks nothing up itself, so loadSchemaDriftReport must
// have settled server, cookie name and token before.
base::Result<schemaDriftReport> fetchSchemaDrift(const base::Context& ctx, core::app& a, const std::string& baseURL,
                                                 const std::string& cookieName, const std::string& token,
                                                 std::string_view table) {
  std::string path(schemaDriftPath);
  // A blank table name means the whole schema and sends no query at all. Otherwise the trimmed
  // name is encoded, so " order items " becomes "?table=order+items" and a "&" in a name cannot
  // start a second parameter.
  const std::string trimmedTable = base::trimSpace(table);
  if (!trimmedTable.empty()) path += "?" + base::url::encodeValues({{"table", {trimmedTable}}});
  auto url = core::apiURL(baseURL, path);
  if (!url.ok()) return url.err();
  return getDiagnosticsContract<schemaDriftReport>(ctx, a, *url, cookieName, token, "schema drift");
}

base::Result<schemaDriftReport> loadSchemaDriftReport(const core::commandEnv& env, std::string_view table) {
  auto profile = selectDiagnosticsProfile(env, "schema", schemaDriftTokenMissing());
  if (!profile.ok()) return profile.err();
  // A reference into `profile`, which therefore has to stay alive until the fetch has returned.
  const request::selectedProfile& selected = profile->selected;
  // A stored profile must match --tenant-id; one without an active tenant is accepted.
  auto cookie = request::apiSessionCookieName(*env.root, selected.local.config, selected.name);
  if (!cookie.ok()) return cookie.err();
  return fetchSchemaDrift(env.ctx, *env.a, selected.baseURL, *cookie, profile->token, table);
}

// Trims and lowers the status first, so " Error " gives 2. An unknown word such as "degraded"
// gives 1, so a status this client does not know still fails a script that gates on drift.
base::Error schemaDriftExit(std::string_view status) {
  const std::string normalized = base::toLower(base::trimSpace(status));
  if (normalized.empty() || normalized == "ok") return base::Error();
  return core::newExitCodeError(normalized == "error" ? 2 : 1, base::Error(), true);
}

// Normalizes the severity itself, so callers pass it as received. A blank or unknown one is
// dimmed, which keeps red and yellow for the two known levels.
core::textStyle schemaDriftSeverityColor(std::string_view severity) {
  const std::string normalized = base::toLower(base::trimSpace(severity));
  if (normalized == "error") return core::styleRed;
  if (normalized == "warning") return core::styleYellow;
  return core::styleDim;
}

void printSchemaDriftSummary(core::app& a, const schemaDriftReport& report) {
  const core::terminalUI ui = core::newOutputUI(a);
  (void)ui.out->write(base::format("status=%s %s\n", report.Status, schemaDriftCounts(report.Summary)));
}

void printSchemaDriftReport(core::app& a, const schemaDriftReport& report) {
  const core::terminalUI ui = core::newOutputUI(a);
  const std::string status = base::trimSpace(report.Status);
  // The headline tests for exactly "ok" or a blank status. "OK" gets the plain "Schema drift"
  // headline, although schemaDriftExit ignores case and returns no error for it.
  core::styledText text = ui.paint(core::styleBold, report.Status == "ok" || status.empty() ? "Schema drift OK"
                                                                                         : "Schema drift") +
                     "\n";
  // A blank status is shown as "ok", in line with schemaDriftExit, which treats it as success. The
  // label is padded before it is painted, so the color codes do not count towards its width.
  text += "  " + ui.paint(core::styleDim, core::padLabel("Summary")) +
          base::format(" status=%s %s\n", status.empty() ? "ok" : status, schemaDriftCounts(report.Summary));
  // A null list and an empty one read the same here. The null test must come first, since the list
  // is dereferenced right after it.
  if (!report.Findings || report.Findings->empty()) {
    text += "  No schema drift findings.\n";
    (void)ui.write(text);
    return;
  }
  text += "\n" + ui.paint(core::styleBold, "Findings") + "\n";
  for (const auto& f : *report.Findings) {
    const std::string severity = base::toUpper(base::trimSpace(f.Severity).empty() ? "unknown"
                                                                                     : base::trimSpace(f.Severity));
    // Table "orders" with column "note" gives "orders.note". A column alone keeps its dot, as in
    // ".only", so it cannot be taken for a table; with neither, the target is "-".
    std::string target = f.Table;
    if (!f.Column.empty()) target += "." + f.Column;
    if (target.empty()) target = "-";
    const std::string code = base::trimSpace(f.Code).empty() ? "schema.drift" : base::trimSpace(f.Code);
    // The color comes from the raw severity, not from the upper-case text, so a blank one is
    // dimmed while it reads "UNKNOWN".
    text += "  " + ui.paint(schemaDriftSeverityColor(f.Severity), severity) + base::format(" %s %s\n", target, code);
    // One filled side is enough to print the pair; orDash then marks the other, as in "expected=-
    // actual=int".
    if (!f.Expected.empty() || !f.Actual.empty()) {
      text += base::format("    expected=%s actual=%s\n", orDash(f.Expected), orDash(f.Actual));
    }
    if (!f.ActionKey.empty()) text += base::format("    action=%s\n", f.ActionKey);
  }
  (void)ui.write(text);
}

// --json wins when --summary is given too. A failed JSON write is returned before the status is
// considered; otherwise the exit code follows the status in all three forms.
base::Error runSchemaDrift(const schemaDriftOptions& o) {
  auto report = loadSchemaDriftReport(o, o.table);
  if (!report.ok()) return core::apiRequestError(report.err(), schemaDriftHints());
  if (o.json) {
    if (auto err = core::writeJSON(*o.a->out, *report)) return err;
  } else if (o.summary) {
    printSchemaDriftSummary(*o.a, *report);
  } else {
    printSchemaDriftReport(*o.a, *report);
  }
  return schemaDriftExit(report->Status);
}

// The flags write straight into `o`, the same options object that setRun hands to runSchemaDrift.
std::unique_ptr<base::cli::Command> newSchemaDriftCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<schemaDriftOptions>(env, "drift", "Show system schema drift detected by the server");
  cmd->args = base::cli::noArgs;
  cmd->flags().stringVar(&o->table, "table", "", "limit drift report to one table");
  cmd->flags().boolVar(&o->summary, "summary", false, "print only schema drift summary");
  cmd->flags().boolVar(&o->json, "json", false, "print schema drift report as JSON");
  core::setRun(*cmd, o, runSchemaDrift);
  // The explicit move is needed: `cmd` is a structured binding, which a return statement does not
  // move on its own, and a unique_ptr cannot be copied.
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newSchemaCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("schema", "Inspect database schema operations state");
  group->addCommand(newSchemaDriftCommand(env));
  return group;
}

}  // namespace corvi::diagnostics
