// The emergency release tools: the runbook and a purely local classifier
// that names the first gate of a runtime-only hotfix handoff that is not
// green. It verifies nothing, grants no approval and changes no pin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcpcontract/registry.h"

namespace corvi::mcp {

struct corviMCPServer;

inline constexpr std::string_view emergencyReleaseAssessmentContract = "corvane-emergency-release-assessment/v1";

struct emergencyReleaseAssessment {
  std::string ContractVersion;
  std::string Classification;
  std::string Phase;
  std::string Activation;
  std::string RecoveryMode;
  std::string Explanation;
  std::vector<std::string> NextSteps;
  std::vector<std::string> StopConditions;
};
CORVI_JSON_RECORD(emergencyReleaseAssessment, CORVI_JSON_FIELD(ContractVersion, "contractVersion"),
                  CORVI_JSON_FIELD(Classification, "classification"), CORVI_JSON_FIELD(Phase, "phase"),
                  CORVI_JSON_FIELD(Activation, "activation"), CORVI_JSON_FIELD(RecoveryMode, "recoveryMode"),
                  CORVI_JSON_FIELD(Explanation, "explanation"), CORVI_JSON_FIELD(NextSteps, "nextSteps"),
                  CORVI_JSON_FIELD(StopConditions, "stopConditions"))

base::Result<emergencyReleaseAssessment> assessEmergencyRelease(const base::json::Value& args);

std::vector<mcpcontract::Tool> emergencyReleaseTools(const corviMCPServer& server);

}  // namespace corvi::mcp
