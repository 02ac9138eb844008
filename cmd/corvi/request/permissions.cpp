/*
 * Reads the permission scopes the server grants a session: it builds the endpoint URL, sends one
 * GET with the session cookie and takes the list out of the JSON envelope. Each failing step
 * returns its error at once, so a list is returned only after a status below 400 and a successful
 * decode.
 */
#include "cmd/corvi/request/permissions.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::request {

base::Result<std::vector<std::string>> fetchEffectiveScopes(const base::Context& ctx, core::app& a,
                                                            const std::string& baseURL,
                                                            const std::string& cookieName,
                                                            const std::string& token, bool expand) {
  auto target = core::apiURL(baseURL, "/api/v1/auth/permissions");
  if (!target.ok()) return target.err();
  auto u = base::url::parse(*target);
  if (!u.ok()) return u.err();
  if (expand) {
    // Changes a copy of the query and writes it back encoded, so other parameters in the URL stay
    // and an earlier expand value is replaced.
    base::url::Values query = u->query();
    query["expand"] = {"true"};
    u->rawQuery = base::url::encodeValues(query);
  }
  auto resp = sendSessionRequest(ctx, a.httpClient, "GET", u->string(), cookieName, token,
                                 {{"Accept", {"application/json"}}});
  if (!resp.ok()) return resp.err();
  if (resp->statusCode >= 400) return httpStatusErrorOf(*resp);
  core::envelope<permissionsResponse> decoded;
  if (auto err = base::json::unmarshal(base::trimSpace(resp->body), decoded)) return err;
  std::vector<std::string> scopes = decoded.Data.Scopes;
  // Makes the result independent of the server's order; duplicates are kept.
  std::sort(scopes.begin(), scopes.end());
  return scopes;
}

}  // namespace corvi::request
