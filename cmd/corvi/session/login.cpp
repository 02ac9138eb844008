/*
 * Logs a user in, by password or by browser handoff, and stores the resulting session under a
 * profile. runLogin refuses bad flags and a missing token store first, picks the mode, then runs
 * the password flow or the handoff; both end in a response in state ready_session. That response
 * becomes a stored token plus a config record carrying its digest, and a session that cannot be
 * kept is revoked through the endpoints found during login. The password flow is a chain of server
 * states, and the handoff is one start request followed by polling until approval, refusal or
 * expiry.
 */
#include "cmd/corvi/session/login.h"

#include <thread>

#include "base/format.h"
#include "base/tempfiles.h"
#include "base/io.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/session/logout.h"
#include "cmd/corvi/session/profiles.h"
#include "cmd/corvi/request/discovery.h"
#include "cmd/corvi/request/session.h"

namespace corvi::session {

namespace {

// Longest lifetime accepted for a handoff: an expiry exactly 960 seconds ahead passes, one 961
// seconds ahead is refused. It bounds how long the polling loop can be made to run.
constexpr auto maxHandoffLifetime = std::chrono::seconds(960);
// A version of exactly 40 bytes is still sent; one of 41 is replaced by an empty string.
constexpr std::size_t maxAppVersionBytes = 40;

struct loginRequest {
  std::string Email;
  std::string Password;
};
CORVI_JSON_RECORD(loginRequest, CORVI_JSON_FIELD(Email, "email"), CORVI_JSON_FIELD(Password, "password"))

struct secondFactorRequest {
  // Copied from the login answer's challenge, which ties the code to the password step that went
  // before.
  std::string ChallengeToken;
  std::string Digits;
};
CORVI_JSON_RECORD(secondFactorRequest, CORVI_JSON_FIELD(ChallengeToken, "challengeToken"),
                  CORVI_JSON_FIELD(Digits, "digits"))

struct tenantSelectionRequest {
  // Copied from the answer that asked for a tenant; it stands for the login so far, so the
  // password is not sent again.
  std::string BootstrapToken;
  std::string TenantID;
};
CORVI_JSON_RECORD(tenantSelectionRequest, CORVI_JSON_FIELD(BootstrapToken, "bootstrapToken"),
                  CORVI_JSON_FIELD(TenantID, "tenantId"))

bool isBlank(std::string_view s) { return base::trimSpace(s).empty(); }

// POSTs a headless authentication request to a published operation.
template <class Body>
core::jsonResult<headlessAuthResponse> postHeadless(const base::Context& ctx, core::app& a,
                                                      const request::endpointResolver& resolver, const std::string& baseURL,
                                                      std::string_view id, const Body& body) {
  // A failed lookup comes back in the same err field as a failed request, so callers check one
  // place. The data then keeps its defaults, and its empty state cannot be taken for a challenge.
  auto url = resolver.url(baseURL, id);
  if (!url.ok()) {
    core::jsonResult<headlessAuthResponse> failed;
    failed.err = url.err();
    return failed;
  }
  return core::doJSON<headlessAuthResponse>(ctx, a.httpClient, "POST", *url, {}, body);
}

// Shared by the local clock checks and the server's own "expired" answer, so both read the same to
// the user.
base::Error handoffExpiredError() {
  return base::newError("browser handoff expired before it was approved; run `corvi login` again");
}

}  // namespace

// ---- the command ----

std::unique_ptr<base::cli::Command> newLoginCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<loginOptions>(env, "login", "Authenticate with a Corvane instance");
  cmd->args = base::cli::noArgs;
  auto& flags = cmd->flags();
  flags.stringVar(&o->mode.email, "email", "", "login email");
  flags.stringVar(&o->mode.otp, "otp", "", "second factor code for scriptable login");
  flags.boolVar(&o->mode.passwordStdin, "password-stdin", false, "read password from stdin");
  flags.boolVar(&o->mode.local, "local", false, "use local password and MFA login");
  flags.boolVar(&o->mode.browser, "browser", false, "use browser handoff login");
  // These tell a flag given as empty from one left out: `--email ""` and no --email both leave the
  // string empty. The binder keeps its own copies, because it runs after this function has
  // returned.
  core::flagGiven emailGiven(*cmd, "email");
  core::flagGiven otpGiven(*cmd, "otp");
  core::flagGiven passwordStdinGiven(*cmd, "password-stdin");
  core::setRun(*cmd, o, runLogin,
               core::argsBinder<loginOptions>(
                   [emailGiven, otpGiven, passwordStdinGiven](loginOptions& run, const std::vector<std::string>&) {
                     // Flags that were given, even empty, choose the scriptable path.
                     run.mode.emailChanged = emailGiven();
                     run.mode.otpChanged = otpGiven();
                     run.mode.passwordStdinChanged = passwordStdinGiven();
                     return base::Error();
                   }));
  return std::move(cmd);
}

base::Error runLogin(const loginOptions& o) {
  core::app& a = *o.a;
  const core::rootOptions& root = *o.root;
  // Flag conflicts are reported before a profile is selected or the server is contacted.
  if (auto err = validateCorviLoginModeOptions(o.mode)) return err;
  auto selected = request::selectProfile(o, "login");
  if (!selected.ok()) return selected.err();
  core::localState& local = selected->local;
  const std::string& profile = selected->name;
  const std::string& baseURL = selected->baseURL;
  // Checked before any credential is asked for or sent, so the server does not issue a session
  // that there is no place to store.
  if (!local.tokens.writer) {
    return base::newError(
        "login requires a secure persistent token store; install secret-tool or set CORVI_STORE_KEY");
  }
  // Like the writer check, this comes before authentication: a profile name the store refuses ends
  // the run with no session to revoke.
  if (auto err = local.tokens.checkProfileName(profile)) return err;
  auto mode = selectCorviLoginMode(o.ctx, a, baseURL, o.mode);
  if (!mode.ok()) return mode.err();

  // The empty response is a placeholder; each branch below assigns its own result before it is
  // read.
  base::Result<headlessAuthResponse> result = headlessAuthResponse{};
  // The server's endpoints as the login discovered them: a session it
  // cannot keep is revoked through them, with no discovery again.
  request::endpointResolver endpoints;
  if (*mode == "browser") {
    result = runFederationLogin(o.ctx, a, baseURL, &endpoints);
  } else {
    // A blank --email was already refused by the validation above, so an empty value here means
    // the flag was not given, and the user is prompted.
    std::string email = base::trimSpace(o.mode.email);
    if (email.empty()) {
      auto prompted = a.promptLine("Email");
      if (!prompted.ok()) return prompted.err();
      email = *prompted;
    }
    auto password = readLoginPassword(a, o.mode.passwordStdin);
    if (!password.ok()) return password.err();
    if (password->empty()) return base::newError("password required");
    // The capability is checked before the password leaves this process: a server that does not
    // offer headless login is never sent it.
    if (auto err = request::requirePublicServerCapability(o.ctx, a, baseURL, "auth.headless.login", "headless login")) {
      return err;
    }
    // The same resolver serves the login requests and a later revocation, so it is assigned to the
    // outer variable and not kept local to this branch.
    endpoints = request::discoverEndpoints(o.ctx, a.httpClient, baseURL);
    result = runLoginFlow(o.ctx, a, endpoints, baseURL, email, *password, root.tenantID, o.mode.otp);
  }
  if (!result.ok()) return result.err();
  const headlessAuthResponse& auth = *result;
  // A state name alone is not enough: without a non-blank token there is nothing to store, and
  // nothing to revoke either, so this return comes before the revoking helper exists.
  if (!auth.Session || isBlank(auth.Session->Token)) {
    return base::errorf("login did not issue a ready session; state=%s", auth.State);
  }
  // From the server's answer on, INT, TERM, HUP and QUIT are held back:
  // whatever ends the run, the session is stored with its record, or
  // revoked first. The waits for config.json's lock, and for a copy's,
  // end when one comes (the run then fails, revokes, and lets it act).
  base::heldSignals held;
  // Must come before the first check that can revoke. Each path below that reaches the store
  // releases it by hand, after the session is either stored or revoked.
  held.hold();
  // A session that cannot be kept is revoked: nobody could ever log it out.
  // Every return from here to the store goes through here.
  auto keptOrRevoked = [&](base::Error err) {
    // The original error is what the caller gets when revocation works. When that fails too, a CLI
    // error is rebuilt with its hints and the longer message, while any other error is wrapped so
    // its cause can still be found.
    if (auto revokeErr = revokeHeadlessSession(o.ctx, a, endpoints, baseURL, auth.Session->Token)) {
      // Both are said, the first with its hints.
      const std::string also = base::format(" (revoking the unsaved session failed too: %v)", revokeErr);
      if (const auto* cli = base::as<core::cliError>(err)) return core::newCLIError(cli->message() + also, cli->hints());
      return base::errorf("%w%s", err, also);
    }
    return err;
  };
  // Compares the tenant the server made active with the one asked for on the command line, before
  // anything is written, so a mismatch leaves the stored profile as it was.
  if (auto err = core::validateExpectedTenant(root.tenantID, auth.ActiveTenantID)) {
    // The mismatch is all that is said, whatever the revocation gives.
    (void)revokeHeadlessSession(o.ctx, a, endpoints, baseURL, auth.Session->Token);
    return err;
  }
  const std::string cookieName = core::firstNonEmpty(auth.Session->CookieName, request::defaultSessionCookieName);
  // A session that cannot travel in a Cookie header would fail every later request.
  core::headerMap probe;
  if (auto err = core::addCookie(probe, cookieName, base::trimSpace(auth.Session->Token))) {
    return keptOrRevoked(base::errorf("login refused the session the server issued: %w", err));
  }
  // Holds what later runs need to use the session, but not the token itself: that goes to the
  // token store, and the record carries its digest.
  core::profileConfig record;
  record.BaseURL = baseURL;
  record.CookieName = cookieName;
  record.IdentityID = auth.IdentityID;
  record.ActiveTenantID = auth.ActiveTenantID;
  record.SessionState = auth.State;
  record.SessionExpires = auth.Session->ExpiresAt;
  // The record names the token it was stored with: no other token under
  // the profile's name is ever taken for it.
  auto digest = core::tokenDigest(auth.Session->Token);
  if (!digest.ok()) return keptOrRevoked(digest.err());
  record.TokenSha256 = *digest;

  // The token is stored and config.json saved under the config lock, with
  // the terminating signals held back, so no other run and no signal comes
  // between the two: the record names the token stored for it. The new
  // config.json is written (flushed, not yet renamed) before the store, so
  // a full disk stops the login while the earlier session is still stored
  // and named. Only a failure adds a step.
  std::string storeName;
  // Both steps capture locals by reference, so this object must not be used after runLogin
  // returns. A failed set is returned as an error and leaves storeName empty.
  core::configEffect store{
      .apply = [&]() -> base::Error {
        auto name = local.tokens.set(o.ctx, profile, auth.Session->Token);
        if (!name.ok()) return name.err();
        storeName = *name;
        return base::Error();
      },
      // The rename failed after the store: the record still names the
      // token the store replaced, so the new one would never be used. It
      // goes again, on any host, before the lock is released.
      .undo = [&](const base::Error& err) { return local.tokens.removeAfterFailedSave(o.ctx, profile, err); },
  };
  auto saved = core::updateConfig(
      local.configDir,
      [&](core::configFile& cfg) {
        // The record is moved into the config here, so it must not be read after this point.
        cfg.setProfile(profile, std::move(record), a.now());
        return base::Error();
      },
      core::configWrite::writeFirst, store, a.errOut);
  // An error converts to true, so this is the failure branch: the token is not in use under the
  // profile and the session is revoked.
  if (saved) {
    // Revoked before a held signal ends the run: else the session would be
    // neither stored nor revoked.
    saved = keptOrRevoked(saved);
    held.release();
    return saved;
  }
  // Released before printing: token and record are both in place, so a signal that was held may
  // now end the run without losing the session.
  held.release();
  printLoginSuccess(a, baseURL, profile, storeName);
  return base::Error();
}

// ---- mode choice ----

base::Error validateCorviLoginModeOptions(const loginModeOptions& opts) {
  // A flag counts as given if it was present or has a non-blank value, so `--browser --email ""`
  // is a conflict, and `--email ""` alone gets the message about an empty value.
  bool emailGiven = opts.emailChanged || !isBlank(opts.email);
  bool otpGiven = opts.otpChanged || !isBlank(opts.otp);
  if (opts.browser && (opts.local || emailGiven || otpGiven || opts.passwordStdinChanged || opts.passwordStdin)) {
    return base::newError("--browser cannot be combined with --local, --email, --otp, or --password-stdin");
  }
  if (opts.emailChanged && isBlank(opts.email)) return base::newError("--email requires a non-empty value");
  if (opts.otpChanged && isBlank(opts.otp)) return base::newError("--otp requires a non-empty value");
  return base::Error();
}

base::Result<std::string> selectCorviLoginMode(const base::Context& ctx, core::app& a, const std::string& baseURL,
                                               const loginModeOptions& opts) {
  if (auto err = validateCorviLoginModeOptions(opts)) return err;
  // Any of the scriptable flags implies the password flow: `--otp 123456` without --local still
  // gives "local". A user who supplies credentials is thus not sent to a browser.
  bool localOnly = opts.emailChanged || opts.otpChanged || opts.passwordStdinChanged || !isBlank(opts.email) ||
                   !isBlank(opts.otp) || opts.passwordStdin;
  if (opts.local || localOnly) return std::string("local");
  if (opts.browser) return std::string("browser");
  // Reached when no flag decides. The server is asked only then, so an explicit choice works
  // without this request.
  auto oidc = serverAdvertisesUpstreamOIDCLogin(ctx, a, baseURL);
  if (!oidc.ok()) return oidc.err();
  return std::string(*oidc ? "browser" : "local");
}

base::Result<bool> serverAdvertisesUpstreamOIDCLogin(const base::Context& ctx, core::app& a,
                                                     const std::string& baseURL) {
  // The default mode comes from the public discovery document, read before the user has any
  // session.
  auto url = core::apiURL(baseURL, request::discoveryPath);
  if (!url.ok()) return url.err();
  auto fetched = request::fetchPublicDiscovery(ctx, a.httpClient, *url);
  if (fetched.err) return upstreamOIDCDiscoveryCLIError(fetched.err);
  // Capabilities are looked at only after the API major is accepted; a list from another major
  // might not mean the same.
  if (auto err = request::validatePublicDiscoveryAPIMajor(fetched.view)) return err;
  for (const auto& capability : fetched.view.Capabilities) {
    if (capability == "auth.upstream_oidc_login") return true;
  }
  // A readable document without the capability is a plain "no" and leads to the password flow,
  // whereas a failed fetch is an error and stops the login.
  return false;
}

// The cause's text decides whether the certificate hint is added. That hint goes first, ahead of
// the two general ones that are given in every case.
base::Error upstreamOIDCDiscoveryCLIError(const base::Error& err) {
  std::vector<std::string> hints;
  if (request::looksLikeTLSError(base::trimSpace(err.message()))) {
    hints.push_back(
        "the failure looks like TLS certificate validation; trust the issuing CA locally or set `SSL_CERT_FILE` "
        "to the local CA certificate");
  }
  hints.push_back("`corvi` checks `/api/v1/meta/discovery` before selecting the default login mode");
  hints.push_back("verify that the configured Corvane host is reachable");
  return core::newCLIError("could not determine the default Corvane login mode", std::move(hints));
}

// ---- password flow ----

base::Result<std::string> readLoginPassword(core::app& a, bool fromStdin) {
  // The terminal prompt returns its result as it is; the size bound and the newline stripping
  // below apply to standard input.
  if (!fromStdin) return a.promptSecret("Password");
  // One byte past the bound tells a password that is too long from one that
  // fits exactly; an endless source is never read further.
  auto data = base::readAtMost(*a.in, loginPasswordLimit + 1);
  if (!data.ok()) return data.err();
  // The bound is checked before line endings are stripped, so a trailing newline counts towards
  // it: a password of exactly the limit followed by a newline is refused.
  if (data->size() > loginPasswordLimit) {
    return core::newCLIError(base::format("password from standard input exceeds %d bytes", loginPasswordLimit));
  }
  // Piped input usually ends in a newline that is not part of the password: "pw\r\n" becomes "pw".
  // Only line endings are removed, so "pw \n" keeps its space.
  std::string password = std::move(data.value());
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

// Walks the server's states in the order they can follow each other. Each step replaces current,
// and the next test reads the new state, so one run may go from challenge_required through
// selection_required to ready_session. The order matters: a state that turns up after its own step
// has passed, such as a second challenge, ends as unsupported.
base::Result<headlessAuthResponse> runLoginFlow(const base::Context& ctx, core::app& a,
                                                const request::endpointResolver& resolver, const std::string& baseURL,
                                                const std::string& email, const std::string& password,
                                                const std::string& tenantID, const std::string& otp) {
  auto answer = postHeadless(ctx, a, resolver, baseURL, "auth.headless.login", loginRequest{email, password});
  if (answer.err) {
    // A second factor is asked for with 401; only that 401 goes on.
    const auto* status = base::as<core::httpStatusError>(answer.err);
    // A null status means the failure was not an HTTP answer at all. The state is read although
    // err is set, so this relies on the body being decoded for a 401 as well.
    if (status == nullptr || status->StatusCode != 401 || answer.data.State != "challenge_required") {
      return answer.err;
    }
  }
  headlessAuthResponse current = std::move(answer.data);
  if (current.State == "challenge_required") {
    // Checked before the user is asked for a code, so nobody types one for a server that cannot
    // take it.
    if (auto err = request::requirePublicServerCapability(ctx, a, baseURL, "auth.headless.second_factor",
                                                 "headless second factor")) {
      return err;
    }
    auto next = completeSecondFactor(ctx, a, resolver, baseURL, current, otp);
    if (!next.ok()) return next.err();
    current = std::move(next.value());
  }
  if (current.State == "selection_required") {
    if (auto err = request::requirePublicServerCapability(ctx, a, baseURL, "auth.headless.bootstrap", "headless bootstrap")) {
      return err;
    }
    auto next = selectTenant(ctx, a, resolver, baseURL, current, tenantID);
    if (!next.ok()) return next.err();
    current = std::move(next.value());
  }
  // Comes after both steps, since either of them can also answer that the account is blocked. The
  // server's reason is shown when there is one.
  if (current.State == "blocked") {
    if (!current.ReasonCode.empty()) return base::errorf("login blocked: %s", current.ReasonCode);
    return base::newError("login blocked");
  }
  if (current.State == "ready_session") return current;
  return base::errorf("unsupported auth state: %s", current.State);
}

base::Result<headlessAuthResponse> completeSecondFactor(const base::Context& ctx, core::app& a,
                                                        const request::endpointResolver& resolver,
                                                        const std::string& baseURL,
                                                        const headlessAuthResponse& current,
                                                        const std::string& otp) {
  // Without the challenge token the code could not be tied to this login, so the user is not
  // prompted at all.
  if (!current.Challenge || isBlank(current.Challenge->Token)) {
    return base::newError("second factor challenge token missing");
  }
  // A code from --otp is used without a prompt, which keeps scripted logins from waiting for
  // input.
  std::string code = base::trimSpace(otp);
  if (code.empty()) {
    auto prompted = a.promptLine("Second factor code");
    if (!prompted.ok()) return prompted.err();
    code = *prompted;
  }
  auto answer = postHeadless(ctx, a, resolver, baseURL, "auth.headless.second_factor",
                             secondFactorRequest{current.Challenge->Token, code});
  if (answer.err) return answer.err;
  return std::move(answer.data);
}

base::Result<headlessAuthResponse> selectTenant(const base::Context& ctx, core::app& a,
                                                const request::endpointResolver& resolver, const std::string& baseURL,
                                                const headlessAuthResponse& current, const std::string& tenantID) {
  // The token is checked first, so that a list of tenants is not shown for a choice that could not
  // be sent.
  if (!current.Bootstrap || isBlank(current.Bootstrap->Token)) {
    return base::newError("bootstrap token missing for tenant selection");
  }
  std::string tenant = base::trimSpace(tenantID);
  // An explicit tenant wins over the prompt. Without a terminal the chooser returns an empty
  // string, and the run fails with a message naming --tenant-id.
  if (tenant.empty()) tenant = chooseTenantInteractively(a, current.TenantCandidates);
  if (tenant.empty()) return base::newError("tenant selection required; pass --tenant-id");
  auto answer = postHeadless(ctx, a, resolver, baseURL, "auth.headless.bootstrap.select_tenant",
                             tenantSelectionRequest{current.Bootstrap->Token, tenant});
  if (answer.err) return answer.err;
  return std::move(answer.data);
}

std::string chooseTenantInteractively(core::app& a, const std::vector<tenantInfo>& candidates) {
  // An unset isTTY counts as no terminal. The empty string means "no choice", and selectTenant
  // turns it into an error; a failed prompt below ends the same way.
  if (!a.isTTY || !a.isTTY()) return "";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    (void)a.errOut->write(base::format("%d) %s [%s]\n", i + 1,
                                       core::firstNonEmpty(c.DisplayName, c.Name, c.TenantID), c.TenantID));
  }
  auto answer = a.promptLine("Tenant");
  if (!answer.ok()) return "";
  // A tenant id wins over a list number, candidate by candidate.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (*answer == candidates[i].TenantID || *answer == std::to_string(i + 1)) return candidates[i].TenantID;
  }
  // Text that matches no candidate is passed on as a tenant id, so the server decides on one that
  // was not listed.
  return *answer;
}

void printLoginSuccess(const core::app& a, const std::string& baseURL, const std::string& profile,
                       const std::string& storeName) {
  core::terminalUI ui = core::newOutputUI(a);
  // Colour also selects the layout: a titled block with fields, or else one plain line holding the
  // same host, profile and store.
  if (ui.color) {
    ui.printSuccess("Logged in", {{"Host", ui.paint(core::styleCyan, baseURL)},
                                  {"Profile", profile},
                                  {"Token store", storeName}});
    return;
  }
  (void)a.out->write(
      base::format("Logged in to %s as profile %s using %s token storage\n", baseURL, profile, storeName));
}

// ---- browser handoff ----

core::apiErrorHints federationLoginRequestError(std::string_view subject) {
  // The subject tells the start request from the poll in the message; the hints are the same for
  // both.
  return core::apiErrorHints{
      .subject = std::string(subject),
      .unauthorizedHint = "the browser handoff is invalid or expired; run `corvi login` again",
      .forbiddenMessage = "browser handoff was rejected",
      .forbiddenHint = "complete the browser login and confirm the displayed pairing code",
      .notFoundHint = "",
  };
}

headlessHandoffStartRequest newHeadlessHandoffStartRequest(std::string_view version) {
  std::string trimmed = base::trimSpace(version);
  // A version that is too long is dropped whole rather than cut, since a cut one could read as a
  // different version.
  if (trimmed.size() > maxAppVersionBytes) trimmed.clear();
  return {"corvi", "linux", trimmed};
}

// Accepts three digits, a dash and three digits: "123-456" passes, while "1234567" has the right
// length but fails at index 3. The code is printed to the terminal, so this also keeps control
// characters out of that line.
bool validHeadlessHandoffPairingCode(std::string_view code) {
  if (code.size() != 7) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    bool ok = i == 3 ? code[i] == '-' : (code[i] >= '0' && code[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

base::Duration boundedHeadlessHandoffPollInterval(std::int64_t seconds) {
  // The server's wish is kept within 1 to 30 seconds: 0 or a negative number gives 1, 5 stays 5,
  // and 90 gives 30. The lower bound prevents a busy loop.
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 1, 30));
}

base::Result<std::string> resolveHeadlessHandoffEntrypoint(const request::endpointResolver& resolver,
                                                           const std::string& baseURL, std::string_view id) {
  // A failed discovery travels inside the resolver and is reported here. Otherwise it would look
  // like a server that lacks the entrypoint.
  if (resolver.discoveryErr) return request::entrypointDiscoveryCLIError(resolver.discoveryErr);
  auto it = resolver.entries.find(std::string(id));
  // The entry has to match in full: a path, the POST method in any letter case, and the handoff
  // capability. There is no fallback to a built-in path.
  if (it != resolver.entries.end() && !isBlank(it->second.Href) &&
      base::toUpper(base::trimSpace(it->second.Method)) == "POST" &&
      it->second.Capability == "auth.headless.handoff") {
    return core::apiURL(baseURL, it->second.Href);
  }
  return core::newCLIError(
      base::format("this Corvane server does not expose the required browser handoff entrypoint %q", id),
      {base::format("expected a POST entrypoint with capability `%s`", "auth.headless.handoff"),
       "check `/api/v1/meta/entrypoints` or use `corvi login --local`"});
}

// Makes sure the URL about to be opened belongs to the configured server and to this very
// challenge. The tests go from form, to origin and path, to the fragment that carries the
// challenge id and the secret.
base::Error validateHeadlessHandoffVerificationURL(const std::string& baseURL, std::string_view challengeID,
                                                   std::string_view verificationURL) {
  auto base = base::url::parse(baseURL);
  if (!base.ok()) return base.err();
  auto parsed = base::url::parse(base::trimSpace(verificationURL));
  // User information is refused along with other schemes, because a name before the host can make
  // a URL look as if it led elsewhere.
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->user) {
    return base::newError("browser handoff returned an invalid verification URL");
  }
  const base::url::URL& u = *parsed;
  // Scheme and host must equal the configured ones, and the path must be exactly /login. A query
  // is refused even when empty, as in a bare trailing "?".
  if (u.scheme != base->scheme || u.host != base->host || u.path != "/login" || !u.rawPath.empty() ||
      !u.rawQuery.empty() || u.forceQuery) {
    return base::newError("browser handoff verification URL must stay on the configured Corvane login origin");
  }
  // The fragment is parsed like a query string. It must hold exactly two keys, each with one
  // value: the issued challenge id and a secret of at least 16 bytes. An extra key or a repeated
  // one is refused.
  auto fragment = base::url::parseQuery(u.fragment);
  auto bound = [&](const base::url::Values& v) {
    if (v.size() != 2) return false;
    auto id = v.find("handoffChallengeId");
    auto secret = v.find("handoffVerificationSecret");
    return id != v.end() && id->second.size() == 1 && id->second[0] == challengeID && secret != v.end() &&
           secret->second.size() == 1 && secret->second[0].size() >= 16;
  };
  if (!fragment.ok() || !bound(*fragment)) {
    return base::newError("browser handoff verification URL is not bound to the issued challenge");
  }
  return base::Error();
}

base::Result<base::TimePoint> validateHeadlessHandoffStart(const std::string& baseURL, base::TimePoint now,
                                                           const headlessHandoffResponse& start) {
  // Everything polling and display rely on is checked here once, so the code after it uses the id,
  // the poll secret and the pairing code without testing them again.
  if (start.State != "pending" || isBlank(start.ChallengeID) || isBlank(start.PollSecret) ||
      !validHeadlessHandoffPairingCode(start.PairingCode)) {
    return base::newError("browser handoff start returned an incomplete challenge");
  }
  auto expiry = base::parseRFC3339(base::trimSpace(start.ExpiresAt));
  // The expiry must lie after now and at most maxHandoffLifetime ahead. The parse result is tested
  // first, because the later comparisons read its value.
  if (!expiry.ok() || *expiry <= now || *expiry - now > maxHandoffLifetime) {
    return base::newError("browser handoff start returned an invalid expiry");
  }
  if (auto err = validateHeadlessHandoffVerificationURL(baseURL, start.ChallengeID, start.VerificationURL)) {
    return err;
  }
  return *expiry;
}

void showHeadlessHandoffInstructions(const base::Context& ctx, core::app& a, const headlessHandoffResponse& start) {
  // The browser opens exactly the text that was checked; the line shown
  // is the URL as the server sent it.
  bool opened = false;
  // Opening needs a terminal and an opener that is set. openURL returns an error, so the negation
  // makes success true; on failure the URL is printed for the user to open.
  if (a.isTTY && a.isTTY() && a.openURL) opened = !a.openURL(ctx, base::trimSpace(start.VerificationURL));
  if (opened) {
    (void)a.errOut->write("Opened the Corvane login in your browser.\n");
  } else {
    (void)a.errOut->write("Complete the Corvane login in a browser using this short-lived URL:\n" +
                          start.VerificationURL + "\n");
  }
  if (!isBlank(start.PairingCode)) {
    (void)a.errOut->write(base::format("Confirm pairing code: %s\n", start.PairingCode));
  }
  (void)a.errOut->write("Waiting for browser confirmation...\n");
}

// Sleeps for one interval, but never past the context's deadline: with 2 seconds left and an
// interval of 5 it sleeps 2 and reports the deadline, so no further poll is sent.
base::Error waitForFederationLoginPoll(const base::Context& ctx, base::Duration interval) {
  auto remaining = ctx.remaining();
  if (remaining && *remaining < interval) {
    std::this_thread::sleep_for(*remaining);
    return base::errDeadlineExceeded();
  }
  std::this_thread::sleep_for(interval);
  return base::Error();
}

base::Result<headlessAuthResponse> runFederationLogin(const base::Context& ctx, core::app& a,
                                                      const std::string& baseURL,
                                                      request::endpointResolver* discovered) {
  return runFederationLoginWithRuntime(ctx, a, baseURL, waitForFederationLoginPoll, discovered);
}

base::Result<headlessAuthResponse> runFederationLoginWithRuntime(const base::Context& ctx, core::app& a,
                                                                 const std::string& baseURL,
                                                                 federationLoginWait wait,
                                                                 request::endpointResolver* discovered) {
  // The wait step can be replaced by the caller; an empty one falls back to real sleeping.
  if (!wait) wait = waitForFederationLoginPoll;
  if (auto err = request::requirePublicServerCapability(ctx, a, baseURL, "auth.headless.handoff", "browser handoff login")) {
    return err;
  }
  request::endpointResolver resolver = request::discoverEndpoints(ctx, a.httpClient, baseURL);
  // Handed over before anything else can fail, so that the caller can revoke the session through
  // these endpoints once one is issued.
  if (discovered) *discovered = resolver;
  auto startURL = resolveHeadlessHandoffEntrypoint(resolver, baseURL, "auth.headless.handoff.start");
  if (!startURL.ok()) return startURL.err();
  // Both entrypoints are resolved before the start request, so a handoff is not begun that could
  // never be polled.
  auto pollURL = resolveHeadlessHandoffEntrypoint(resolver, baseURL, "auth.headless.handoff.poll");
  if (!pollURL.ok()) return pollURL.err();

  // The handoff takes a redirect answer as the answer and never follows it.
  core::httpClient client = a.httpClient.withoutRedirects();
  auto started = core::doJSON<headlessHandoffResponse>(ctx, client, "POST", *startURL, {},
                                                       newHeadlessHandoffStartRequest(core::buildVersion));
  if (started.err) {
    return core::apiStatusCLIErrorFromError(started.err, federationLoginRequestError("browser handoff start"));
  }
  const headlessHandoffResponse& start = started.data;
  // Nothing from the answer is shown or opened until this has passed.
  auto expiry = validateHeadlessHandoffStart(baseURL, a.now(), start);
  if (!expiry.ok()) return expiry.err();
  showHeadlessHandoffInstructions(ctx, a, start);

  base::Duration interval = boundedHeadlessHandoffPollInterval(start.PollAfterSeconds);
  // The deadline covers waits and requests together, so a slow poll cannot outlast the handoff.
  base::Context pollCtx = ctx.withTimeout(*expiry - a.now());
  // The same body goes with every poll; the poll secret, which is not shown to the user, goes with
  // the challenge id.
  headlessHandoffPollRequest pollBody{start.ChallengeID, start.PollSecret};
  for (;;) {
    if (*expiry <= a.now()) return handoffExpiredError();
    if (auto err = wait(pollCtx, interval)) return err;
    // Checked again after the wait, since the handoff may have run out during the sleep; the poll
    // would then be pointless.
    if (*expiry <= a.now()) return handoffExpiredError();
    auto polled = core::doJSON<headlessHandoffResponse>(pollCtx, client, "POST", *pollURL, {}, pollBody);
    if (polled.err) {
      return core::apiStatusCLIErrorFromError(polled.err, federationLoginRequestError("browser handoff poll"));
    }
    const headlessHandoffResponse& poll = polled.data;
    // Comes before the state is looked at, so that an approval for another challenge is never
    // accepted.
    if (poll.ChallengeID != start.ChallengeID) {
      return base::newError("browser handoff poll returned a different challenge");
    }
    // The one state that keeps the loop going; each of the others ends it with an error or a
    // session.
    if (poll.State == "pending") continue;
    if (poll.State == "expired") return handoffExpiredError();
    if (poll.State == "consumed") {
      return base::newError("browser handoff was already consumed; run `corvi login` again");
    }
    if (poll.State != "approved") return base::newError("browser handoff returned an unsupported state");
    // An approval must carry a token, an identity and an active tenant. The tenant is later
    // compared with the expected one, and all three go into storing the session.
    if (!poll.Session || isBlank(poll.Session->Token) || isBlank(poll.IdentityID) || isBlank(poll.ActiveTenantID)) {
      return base::newError("browser handoff approval did not issue a complete session");
    }
    // Rebuilt as the response the password flow gives, so runLogin handles both modes with the
    // same code from here on.
    headlessAuthResponse result;
    result.State = "ready_session";
    result.IdentityID = poll.IdentityID;
    result.ActiveTenantID = poll.ActiveTenantID;
    result.Session = poll.Session;
    return result;
  }
}

}  // namespace corvi::session
