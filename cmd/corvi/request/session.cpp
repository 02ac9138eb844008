/*
 * Resolves what a command needs before it talks to a server, using the options of the command line
 * and the state stored locally. `selectProfile` settles the profile and the base URL;
 * `prepareResourceSession` builds on it and adds token, tenant and cookie name. The checks run in
 * a fixed order, host, token, tenant, and the first failure is the one reported.
 */
#include "cmd/corvi/request/session.h"

#include "base/text.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/core/baseurl.h"

namespace corvi::request {

base::Result<resourceSessionContext> prepareResourceSession(const core::commandEnv& env) {
  // Always the "resources" key: every family gets the same missing-host text.
  auto selected = selectProfile(env, "resources");
  if (!selected.ok()) return selected.err();
  const core::rootOptions& opts = *env.root;
  const std::string& profile = selected->name;
  const std::string& baseURL = selected->baseURL;
  const core::localState& state = selected->local;

  core::tokenLookup token = state.tokens.get(env.ctx, profile);
  if (token.err) {
    // Only a missing token gets the login hints; any other lookup failure is passed on as it is.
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

  auto [stored, found] = state.config.profile(profile);
  // With no stored profile there is no tenant to compare, so a requested tenant ID is not checked
  // and the tenant stays empty.
  if (!found) {
    return resourceSessionContext{baseURL, profile, "", token.token, defaultSessionCookieName};
  }
  // Runs before the check for an empty tenant, so that a requested `t-9` is named in the error
  // instead of getting the general message below.
  if (auto err = core::validateExpectedTenant(opts.tenantID, stored.ActiveTenantID)) return err;
  std::string tenant = base::trimSpace(stored.ActiveTenantID);
  if (tenant.empty()) {
    return core::newCLIError("active tenant is not configured for this profile",
                             {"run `corvi login`, select a tenant alias with `--tenant`, or pass `--tenant-id` "
                              "to validate the expected session tenant"});
  }
  return resourceSessionContext{baseURL, profile, tenant, token.token,
                                core::firstNonEmpty(stored.CookieName, defaultSessionCookieName)};
}

base::Result<selectedProfile> selectProfile(const core::commandEnv& env, std::string_view commandKey) {
  auto local = core::prepare(*env.a, *env.root);
  if (!local.ok()) return local.err();
  // The local state is moved in first, so the base URL lookup must read the config through
  // `selected.local`, no longer through `local`.
  selectedProfile selected{std::move(local.value()), env.root->profileName(), ""};
  auto baseURL = core::commandBaseURL(commandKey, *env.root, selected.local.config, selected.name);
  if (!baseURL.ok()) return baseURL.err();
  selected.baseURL = std::move(baseURL.value());
  return selected;
}

}  // namespace corvi::request
