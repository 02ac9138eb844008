// `corvi logout`: revokes the profile's session on the server and clears
// the local token and session metadata.
#pragma once

#include <memory>
#include <string>

#include "base/cli.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/discovery.h"

namespace corvi::session {

struct logoutOptions : core::commandEnv {
};

std::unique_ptr<base::cli::Command> newLogoutCommand(const core::commandEnv& env);
base::Error runLogout(const logoutOptions& o);
void printLogoutSuccess(const core::app& a, const std::string& profile);
// Revokes one session through the server's published logout operation,
// found among `endpoints` (discovered on `baseURL`).
base::Error revokeHeadlessSession(const base::Context& ctx, core::app& a, const request::endpointResolver& endpoints,
                                  const std::string& baseURL, const std::string& token);

}  // namespace corvi::session
