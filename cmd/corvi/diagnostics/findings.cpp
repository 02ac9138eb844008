/*
 * Lists a tenant's operational findings and posts acknowledge or reopen actions on them. The
 * command factories bind flags to an options object that the run functions receive; those prepare
 * local state, resolve a tenant session, call the server and print either JSON or text. Both
 * server calls share one request helper, which decides what form a failure takes. The order
 * matters: local state must exist before a session can be resolved, and a session before a URL can
 * be built.
 */
#include "cmd/corvi/diagnostics/findings.h"

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::diagnostics {

namespace {

constexpr std::string_view findingsPath = "/api/v1/operational-findings";

// The whole POST body: source, fingerprint and action travel in the path instead.
struct findingActionBody {
  std::string Reason;
};
CORVI_JSON_RECORD(findingActionBody, CORVI_JSON_FIELD(Reason, "reason"))

// Every findings request goes through here. A status error carries no meta
// block, so no server error code is shown for it.
template <class T>
base::Error doFindingsRequest(const base::Context& ctx, core::app& a, std::string_view method, const std::string& url,
                              std::optional<std::string> body, const tenantSession& s, T& target) {
  // Only an error that already is an httpStatusError is rebuilt below. A 502 with an HTML page
  // fails in decoding instead, so the caller gets the decode error, not the status.
  auto answer = sessionJSON<T>(ctx, a, method, url, s.cookieName, s.token, std::move(body));
  if (answer.status >= 400 && base::as<core::httpStatusError>(answer.err) != nullptr) {
    return core::newHTTPStatusError(answer.status, {}, std::move(answer.body));
  }
  if (answer.err) return answer.err;
  // Written on success only, so after an error the caller's object still holds its initial value.
  target = std::move(answer.data);
  return base::Error();
}

void addFindingsFlags(base::cli::FlagSet& flags, std::string* source, bool* json, const char* jsonUsage) {
  flags.stringVar(source, "source", "mail_queue", "finding source");
  flags.boolVar(json, "json", false, jsonUsage);
}

}  // namespace

std::unique_ptr<base::cli::Command> newFindingsCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("findings", "Inspect and acknowledge operational findings");
  cmd->addCommand(newFindingsListCommand(env));
  // The action word serves three times: as the subcommand name, as the last path segment of the
  // request and as the prefix of the printed result.
  cmd->addCommand(newFindingsActionCommand(env, "acknowledge"));
  cmd->addCommand(newFindingsActionCommand(env, "reopen"));
  return cmd;
}

std::unique_ptr<base::cli::Command> newFindingsListCommand(const core::commandEnv& env) {
  // The flags write into the object behind o, the same one handed to setRun, so the handler sees
  // the parsed values.
  auto [cmd, o] = core::newBoundCommand<findingsListOptions>(env, "list", "List current operational findings");
  addFindingsFlags(cmd->flags(), &o->source, &o->json, "print findings as JSON");
  cmd->flags().stringVar(&o->status, "status", "all", "finding status: all, open, acknowledged");
  cmd->args = base::cli::noArgs;
  core::setRun(*cmd, o, runFindingsList);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newFindingsActionCommand(const core::commandEnv& env, const std::string& action) {
  auto [cmd, o] =
      core::newBoundCommand<findingsActionOptions>(env, action + " <fingerprint>", action + " an operational finding");
  o->action = action;
  addFindingsFlags(cmd->flags(), &o->source, &o->json, "print finding as JSON");
  cmd->flags().stringVar(&o->reason, "reason", "", "audit reason for the operation");
  cmd->args = base::cli::exactArgs(1);
  // exactArgs(1) above ensures that there is a first argument to store as the fingerprint.
  core::setRun(*cmd, o, runFindingsAction, core::firstArgInto(&findingsActionOptions::fingerprint));
  return std::move(cmd);
}

base::Result<tenantSession> resolveFindingsSession(const core::commandEnv& env, const core::localState& local) {
  return resolveTenantSession(env, local, "findings", "operational findings");
}

base::Result<findingsListView> fetchFindings(const base::Context& ctx, core::app& a, const tenantSession& s,
                                             std::string_view source, std::string_view status) {
  auto url = core::apiURL(s.baseURL, findingsPath);
  if (!url.ok()) return url.err();
  std::vector<std::string> query;
  // A blank filter is left out instead of being sent empty. Source " web hooks " with status
  // "open&x" gives source=web+hooks&status=open%26x; if both are blank, the URL gets no "?"
  // either.
  for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"source", source}, {"status", status}}) {
    std::string trimmed = base::trimSpace(value);
    if (!trimmed.empty()) query.push_back(std::string(key) + "=" + base::url::queryEscape(trimmed));
  }
  std::string target = *url;
  if (!query.empty()) target += "?" + base::join(query, "&");
  findingsListView list;
  if (auto err = doFindingsRequest(ctx, a, "GET", target, std::nullopt, s, list)) return err;
  return list;
}

base::Result<findingView> postFindingAction(const base::Context& ctx, core::app& a, const tenantSession& s,
                                            std::string_view source, std::string_view fingerprint,
                                            std::string_view action, const std::string& reason) {
  // Source and fingerprint are trimmed before escaping, so " fp-1 " addresses the same finding as
  // "fp-1". The action goes in unescaped, so callers must pass a plain path word, as the two
  // commands do.
  std::string path = base::format("%s/%s/%s/%s", findingsPath, base::url::pathEscape(base::trimSpace(source)),
                                  base::url::pathEscape(base::trimSpace(fingerprint)), action);
  // Resolved, a "." or ".." segment would act on another finding than the one named.
  if (auto err = request::requireNoDotSegments(path)) return err;
  auto url = core::apiURL(s.baseURL, path);
  if (!url.ok()) return url.err();
  // The reason is sent as typed: the blank check in runFindingsAction trims only for its test, and
  // nothing here repeats that check.
  auto body = base::json::marshal(findingActionBody{reason});
  if (!body.ok()) return body.err();
  findingView finding;
  if (auto err = doFindingsRequest(ctx, a, "POST", *url, std::move(body.value()), s, finding)) return err;
  return finding;
}

base::Error runFindingsList(const findingsListOptions& o) {
  core::app& a = *o.a;
  auto local = core::prepare(a, *o.root);
  if (!local.ok()) return local.err();
  auto s = resolveFindingsSession(o, *local);
  if (!s.ok()) return s.err();
  auto list = fetchFindings(o.ctx, a, *s, o.source, o.status);
  if (!list.ok()) return list.err();
  // The JSON flag chooses between the decoded view written as JSON and the printFindings layout.
  return core::writeJSONOr(*a.out, o.json, *list, [&] { printFindings(a, *list); });
}

base::Error runFindingsAction(const findingsActionOptions& o) {
  // Before any local state: an action without its audit reason never starts.
  if (base::trimSpace(o.reason).empty()) {
    // Spaces alone count as missing, so --reason "  " ends here too, with no request made.
    return core::newCLIError("reason is required", {"pass `--reason` with the operational decision"});
  }
  core::app& a = *o.a;
  auto local = core::prepare(a, *o.root);
  if (!local.ok()) return local.err();
  auto s = resolveFindingsSession(o, *local);
  if (!s.ok()) return s.err();
  // postFindingAction trims the fingerprint again, which changes nothing here but lets other
  // callers pass it untrimmed.
  auto finding = postFindingAction(o.ctx, a, *s, o.source, base::trimSpace(o.fingerprint), o.action, o.reason);
  if (!finding.ok()) return finding.err();
  return core::writeJSONOr(*a.out, o.json, *finding, [&] {
    (void)a.out->write(base::format("%s: %s %s\n", o.action, finding->Fingerprint, finding->Status));
  });
}

void printFindings(const core::app& a, const findingsListView& list) {
  core::terminalUI ui = core::newOutputUI(a);
  static const std::vector<findingView> none;
  // A null list prints like an empty one, just the heading. The fallback is a named static object,
  // so the reference binds without copying a vector.
  const std::vector<findingView>& findings = list.Findings ? *list.Findings : none;
  if (!ui.color) {
    (void)a.out->write("Operational findings\n");
    // One line per finding. The acknowledgement is not part of this layout, and an empty subject
    // still prints as "subject=:".
    for (const auto& f : findings) {
      (void)a.out->write(base::format("%s %s %s source=%s code=%s subject=%s:%s\n", f.Fingerprint, f.Status,
                                      f.Severity, f.Source, f.Code, f.SubjectType, f.SubjectID));
    }
    return;
  }
  (void)ui.write(ui.paint(core::styleBold, "Operational findings") + "\n");
  // Two lines per finding, and a third with time and reason once it is acknowledged. Unlike the
  // plain layout, this one does not print the severity.
  for (const auto& f : findings) {
    (void)ui.write("  " + core::doctorStatusLabel(ui, f.Status) + base::format(" %s %s\n", f.Fingerprint, f.Status));
    (void)a.out->write(base::format("    source=%s code=%s subject=%s:%s\n", f.Source, f.Code, f.SubjectType,
                                    f.SubjectID));
    if (f.Acknowledged) {
      (void)a.out->write(base::format("    acknowledged=%s reason=%s\n", f.Acknowledged->AcknowledgedAtUTC,
                                      f.Acknowledged->Reason));
    }
  }
}

}  // namespace corvi::diagnostics
