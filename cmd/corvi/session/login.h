// `corvi login`: the password flow (email, password, second factor, tenant
// choice) and the browser handoff, both ending in a session token kept in
// the persistent token store and the profile's record in config.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "base/json.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/discovery.h"

namespace corvi::session {

// The session a login issues, in both modes.
struct headlessSession {
  std::string Token;
  std::string CookieName;  // blank means "corvane-token"
  std::string ExpiresAt;   // kept as received
};
CORVI_JSON_RECORD(headlessSession, CORVI_JSON_FIELD(Token, "token"), CORVI_JSON_FIELD(CookieName, "cookieName"),
                  CORVI_JSON_FIELD(ExpiresAt, "expiresAt"))

struct headlessChallenge {
  // Goes back to the server as `challengeToken` beside the code digits. A blank value, even a
  // single space, ends the login with "second factor challenge token missing".
  std::string Token;
  std::string Type;
};
CORVI_JSON_RECORD(headlessChallenge, CORVI_JSON_FIELD(Token, "token"), CORVI_JSON_FIELD(Type, "type"))

struct headlessBootstrap {
  // Holds the place of a session while the tenant is undecided: it is sent as `bootstrapToken`
  // with the chosen tenant ID, and selection fails without it.
  std::string Token;
};
CORVI_JSON_RECORD(headlessBootstrap, CORVI_JSON_FIELD(Token, "token"))

struct tenantInfo {
  std::string TenantID;
  std::string Name;
  std::string DisplayName;
  std::string Role;
};
CORVI_JSON_RECORD(tenantInfo, CORVI_JSON_FIELD(TenantID, "tenantId"), CORVI_JSON_FIELD(Name, "name"),
                  CORVI_JSON_FIELD(DisplayName, "displayName"), CORVI_JSON_FIELD(Role, "role"))

struct headlessAuthResponse {
  // Picks the next step and is compared exactly: `challenge_required` leads to the second factor,
  // `selection_required` to the tenant choice, `ready_session` ends the flow and `blocked` fails
  // it. `Ready_Session` is refused as unsupported.
  std::string State;
  std::string IdentityID;
  std::string ActiveTenantID;
  std::vector<tenantInfo> TenantCandidates;
  // Appended to the error of a blocked login when present: `locked` gives "login blocked: locked",
  // none gives "login blocked".
  std::string ReasonCode;
  // Which of these three is filled depends on State, so test one before dereferencing it.
  std::optional<headlessSession> Session;
  std::optional<headlessBootstrap> Bootstrap;
  std::optional<headlessChallenge> Challenge;
};
CORVI_JSON_RECORD(headlessAuthResponse, CORVI_JSON_FIELD(State, "state"),
                  CORVI_JSON_FIELD(IdentityID, "identityId"), CORVI_JSON_FIELD(ActiveTenantID, "activeTenantId"),
                  CORVI_JSON_FIELD(TenantCandidates, "tenantCandidates"),
                  CORVI_JSON_FIELD(ReasonCode, "reasonCode"), CORVI_JSON_FIELD(Session, "session"),
                  CORVI_JSON_FIELD(Bootstrap, "bootstrap"), CORVI_JSON_FIELD(Challenge, "challenge"))

// The login flags that decide the mode.
struct loginModeOptions {
  bool local = false;
  bool browser = false;
  std::string email{};
  // Tells `--email ""` from no flag at all; the first is an error, the second leaves the mode
  // open.
  bool emailChanged = false;
  std::string otp{};
  bool otpChanged = false;
  bool passwordStdin = false;
  // Set by `--password-stdin=false` too, which still settles the mode on local and still conflicts
  // with `--browser`.
  bool passwordStdinChanged = false;
};

struct loginOptions : core::commandEnv {
  loginModeOptions mode;
};

std::unique_ptr<base::cli::Command> newLoginCommand(const core::commandEnv& env);
base::Error runLogin(const loginOptions& o);

// "local" or "browser".
base::Result<std::string> selectCorviLoginMode(const base::Context& ctx, core::app& a, const std::string& baseURL,
                                               const loginModeOptions& opts);
// The conflict with `--browser` is checked before blank values, so `--browser --email ""` reports
// the conflict and not the empty email.
base::Error validateCorviLoginModeOptions(const loginModeOptions& opts);
// Looks for the capability `auth.upstream_oidc_login`, which makes browser the default mode. A
// failed lookup is an error, not a silent fall back to local.
base::Result<bool> serverAdvertisesUpstreamOIDCLogin(const base::Context& ctx, core::app& a,
                                                     const std::string& baseURL);
base::Error upstreamOIDCDiscoveryCLIError(const base::Error& err);
// The most --password-stdin reads; a longer input is refused before any request.
inline constexpr std::size_t loginPasswordLimit = 65536;
// Strips the run of CR and LF at the end of standard input and nothing else, so blanks and inner
// line breaks stay part of the password. Empty input gives an empty password, not an error.
base::Result<std::string> readLoginPassword(core::app& a, bool fromStdin);

// Posts email and password, then follows the returned State through the two functions below.
// Blanks around `tenantID` and `otp` are trimmed before they are sent.
base::Result<headlessAuthResponse> runLoginFlow(const base::Context& ctx, core::app& a,
                                                const request::endpointResolver& resolver, const std::string& baseURL,
                                                const std::string& email, const std::string& password,
                                                const std::string& tenantID, const std::string& otp);
// Allows one attempt: a second `challenge_required` in the answer is an unsupported state, and a
// 401 here is a plain HTTP error.
base::Result<headlessAuthResponse> completeSecondFactor(const base::Context& ctx, core::app& a,
                                                        const request::endpointResolver& resolver,
                                                        const std::string& baseURL,
                                                        const headlessAuthResponse& current,
                                                        const std::string& otp);
base::Result<headlessAuthResponse> selectTenant(const base::Context& ctx, core::app& a,
                                                const request::endpointResolver& resolver, const std::string& baseURL,
                                                const headlessAuthResponse& current, const std::string& tenantID);
// An exact tenant ID wins over a list position, and an unlisted entry is returned trimmed. Without
// a terminal or any input the result is empty.
std::string chooseTenantInteractively(core::app& a, const std::vector<tenantInfo>& candidates);
void printLoginSuccess(const core::app& a, const std::string& baseURL, const std::string& profile,
                       const std::string& storeName);

// ---- browser handoff ----

struct headlessHandoffStartRequest {
  std::string DeviceName;
  std::string DevicePlatform;
  std::string AppVersion;
};
// Platform and version vanish from the body when empty, while the device name is sent regardless.
CORVI_JSON_RECORD(headlessHandoffStartRequest, CORVI_JSON_FIELD(DeviceName, "deviceName"),
                  CORVI_JSON_OMITEMPTY(DevicePlatform, "devicePlatform"),
                  CORVI_JSON_OMITEMPTY(AppVersion, "appVersion"))

struct headlessHandoffPollRequest {
  std::string ChallengeID;
  std::string PollSecret;
};
CORVI_JSON_RECORD(headlessHandoffPollRequest, CORVI_JSON_FIELD(ChallengeID, "challengeId"),
                  CORVI_JSON_FIELD(PollSecret, "pollSecret"))

struct headlessHandoffResponse {
  // Case matters here as well: `approved` completes the login, `APPROVED` is an unsupported state.
  std::string State;
  std::string ChallengeID;
  std::string PairingCode;
  std::string VerificationURL;
  std::string PollSecret;
  // Server input, so it passes through boundedHeadlessHandoffPollInterval before it is used as a
  // wait.
  std::int64_t PollAfterSeconds = 0;
  std::string IdentityID;
  std::string ActiveTenantID;
  std::string ExpiresAt;
  std::optional<headlessSession> Session;
};
CORVI_JSON_RECORD(headlessHandoffResponse, CORVI_JSON_FIELD(State, "state"),
                  CORVI_JSON_FIELD(ChallengeID, "challengeId"), CORVI_JSON_FIELD(PairingCode, "pairingCode"),
                  CORVI_JSON_FIELD(VerificationURL, "verificationUrl"), CORVI_JSON_FIELD(PollSecret, "pollSecret"),
                  CORVI_JSON_FIELD(PollAfterSeconds, "pollAfterSeconds"),
                  CORVI_JSON_FIELD(IdentityID, "identityId"), CORVI_JSON_FIELD(ActiveTenantID, "activeTenantId"),
                  CORVI_JSON_FIELD(ExpiresAt, "expiresAt"), CORVI_JSON_FIELD(Session, "session"))

// The wait between polls; the seam through which tests control time.
using federationLoginWait = std::function<base::Error(const base::Context& ctx, base::Duration interval)>;

// `discovered`, when given, gets the endpoints the handoff discovered, so
// that a session the login cannot keep is revoked through them.
base::Result<headlessAuthResponse> runFederationLogin(const base::Context& ctx, core::app& a,
                                                      const std::string& baseURL,
                                                      request::endpointResolver* discovered = nullptr);
// Waits before each poll, the first included, and rechecks the expiry after the wait. Approval is
// returned with State `ready_session`, so callers treat both login modes alike.
base::Result<headlessAuthResponse> runFederationLoginWithRuntime(const base::Context& ctx, core::app& a,
                                                                 const std::string& baseURL,
                                                                 federationLoginWait wait,
                                                                 request::endpointResolver* discovered = nullptr);
// Requires the method POST, ignoring case and surrounding blanks; an entry with GET counts as not
// exposed.
base::Result<std::string> resolveHeadlessHandoffEntrypoint(const request::endpointResolver& resolver,
                                                           const std::string& baseURL, std::string_view id);
// The expiry must lie after `now` and at most 16 minutes ahead.
base::Result<base::TimePoint> validateHeadlessHandoffStart(const std::string& baseURL, base::TimePoint now,
                                                           const headlessHandoffResponse& start);
// The URL must be the `/login` page on the origin of `baseURL`, with a fragment holding just the
// challenge ID and a verification secret.
base::Error validateHeadlessHandoffVerificationURL(const std::string& baseURL, std::string_view challengeID,
                                                   std::string_view verificationURL);
bool validHeadlessHandoffPairingCode(std::string_view code);
// Clamps to 1 to 30 seconds: 0 becomes 1, 120 becomes 30.
base::Duration boundedHeadlessHandoffPollInterval(std::int64_t seconds);
// A trimmed version longer than 40 characters is left out, not cut.
headlessHandoffStartRequest newHeadlessHandoffStartRequest(std::string_view version);
void showHeadlessHandoffInstructions(const base::Context& ctx, core::app& a, const headlessHandoffResponse& start);
base::Error waitForFederationLoginPoll(const base::Context& ctx, base::Duration interval);
core::apiErrorHints federationLoginRequestError(std::string_view subject);

}  // namespace corvi::session
