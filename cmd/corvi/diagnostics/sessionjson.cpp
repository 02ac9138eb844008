/*
 * Resolves a diagnostics command's session from local state and performs its raw HTTP exchange.
 * resolveTenantSession gathers profile, base URL, token and cookie name; callers pass those to
 * sendSessionJSON, usually through the sessionJSON template, which decodes the answer. Neither
 * function judges the HTTP status.
 */
#include "cmd/corvi/diagnostics/sessionjson.h"

#include <tuple>

#include "base/text.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"

namespace corvi::diagnostics {

base::Result<tenantSession> resolveTenantSession(const core::commandEnv& env, const core::localState& local,
                                                 std::string_view commandKey, std::string_view subject) {
  tenantSession s;
  s.profileName = env.root->profileName();
  std::tie(s.stored, s.found) = local.config.profile(s.profileName);
  auto baseURL = core::commandBaseURL(commandKey, *env.root, local.config, s.profileName);
  if (!baseURL.ok()) return baseURL.err();
  s.baseURL = std::move(baseURL.value());
  core::tokenLookup token = local.tokens.get(env.ctx, s.profileName);
  // Only a missing token is replaced by login advice; another lookup failure is returned unchanged
  // below, so its real cause stays visible.
  if (base::is(token.err, core::errTokenNotFound())) {
    return core::newCLIError(
        "session token not available for " + std::string(subject),
        {"run `corvi login`, select a configured tenant alias with `--tenant`, or set `CORVI_TOKEN` for this "
         "process"});
  }
  if (token.err) return token.err;
  s.token = std::move(token.token);
  // Without a stored profile there is no recorded tenant to compare with and no cookie name to
  // prefer.
  if (!s.found) {
    s.cookieName = request::defaultSessionCookieName;
    return s;
  }
  if (auto err = core::validateExpectedTenant(env.root->tenantID, s.stored.ActiveTenantID)) return err;
  s.cookieName = core::firstNonEmpty(s.stored.CookieName, request::defaultSessionCookieName);
  return s;
}

core::jsonResult<base::json::RawJSON> sendSessionJSON(const base::Context& ctx, core::app& a, std::string_view method,
                                                      const std::string& url, std::string_view cookieName,
                                                      std::string_view token, std::optional<std::string> body) {
  core::headerMap headers{{"Accept", {"application/json"}}};
  // Has to look at `body` before it is moved into the request below.
  if (body) headers["Content-Type"] = {"application/json"};
  core::jsonResult<base::json::RawJSON> sent;
  auto resp = request::sendSessionRequest(ctx, a.httpClient, method, url, cookieName, token, std::move(headers),
                                          std::move(body));
  // With no answer there is no status to report, so just the error is set. An answer of 400 or
  // above is not an error here: it goes on with its status and body for the decoder.
  if (!resp.ok()) {
    sent.err = resp.err();
    return sent;
  }
  sent.status = resp->statusCode;
  sent.body = std::move(resp->body);
  return sent;
}

}  // namespace corvi::diagnostics
