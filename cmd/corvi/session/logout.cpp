#include "cmd/corvi/session/logout.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/tempfiles.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/runcommands.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/discovery.h"

namespace corvi::session {

namespace {

struct logoutRequest {
  std::string SessionToken;
};
CORVI_JSON_RECORD(logoutRequest, CORVI_JSON_FIELD(SessionToken, "sessionToken"))

// The token travels in the body only: no cookie, so no CSRF header either.
base::Error revokeSession(const base::Context& ctx, core::app& a, const std::string& url, const std::string& token) {
  return core::doJSON<std::map<std::string, base::json::Value>>(ctx, a.httpClient, "POST", url, {},
                                                                logoutRequest{token})
      .err;
}

// The stored token is still there, and config.json untouched.
// `retry` says how to run the logout again.
base::Error removeFailedError(const std::string& profile, const std::string& store, const base::Error& err,
                              const std::string& retry) {
  std::string hint = store == "secret-tool" ? core::keyringChangeHint(err, retry)
                                            : "make the token directory writable and " + retry;
  return core::newCLIError(
      base::format("the stored session of profile `%s` could not be removed from %s: %v", profile, store, err),
      {hint});
}

}  // namespace

std::unique_ptr<base::cli::Command> newLogoutCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<logoutOptions>(
      env, "logout", "Revoke the current headless session and clear local credentials");
  cmd->args = base::cli::arbitraryArgs;
  core::setRun(*cmd, o, runLogout);
  return std::move(cmd);
}

// Everything from the load of config.json to its save happens under its
// lock, revocation included: no other run changes the record or the token
// between the two, so the token revoked and removed is the one the saved
// record named. The save comes last, as the session must end even where
// config.json cannot be written.
base::Error runLogout(const logoutOptions& o) {
  core::app& a = *o.a;
  std::string profile;
  base::Error revokeErr;
  // Without a configuration directory there is no record, so no host but
  // --host: a logout that cannot start fails before the lock makes one.
  if (auto early = core::hostErrorWithoutConfigDir(a, *o.root, "logout")) return early;
  // Held from the keyring's change to the save, as login and profiles use
  // hold them: a Ctrl-C then never leaves a clear running past us, nor the
  // record naming a token that is gone.
  base::heldSignals held;
  auto cleared = core::updateLocalState(a, *o.root, [&](core::localState& local) -> base::Error {
    profile = o.root->profileName();
    const std::string retry = core::runAgain(*o.root, "logout");
    auto baseURL = core::commandBaseURL("logout", *o.root, local.config, profile);
    if (!baseURL.ok()) return baseURL.err();
    if (auto err = local.tokens.checkProfileName(profile)) return err;

    // A session this run can neither revoke nor remove stays live: saying
    // "Logged out" would be false, so nothing is done.
    if (auto blocked = local.tokens.unreachable(o.ctx, profile)) {
      return core::newCLIError(
          base::format("profile `%s` holds a stored session in %s that cannot be read or removed %s; nothing was "
                       "changed",
                       profile, blocked->place, blocked->blocker),
          {base::format("%s and %s", blocked->remedy, retry)});
    }
    core::tokenLookup current = local.tokens.get(o.ctx, profile);
    if (current.err && !base::is(current.err, core::errTokenNotFound())) return current.err;
    // With CORVI_TOKEN set, the stored session that is deleted below must
    // not stay valid on the server: it is revoked too.
    core::tokenLookup stored = current;
    if (current.source == "env") {
      stored = local.tokens.getPersistent(o.ctx, profile);
      if (stored.err && !base::is(stored.err, core::errTokenNotFound())) return stored.err;
    }
    // A keyring that gave no answer (in time, or at all: a signal ended its
    // lookup) may hold the record's session: clearing it unread would leave
    // that session live at the server.
    if (stored.unanswered) return core::keyringLookupUnansweredError(stored, retry);
    std::vector<std::string> sessions;
    if (!current.token.empty()) sessions.push_back(current.token);
    if (!stored.token.empty() && stored.token != current.token) sessions.push_back(stored.token);
    // A token file behind the keyring is deleted below: its session is revoked too.
    core::tokenLookup idle = local.tokens.idleFile(o.ctx, profile);
    if (idle.err && !base::is(idle.err, core::errTokenNotFound())) return idle.err;
    if (!idle.token.empty() && std::find(sessions.begin(), sessions.end(), idle.token) == sessions.end()) {
      sessions.push_back(idle.token);
    }

    if (!sessions.empty()) {
      request::endpointResolver resolver = request::discoverEndpoints(o.ctx, a.httpClient, *baseURL);
      auto url = resolver.url(*baseURL, "auth.headless.logout");
      if (!url.ok()) return url.err();
      for (const auto& token : sessions) {
        // A refused revocation still clears the local side; it is reported after.
        if (auto err = revokeSession(o.ctx, a, *url, token); err && !revokeErr) revokeErr = err;
      }
    }

    // A token of another record (another configuration directory's login
    // under the same name) is neither revoked above nor removed here.
    held.hold();
    if (!stored.unbound) {
      if (auto err = local.tokens.removeStored(o.ctx, profile)) {
        return removeFailedError(profile, local.tokens.writerName, err, retry);
      }
    }
    if (!idle.unbound) {
      if (auto err = local.tokens.removeIdleFile(o.ctx, profile)) return err;
    }
    core::removeTokenFileLeftovers(local.configDir, profile);
    // The record, which keeps its host, now names no token: one stored
    // later under its name (another directory's login, a keyring turned
    // back on) or one left above is never sent to this host for it. But a
    // keyring this run does not read may still hold the record's session:
    // the record keeps naming it, so that it is the record's again, for a
    // later logout to end, once the keyring is back on.
    auto [record, found] = local.config.profile(profile);
    bool fileHeldIt = !stored.err && stored.source == "encrypted-file";
    std::string names = found && !local.tokens.keyringInUse() && !fileHeldIt ? record.TokenSha256
                                                                              : core::noTokenDigest();
    local.config.clearSessionMetadata(profile, a.now());
    local.config.Profiles[core::cleanProfileName(profile)].TokenSha256 = names;
    return base::Error();
  }, core::configWrite::saveLast);
  held.release();
  if (cleared) return cleared;
  if (revokeErr) return base::errorf("local credentials removed; server logout failed: %w", revokeErr);
  printLogoutSuccess(a, profile);
  return base::Error();
}

base::Error revokeHeadlessSession(const base::Context& ctx, core::app& a, const request::endpointResolver& endpoints,
                                  const std::string& baseURL, const std::string& token) {
  auto url = endpoints.url(baseURL, "auth.headless.logout");
  if (!url.ok()) return url.err();
  return revokeSession(ctx, a, *url, token);
}

void printLogoutSuccess(const core::app& a, const std::string& profile) {
  core::terminalUI ui = core::newOutputUI(a);
  if (ui.color) {
    ui.printSuccess("Logged out", {{"Profile", profile}});
    return;
  }
  (void)a.out->write(base::format("Logged out profile %s\n", profile));
}

}  // namespace corvi::session
