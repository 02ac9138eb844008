/*
 * Runs a fixed series of local checks, then remote ones, and reports the result as JSON or as
 * text. collectDoctor prepares the local state once and appends one row per finding to a list,
 * whose order is also the order of output. Each remote step runs only when the earlier steps gave
 * it what it needs, such as a host or a token. The version verdict is computed without any request
 * of its own and is attached to the view only after discovery was read. runDoctor hands the
 * finished view to either rendering, so neither of them gathers anything itself.
 */
#include "cmd/corvi/diagnostics/doctor.h"

#include <tuple>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/discovery.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/request/permissions.h"

namespace corvi::diagnostics {

namespace {

// The fixed results of the checks other than "compatibility".
namespace row {
// Several rows share a name because they are the alternative outcomes of one check. A single run
// appends at most one row of each name, and scripts reading the JSON can match on these texts.
const doctorCheck profileConfigured{"profile", "ok", "configured"};
const doctorCheck profileMissing{"profile", "warn", "not configured"};
const doctorCheck hostConfigured{"host", "ok", "configured"};
const doctorCheck hostMissing{"host", "fail", "not configured"};
const doctorCheck storePersistent{"tokenstore", "ok", "persistent store available"};
const doctorCheck storeUnavailable{"tokenstore", "warn", "persistent store unavailable"};
const doctorCheck tokenLookupFailed{"session", "fail", "token lookup failed"};
const doctorCheck tokenMissing{"session", "fail", "not available"};
const doctorCheck tenantMismatch{"tenant guard", "fail", "mismatch"};
const doctorCheck tenantMatched{"tenant guard", "ok", "matched"};
const doctorCheck tenantPresent{"tenant guard", "ok", "active tenant metadata present"};
const doctorCheck tenantMissing{"tenant guard", "warn", "no tenant metadata"};
const doctorCheck sessionRejected{"session", "fail", "server rejected session"};
const doctorCheck sessionAccepted{"session", "ok", "server accepted session"};
const doctorCheck discoveryInvalid{"discovery", "fail", "invalid endpoint"};
const doctorCheck discoveryUnreachable{"discovery", "fail", "unreachable"};
const doctorCheck discoveryReachable{"discovery", "ok", "reachable"};
const doctorCheck discoveryNoHost{"discovery", "fail", "host missing"};
}  // namespace row

// Walks decoded runes rather than bytes, so a multi-byte digit such as a fullwidth one counts as
// one character. Empty text must be refused first, because the loop would run zero times and
// accept it; that refusal is what makes "8..0" an invalid version.
bool allDecimalDigits(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    base::DecodedRune r = base::decodeRune(text, pos);
    if (!base::isDigit(r.rune)) return false;
    pos += r.size;
  }
  return true;
}

}  // namespace

std::unique_ptr<base::cli::Command> newDoctorCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<doctorOptions>(
      env, "doctor", "Check corvi host, profile, session, tenant guard and discovery");
  cmd->flags().boolVar(&o->json, "json", false, "print diagnostics as JSON");
  cmd->args = base::cli::noArgs;
  core::setRun(*cmd, o, runDoctor);
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied, so
  // the move has to be written out.
  return std::move(cmd);
}

// Only an error from collectDoctor or from writing the output becomes the command's error; a row
// with status "fail" is ordinary data here.
base::Error runDoctor(const doctorOptions& o) {
  auto view = collectDoctor(o);
  if (!view.ok()) return view.err();
  return core::writeJSONOr(*o.a->out, o.json, *view, [&] {
    printDoctor(*o.a, view->Profile, view->Host, view->TenantAlias, view->ActiveTenantID, view->Compatibility,
                view->Checks);
  });
}

// Appends profile, host, token store, tenant guard and discovery rows on every run that returns a
// view. The session row comes either before the tenant guard, when the token lookup failed, or
// after it, when the server was asked; with a token but no host there is none.
base::Result<doctorView> collectDoctor(const core::commandEnv& env) {
  core::app& a = *env.a;
  const core::rootOptions& root = *env.root;
  auto local = core::prepare(a, root);
  if (!local.ok()) return local.err();
  doctorView view;
  view.Profile = root.profileName();
  // stored is read further down even when found is false. An unconfigured profile combined with an
  // expected tenant "t-1" therefore ends as a tenant mismatch.
  auto [stored, found] = local->config.profile(view.Profile);
  // A missing or unusable host is a check result here, not an error.
  auto baseURL = core::resolveBaseURL(root.host, local->config, view.Profile);
  // On failure Host stays empty, which also leaves the field out of the JSON.
  if (baseURL.ok()) view.Host = *baseURL;
  // This is the alias as given, while Profile holds the name that profileName() settled on; the
  // alias can be empty when the profile is not.
  view.TenantAlias = base::trimSpace(root.tenantProfile);
  if (found) view.ActiveTenantID = stored.ActiveTenantID;

  std::vector<doctorCheck>& checks = view.Checks;
  checks.push_back(found ? row::profileConfigured : row::profileMissing);
  checks.push_back(baseURL.ok() ? row::hostConfigured : row::hostMissing);
  // The presence of a writer decides this row. It is only a warning because a token can also come
  // from the environment, in which case the session can still be accepted.
  checks.push_back(local->tokens.writer ? row::storePersistent : row::storeUnavailable);

  core::tokenLookup token = local->tokens.get(env.ctx, view.Profile);
  // A missing token is told apart from a lookup that broke, for example on a damaged token file. A
  // successful lookup adds no row yet, since the server has the last word on the session.
  if (token.err) {
    checks.push_back(base::is(token.err, core::errTokenNotFound()) ? row::tokenMissing : row::tokenLookupFailed);
  }

  // With an expected tenant the stored id has to match it: stored "t-1" accepts " t-1 " and
  // refuses "t-2". Without one, the row only tells whether a tenant id is stored.
  if (!base::trimSpace(root.tenantID).empty()) {
    // The validation returns an error value that converts to true when set, so true means the
    // tenants differ.
    const bool mismatch = static_cast<bool>(core::validateExpectedTenant(root.tenantID, stored.ActiveTenantID));
    checks.push_back(mismatch ? row::tenantMismatch : row::tenantMatched);
  } else {
    checks.push_back(base::trimSpace(stored.ActiveTenantID).empty() ? row::tenantMissing : row::tenantPresent);
  }

  // The request needs both a host and a token. The scopes it returns are not used; only whether
  // the fetch succeeded picks the row.
  if (baseURL.ok() && !token.err) {
    const std::string cookieName = core::firstNonEmpty(stored.CookieName, request::defaultSessionCookieName);
    auto scopes = request::fetchEffectiveScopes(env.ctx, a, view.Host, cookieName, token.token, false);
    checks.push_back(scopes.ok() ? row::sessionAccepted : row::sessionRejected);
  }

  // From here on a failed step ends the collection, because the next step needs its result. The
  // rows gathered so far are still returned as a successful view.
  if (!baseURL.ok()) {
    checks.push_back(row::discoveryNoHost);
    return view;
  }
  auto url = core::apiURL(view.Host, request::discoveryPath);
  if (!url.ok()) {
    checks.push_back(row::discoveryInvalid);
    return view;
  }
  // Discovery is asked without the token, so it runs even when the session check failed.
  request::publicDiscoveryFetch discovery = request::fetchPublicDiscovery(env.ctx, a.httpClient, *url);
  if (discovery.err) {
    checks.push_back(row::discoveryUnreachable);
    return view;
  }
  checks.push_back(row::discoveryReachable);
  const request::publicDiscoveryView& doc = discovery.view;
  view.Compatibility = doctorCompatibility(doc.APIMajor, doc.ServerVersion, doc.BuiltAt, doc.Capabilities);
  // The row copies the status and detail just stored in the view, which keeps the list and the
  // separate compatibility object in agreement.
  checks.push_back({"compatibility", view.Compatibility->Status, view.Compatibility->Detail});
  return view;
}

// Fills in the version of this build; doctorCompatibilityFor takes it as an argument, so tests can
// choose one.
doctorCompatibilityView doctorCompatibility(std::string_view apiMajor, std::string_view serverVersion,
                                            std::string_view /*builtAt*/,
                                            const std::vector<std::string>& /*capabilities*/) {
  return doctorCompatibilityFor(core::buildVersion, apiMajor, serverVersion);
}

// The API major alone can cause "fail". Differing versions can only lower "ok" to "warn", and they
// are looked at only once the major is accepted.
doctorCompatibilityView doctorCompatibilityFor(std::string_view cliVersion, std::string_view apiMajor,
                                               std::string_view serverVersion) {
  doctorCompatibilityView view;
  // A blank client version becomes "unknown", which does not parse as a version and so never
  // triggers the warning.
  view.CLIVersion = core::firstNonEmpty(cliVersion, "unknown");
  view.ServerVersion = base::trimSpace(serverVersion);
  view.APIMajor = base::trimSpace(apiMajor);
  if (view.APIMajor.empty()) {
    view.Status = "fail";
    view.Detail = "missing apiMajor";
    return view;
  }
  // The match is exact after trimming: " v1 " passes, "V1" is unsupported.
  if (view.APIMajor != "v1") {
    view.Status = "fail";
    view.Detail = "unsupported apiMajor " + view.APIMajor;
    return view;
  }
  view.Status = "ok";
  view.Detail = "api v1 supported";
  auto [cli, cliValid] = normalizedDoctorSemver(view.CLIVersion);
  auto [server, serverValid] = normalizedDoctorSemver(view.ServerVersion);
  // Both sides must parse, so a server calling itself "dev" stays "ok". The full normalised texts
  // are compared: "v8.8.0" equals "8.8.0", but "8.8.0-rc.1" differs from it.
  if (cliValid && serverValid && cli != server) {
    view.Status = "warn";
    view.Detail = "version differs; API/capabilities decide";
  }
  return view;
}

// Trims, drops a single lower-case "v" and validates only the three numbers, yet returns the text
// with its suffix so that callers can compare pre-release and build parts too.
std::pair<std::string, bool> normalizedDoctorSemver(std::string_view version) {
  std::string text = base::trimSpace(version);
  if (base::hasPrefix(text, "v")) text.erase(0, 1);
  if (text.empty()) return {"", false};
  std::string_view versionCore = text;
  // Without a suffix find_first_of gives npos and substr keeps everything. "8.8.0-rc.1+build.5" is
  // cut to "8.8.0", while "-8.8.0" leaves an empty core that cannot have three parts.
  versionCore = versionCore.substr(0, versionCore.find_first_of("-+"));
  std::vector<std::string> parts = base::split(versionCore, ".");
  if (parts.size() != 3) return {"", false};
  for (const auto& part : parts) {
    if (!allDecimalDigits(part)) return {"", false};
  }
  return {text, true};
}

// Serves the coloured report only; the plain one builds its own lines.
std::vector<core::outputField> doctorCompatibilityFields(const core::terminalUI& ui, std::string_view cliVersion,
                                                         std::string_view serverVersion, std::string_view apiMajor,
                                                         std::string_view status, std::string_view detail) {
  core::styledText value;
  std::string word = base::trimSpace(status);
  if (!word.empty()) value = core::doctorStatusLabel(ui, word) + " " + word;
  if (!base::trimSpace(detail).empty()) value += " " + ui.paint(core::styleDim, detail);
  // Trimming removes the leading space that is left when there is a detail but no status.
  return {{"CLI version", std::string(cliVersion)},
          {"Server version", std::string(serverVersion)},
          {"API", std::string(apiMajor)},
          {"Compatibility", value.trimmed()}};
}

// Chooses the layout by ui.color. The coloured branch returns early, so a new field or row format
// has to be added to both halves.
void printDoctor(const core::app& a, const std::string& profile, const std::string& host, const std::string& tenantAlias,
                 const std::string& activeTenant, const std::optional<doctorCompatibilityView>& compatibility,
                 const std::vector<doctorCheck>& checks) {
  core::terminalUI ui = core::newOutputUI(a);
  base::Writer& w = *a.out;
  if (ui.color) {
    std::vector<core::outputField> fields{{"Profile", profile},
                                          {"Host", ui.paint(core::styleCyan, host)},
                                          {"Tenant alias", tenantAlias},
                                          {"Active tenant", activeTenant}};
    if (compatibility) {
      for (auto& field : doctorCompatibilityFields(ui, compatibility->CLIVersion, compatibility->ServerVersion, compatibility->APIMajor,
                                                   compatibility->Status, compatibility->Detail)) {
        fields.push_back(std::move(field));
      }
    }
    ui.printSection("corvi doctor", fields);
    for (const auto& check : checks) {
      // The label stands for the status here, whereas the plain rows spell the status out as a
      // word.
      core::styledText line = "  " + core::doctorStatusLabel(ui, check.Status) + " " + check.Name;
      if (!base::trimSpace(check.Detail).empty()) line += " " + ui.paint(core::styleDim, check.Detail);
      (void)ui.write(line + "\n");
    }
    return;
  }
  (void)w.write("corvi doctor\n");
  (void)w.write(base::format("Profile: %s\n", profile));
  // Empty values get no line at all, unlike Profile above, which is printed in any case.
  core::printIfSet(w, "Host", host);
  core::printIfSet(w, "Tenant alias", tenantAlias);
  core::printIfSet(w, "Active tenant", activeTenant);
  if (compatibility) {
    core::printIfSet(w, "CLI version", compatibility->CLIVersion);
    core::printIfSet(w, "Server version", compatibility->ServerVersion);
    core::printIfSet(w, "API", compatibility->APIMajor);
    std::string line = "Compatibility: " + compatibility->Status;
    if (!base::trimSpace(compatibility->Detail).empty()) line += " (" + compatibility->Detail + ")";
    (void)w.write(line + "\n");
  }
  for (const auto& check : checks) {
    std::string line = check.Name + ": " + check.Status;
    if (!base::trimSpace(check.Detail).empty()) line += " (" + check.Detail + ")";
    (void)w.write(line + "\n");
  }
}

}  // namespace corvi::diagnostics
