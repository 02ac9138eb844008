// The effective permission scopes of a session.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"

namespace corvi::request {

struct permissionsResponse {
  std::vector<std::string> Scopes;
};
CORVI_JSON_RECORD(permissionsResponse, CORVI_JSON_FIELD(Scopes, "scopes"))

// GET /api/v1/auth/permissions (with expand=true when asked) with the
// session cookie; the scopes sorted by bytes, empty when there are none.
base::Result<std::vector<std::string>> fetchEffectiveScopes(const base::Context& ctx, core::app& a,
                                                            const std::string& baseURL,
                                                            const std::string& cookieName,
                                                            const std::string& token, bool expand);

}  // namespace corvi::request
