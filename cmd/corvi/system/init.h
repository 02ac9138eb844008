// `system init` (global system artifacts: status, plan, apply, run),
// `system public-catalog-search rebuild` and `system applications invite`.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/call.h"

namespace corvi::system {

std::unique_ptr<base::cli::Command> newSystemInitCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSystemInitStatusCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSystemInitPlanCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSystemInitApplyCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSystemInitRunCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSystemPublicCatalogSearchCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSystemApplicationsCommand(const core::commandEnv& env);

struct systemInitOptions : core::commandEnv {
  std::string artifact;  // plan
  std::string planID;    // apply
  std::string runID;     // run
  bool json = false;
};
// The calls of the four steps, shared with the agent tools. The ids are in
// canonical form; the artifact key is sent as given.
request::apiCall systemInitStatusCall();
base::Result<request::apiCall> systemInitPlanCall(std::string_view artifact);
request::apiCall systemInitApplyCall(std::string_view planID);
request::apiCall systemInitRunCall(std::string_view runID);

base::Error runSystemInitStatus(const systemInitOptions& o);
base::Error runSystemInitPlan(const systemInitOptions& o);
base::Error runSystemInitApply(const systemInitOptions& o);
base::Error runSystemInitRun(const systemInitOptions& o);

struct systemPublicCatalogSearchRebuildRequest {
  std::string TenantID;
};
CORVI_JSON_RECORD(systemPublicCatalogSearchRebuildRequest, CORVI_JSON_FIELD(TenantID, "tenantId"))

struct systemPublicCatalogSearchRebuildResponse {
  std::string JobID;
  std::string Status;
  bool AlreadyRunning = false;
};
CORVI_JSON_RECORD(systemPublicCatalogSearchRebuildResponse, CORVI_JSON_FIELD(JobID, "jobId"),
                  CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(AlreadyRunning, "alreadyRunning"))

struct systemPublicCatalogSearchRebuildOptions : core::commandEnv {
  std::string targetTenantID;
  bool json = false;
};
base::Error runSystemPublicCatalogSearchRebuild(const systemPublicCatalogSearchRebuildOptions& o);

// More than this on standard input is refused, never cut and sent.
inline constexpr std::size_t invitationEmailLimit = 16384;

struct systemApplicationInviteOptions : core::commandEnv {
  std::string application;
  bool emailStdin = false;
  std::string locale = "de";
};
base::Error runSystemApplicationInvite(const systemApplicationInviteOptions& o);

}  // namespace corvi::system
