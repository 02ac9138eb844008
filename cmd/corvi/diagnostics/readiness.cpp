/*
 * Reads the readiness checks a server reports, narrows them by filter, counts them and turns the
 * counts into text or JSON plus an exit code. Each subcommand goes through the same path: pick a
 * profile and token, fetch the domains, flatten and normalize them, filter, then summarize only
 * what the filter kept. The wait command repeats that whole path on an injected clock until the
 * selected checks are no longer stale or the deadline passes. Output is written before the exit
 * code is worked out, so a script gets both the report and the verdict.
 */
#include "cmd/corvi/diagnostics/readiness.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/cli.h"
#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/diagnostics/guides.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/session.h"

namespace corvi::diagnostics {

namespace {

constexpr std::string_view readinessAPIPath = "/api/v1/system/readiness";
constexpr std::string_view noReadinessChecks = "  No readiness checks matched.\n";

// Starts with a space and ends with a newline so that it can follow a padded label directly.
// Unknown has no column here, so total can exceed the sum of ok, pending, warning and error; stale
// overlaps those columns.
std::string readinessCounts(const readinessSummary& s) {
  return base::format(" total=%d ok=%d pending=%d warning=%d error=%d stale=%d\n", s.Total, s.OK, s.Pending, s.Warning,
                      s.Error, s.Stale);
}

// The readiness layout: labels padded in both modes, dimmed with colour.
struct readinessPrinter {
  // The output is gathered in `text` and reaches the terminal only through flush(), so each print
  // function must end with that call.
  const core::app& a;
  core::terminalUI ui = core::newOutputUI(a);
  core::styledText text{};

  void title(std::string_view t) { text += ui.paint(core::styleBold, t) + "\n"; }
  void label(std::string_view l) { text += "  " + ui.paint(core::styleDim, core::padLabel(l)); }
  // Takes text that may come from the server. It is appended as plain text, apart from the painted
  // pieces, which is why an escape character in a check key comes out as `?` while the printer's
  // own styles survive.
  void line(std::string_view plain) { text.append(plain); }
  void field(std::string_view l, std::string_view value) {
    label(l);
    line(" " + std::string(value) + "\n");
  }
  void flush() { (void)ui.write(text); }
};

base::Error readinessTokenMissing() {
  return core::newCLIError("session token not available for readiness",
                           {"run `corvi login`, select the system tenant alias with `--tenant system`, or set "
                            "`CORVI_TOKEN` for this process"});
}

// Exit code 3 is also what an unknown status yields, so scripts see the same number for bad flags
// and for an unrecognized verdict.
base::Error readinessFlagError(std::string message, std::vector<std::string> hints = {}) {
  return core::newExitCodeError(3, core::newCLIError(std::move(message), std::move(hints)));
}

// Shared by list and summary, which differ only in the print function. The options derive from
// commandEnv, so `o` serves as the environment for loading too. A load failure goes through the
// readiness hints, and a write failure is returned ahead of the readiness verdict.
base::Error runReadinessReport(const readinessOptions& o, void (*print)(core::app&, const readinessView&)) {
  auto view = loadReadinessView(o, o.filters);
  if (!view.ok()) return readinessRequestError(view.err());
  if (auto err = core::writeJSONOr(*o.a->out, o.json, *view, [&] { print(*o.a, *view); })) return err;
  return readinessExit(view->Summary);
}

void addReadinessFilterFlags(base::cli::Command& cmd, readinessOptions& o) {
  cmd.flags().stringVar(&o.filters.domain, "domain", "", "filter by readiness domain");
  cmd.flags().stringVar(&o.filters.check, "check", "", "filter by readiness check key");
  cmd.flags().stringSliceVar(&o.filters.statuses, "status", {},
                             "filter by readiness status; can be repeated or comma-separated");
}

}  // namespace

// Turns " OK " into "ok". A blank status becomes the empty string, which later counts as unknown.
std::string normalizeReadinessStatus(std::string_view status) { return base::trimSpace(base::toLower(status)); }

std::vector<readinessCheck> flattenReadinessChecks(const std::vector<readinessDomain>& domains) {
  std::vector<readinessCheck> checks;
  for (const auto& group : domains) {
    const std::string name = base::trimSpace(group.Domain);
    for (const auto& check : group.Checks) {
      readinessCheck flat = check;
      // Replaces whatever domain the check carried itself: a check marked "mail" inside the group
      // " auth " ends up under "auth".
      flat.Domain = name;
      flat.Status = normalizeReadinessStatus(check.Status);
      checks.push_back(std::move(flat));
    }
  }
  // The comparison is case-sensitive, so "Db" sorts before "db". Two checks with the same domain
  // and key have no guaranteed order between them, since std::sort is not stable.
  std::sort(checks.begin(), checks.end(), [](const readinessCheck& x, const readinessCheck& y) {
    if (x.Domain != y.Domain) return x.Domain < y.Domain;
    return x.CheckKey < y.CheckKey;
  });
  return checks;
}

// A check must pass all three filters, and a filter that is empty after trimming lets everything
// through. The order of the input is kept. Statuses are compared as they stand, so the checks
// should come from flattenReadinessChecks, which has already normalized them.
std::vector<readinessCheck> filterReadinessChecks(const std::vector<readinessCheck>& checks,
                                                  const readinessFilters& filters) {
  const std::string domain = base::toLower(base::trimSpace(filters.domain));
  const std::string key = base::toLower(base::trimSpace(filters.check));
  std::set<std::string> statuses;
  for (const auto& value : filters.statuses) {
    // The flag can be repeated and each value can hold commas, so {"ok,pending", " Warning "}
    // becomes the set ok, pending, warning. Blank pieces are dropped; a value of " , " therefore
    // leaves the set empty and filters nothing.
    for (const auto& piece : base::split(value, ",")) {
      std::string status = normalizeReadinessStatus(piece);
      if (!status.empty()) statuses.insert(std::move(status));
    }
  }
  std::vector<readinessCheck> selected;
  for (const auto& check : checks) {
    if (!domain.empty() && base::toLower(check.Domain) != domain) continue;
    // Only the filter value was trimmed, not the key from the server, so a key of " db" is not
    // matched by the filter "db".
    if (!key.empty() && base::toLower(check.CheckKey) != key) continue;
    if (!statuses.empty() && !statuses.contains(check.Status)) continue;
    selected.push_back(check);
  }
  return selected;
}

// Each check lands in exactly one status count, so OK, Pending, Warning, Error and Unknown add up
// to Total. The status is normalized again here, which lets callers pass checks that were never
// flattened.
readinessSummary summarizeReadiness(const std::vector<readinessCheck>& checks) {
  readinessSummary s;
  s.Total = static_cast<int>(checks.size());
  for (const auto& check : checks) {
    const std::string status = normalizeReadinessStatus(check.Status);
    if (status == "ok") {
      ++s.OK;
    } else if (status == "pending") {
      ++s.Pending;
    } else if (status == "warning") {
      ++s.Warning;
    } else if (status == "error") {
      ++s.Error;
    } else {
      ++s.Unknown;
    }
    // Counted independently of the status: a stale "ok" check raises both OK and Stale.
    if (check.Stale) ++s.Stale;
  }
  return s;
}

// The tests run from worst to mildest and the first hit wins: one error and two unknown statuses
// give 3, not 2. An empty selection gives 1, so a mistyped filter does not look like success.
// Stale has no influence on the code.
int readinessExitCode(const readinessSummary& s) {
  if (s.Unknown > 0) return 3;
  if (s.Error > 0) return 2;
  if (s.Pending > 0 || s.Warning > 0 || s.Total == 0) return 1;
  return 0;
}

base::Error readinessExit(const readinessSummary& summary) {
  const int code = readinessExitCode(summary);
  if (code == 0) return base::Error();
  // Carries the code with an empty error and the silent mark, because the report has already been
  // printed and there is no further message to show.
  return core::newExitCodeError(code, base::Error(), true);
}

// A base URL that cannot be joined with the path fails here, before any request is sent.
base::Result<std::vector<readinessDomain>> fetchSystemReadiness(const base::Context& ctx, core::app& a,
                                                                const std::string& baseURL,
                                                                const std::string& cookieName,
                                                                const std::string& token) {
  auto url = core::apiURL(baseURL, readinessAPIPath);
  if (!url.ok()) return url.err();
  auto answer = getDiagnosticsContract<readinessResponse>(ctx, a, *url, cookieName, token, "readiness");
  if (!answer.ok()) return answer.err();
  return std::move(answer->Domains);
}

// Every call selects the profile and sends a request afresh, so polling through it sees current
// data. The first step that fails ends the load and its error is returned without readiness hints;
// the run functions add those.
base::Result<readinessView> loadReadinessView(const core::commandEnv& env, const readinessFilters& filters) {
  auto profile = selectDiagnosticsProfile(env, "readiness", readinessTokenMissing());
  if (!profile.ok()) return profile.err();
  // Refers into `profile`, which has to stay alive until the view is filled.
  const request::selectedProfile& selected = profile->selected;
  auto cookie = request::apiSessionCookieName(*env.root, selected.local.config, selected.name);
  if (!cookie.ok()) return cookie.err();
  auto domains = fetchSystemReadiness(env.ctx, *env.a, selected.baseURL, *cookie, profile->token);
  if (!domains.ok()) return domains.err();

  readinessView view;
  view.Profile = selected.name;
  view.Host = selected.baseURL;
  view.TenantAlias = base::trimSpace(env.root->tenantProfile);
  view.ActiveTenantID = selected.local.config.profile(selected.name).first.ActiveTenantID;
  view.Checks = filterReadinessChecks(flattenReadinessChecks(*domains), filters);
  // Counts the filtered checks, so the summary and the exit code speak only about what the user
  // selected.
  view.Summary = summarizeReadiness(view.Checks);
  return view;
}

core::apiErrorHints readinessHints() {
  return {.subject = "system readiness",
          .unauthorizedHint = "run `corvi login` for the system tenant or provide a valid `CORVI_TOKEN`",
          .forbiddenMessage = "system readiness requires a system-tenant operator session",
          .forbiddenHint =
              "use a profile that is logged in to the system tenant, for example `corvi --tenant system "
              "readiness summary`",
          .notFoundHint =
              "system readiness is available only on Corvane server builds that expose "
              "`/api/v1/system/readiness`"};
}

base::Error readinessRequestError(const base::Error& err) { return core::apiRequestError(err, readinessHints()); }

// Unknown statuses show up in the rows themselves but get no count line, unlike in the summary.
// Optional parts such as the last check time and the action are left out of a row when empty.
void printReadinessList(core::app& a, const readinessView& view) {
  readinessPrinter p{a};
  p.title("System readiness");
  p.field("Profile", view.Profile);
  if (!view.TenantAlias.empty()) p.field("Tenant alias", view.TenantAlias);
  p.label("Summary");
  p.line(readinessCounts(view.Summary));
  if (view.Checks.empty()) p.line(noReadinessChecks);
  for (const auto& c : view.Checks) {
    std::string line = base::format("%s.%s  %s  %s", c.Domain, c.CheckKey, c.Status, c.Stale ? "stale" : "fresh");
    if (!c.LastCheck.empty()) line += "  last=" + c.LastCheck;
    if (!c.ActionURL.empty()) line += "  action=" + c.ActionURL;
    p.line(line + "\n");
  }
  p.flush();
}

void printReadinessSummary(core::app& a, const readinessView& view) {
  readinessPrinter p{a};
  p.title("System readiness summary");
  p.label("Checks");
  p.line(readinessCounts(view.Summary));
  // Shown only when it is not zero, because the count line above leaves unknown statuses out
  // although they drive the exit code to 3.
  if (view.Summary.Unknown > 0) p.field("Unknown", std::to_string(view.Summary.Unknown));
  p.flush();
}

void printReadinessWaitTimeout(core::app& a, const readinessView& view) {
  readinessPrinter p{a};
  p.title("System readiness wait timed out");
  if (view.Checks.empty()) p.line(noReadinessChecks);
  for (const auto& c : view.Checks) {
    p.line(base::format("  %s.%s status=%s stale=%t\n", c.Domain, c.CheckKey, c.Status, c.Stale));
  }
  p.flush();
}

// Success means at least one check is selected and none of the selected ones is stale; their
// status plays no part. Running out of time is a normal result with timedOut set and the last view
// attached, while a failed load ends the wait at once with no retry.
base::Result<readinessWaitResult> waitForReadiness(const core::commandEnv& env, base::Duration timeout,
                                                   base::Duration interval, const readinessFilters& filters,
                                                   const base::pollClock& clock) {
  using clockType = std::chrono::steady_clock;
  // Taken before the first load, so time spent on requests counts against the time-out.
  const clockType::time_point start = clock.now();
  // A time-out too long to add waits without end.
  const clockType::time_point deadline =
      timeout >= clockType::time_point::max() - start ? clockType::time_point::max() : start + timeout;
  for (;;) {
    auto view = loadReadinessView(env, filters);
    if (!view.ok()) return view.err();
    // The Total test keeps an empty selection from passing as fresh, so a check that is not there
    // yet is polled for. With a status filter, this also means waiting until the check has one of
    // those statuses.
    if (view->Summary.Total > 0 && view->Summary.Stale == 0) return readinessWaitResult{std::move(*view), false};
    // Measured after the load, so at least one load takes place and the last one happens at or
    // after the deadline.
    const auto left = deadline - clock.now();
    if (left <= base::Duration::zero()) return readinessWaitResult{std::move(*view), true};
    // The last sleep is cut to the time that remains: with a 5s time-out and a 2s interval the
    // sleeps are 2s, 2s and 1s. The interval must be positive, or the loop would poll without
    // pause.
    clock.sleep(std::min<base::Duration>(left, interval));
    // Checked after the sleep so that a cancelled command sends no further request.
    if (auto err = env.ctx.err()) return err;
  }
}

base::Error runReadinessList(const readinessOptions& o) { return runReadinessReport(o, printReadinessList); }

base::Error runReadinessSummary(const readinessOptions& o) { return runReadinessReport(o, printReadinessSummary); }

base::Error runReadinessWait(const readinessOptions& o) {
  // Blank values count as missing, since the filter would treat them as no restriction and the
  // wait would cover more than one check.
  if (base::trimSpace(o.filters.domain).empty() || base::trimSpace(o.filters.check).empty()) {
    return readinessFlagError("`readiness wait` requires `--domain` and `--check`",
                              {"wait observes one explicit system-readiness check instead of the whole registry"});
  }
  if (o.timeout <= base::Duration::zero()) return readinessFlagError("`--timeout` must be greater than zero");
  if (o.interval <= base::Duration::zero()) return readinessFlagError("`--interval` must be greater than zero");
  auto result = waitForReadiness(o, o.timeout, o.interval, o.filters, o.clock);
  if (!result.ok()) return readinessRequestError(result.err());
  // In JSON mode the view is the same shape in both cases, so only the exit code can tell a
  // time-out apart.
  auto print = result->timedOut ? printReadinessWaitTimeout : printReadinessSummary;
  if (auto err = core::writeJSONOr(*o.a->out, o.json, result->view, [&] { print(*o.a, result->view); })) return err;
  // Returns before the summary is judged: a stale "ok" check would otherwise yield 0 although the
  // wait failed.
  if (result->timedOut) return core::newExitCodeError(1, base::Error(), true);
  return readinessExit(result->view.Summary);
}

// Each subcommand gets its own options object, and its flags write into that object's fields.
// Flags and run function are set before the command is moved into the group, because the local
// pointer cannot be used afterwards.
std::unique_ptr<base::cli::Command> newReadinessCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("readiness", "Inspect system readiness for the selected system tenant session");

  auto [list, lo] = core::newBoundCommand<readinessOptions>(env, "list", "List system readiness checks");
  list->args = base::cli::noArgs;
  addReadinessFilterFlags(*list, *lo);
  list->flags().boolVar(&lo->json, "json", false, "print readiness checks as JSON");
  core::setRun(*list, lo, runReadinessList);
  group->addCommand(std::move(list));

  auto [summary, so] = core::newBoundCommand<readinessOptions>(env, "summary", "Summarize system readiness checks");
  summary->args = base::cli::noArgs;
  addReadinessFilterFlags(*summary, *so);
  summary->flags().boolVar(&so->json, "json", false, "print readiness summary as JSON");
  core::setRun(*summary, so, runReadinessSummary);
  group->addCommand(std::move(summary));

  auto [wait, wo] =
      core::newBoundCommand<readinessOptions>(env, "wait", "Wait until a specific readiness check is no longer stale");
  wait->args = base::cli::noArgs;
  addReadinessFilterFlags(*wait, *wo);
  wait->flags().boolVar(&wo->json, "json", false, "print final readiness state as JSON");
  wait->flags().durationVar(&wo->timeout, "timeout", std::chrono::seconds(30), "maximum time to wait");
  wait->flags().durationVar(&wo->interval, "interval", std::chrono::seconds(2), "poll interval");
  core::setRun(*wait, wo, runReadinessWait);
  group->addCommand(std::move(wait));
  return group;
}

}  // namespace corvi::diagnostics
