#include "cmd/corvi/mcp/emergencyassessment.h"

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

const char* const emergencyGateNames[] = {
    "exactDigestsVerified", "signatureVerified",       "attestationVerified",   "runtimeOnly",
    "deploymentPlanReady",  "canaryPassed",            "externalApprovalGranted", "primaryReadbackPassed",
    "stateChanged",         "rollbackAllowed"};

// Arguments with the gates given as a string of ten 0/1 digits in schema order.
Value emergencyArgs(const std::string& phase, const std::string& gates) {
  Value args{{"phase", phase}};
  for (std::size_t i = 0; i < 10; ++i) args[emergencyGateNames[i]] = gates.at(i) == '1';
  return args;
}

struct emergencyAdvice {
  std::string activation;
  std::string recoveryMode;
  std::string explanation;
  std::vector<std::string> steps;
};

const std::map<std::string, emergencyAdvice>& expectedEmergencyAdvice() {
  static const std::map<std::string, emergencyAdvice> advice{
      {"immutable_identity_required",
       {"forbidden", "none",
        "The handoff is not bound to exact source, target, manifest, and evidence digests. No later gate can make a "
        "mutable reference safe.",
        {"Obtain immutable source and target image digests plus the canonical manifest and evidence digests.",
         "Restart verification from the separately trusted verifier."}}},
      {"supply_chain_verification_required",
       {"forbidden", "none",
        "The separately trusted signature and attestation gates are incomplete or red. Do not start the target "
        "image.",
        {"Verify the image signature, detached manifest bundle, and OCI attestation with the pinned public key and "
         "trusted registry CA.",
         "Reject wrong-key, wrong-digest, unknown-field, or mismatched-attestation results instead of using a force "
         "flag."}}},
      {"normal_update_required",
       {"forbidden", "none",
        "The verified artifact is not proven state-neutral. Emergency Release is unavailable for schema, Product "
        "Release, config, storage, DEB, RPM, or standalone changes.",
        {"Use the normal deployment plan, backup, update, and recovery workflow.",
         "Treat schema-changing recovery as forward recovery or a planned full restore, never as a reversible "
         "binary swap."}}},
      {"live_plan_required",
       {"forbidden", "none",
        "Supply-chain verification passed, but the exact target has not proven compatibility with the live "
        "persisted state.",
        {"Run matching-version corvadm deployment plan with the exact target digest and verified emergency "
         "manifest.",
         "Stop on any action or blocker; do not edit the manifest or persisted state."}}},
      {"canary_required",
       {"forbidden", "none",
        "The target plan is ready, but health, fresh API/browser sessions, and the problem smoke have not produced "
        "passing digest-bound evidence.",
        {"Run the fixed Canary against an isolated or designated canary environment with a trusted CA and "
         "mode-0600 credentials file.",
         "Keep credentials and cookies out of CanaryEvidence and support output."}}},
      {"forward_recovery_or_restore",
       {"not_applicable", "forward_recovery_or_full_restore",
        "Persistent identity or state changed after the verified plan. A source-image switch is no longer a safe "
        "recovery path.",
        {"Continue with a compatible forward image, or restore database, storage, encrypted config, and runtime key "
         "from one verified set.",
         "Do not infer safety from migrates=false, green health, or source-image availability."}}},
      {"binary_switch_eligible",
       {"not_applicable", "exact_source_binary_switch",
        "The supplied observations say the live plan still permits the exact source digest and no persistent state "
        "changed. Infrastructure must still bind and execute the switch explicitly.",
        {"Reverify source digest, active target digest, manifest digest, and rollbackToSource immediately before "
         "the switch.",
         "Switch only the affected runtime pin and repeat Readiness plus fresh API/browser sessions."}}},
      {"binary_switch_not_allowed",
       {"not_applicable", "forward_recovery_or_full_restore",
        "The newly executed live deployment plan does not allow a switch to the exact source digest.",
        {"Keep the compatible target selected and investigate forward recovery.",
         "Use a complete verified restore only when the plan and incident decision require it."}}},
      {"awaiting_external_approval",
       {"forbidden", "none",
        "Verification, live plan, and Canary passed, but automation cannot approve its own production activation.",
        {"Request explicit infrastructure approval bound to environment, target image digest, manifest digest, and "
         "CanaryEvidence digest.",
         "Keep the source image available and do not move stable or latest tags."}}},
      {"external_activation_handoff_ready",
       {"external_infrastructure_only", "none",
        "All reported pre-activation gates and the external approval are present. This tool still cannot switch a "
        "production pin.",
        {"Have infrastructure change only the affected runtime pin to the exact target digest.",
         "Immediately run a new primary readback for at least 300 seconds."}}},
      {"primary_readback_complete",
       {"already_activated", "none",
        "The supplied evidence says activation and the primary readback succeeded. Retention and later rollback "
        "still require the live digest-bound plan.",
        {"Retain the exact source image and baseline evidence for the documented support period.",
         "Monitor normal Readiness and repeat a live deployment plan before any source-image switch."}}},
      {"primary_readback_required",
       {"already_activated", "none",
        "The target was approved and activated, but the primary environment has not completed its observation "
        "window.",
        {"Run the primary readback for at least 300 seconds against the exact active target digest.",
         "Confirm Readiness, unchanged Product Release identity, new API/browser sessions, and the problem smoke."}}},
  };
  return advice;
}

const std::vector<std::string> emergencyStops{
    "This assessment only classifies supplied observations. It does not verify a signature, inspect an image, "
    "approve production, or change a pin.",
    "Never provide credentials, private signing keys, cookies, manifest secrets, or raw customer logs as MCP "
    "arguments.",
    "Never disable TLS verification or use a tag where an immutable digest is required."};

struct emergencyTest : ::testing::Test {
  testsupport::testApp t;

  std::pair<Value, std::string> call(const std::string& name, const Value& args) {
    auto server = newCorviMCPServer(t.commandEnv(), {emergencyReleaseTools});
    EXPECT_FALSE(server->startupErr) << server->startupErr.message();
    auto result = server->registry.Call(base::Context::background(), name, args);
    if (!result.ok()) return {nullptr, "error: " + safeMCPError(result.err())};
    // Skill texts are Markdown, the assessments JSON objects.
    if (result->data.starts_with("{")) return {Value::parse(result->data), result->data};
    return {nullptr, result->data};
  }
};

TEST_F(emergencyTest, RegistersTheSkillAndTheClassifierReadOnly) {
  auto server = newCorviMCPServer(t.commandEnv(), {emergencyReleaseTools});
  ASSERT_FALSE(server->startupErr) << server->startupErr.message();
  ASSERT_EQ(server->tools.size(), 2u);
  const auto& assess = server->tools[0];
  const auto& skill = server->tools[1];
  EXPECT_EQ(assess.Name, "corvane_emergency_release_assess");
  EXPECT_EQ(assess.Title, "Assess an Emergency Release Handoff");
  EXPECT_EQ(assess.Description,
            "Classify operator-reported Emergency Release gates without verifying artifacts, granting approval, or "
            "changing a deployment pin.");
  Value required = Value::array({"phase"});
  for (const char* gate : emergencyGateNames) {
    required.push_back(gate);
    EXPECT_EQ(assess.InputSchema["properties"][gate]["type"], "boolean") << gate;
  }
  EXPECT_EQ(assess.InputSchema["required"], required);
  EXPECT_EQ(assess.InputSchema["properties"]["externalApprovalGranted"]["description"],
            "Whether infrastructure explicitly approved the environment, target, manifest, and CanaryEvidence "
            "digests. This input records an external decision; the tool cannot grant it.");
  EXPECT_EQ(assess.InputSchema["properties"]["phase"],
            Value::parse(R"({"type":"string","enum":["pre_activation","post_activation","rollback"],)"
                         R"("description":"Current handoff phase."})"));
  EXPECT_EQ(assess.InputSchema["additionalProperties"], false);
  EXPECT_EQ(skill.Name, "corvane_emergency_release_skill");
  EXPECT_EQ(skill.Title, "Corvane Emergency Release Skill");
  EXPECT_EQ(skill.Description,
            "Return the detailed signed runtime-only OCI hotfix, canary, approval, readback, and recovery workflow.");
  for (const auto& tool : server->tools) {
    EXPECT_FALSE(tool.Mutating) << tool.Name;
    EXPECT_FALSE(tool.RequiresApproval) << tool.Name;
    EXPECT_FALSE(tool.OutputSchema) << tool.Name;
  }

  std::string runbook;
  for (const auto& doc : builtinSkills()) {
    if (doc.ID == "emergency-release") runbook = doc.Content;
  }
  ASSERT_FALSE(runbook.empty());
  EXPECT_EQ(call("corvane_emergency_release_skill", Value::object()).second, runbook);
  EXPECT_EQ(call("corvane_emergency_release_skill", Value{{"phase", "rollback"}}).second,
            "error: arguments do not match inputSchema");
}

TEST_F(emergencyTest, FirstGateThatIsNotGreenDecides) {
  struct row {
    const char* phase;
    const char* gates;  // digests sig att runtime plan canary approval readback state rollback
    const char* classification;
  };
  const row rows[] = {
      {"pre_activation", "0000000000", "immutable_identity_required"},
      {"rollback", "0111111111", "immutable_identity_required"},
      {"post_activation", "1101111111", "supply_chain_verification_required"},
      {"pre_activation", "1011111111", "supply_chain_verification_required"},
      {"rollback", "1110111111", "normal_update_required"},
      {"post_activation", "1111011111", "live_plan_required"},
      {"rollback", "1111101111", "canary_required"},
      // Rollback looks at state first, then permission; never at approval or readback.
      {"rollback", "1111111111", "forward_recovery_or_restore"},
      {"rollback", "1111110001", "binary_switch_eligible"},
      {"rollback", "1111111100", "binary_switch_not_allowed"},
      {"post_activation", "1111110100", "awaiting_external_approval"},
      {"pre_activation", "1111110111", "awaiting_external_approval"},
      {"pre_activation", "1111111000", "external_activation_handoff_ready"},
      {"pre_activation", "1111111111", "external_activation_handoff_ready"},
      {"post_activation", "1111111100", "primary_readback_complete"},
      {"post_activation", "1111111011", "primary_readback_required"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.phase) + " " + r.gates);
    auto [got, text] = call("corvane_emergency_release_assess", emergencyArgs(r.phase, r.gates));
    ASSERT_TRUE(got.is_object()) << text;
    const auto& want = expectedEmergencyAdvice().at(r.classification);
    EXPECT_EQ(got["contractVersion"], "corvane-emergency-release-assessment/v1");
    EXPECT_EQ(got["classification"], r.classification);
    EXPECT_EQ(got["phase"], r.phase);
    EXPECT_EQ(got["activation"], want.activation);
    EXPECT_EQ(got["recoveryMode"], want.recoveryMode);
    EXPECT_EQ(got["explanation"], want.explanation);
    EXPECT_EQ(got["nextSteps"], Value(want.steps));
    EXPECT_EQ(got["stopConditions"], Value(emergencyStops));
  }
}

TEST_F(emergencyTest, ResultKeepsItsFieldOrderAndLowerCasesThePhase) {
  auto got = assessEmergencyRelease(emergencyArgs(" Post_ACTIVATION\t", "1111111100"));
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(got->Phase, "post_activation");
  auto encoded = base::json::marshal(*got);
  ASSERT_TRUE(encoded.ok());
  EXPECT_THAT(*encoded,
              ::testing::StartsWith(R"({"contractVersion":"corvane-emergency-release-assessment/v1",)"
                                    R"("classification":"primary_readback_complete","phase":"post_activation",)"
                                    R"("activation":"already_activated","recoveryMode":"none","explanation":")"));
  EXPECT_THAT(*encoded, ::testing::HasSubstr(R"("],"stopConditions":["This assessment only)"));
}

TEST_F(emergencyTest, ArgumentErrors) {
  Value extra = emergencyArgs("rollback", "1111111111");
  extra["force"] = true;
  Value missing = emergencyArgs("rollback", "1111111111");
  missing.erase("stateChanged");
  Value wrongType = emergencyArgs("rollback", "1111111111");
  wrongType["canaryPassed"] = "yes";
  for (const Value& args : {extra, missing, wrongType, emergencyArgs("Rollback", "1111111111"),
                            emergencyArgs("activation", "1111111111")}) {
    EXPECT_EQ(call("corvane_emergency_release_assess", args).second, "error: arguments do not match inputSchema")
        << args.dump();
  }

  struct row {
    Value args;
    const char* error;
    bool argumentError;
  };
  Value noPhase = emergencyArgs("rollback", "1111111111");
  noPhase.erase("phase");
  Value lastGateMissing = emergencyArgs("pre_activation", "1111111111");
  lastGateMissing.erase("rollbackAllowed");
  Value firstGateNull = emergencyArgs("pre_activation", "1111111111");
  firstGateNull["exactDigestsVerified"] = nullptr;
  Value twoBad = emergencyArgs("pre_activation", "1111111111");
  twoBad["signatureVerified"] = 1;
  twoBad.erase("canaryPassed");
  const row rows[] = {
      {noPhase, "phase is required", true},
      {emergencyArgs(" ", "1111111111"), "phase must be a non-empty string", true},
      {emergencyArgs("activation", "1111111111"), "phase must be pre_activation, post_activation, or rollback", false},
      {lastGateMissing, "rollbackAllowed is required", false},
      {firstGateNull, "exactDigestsVerified must be a boolean", false},
      {twoBad, "signatureVerified must be a boolean", false},  // gates are read in schema order
  };
  for (const auto& r : rows) {
    auto got = assessEmergencyRelease(r.args);
    ASSERT_FALSE(got.ok()) << r.args.dump();
    EXPECT_EQ(got.err().message(), r.error);
    EXPECT_EQ(safeMCPError(got.err()), r.argumentError ? r.error : "tool execution failed") << r.error;
  }
}

}  // namespace
}  // namespace corvi::mcp
