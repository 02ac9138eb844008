#include "cmd/corvi/mcp/assessment.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/text.h"
#include "cmd/corvi/core/runcommands.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/toolrow.h"
#include "cmd/corvi/mcp/transport.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

// What each classification sets, with its fixed texts.
struct deploymentClass {
  std::string_view classification;
  bool readyForLogin;
  std::string_view versionAction;
  std::string_view recoveryMode;
  std::string_view explanation;
  std::array<std::string_view, 3> steps;
};

constexpr deploymentClass deployReadyAuth{
    "ready_authentication_required", true, "keep_current", "none",
    "The server is ready. HTTP 401 now means the supplied account, session, or tenant context was not accepted; it "
    "is no longer a Product Release maintenance response.",
    {"Use the System Admin email and password from the protected bootstrap handoff or the configured secret manager.",
     "Run corvi login against the canonical HTTPS host, then verify corvi whoami and the System tenant context.",
     "Use the documented matching-version initial Admin password reset only if the bootstrap credential file was "
     "lost before handoff."}};

constexpr deploymentClass deployReady{
    "ready", true, "keep_current", "none",
    "Liveness and Readiness are healthy. The current release is eligible for a fresh System Admin login and normal "
    "authenticated corvi diagnostics.",
    {"Verify a fresh System Admin login and the authenticated bootstrap context.",
     "Move bootstrap credentials into the authorized secret manager and remove the one-time file only after the "
     "login succeeds.",
     "Do not regenerate bootstrap credentials on restart."}};

constexpr deploymentClass deployTLSTrust{
    "tls_trust_required", false, "keep_current", "diagnose_same_release",
    "The client cannot authenticate the server certificate. This does not prove that the server or Product Release "
    "failed.",
    {"Trust the issuing CA locally and point SSL_CERT_FILE to the CA certificate, not the server private key.",
     "Repeat corvi discovery and the dedicated health checks without an insecure TLS flag.",
     "Only classify Product Release after trusted transport succeeds."}};

constexpr deploymentClass deployRuntimeUnavailable{
    "runtime_unavailable", false, "diagnose_before_version_change", "diagnose_same_release",
    "The dedicated liveness endpoint is not healthy. Product Release status alone cannot distinguish a stopped "
    "process, listener problem, or startup failure.",
    {"Inspect only the matching installation channel with start.sh doctor, corvane-server-doctor, journalctl, or "
     "kubectl describe and logs.",
     "Confirm the configured host, listener, PostgreSQL reachability, encrypted config, and runtime-key references "
     "without printing their values.",
     "Do not recreate the database, tenant, admin user, configuration, or runtime key."}};

constexpr deploymentClass deployForwardRecovery{
    "forward_recovery_required", false, "provider_forward_fix_only", "forward_recovery_or_full_restore",
    "The target schema crossed a forward-only point of no return. An older binary is not a recovery path even if its "
    "image or package is still available.",
    {"Keep the exact staged target selected and use its matching corvadm deployment plan for read-only diagnosis.",
     "Apply only a provider-supplied compatible forward fix, or restore database, storage, encrypted config, and "
     "runtime key from one verified backup set.",
     "Do not start the source binary against the advanced database."}};

constexpr deploymentClass deployPreReadyAuth{
    "pre_ready_authentication_required", false, "keep_current", "diagnose_same_release",
    "The server is live but not ready. A normal login session is not available yet; HTTP 401 from an authenticated "
    "status command means that a session or protected bootstrap token was not supplied.",
    {"Do not keep retrying the login form while Readiness is blocked.",
     "Have the administrator pass the initial System API key through corvi --token-stdin without showing it to the "
     "agent or storing it in a profile.",
     "Watch the protected Product Release status and continue with the classification it reports."}};

constexpr deploymentClass deployRetryWait{
    "release_retry_wait", false, "keep_current", "wait_and_diagnose_same_release",
    "The current release scheduled a bounded retry. This status does not by itself require a different version.",
    {"Keep the current target selected and watch nextAttemptAt, component, phase, and stable action keys.",
     "Use the channel doctor plus the protected Product Release status; do not restart in a tight loop.",
     "Escalate if the same component remains pending without attempts or the status becomes blocked or failed."}};

constexpr deploymentClass deployBlocked{
    "release_blocked", false, "diagnose_before_version_change", "resolve_reported_contract",
    "A declared product or customer-owned conflict blocks the transition. Automatic retries and arbitrary version "
    "changes cannot resolve it safely.",
    {"Follow the stable owner area, reason key, and action key from the protected status.",
     "Resolve the conflict through the documented server contract and rerun the same target.",
     "Do not edit persisted rows or invent a corvadm apply command."}};

constexpr deploymentClass deployFailed{
    "release_failed", false, "provider_forward_fix_only", "target_plan_then_forward_fix_or_restore",
    "The running release cannot complete its declared contract. A new version is appropriate only when the provider "
    "names a compatible forward fix after reviewing the stable diagnostics.",
    {"Capture the stable status, component, action keys, target version, artifact digest, and schema transition "
     "fields without raw logs or secrets.",
     "Run the read-only deployment plan with corvadm from the exact target artifact if login or protected server "
     "status is unavailable.",
     "Use only a provider-supplied compatible forward fix; restore the complete verified backup set when the "
     "deployment plan requires restore."}};

constexpr deploymentClass deployMaintenance{
    "release_maintenance", false, "keep_current", "diagnose_same_release",
    "The server is live but intentionally not ready. A visible login page is not proof that authentication or "
    "business APIs are available.",
    {"Use /health/ready as the only traffic and login release criterion.",
     "Read the protected Product Release status with an existing session or the initial System API key through "
     "stdin.",
     "Keep the current release selected until the protected status identifies retry_wait, blocked, failed, or "
     "succeeded."}};

constexpr std::array<std::string_view, 2> deployStopConditions{
    "Do not print or request passwords, API keys, runtime keys, cookies, encrypted configuration, or backup "
    "contents.",
    "Do not disable TLS verification, edit the database directly, or use corvadm to bypass corvi authentication or "
    "tenancy."};

constexpr std::array<std::string_view, 10> deploySafeSupportData{
    "installation channel", "source and target versions", "immutable artifact digest", "health HTTP statuses",
    "stable Product Release status and error code", "component and action keys", "schema baseline",
    "minimum runtime baseline", "transition class", "point-of-no-return state"};

// The observations the rules read, already validated and lower-cased.
struct deploymentObservations {
  std::string operation;
  bool live = false;
  bool ready = false;
  bool tlsValidationFailed = false;
  bool pointOfNoReturnReached = false;
  std::int64_t loginHTTPStatus = 0;
  std::string releaseStatus;
  std::string errorCode;
  std::string transitionClass;
};

// The first rule that matches wins.
const deploymentClass& classifyDeployment(const deploymentObservations& o) {
  if (o.ready && o.loginHTTPStatus == 401) return deployReadyAuth;
  if (o.ready) return deployReady;
  if (o.tlsValidationFailed) return deployTLSTrust;
  if (!o.live) return deployRuntimeUnavailable;
  if (o.operation == "update" && o.pointOfNoReturnReached && o.transitionClass == "forward_only") {
    return deployForwardRecovery;
  }
  if (o.loginHTTPStatus == 401) return deployPreReadyAuth;
  if (o.releaseStatus == "retry_wait") return deployRetryWait;
  if (o.releaseStatus == "blocked") return deployBlocked;
  if (o.releaseStatus == "failed" || o.errorCode.find("component_failed") != std::string::npos) return deployFailed;
  return deployMaintenance;
}

base::Result<deploymentObservations> readDeploymentObservations(const Value& args) {
  deploymentObservations o;
  auto operation = requiredString(args, "operation");
  if (!operation.ok()) return operation.err();
  o.operation = base::toLower(*operation);
  if (o.operation != "first_install" && o.operation != "update") {
    return base::newError("operation must be first_install or update");
  }
  auto live = requiredBool(args, "live");
  if (!live.ok()) return live.err();
  auto ready = requiredBool(args, "ready");
  if (!ready.ok()) return ready.err();
  o.live = *live;
  o.ready = *ready;
  if (o.ready && !o.live) return base::newError("ready cannot be true when live is false");
  auto tls = optionalBool(args, "tlsValidationFailed", false);
  if (!tls.ok()) return tls.err();
  auto ponr = optionalBool(args, "pointOfNoReturnReached", false);
  if (!ponr.ok()) return ponr.err();
  o.tlsValidationFailed = *tls;
  o.pointOfNoReturnReached = *ponr;
  auto login = optionalInteger(args, "loginHttpStatus", 0);
  if (!login.ok()) return login.err();
  if (*login < 0 || *login > 599) return base::newError("loginHttpStatus must be between 0 and 599");
  o.loginHTTPStatus = *login;
  o.releaseStatus = base::toLower(optionalString(args, "releaseStatus", ""));
  o.errorCode = base::toLower(optionalString(args, "errorCode", ""));
  o.transitionClass = base::toLower(optionalString(args, "transitionClass", "unknown"));
  if (o.transitionClass != "unknown" && o.transitionClass != "compatible_expand" &&
      o.transitionClass != "forward_only") {
    return base::newError("transitionClass must be unknown, compatible_expand, or forward_only");
  }
  return o;
}

// The member `key`, or null when the arguments lack it (or are no object).
const Value* assessmentArgument(const Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

Value deploymentAssessSchema() {
  using mcpcontract::booleanSchema;
  using mcpcontract::enumSchema;
  using mcpcontract::stringSchema;
  return mcpcontract::inputSchema(
      {{"operation", enumSchema("Current operation. Use first_install for a new server or update for a staged "
                                "release change.",
                                {"first_install", "update"})},
       {"live", booleanSchema("Result from the dedicated /health/live endpoint. Do not copy the live field from an "
                              "older maintenance response.")},
       {"ready", booleanSchema("Whether the dedicated /health/ready endpoint returned HTTP 200.")}},
      {{"releaseStatus", stringSchema("Optional protected Product Release status such as retry_wait, blocked, "
                                      "failed, or succeeded.")},
       {"errorCode", stringSchema("Optional stable Product Release error code. Do not pass raw driver errors or log "
                                  "text.")},
       {"loginHttpStatus", mcpcontract::integerSchema("Optional HTTP status from a fresh login attempt. Use 0 when "
                                                      "no login was attempted.")},
       {"tlsValidationFailed", booleanSchema("Whether corvi or the browser rejected the issuing CA.")},
       {"transitionClass", enumSchema("Optional schema transition class reported by the deployment plan or "
                                      "protected status.",
                                      {"unknown", "compatible_expand", "forward_only"})},
       {"pointOfNoReturnReached", booleanSchema("Whether the protected status or deployment plan reports that the "
                                                "schema point of no return was reached.")}});
}

}  // namespace

base::Result<bool> requiredBool(const Value& args, std::string_view key) {
  const Value* v = assessmentArgument(args, key);
  if (v == nullptr) return base::newError(std::string(key) + " is required");
  if (!v->is_boolean()) return base::newError(std::string(key) + " must be a boolean");
  return v->get<bool>();
}

base::Result<bool> optionalBool(const Value& args, std::string_view key, bool fallback) {
  const Value* v = assessmentArgument(args, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return base::newError(std::string(key) + " must be a boolean");
  return v->get<bool>();
}

base::Result<std::int64_t> optionalInteger(const Value& args, std::string_view key, std::int64_t fallback) {
  const Value* v = assessmentArgument(args, key);
  if (v == nullptr) return fallback;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  } else if (v->is_number_float()) {
    double f = v->get<double>();
    // 2^63 is the first double past the range; -2^63 itself fits.
    if (std::isfinite(f) && std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
      return static_cast<std::int64_t>(f);
    }
  }
  return base::newError(std::string(key) + " must be an integer");
}

base::Result<deploymentAssessment> assessDeployment(const Value& args) {
  auto observed = readDeploymentObservations(args);
  if (!observed.ok()) return observed.err();
  const deploymentClass& c = classifyDeployment(*observed);
  deploymentAssessment out;
  out.ContractVersion = deploymentAssessmentContract;
  out.Classification = c.classification;
  out.Operation = observed->operation;
  out.ReadyForLogin = c.readyForLogin;
  out.VersionAction = c.versionAction;
  out.RecoveryMode = c.recoveryMode;
  out.Explanation = c.explanation;
  out.NextSteps.assign(c.steps.begin(), c.steps.end());
  out.StopConditions.assign(deployStopConditions.begin(), deployStopConditions.end());
  out.SafeSupportData.assign(deploySafeSupportData.begin(), deploySafeSupportData.end());
  return out;
}

std::vector<Tool> deploymentTools(const corviMCPServer& server) {
  std::vector<toolRow> rows;
  rows.push_back({.name = "corvane_deployment_skill",
                  .title = "Corvane Installation and Update Skill",
                  .description = "Return the detailed safe first-install, update, maintenance-diagnosis, and forward-recovery workflow.",
                  .handler = skillTextHandler("deployment")});
  rows.push_back({.name = "corvane_deployment_assess",
                  .title = "Assess Corvane Installation or Update State",
                  .description = "Classify non-secret health and Product Release observations and return fail-closed next steps without "
                                 "changing the server.",
                  .input = deploymentAssessSchema(),
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    auto assessed = assessDeployment(args);
                    if (assessed.ok()) {
                      for (auto& step : assessed->NextSteps) step = core::forThisRun(*env.a, *env.root, step);
                    }
                    return recordResult(assessed);
                  }});
  return toolsOf(server, std::move(rows));
}

}  // namespace corvi::mcp
