// The tenant session every authenticated family command starts from: base
// URL, profile, active tenant, token and cookie name, from local state only.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/tokens.h"

namespace corvi::request {

inline constexpr const char* defaultSessionCookieName = "corvane-token";

// Passed by value to every request function; never serialised.
struct resourceSessionContext {
  std::string baseURL;
  std::string profileName;
  std::string activeTenantID;  // empty when no profile of that name is stored
  std::string token;
  std::string cookieName;
};

// Reads config.json and the token stores anew on each call and sends
// nothing. Its texts speak of "resource discovery" whatever the caller.
base::Result<resourceSessionContext> prepareResourceSession(const core::commandEnv& env);

// The selected profile, its local state and its server: what every command
// that talks to a server starts from. `commandKey` picks the missing-host text.
struct selectedProfile {
  core::localState local;
  std::string name;
  std::string baseURL;
};
base::Result<selectedProfile> selectProfile(const core::commandEnv& env, std::string_view commandKey);
inline base::Result<selectedProfile> selectProfile(const core::commandEnv& env) {
  return selectProfile(env, env.commandName);
}

}  // namespace corvi::request
