// Access diagnostics of one tenant-known domain, asked of the server with a
// system-tenant session: `system diagnostics domain-access`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/session.h"

namespace corvi::base::cli {
// The functions below only name this type inside unique_ptr, so a declaration is enough here. Code
// that destroys such a pointer needs the full type from base/cli.h.
class Command;
}

namespace corvi::diagnostics {

// State of the domain record itself; the text report prints all of it except the TenantDomainID.
struct systemDomainAccessDomainStateView {
  std::string TenantDomainID{};
  std::string Surface{};
  std::string Status{};
  bool Active = false;
};
CORVI_JSON_RECORD(systemDomainAccessDomainStateView, CORVI_JSON_FIELD(TenantDomainID, "tenantDomainId"),
                  CORVI_JSON_FIELD(Surface, "surface"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(Active, "active"))

struct systemDomainAccessEdgePublicationView {
  // Desired and technical state are kept apart, so a reader can see a publication that was
  // requested but has not taken effect.
  std::string DesiredState{};
  std::string TechnicalState{};
  // Empty when there is no error to report; both the JSON and the text then leave it out.
  std::string ErrorCode{};
  // Shown in the JSON output only.
  std::string ObservedAt{};
};
CORVI_JSON_RECORD(systemDomainAccessEdgePublicationView, CORVI_JSON_FIELD(DesiredState, "desiredState"),
                  CORVI_JSON_FIELD(TechnicalState, "technicalState"), CORVI_JSON_OMITEMPTY(ErrorCode, "errorCode"),
                  CORVI_JSON_OMITEMPTY(ObservedAt, "observedAt"))

struct systemDomainAccessPublicProbeView {
  std::string Path{};
  bool Ready = false;
  // Zero stands for no status and is left out of both outputs, so it must stay the default.
  std::int64_t LoginHTTPStatus = 0;
  std::string Result{};
};
CORVI_JSON_RECORD(systemDomainAccessPublicProbeView, CORVI_JSON_FIELD(Path, "path"), CORVI_JSON_FIELD(Ready, "ready"),
                  CORVI_JSON_OMITEMPTY(LoginHTTPStatus, "loginHttpStatus"), CORVI_JSON_FIELD(Result, "result"))

struct systemDomainAccessIdentityBootstrapView {
  // Appears in the JSON but not in the text report, which prints only the five flags below.
  std::string InviteID{};
  bool InviteUsed = false;
  bool IdentityActive = false;
  bool MembershipPresent = false;
  bool TenantProfileActive = false;
  bool SecondFactorEnabled = false;
};
CORVI_JSON_RECORD(systemDomainAccessIdentityBootstrapView, CORVI_JSON_FIELD(InviteID, "inviteId"),
                  CORVI_JSON_FIELD(InviteUsed, "inviteUsed"), CORVI_JSON_FIELD(IdentityActive, "identityActive"),
                  CORVI_JSON_FIELD(MembershipPresent, "membershipPresent"),
                  CORVI_JSON_FIELD(TenantProfileActive, "tenantProfileActive"),
                  CORVI_JSON_FIELD(SecondFactorEnabled, "secondFactorEnabled"))

struct systemDomainAccessDiagnosticsView {
  // Contract and GeneratedAtUTC are passed through to the JSON output; the text report does not
  // show them.
  std::string Contract{};
  std::string GeneratedAtUTC{};
  std::string Status{};
  std::string Domain{};
  std::string TenantID{};
  systemDomainAccessDomainStateView DomainState{};
  // Stays unset when the answer has no such part, which differs from a part with empty fields:
  // only the unset one removes the line from the text report.
  std::optional<systemDomainAccessEdgePublicationView> EdgePublication{};
  systemDomainAccessPublicProbeView PublicProbe{};
  // Unset in the same way when the answer brings no bootstrap data.
  std::optional<systemDomainAccessIdentityBootstrapView> IdentityBootstrap{};
  std::string Diagnosis{};
};
// One mapping serves both directions, decoding the server's answer and printing with --json, so
// renaming a key here changes what is read as well as what is written.
CORVI_JSON_RECORD(systemDomainAccessDiagnosticsView, CORVI_JSON_FIELD(Contract, "contract"),
                  CORVI_JSON_FIELD(GeneratedAtUTC, "generatedAtUtc"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(Domain, "domain"), CORVI_JSON_FIELD(TenantID, "tenantId"),
                  CORVI_JSON_FIELD(DomainState, "domainState"),
                  CORVI_JSON_OMITEMPTY(EdgePublication, "edgePublication"),
                  CORVI_JSON_FIELD(PublicProbe, "publicProbe"),
                  CORVI_JSON_OMITEMPTY(IdentityBootstrap, "identityBootstrap"),
                  CORVI_JSON_FIELD(Diagnosis, "diagnosis"))

// Base URL, profile, token and cookie name; the active tenant stays empty
// and --tenant-id (the tenant to diagnose) is not compared with the profile.
base::Result<request::resourceSessionContext> prepareSystemDiagnosticsSession(const core::commandEnv& env);

// "/api/v1/system/diagnostics/domain-access?" and the query of the trimmed
// values (members sorted: domain, inviteId, tenantId; no blank invite id).
std::string systemDomainAccessPath(const std::string& tenantID, const std::string& domain, const std::string& inviteID);

// The three ids are all plain strings, so a swapped order compiles; it is tenant, domain, invite.
// The session must already hold the base URL, cookie name and token.
base::Result<systemDomainAccessDiagnosticsView> fetchSystemDomainAccessDiagnostics(
    const base::Context& ctx, core::app& a, const std::string& tenantID, const std::string& domain,
    const std::string& inviteID, const request::resourceSessionContext& session);

core::apiErrorHints systemDomainAccessHints();

// Expects a completely decoded view and writes to the app's output.
void printSystemDomainAccessDiagnostics(core::app& a, const systemDomainAccessDiagnosticsView& view);

// Holds only the flags of this command. The tenant id is absent because it is taken from the root
// options inside commandEnv.
struct systemDomainAccessOptions : core::commandEnv {
  std::string domain{};
  // Optional; a blank value is not sent.
  std::string inviteID{};
  bool json = false;
};
// Returns an error for a blank tenant id or domain before any session is prepared.
base::Error runSystemDomainAccessDiagnostics(const systemDomainAccessOptions& o);

// The caller owns the returned command until it adds it to a group.
std::unique_ptr<base::cli::Command> newSystemDomainAccessDiagnosticsCommand(const core::commandEnv& env);
// The `diagnostics` group under `system`.
std::unique_ptr<base::cli::Command> newSystemDiagnosticsCommand(const core::commandEnv& env);

}  // namespace corvi::diagnostics
