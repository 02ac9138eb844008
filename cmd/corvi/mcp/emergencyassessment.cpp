#include "cmd/corvi/mcp/emergencyassessment.h"

#include <array>

#include "base/text.h"
#include "cmd/corvi/mcp/assessment.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/toolrow.h"
#include "cmd/corvi/mcp/transport.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

struct emergencyClass {
  std::string_view classification;
  std::string_view activation;
  std::string_view recoveryMode;
  std::string_view explanation;
  std::array<std::string_view, 2> steps;
};

constexpr emergencyClass emergencyImmutableIdentity{
    "immutable_identity_required", "forbidden", "none",
    "The handoff is not bound to exact source, target, manifest, and evidence digests. No later gate can make a "
    "mutable reference safe.",
    {"Obtain immutable source and target image digests plus the canonical manifest and evidence digests.",
     "Restart verification from the separately trusted verifier."}};

constexpr emergencyClass emergencySupplyChain{
    "supply_chain_verification_required", "forbidden", "none",
    "The separately trusted signature and attestation gates are incomplete or red. Do not start the target image.",
    {"Verify the image signature, detached manifest bundle, and OCI attestation with the pinned public key and "
     "trusted registry CA.",
     "Reject wrong-key, wrong-digest, unknown-field, or mismatched-attestation results instead of using a force "
     "flag."}};

constexpr emergencyClass emergencyNormalUpdate{
    "normal_update_required", "forbidden", "none",
    "The verified artifact is not proven state-neutral. Emergency Release is unavailable for schema, Product "
    "Release, config, storage, DEB, RPM, or standalone changes.",
    {"Use the normal deployment plan, backup, update, and recovery workflow.",
     "Treat schema-changing recovery as forward recovery or a planned full restore, never as a reversible binary "
     "swap."}};

constexpr emergencyClass emergencyLivePlan{
    "live_plan_required", "forbidden", "none",
    "Supply-chain verification passed, but the exact target has not proven compatibility with the live persisted "
    "state.",
    {"Run matching-version corvadm deployment plan with the exact target digest and verified emergency manifest.",
     "Stop on any action or blocker; do not edit the manifest or persisted state."}};

constexpr emergencyClass emergencyCanary{
    "canary_required", "forbidden", "none",
    "The target plan is ready, but health, fresh API/browser sessions, and the problem smoke have not produced "
    "passing digest-bound evidence.",
    {"Run the fixed Canary against an isolated or designated canary environment with a trusted CA and mode-0600 "
     "credentials file.",
     "Keep credentials and cookies out of CanaryEvidence and support output."}};

constexpr emergencyClass emergencyForwardRecovery{
    "forward_recovery_or_restore", "not_applicable", "forward_recovery_or_full_restore",
    "Persistent identity or state changed after the verified plan. A source-image switch is no longer a safe "
    "recovery path.",
    {"Continue with a compatible forward image, or restore database, storage, encrypted config, and runtime key "
     "from one verified set.",
     "Do not infer safety from migrates=false, green health, or source-image availability."}};

constexpr emergencyClass emergencyBinarySwitchEligible{
    "binary_switch_eligible", "not_applicable", "exact_source_binary_switch",
    "The supplied observations say the live plan still permits the exact source digest and no persistent state "
    "changed. Infrastructure must still bind and execute the switch explicitly.",
    {"Reverify source digest, active target digest, manifest digest, and rollbackToSource immediately before the "
     "switch.",
     "Switch only the affected runtime pin and repeat Readiness plus fresh API/browser sessions."}};

constexpr emergencyClass emergencyBinarySwitchNotAllowed{
    "binary_switch_not_allowed", "not_applicable", "forward_recovery_or_full_restore",
    "The newly executed live deployment plan does not allow a switch to the exact source digest.",
    {"Keep the compatible target selected and investigate forward recovery.",
     "Use a complete verified restore only when the plan and incident decision require it."}};

constexpr emergencyClass emergencyAwaitingApproval{
    "awaiting_external_approval", "forbidden", "none",
    "Verification, live plan, and Canary passed, but automation cannot approve its own production activation.",
    {"Request explicit infrastructure approval bound to environment, target image digest, manifest digest, and "
     "CanaryEvidence digest.",
     "Keep the source image available and do not move stable or latest tags."}};

constexpr emergencyClass emergencyHandoffReady{
    "external_activation_handoff_ready", "external_infrastructure_only", "none",
    "All reported pre-activation gates and the external approval are present. This tool still cannot switch a "
    "production pin.",
    {"Have infrastructure change only the affected runtime pin to the exact target digest.",
     "Immediately run a new primary readback for at least 300 seconds."}};

constexpr emergencyClass emergencyReadbackComplete{
    "primary_readback_complete", "already_activated", "none",
    "The supplied evidence says activation and the primary readback succeeded. Retention and later rollback still "
    "require the live digest-bound plan.",
    {"Retain the exact source image and baseline evidence for the documented support period.",
     "Monitor normal Readiness and repeat a live deployment plan before any source-image switch."}};

constexpr emergencyClass emergencyReadbackRequired{
    "primary_readback_required", "already_activated", "none",
    "The target was approved and activated, but the primary environment has not completed its observation window.",
    {"Run the primary readback for at least 300 seconds against the exact active target digest.",
     "Confirm Readiness, unchanged Product Release identity, new API/browser sessions, and the problem smoke."}};

constexpr std::array<std::string_view, 3> emergencyStopConditions{
    "This assessment only classifies supplied observations. It does not verify a signature, inspect an image, "
    "approve production, or change a pin.",
    "Never provide credentials, private signing keys, cookies, manifest secrets, or raw customer logs as MCP "
    "arguments.",
    "Never disable TLS verification or use a tag where an immutable digest is required."};

// The gates in the order they are read and listed in the schema.
enum emergencyGate : std::size_t {
  exactDigestsVerified,
  signatureVerified,
  attestationVerified,
  runtimeOnly,
  deploymentPlanReady,
  canaryPassed,
  externalApprovalGranted,
  primaryReadbackPassed,
  stateChanged,
  rollbackAllowed,
  emergencyGateCount
};

struct emergencyGateProperty {
  std::string_view name;
  std::string_view description;
};

constexpr std::array<emergencyGateProperty, emergencyGateCount> emergencyGateProperties{{
    {"exactDigestsVerified",
     "Whether source image, target image, manifest, and evidence use the exact immutable digests."},
    {"signatureVerified", "Whether the separately trusted verifier accepted the image and detached manifest signature."},
    {"attestationVerified", "Whether the separately trusted verifier accepted the OCI attestation for the same manifest."},
    {"runtimeOnly",
     "Whether the verified manifest declares stateChangeClass runtime_only and unchanged Product Release, schema, "
     "config, and storage contracts."},
    {"deploymentPlanReady",
     "Whether matching-version corvadm returned a ready live deployment plan for the exact target digest and "
     "manifest."},
    {"canaryPassed",
     "Whether the fixed health, login, browser, and problem smokes produced passing digest-bound CanaryEvidence."},
    {"externalApprovalGranted",
     "Whether infrastructure explicitly approved the environment, target, manifest, and CanaryEvidence digests. This "
     "input records an external decision; the tool cannot grant it."},
    {"primaryReadbackPassed",
     "Whether the activated primary completed the required readback window with new API and browser sessions."},
    {"stateChanged",
     "Whether Product Release identity, schema, transition digest, config, or storage changed after the verified "
     "plan."},
    {"rollbackAllowed",
     "Whether a newly executed deployment plan still reports rollbackToSource.allowed true for the exact source "
     "digest."},
}};

using emergencyGates = std::array<bool, emergencyGateCount>;

// The first rule that matches wins; the gates are taken as reported.
const emergencyClass& classifyEmergencyRelease(std::string_view phase, const emergencyGates& g) {
  if (!g[exactDigestsVerified]) return emergencyImmutableIdentity;
  if (!g[signatureVerified] || !g[attestationVerified]) return emergencySupplyChain;
  if (!g[runtimeOnly]) return emergencyNormalUpdate;
  if (!g[deploymentPlanReady]) return emergencyLivePlan;
  if (!g[canaryPassed]) return emergencyCanary;
  if (phase == "rollback") {
    if (g[stateChanged]) return emergencyForwardRecovery;
    if (g[rollbackAllowed]) return emergencyBinarySwitchEligible;
    return emergencyBinarySwitchNotAllowed;
  }
  if (!g[externalApprovalGranted]) return emergencyAwaitingApproval;
  if (phase == "pre_activation") return emergencyHandoffReady;
  if (g[primaryReadbackPassed]) return emergencyReadbackComplete;
  return emergencyReadbackRequired;
}

// The phase and every gate, all required.
Value emergencyAssessSchema() {
  mcpcontract::schemaProperties required = {
      {"phase", mcpcontract::enumSchema("Current handoff phase.", {"pre_activation", "post_activation", "rollback"})}};
  for (const auto& gate : emergencyGateProperties) {
    required.emplace_back(std::string(gate.name), mcpcontract::booleanSchema(gate.description));
  }
  return mcpcontract::inputSchema(std::move(required));
}

}  // namespace

base::Result<emergencyReleaseAssessment> assessEmergencyRelease(const Value& args) {
  auto phase = requiredString(args, "phase");
  if (!phase.ok()) return phase.err();
  std::string lowered = base::toLower(*phase);
  if (lowered != "pre_activation" && lowered != "post_activation" && lowered != "rollback") {
    return base::newError("phase must be pre_activation, post_activation, or rollback");
  }
  emergencyGates gates{};
  for (std::size_t i = 0; i < emergencyGateCount; ++i) {
    auto gate = requiredBool(args, emergencyGateProperties[i].name);
    if (!gate.ok()) return gate.err();
    gates[i] = *gate;
  }
  const emergencyClass& c = classifyEmergencyRelease(lowered, gates);
  emergencyReleaseAssessment out;
  out.ContractVersion = emergencyReleaseAssessmentContract;
  out.Classification = c.classification;
  out.Phase = std::move(lowered);
  out.Activation = c.activation;
  out.RecoveryMode = c.recoveryMode;
  out.Explanation = c.explanation;
  out.NextSteps.assign(c.steps.begin(), c.steps.end());
  out.StopConditions.assign(emergencyStopConditions.begin(), emergencyStopConditions.end());
  return out;
}

std::vector<Tool> emergencyReleaseTools(const corviMCPServer& server) {
  std::vector<toolRow> rows;
  rows.push_back({.name = "corvane_emergency_release_skill",
                  .title = "Corvane Emergency Release Skill",
                  .description = "Return the detailed signed runtime-only OCI hotfix, canary, approval, readback, and recovery workflow.",
                  .handler = skillTextHandler("emergency-release")});
  rows.push_back({.name = "corvane_emergency_release_assess",
                  .title = "Assess an Emergency Release Handoff",
                  .description = "Classify operator-reported Emergency Release gates without verifying artifacts, granting approval, or "
                                 "changing a deployment pin.",
                  .input = emergencyAssessSchema(),
                  .handler = [](const core::commandEnv&, const Value& args) {
                    return recordResult(assessEmergencyRelease(args));
                  }});
  return toolsOf(server, std::move(rows));
}

}  // namespace corvi::mcp
