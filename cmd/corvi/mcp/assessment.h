// The installation and update assessment tools: the deployment runbook and
// a purely local classifier that turns non-secret health and Product Release
// observations into one fixed, fail-closed piece of advice. Nothing here
// sends a request, reads a file or uses a session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcpcontract/registry.h"

namespace corvi::mcp {

struct corviMCPServer;

inline constexpr std::string_view deploymentAssessmentContract = "corvane-deployment-assessment/v1";

struct deploymentAssessment {
  std::string ContractVersion;
  std::string Classification;
  std::string Operation;
  bool ReadyForLogin = false;
  std::string VersionAction;
  std::string RecoveryMode;
  std::string Explanation;
  std::vector<std::string> NextSteps;
  std::vector<std::string> StopConditions;
  std::vector<std::string> SafeSupportData;
};
CORVI_JSON_RECORD(deploymentAssessment, CORVI_JSON_FIELD(ContractVersion, "contractVersion"),
                  CORVI_JSON_FIELD(Classification, "classification"), CORVI_JSON_FIELD(Operation, "operation"),
                  CORVI_JSON_FIELD(ReadyForLogin, "readyForLogin"), CORVI_JSON_FIELD(VersionAction, "versionAction"),
                  CORVI_JSON_FIELD(RecoveryMode, "recoveryMode"), CORVI_JSON_FIELD(Explanation, "explanation"),
                  CORVI_JSON_FIELD(NextSteps, "nextSteps"), CORVI_JSON_FIELD(StopConditions, "stopConditions"),
                  CORVI_JSON_FIELD(SafeSupportData, "safeSupportData"))

base::Result<deploymentAssessment> assessDeployment(const base::json::Value& args);

std::vector<mcpcontract::Tool> deploymentTools(const corviMCPServer& server);

// Argument readers for booleans and integers. Their errors are plain errors
// ("<key> is required", "<key> must be a boolean", "<key> must be an integer").
base::Result<bool> requiredBool(const base::json::Value& args, std::string_view key);
base::Result<bool> optionalBool(const base::json::Value& args, std::string_view key, bool fallback);
// An integer, or a float without a fractional part inside the 64-bit range.
base::Result<std::int64_t> optionalInteger(const base::json::Value& args, std::string_view key,
                                           std::int64_t fallback);

// A read-only tool without arguments that returns one built-in skill's text.
mcpcontract::Tool skillTextTool(std::string name, std::string title, std::string description,
                                std::string_view skillID);

}  // namespace corvi::mcp
