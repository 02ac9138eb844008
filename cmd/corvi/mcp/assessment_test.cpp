#include "cmd/corvi/mcp/assessment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;

struct deploymentAdvice {
  bool readyForLogin;
  std::string versionAction;
  std::string recoveryMode;
  std::string explanation;
  std::vector<std::string> steps;
};

// Written out here rather than read from the code: a changed word is a fault.
const std::map<std::string, deploymentAdvice>& expectedDeploymentAdvice() {
  static const std::map<std::string, deploymentAdvice> advice{
      {"ready_authentication_required",
       {true, "keep_current", "none",
        "The server is ready. HTTP 401 now means the supplied account, session, or tenant context was not accepted; "
        "it is no longer a Product Release maintenance response.",
        {"Use the System Admin email and password from the protected bootstrap handoff or the configured secret "
         "manager.",
         "Run corvi login against the canonical HTTPS host, then verify corvi whoami and the System tenant context.",
         "Use the documented matching-version initial Admin password reset only if the bootstrap credential file "
         "was lost before handoff."}}},
      {"ready",
       {true, "keep_current", "none",
        "Liveness and Readiness are healthy. The current release is eligible for a fresh System Admin login and "
        "normal authenticated corvi diagnostics.",
        {"Verify a fresh System Admin login and the authenticated bootstrap context.",
         "Move bootstrap credentials into the authorized secret manager and remove the one-time file only after the "
         "login succeeds.",
         "Do not regenerate bootstrap credentials on restart."}}},
      {"tls_trust_required",
       {false, "keep_current", "diagnose_same_release",
        "The client cannot authenticate the server certificate. This does not prove that the server or Product "
        "Release failed.",
        {"Trust the issuing CA locally and point SSL_CERT_FILE to the CA certificate, not the server private key.",
         "Repeat corvi discovery and the dedicated health checks without an insecure TLS flag.",
         "Only classify Product Release after trusted transport succeeds."}}},
      {"runtime_unavailable",
       {false, "diagnose_before_version_change", "diagnose_same_release",
        "The dedicated liveness endpoint is not healthy. Product Release status alone cannot distinguish a stopped "
        "process, listener problem, or startup failure.",
        {"Inspect only the matching installation channel with start.sh doctor, corvane-server-doctor, journalctl, "
         "or kubectl describe and logs.",
         "Confirm the configured host, listener, PostgreSQL reachability, encrypted config, and runtime-key "
         "references without printing their values.",
         "Do not recreate the database, tenant, admin user, configuration, or runtime key."}}},
      {"forward_recovery_required",
       {false, "provider_forward_fix_only", "forward_recovery_or_full_restore",
        "The target schema crossed a forward-only point of no return. An older binary is not a recovery path even "
        "if its image or package is still available.",
        {"Keep the exact staged target selected and use its matching corvadm deployment plan for read-only "
         "diagnosis.",
         "Apply only a provider-supplied compatible forward fix, or restore database, storage, encrypted config, "
         "and runtime key from one verified backup set.",
         "Do not start the source binary against the advanced database."}}},
      {"pre_ready_authentication_required",
       {false, "keep_current", "diagnose_same_release",
        "The server is live but not ready. A normal login session is not available yet; HTTP 401 from an "
        "authenticated status command means that a session or protected bootstrap token was not supplied.",
        {"Do not keep retrying the login form while Readiness is blocked.",
         "Have the administrator pass the initial System API key through corvi --token-stdin without showing it to "
         "the agent or storing it in a profile.",
         "Watch the protected Product Release status and continue with the classification it reports."}}},
      {"release_retry_wait",
       {false, "keep_current", "wait_and_diagnose_same_release",
        "The current release scheduled a bounded retry. This status does not by itself require a different "
        "version.",
        {"Keep the current target selected and watch nextAttemptAt, component, phase, and stable action keys.",
         "Use the channel doctor plus the protected Product Release status; do not restart in a tight loop.",
         "Escalate if the same component remains pending without attempts or the status becomes blocked or "
         "failed."}}},
      {"release_blocked",
       {false, "diagnose_before_version_change", "resolve_reported_contract",
        "A declared product or customer-owned conflict blocks the transition. Automatic retries and arbitrary "
        "version changes cannot resolve it safely.",
        {"Follow the stable owner area, reason key, and action key from the protected status.",
         "Resolve the conflict through the documented server contract and rerun the same target.",
         "Do not edit persisted rows or invent a corvadm apply command."}}},
      {"release_failed",
       {false, "provider_forward_fix_only", "target_plan_then_forward_fix_or_restore",
        "The running release cannot complete its declared contract. A new version is appropriate only when the "
        "provider names a compatible forward fix after reviewing the stable diagnostics.",
        {"Capture the stable status, component, action keys, target version, artifact digest, and schema "
         "transition fields without raw logs or secrets.",
         "Run the read-only deployment plan with corvadm from the exact target artifact if login or protected "
         "server status is unavailable.",
         "Use only a provider-supplied compatible forward fix; restore the complete verified backup set when the "
         "deployment plan requires restore."}}},
      {"release_maintenance",
       {false, "keep_current", "diagnose_same_release",
        "The server is live but intentionally not ready. A visible login page is not proof that authentication or "
        "business APIs are available.",
        {"Use /health/ready as the only traffic and login release criterion.",
         "Read the protected Product Release status with an existing session or the initial System API key through "
         "stdin.",
         "Keep the current release selected until the protected status identifies retry_wait, blocked, failed, or "
         "succeeded."}}},
  };
  return advice;
}

const std::vector<std::string> deploymentStopConditions{
    "Do not print or request passwords, API keys, runtime keys, cookies, encrypted configuration, or backup "
    "contents.",
    "Do not disable TLS verification, edit the database directly, or use corvadm to bypass corvi authentication or "
    "tenancy."};

const std::vector<std::string> deploymentSupportData{
    "installation channel", "source and target versions", "immutable artifact digest", "health HTTP statuses",
    "stable Product Release status and error code", "component and action keys", "schema baseline",
    "minimum runtime baseline", "transition class", "point-of-no-return state"};

struct deploymentTest : ::testing::Test {
  testsupport::testApp t;

  // The tool's answer as decoded JSON, or the text the agent would see.
  std::pair<Value, std::string> call(const std::string& name, const std::string& args) {
    auto server = newCorviMCPServer(t.commandEnv(), {deploymentTools});
    EXPECT_FALSE(server->startupErr) << server->startupErr.message();
    auto result = server->registry.Call(base::Context::background(), name, Value::parse(args));
    if (!result.ok()) return {nullptr, "error: " + safeMCPError(result.err())};
    // Skill texts are Markdown, the assessments JSON objects.
    if (result->data.starts_with("{")) return {Value::parse(result->data), result->data};
    return {nullptr, result->data};
  }
};

TEST_F(deploymentTest, RegistersTheSkillAndTheClassifierReadOnly) {
  auto server = newCorviMCPServer(t.commandEnv(), {deploymentTools});
  ASSERT_FALSE(server->startupErr) << server->startupErr.message();
  ASSERT_EQ(server->tools.size(), 2u);
  const auto& assess = server->tools[0];
  const auto& skill = server->tools[1];
  EXPECT_EQ(assess.Name, "corvane_deployment_assess");
  EXPECT_EQ(assess.Title, "Assess Corvane Installation or Update State");
  EXPECT_EQ(assess.Description,
            "Classify non-secret health and Product Release observations and return fail-closed next steps without "
            "changing the server.");
  EXPECT_EQ(assess.InputSchema["required"], Value::parse(R"(["operation","live","ready"])"));
  EXPECT_EQ(assess.InputSchema["properties"]["loginHttpStatus"]["type"], "integer");
  EXPECT_EQ(assess.InputSchema["properties"]["transitionClass"]["enum"],
            Value::parse(R"(["unknown","compatible_expand","forward_only"])"));
  EXPECT_EQ(skill.Name, "corvane_deployment_skill");
  EXPECT_EQ(skill.Title, "Corvane Installation and Update Skill");
  EXPECT_EQ(skill.Description,
            "Return the detailed safe first-install, update, maintenance-diagnosis, and forward-recovery workflow.");
  EXPECT_EQ(skill.InputSchema, Value::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  for (const auto& tool : server->tools) {
    EXPECT_FALSE(tool.Mutating) << tool.Name;
    EXPECT_FALSE(tool.RequiresApproval) << tool.Name;
    EXPECT_FALSE(tool.OutputSchema) << tool.Name;
  }

  std::string runbook;
  for (const auto& doc : builtinSkills()) {
    if (doc.ID == "deployment") runbook = doc.Content;
  }
  ASSERT_FALSE(runbook.empty());
  EXPECT_EQ(call("corvane_deployment_skill", "{}").second, runbook);
  EXPECT_EQ(call("corvane_deployment_skill", R"({"x":1})").second, "error: arguments do not match inputSchema");
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(deploymentTest, FirstMatchingRuleDecides) {
  struct row {
    const char* name;
    const char* args;
    const char* classification;
  };
  const row rows[] = {
      // 1: a ready server ignores everything else but a 401.
      {"ready with 401", R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":401,"tlsValidationFailed":true})",
       "ready_authentication_required"},
      {"ready with 401.0", R"({"operation":"first_install","live":true,"ready":true,"loginHttpStatus":401.0})",
       "ready_authentication_required"},
      // 2
      {"ready", R"({"operation":"update","live":true,"ready":true,"releaseStatus":"failed","pointOfNoReturnReached":true,"transitionClass":"forward_only"})",
       "ready"},
      // 3: TLS before liveness.
      {"tls", R"({"operation":"first_install","live":false,"ready":false,"tlsValidationFailed":true})",
       "tls_trust_required"},
      // 4
      {"not live", R"({"operation":"update","live":false,"ready":false,"releaseStatus":"failed","loginHttpStatus":401})",
       "runtime_unavailable"},
      // 5: before the pre-ready 401.
      {"forward only", R"({"operation":"update","live":true,"ready":false,"pointOfNoReturnReached":true,"transitionClass":"forward_only","loginHttpStatus":401})",
       "forward_recovery_required"},
      {"first install never forward", R"({"operation":"first_install","live":true,"ready":false,"pointOfNoReturnReached":true,"transitionClass":"forward_only"})",
       "release_maintenance"},
      {"compatible expand", R"({"operation":"update","live":true,"ready":false,"pointOfNoReturnReached":true,"transitionClass":"compatible_expand"})",
       "release_maintenance"},
      {"no point of no return", R"({"operation":"update","live":true,"ready":false,"transitionClass":"forward_only"})",
       "release_maintenance"},
      // 6
      {"pre-ready 401", R"({"operation":"update","live":true,"ready":false,"loginHttpStatus":401,"releaseStatus":"blocked"})",
       "pre_ready_authentication_required"},
      // 7: status rules before the error-code test.
      {"retry wait", R"({"operation":"update","live":true,"ready":false,"releaseStatus":"retry_wait","errorCode":"component_failed"})",
       "release_retry_wait"},
      {"retry wait any case", R"({"operation":"update","live":true,"ready":false,"releaseStatus":" Retry_Wait "})",
       "release_retry_wait"},
      // 8
      {"blocked", R"({"operation":"update","live":true,"ready":false,"releaseStatus":"BLOCKED","loginHttpStatus":403})",
       "release_blocked"},
      // 9
      {"failed", R"({"operation":"update","live":true,"ready":false,"releaseStatus":"failed"})", "release_failed"},
      {"component failed in a longer code", R"({"operation":"update","live":true,"ready":false,"errorCode":"RELEASE_COMPONENT_FAILED_42"})",
       "release_failed"},
      // 10
      {"succeeded but not ready", R"({"operation":"update","live":true,"ready":false,"releaseStatus":"succeeded"})",
       "release_maintenance"},
      {"bare live", R"({"operation":"first_install","live":true,"ready":false,"loginHttpStatus":0,"errorCode":"  "})",
       "release_maintenance"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto [got, text] = call("corvane_deployment_assess", r.args);
    ASSERT_TRUE(got.is_object()) << text;
    const auto& want = expectedDeploymentAdvice().at(r.classification);
    EXPECT_EQ(got["classification"], r.classification);
    EXPECT_EQ(got["operation"], Value::parse(r.args)["operation"]);
    EXPECT_EQ(got["readyForLogin"], want.readyForLogin);
    EXPECT_EQ(got["versionAction"], want.versionAction);
    EXPECT_EQ(got["recoveryMode"], want.recoveryMode);
    EXPECT_EQ(got["explanation"], want.explanation);
    EXPECT_EQ(got["nextSteps"], Value(want.steps));
    EXPECT_EQ(got["stopConditions"], Value(deploymentStopConditions));
    EXPECT_EQ(got["safeSupportData"], Value(deploymentSupportData));
  }
}

TEST_F(deploymentTest, ResultKeepsItsFieldOrderAndLowerCasesTheOperation) {
  auto got = assessDeployment(Value::parse(R"({"operation":" UPDATE ","live":true,"ready":true})"));
  ASSERT_TRUE(got.ok()) << got.err().message();
  auto encoded = base::json::marshal(*got);
  ASSERT_TRUE(encoded.ok());
  EXPECT_THAT(*encoded, ::testing::StartsWith(
                            R"({"contractVersion":"corvane-deployment-assessment/v1","classification":"ready",)"
                            R"("operation":"update","readyForLogin":true,"versionAction":"keep_current",)"
                            R"("recoveryMode":"none","explanation":"Liveness and Readiness are healthy.)"));
  EXPECT_THAT(*encoded, ::testing::HasSubstr(R"(],"stopConditions":[)"));
  EXPECT_THAT(*encoded, ::testing::EndsWith(R"("transition class","point-of-no-return state"]})"));

  auto upper = assessDeployment(Value::parse(
      R"({"operation":"Update","live":true,"ready":false,"pointOfNoReturnReached":true,"transitionClass":"FORWARD_ONLY"})"));
  ASSERT_TRUE(upper.ok()) << upper.err().message();
  EXPECT_EQ(upper->Classification, "forward_recovery_required");
}

TEST_F(deploymentTest, ArgumentErrors) {
  struct row {
    const char* args;
    const char* error;
  };
  // What the agent sees through the registry: schema failures first, then
  // the classifier's own checks as plain errors.
  const row viaRegistry[] = {
      {R"({"live":true,"ready":true})", "arguments do not match inputSchema"},
      {R"({"operation":"Update","live":true,"ready":true})", "arguments do not match inputSchema"},
      {R"({"operation":"update","live":"true","ready":true})", "arguments do not match inputSchema"},
      {R"({"operation":"update","live":true,"ready":true,"extra":1})", "arguments do not match inputSchema"},
      {R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":401.5})", "arguments do not match inputSchema"},
      {R"({"operation":"update","live":true,"ready":true,"transitionClass":"later"})", "arguments do not match inputSchema"},
      {R"({"operation":"update","live":false,"ready":true})", "tool execution failed"},
      {R"({"operation":"update","live":true,"ready":false,"loginHttpStatus":600})", "tool execution failed"},
      {R"({"operation":"update","live":true,"ready":false,"loginHttpStatus":-1})", "tool execution failed"},
  };
  for (const auto& r : viaRegistry) {
    EXPECT_EQ(call("corvane_deployment_assess", r.args).second, std::string("error: ") + r.error) << r.args;
  }

  // The classifier itself, for input the schema would not let through.
  const row direct[] = {
      {R"({"live":true,"ready":true})", "operation is required"},
      {R"({"operation":"  ","live":true,"ready":true})", "operation must be a non-empty string"},
      {R"({"operation":7,"live":true,"ready":true})", "operation must be a non-empty string"},
      {R"({"operation":"install","live":true,"ready":true})", "operation must be first_install or update"},
      {R"({"operation":"update","ready":true})", "live is required"},
      {R"({"operation":"update","live":true})", "ready is required"},
      {R"({"operation":"update","live":1,"ready":true})", "live must be a boolean"},
      {R"({"operation":"update","live":true,"ready":null})", "ready must be a boolean"},
      {R"({"operation":"update","live":false,"ready":true})", "ready cannot be true when live is false"},
      {R"({"operation":"update","live":true,"ready":true,"tlsValidationFailed":"no"})", "tlsValidationFailed must be a boolean"},
      {R"({"operation":"update","live":true,"ready":true,"pointOfNoReturnReached":0})", "pointOfNoReturnReached must be a boolean"},
      {R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":"401"})", "loginHttpStatus must be an integer"},
      {R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":null})", "loginHttpStatus must be an integer"},
      {R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":true})", "loginHttpStatus must be an integer"},
      {R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":200.25})", "loginHttpStatus must be an integer"},
      {R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":9223372036854775808})", "loginHttpStatus must be an integer"},
      {R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":1e19})", "loginHttpStatus must be an integer"},
      {R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":9223372036854775807})", "loginHttpStatus must be between 0 and 599"},
      {R"({"operation":"update","live":true,"ready":true,"loginHttpStatus":-9.2233720368547758e18})", "loginHttpStatus must be between 0 and 599"},
      {R"({"operation":"update","live":true,"ready":true,"transitionClass":"backward"})", "transitionClass must be unknown, compatible_expand, or forward_only"},
  };
  for (const auto& r : direct) {
    auto got = assessDeployment(Value::parse(r.args));
    ASSERT_FALSE(got.ok()) << r.args;
    EXPECT_EQ(got.err().message(), r.error) << r.args;
  }
  // Only the operation reader's failures are argument errors the agent sees verbatim.
  EXPECT_EQ(safeMCPError(assessDeployment(Value::parse(R"({"live":true})")).err()), "operation is required");
  EXPECT_EQ(safeMCPError(assessDeployment(Value::parse(R"({"operation":"update"})")).err()), "tool execution failed");

  for (const char* boundary : {"0", "599", "599.0", "-0.0"}) {
    auto got = assessDeployment(Value::parse(
        std::string(R"({"operation":"update","live":true,"ready":false,"loginHttpStatus":)") + boundary + "}"));
    EXPECT_TRUE(got.ok()) << boundary;
  }
  EXPECT_FALSE(assessDeployment(Value(nullptr)).ok());
}

}  // namespace
}  // namespace corvi::mcp
