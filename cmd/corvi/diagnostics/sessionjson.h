// The session of the diagnostics commands that resolve it from local state
// alone, and their one JSON exchange: the answer's envelope is decoded
// before its status is looked at, so an error page that is no JSON gives
// the decoding error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/tokens.h"

namespace corvi::diagnostics {

// The selected profile's server and session.
struct tenantSession {
  std::string profileName;
  core::profileConfig stored;  // empty when not stored
  bool found = false;
  std::string baseURL;
  std::string token;
  std::string cookieName;
};

// The base URL (missing-host text of `commandKey`), the token ("session
// token not available for <subject>" when no store holds one) and, for a
// stored profile, the --tenant-id check; a profile that is not stored
// gets the default cookie name and no check.
base::Result<tenantSession> resolveTenantSession(const core::commandEnv& env, const core::localState& local,
                                                 std::string_view commandKey, std::string_view subject);

// Sends one request with Accept (and with a body Content-Type)
// "application/json" and the session cookie, reads the whole answer and
// decodes a non-blank one as an envelope of T, whatever its status; 400 or
// above then gives an httpStatusError with the decoded meta.
core::jsonResult<base::json::RawJSON> sendSessionJSON(const base::Context& ctx, core::app& a, std::string_view method,
                                                      const std::string& url, std::string_view cookieName,
                                                      std::string_view token, std::optional<std::string> body);

template <class T>
core::jsonResult<T> sessionJSON(const base::Context& ctx, core::app& a, std::string_view method,
                                const std::string& url, std::string_view cookieName, std::string_view token,
                                std::optional<std::string> body = std::nullopt) {
  return core::decodeJSONAnswer<T>(sendSessionJSON(ctx, a, method, url, cookieName, token, std::move(body)));
}

}  // namespace corvi::diagnostics
