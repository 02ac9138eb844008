/*
 * Sends one GET about a tenant and a domain and shows the decoded answer as JSON or as short text
 * lines. Control passes from the check of required values to the choice of profile and token, then
 * to the request and the rendering. The session context built from the profile carries base URL,
 * cookie name and token into the request, so it has to exist first. Errors up to that point are
 * returned unchanged, while those of the fetch are reworded with hints for the user.
 */
#include "cmd/corvi/diagnostics/domainaccess.h"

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
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/diagnostics/guides.h"
#include "cmd/corvi/request/session.h"

namespace corvi::diagnostics {

// Turns the selected profile and its token into a session context. The error passed along is
// worded for a missing token and tells the user how to provide one.
base::Result<request::resourceSessionContext> prepareSystemDiagnosticsSession(const core::commandEnv& env) {
  auto profile = selectDiagnosticsProfile(
      env, "diagnose",
      core::newCLIError("session token not available for system diagnostics",
                        {"run `corvi --tenant system login` with a system-tenant account or set `CORVI_TOKEN` for "
                         "this process"}));
  if (!profile.ok()) return profile.err();
  // This refers into profile, so profile must stay alive until the return; moving the token out
  // below leaves selected untouched.
  const request::selectedProfile& selected = profile->selected;
  auto [stored, found] = selected.local.config.profile(selected.name);
  // The default cookie name covers both an unknown profile and a known one that stores no name.
  std::string cookie = found ? core::firstNonEmpty(stored.CookieName, request::defaultSessionCookieName)
                             : std::string(request::defaultSessionCookieName);
  return request::resourceSessionContext{selected.baseURL, selected.name, "", std::move(profile->token),
                                         std::move(cookie)};
}

std::string systemDomainAccessPath(const std::string& tenantID, const std::string& domain,
                                   const std::string& inviteID) {
  // Trimming happens here, so callers may pass raw flag values. The arguments " t-1 ", "a.test"
  // and "" give the query domain=a.test&tenantId=t-1.
  base::url::Values query{{"tenantId", {base::trimSpace(tenantID)}}, {"domain", {base::trimSpace(domain)}}};
  if (std::string invite = base::trimSpace(inviteID); !invite.empty()) query["inviteId"] = {invite};
  return "/api/v1/system/diagnostics/domain-access?" + base::url::encodeValues(query);
}

// A URL that cannot be built and a failed or undecodable answer come back through the same error
// result, so the caller gives both the same hints.
base::Result<systemDomainAccessDiagnosticsView> fetchSystemDomainAccessDiagnostics(
    const base::Context& ctx, core::app& a, const std::string& tenantID, const std::string& domain,
    const std::string& inviteID, const request::resourceSessionContext& session) {
  auto url = core::apiURL(session.baseURL, systemDomainAccessPath(tenantID, domain, inviteID));
  if (!url.ok()) return url.err();
  auto answer = core::decodeJSONAnswer<systemDomainAccessDiagnosticsView>(
      sendDiagnosticsJSON(ctx, a, "GET", *url, session.cookieName, session.token));
  // The error is checked before the data is moved out, so a partly decoded answer is never
  // returned as a result.
  if (answer.err) return answer.err;
  return std::move(answer.data);
}

// Texts for apiRequestError; the forbidden hint names the permission that the session's account
// needs.
core::apiErrorHints systemDomainAccessHints() {
  return {.subject = "system domain access diagnostics",
          .forbiddenMessage = "system domain access diagnostics are not allowed for the selected session",
          .forbiddenHint = "use a system-tenant profile with system_diagnostics:read"};
}

// Collects the whole report in one string and writes it once. The optional parts add a line only
// when the server sent them.
void printSystemDomainAccessDiagnostics(core::app& a, const systemDomainAccessDiagnosticsView& v) {
  std::string text =
      base::format("status: %s\ndiagnosis: %s\ndomain: %s\ntenant: %s\n", v.Status, v.Diagnosis, v.Domain, v.TenantID);
  text += base::format("domain state: %s | %s | active %t\n", v.DomainState.Surface, v.DomainState.Status,
                       v.DomainState.Active);
  text += base::format("public probe: %s | ready %t", v.PublicProbe.Result, v.PublicProbe.Ready);
  // Zero means that there is no status to show; the JSON form leaves the field out in the same
  // case.
  if (v.PublicProbe.LoginHTTPStatus > 0) text += base::format(" | HTTP %d", v.PublicProbe.LoginHTTPStatus);
  text += "\n";
  if (const auto& edge = v.EdgePublication) {
    text += base::format("edge publication: desired %s | technical %s", edge->DesiredState, edge->TechnicalState);
    if (!edge->ErrorCode.empty()) text += " | error " + edge->ErrorCode;
    text += "\n";
  }
  if (const auto& boot = v.IdentityBootstrap) {
    text += base::format(
        "identity bootstrap: inviteUsed %t | identityActive %t | membership %t | tenantProfile %t | secondFactor %t\n",
        boot->InviteUsed, boot->IdentityActive, boot->MembershipPresent, boot->TenantProfileActive,
        boot->SecondFactorEnabled);
  }
  (void)a.out->write(text);
}

// Both required values are checked before a profile is selected, so a forgotten flag is reported
// even when no token is available.
base::Error runSystemDomainAccessDiagnostics(const systemDomainAccessOptions& o) {
  // The tenant id comes from the root options and names the tenant to diagnose, not the one the
  // session belongs to.
  const std::string tenantID = base::trimSpace(o.root->tenantID);
  if (tenantID.empty()) {
    return core::newCLIError("--tenant-id is required",
                             {"pass the tenant UUID whose known domain should be diagnosed"});
  }
  if (base::trimSpace(o.domain).empty()) {
    return core::newCLIError("--domain is required", {"pass a domain already known to the target tenant"});
  }
  // Session failures keep exit code 1; only the request reports 3.
  auto sess = prepareSystemDiagnosticsSession(o);
  if (!sess.ok()) return sess.err();
  // The domain goes on untrimmed, since the check above only tests it for blankness and
  // systemDomainAccessPath trims it.
  auto view = fetchSystemDomainAccessDiagnostics(o.ctx, *o.a, tenantID, o.domain, o.inviteID, *sess);
  if (!view.ok()) return core::apiRequestError(view.err(), systemDomainAccessHints());
  return core::writeJSONOr(*o.a->out, o.json, *view, [&] { printSystemDomainAccessDiagnostics(*o.a, *view); });
}

// The usage text shows --tenant-id, but only the other flags are bound here; its value is read
// from the root options at run time.
std::unique_ptr<base::cli::Command> newSystemDomainAccessDiagnosticsCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<systemDomainAccessOptions>(
      env, "domain-access --tenant-id TENANT_ID --domain DOMAIN", "Diagnose access for a tenant-known domain");
  cmd->args = base::cli::noArgs;
  cmd->flags().stringVar(&o->domain, "domain", "", "tenant-known domain to diagnose");
  cmd->flags().stringVar(&o->inviteID, "invite-id", "", "optional invite UUID for first-owner bootstrap status");
  cmd->flags().boolVar(&o->json, "json", false, "print diagnostics as JSON");
  core::setRun(*cmd, o, runSystemDomainAccessDiagnostics);
  // cmd is a structured binding, so returning this move-only pointer needs the explicit move.
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newSystemDiagnosticsCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("diagnostics", "Run system-scoped diagnostics");
  group->addCommand(newSystemDomainAccessDiagnosticsCommand(env));
  return group;
}

}  // namespace corvi::diagnostics
