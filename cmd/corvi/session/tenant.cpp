/*
 * Gathers what a resource command needs before it can call the server: base URL, profile name,
 * tenant, session token and cookie name. The steps run in a fixed order, local state first, then
 * the host, the token and the stored profile, and the first failure is returned, so a missing host
 * is reported before a missing token.
 */
#include "cmd/corvi/session/tenant.h"

#include "base/text.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/tokens.h"

namespace corvi::session {

base::Result<resourceSessionContext> prepareResourceSession(const base::Context& ctx, core::app& a,
                                                            const core::rootOptions& opts) {
  auto state = core::prepare(a, opts);
  if (!state.ok()) return state.err();
  const std::string profile = opts.profileName();

  // Always the "resources" key: every family gets the same missing-host text.
  auto baseURL = core::commandBaseURL("resources", opts, state->config, profile);
  if (!baseURL.ok()) return baseURL.err();

  core::tokenLookup token = state->tokens.get(ctx, profile);
  if (token.err) {
    // Only "not found" becomes advice to log in; another lookup error is passed on as it is, so
    // its cause stays visible.
    if (base::is(token.err, core::errTokenNotFound())) {
      return core::newCLIError(
          "session token not available for resource discovery",
          {"run `corvi login`, select a configured tenant alias with `--tenant`, or set `CORVI_TOKEN` for this "
           "process",
           "use `corvi api` directly only when the server does not yet support authenticated resource "
           "discovery"});
    }
    return token.err;
  }

  auto [stored, found] = state->config.profile(profile);
  // Without a stored profile the tenant stays empty and the default cookie name applies.
  if (!found) {
    return resourceSessionContext{*baseURL, profile, "", token.token, defaultSessionCookieName};
  }
  // Runs before the emptiness check below, so its error wins when both would fail.
  if (auto err = core::validateExpectedTenant(opts.tenantID, stored.ActiveTenantID)) return err;
  std::string tenant = base::trimSpace(stored.ActiveTenantID);
  if (tenant.empty()) {
    return core::newCLIError("active tenant is not configured for this profile",
                             {"run `corvi login`, select a tenant alias with `--tenant`, or pass `--tenant-id` "
                              "to validate the expected session tenant"});
  }
  return resourceSessionContext{*baseURL, profile, tenant, token.token,
                                core::firstNonEmpty(stored.CookieName, defaultSessionCookieName)};
}

}  // namespace corvi::session
