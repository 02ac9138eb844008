// `system product-release status`: the server's automatic product-update
// coordination, read with the tenant session or a system API token from
// standard input, and its watch. The records, the session rule and the
// status fetch are also the source side of the update doctor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/gotime.h"
#include "base/io.h"
#include "base/json.h"
#include "base/pollclock.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/request/session.h"

namespace corvi::system {

inline constexpr const char* systemReleaseStatusPath = "/api/v1/system/product-release/status";
// More than this on standard input is refused, never cut and sent.
inline constexpr std::size_t systemReleaseTokenLimit = 16384;

// One component step of a release, in the server's order.
struct systemReleaseStepData {
  std::string Component;
  std::string Status;
  std::int64_t Attempts = 0;
  std::string ErrorCode;
  std::string ReasonKey;
  std::string ActionKey;
  std::string OwnerArea;
};
CORVI_JSON_RECORD(systemReleaseStepData, CORVI_JSON_FIELD(Component, "component"),
                  CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(Attempts, "attempts"),
                  CORVI_JSON_OMITEMPTY(ErrorCode, "errorCode"), CORVI_JSON_OMITEMPTY(ReasonKey, "reasonKey"),
                  CORVI_JSON_OMITEMPTY(ActionKey, "actionKey"), CORVI_JSON_OMITEMPTY(OwnerArea, "ownerArea"))

struct systemReleaseStatusData {
  std::string RuntimeVersion;
  std::string RuntimeCommit;
  std::string ProductReleaseVersion;
  std::string ProductReleaseCommit;
  std::string ReleaseMode;
  std::string ReleaseVersion;
  std::string ManifestDigest;
  std::int64_t ContractVersion = 0;
  std::string Status;
  std::string Phase;
  std::int64_t BlockerCount = 0;
  std::string ErrorCode;
  std::int64_t RetryCount = 0;
  std::string NextAttemptAt;
  std::int64_t SchemaBaseline = 0;
  std::int64_t MinimumRuntimeBaseline = 0;
  std::string SchemaTransitionClass;
  std::string SchemaTransitionManifest;
  std::string PointOfNoReturnAt;
  std::string RollbackAfterSchemaTransition;
  std::vector<systemReleaseStepData> Steps;
};
CORVI_JSON_RECORD(systemReleaseStatusData, CORVI_JSON_OMITEMPTY(RuntimeVersion, "runtimeVersion"),
                  CORVI_JSON_OMITEMPTY(RuntimeCommit, "runtimeCommit"),
                  CORVI_JSON_OMITEMPTY(ProductReleaseVersion, "productReleaseVersion"),
                  CORVI_JSON_OMITEMPTY(ProductReleaseCommit, "productReleaseCommit"),
                  CORVI_JSON_OMITEMPTY(ReleaseMode, "releaseMode"),
                  CORVI_JSON_OMITEMPTY(ReleaseVersion, "releaseVersion"),
                  CORVI_JSON_OMITEMPTY(ManifestDigest, "manifestDigest"),
                  CORVI_JSON_OMITEMPTY(ContractVersion, "contractVersion"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_OMITEMPTY(Phase, "phase"), CORVI_JSON_FIELD(BlockerCount, "blockerCount"),
                  CORVI_JSON_OMITEMPTY(ErrorCode, "errorCode"), CORVI_JSON_OMITEMPTY(RetryCount, "retryCount"),
                  CORVI_JSON_OMITEMPTY(NextAttemptAt, "nextAttemptAt"),
                  CORVI_JSON_OMITEMPTY(SchemaBaseline, "schemaBaseline"),
                  CORVI_JSON_OMITEMPTY(MinimumRuntimeBaseline, "minimumRuntimeBaseline"),
                  CORVI_JSON_OMITEMPTY(SchemaTransitionClass, "schemaTransitionClass"),
                  CORVI_JSON_OMITEMPTY(SchemaTransitionManifest, "schemaTransitionManifestDigest"),
                  CORVI_JSON_OMITEMPTY(PointOfNoReturnAt, "pointOfNoReturnAt"),
                  CORVI_JSON_OMITEMPTY(RollbackAfterSchemaTransition, "rollbackAfterSchemaTransition"),
                  CORVI_JSON_OMITEMPTY(Steps, "steps"))

// One status answer: the body as the server sent it and its decoded envelope.
struct systemReleaseStatusAnswer {
  std::string body;
  core::envelope<systemReleaseStatusData> status;
};

std::unique_ptr<base::cli::Command> newSystemReleaseCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSystemReleaseStatusCommand(const core::commandEnv& env);

// The tenant session of the selected profile or, with `tokenStdin`, only
// the base URL and a system API token from standard input: no token store
// is read and no tenant is checked.
base::Result<request::resourceSessionContext> prepareSystemReleaseSession(const core::commandEnv& env,
                                                                         bool tokenStdin);
// One token without inner white space; `in` may be absent.
base::Result<std::string> readSystemReleaseToken(base::Reader* in);

// The bearer token in token mode, else the session cookie.
base::Error addSystemReleaseCredential(core::headerMap& header, bool tokenStdin,
                                       const request::resourceSessionContext& sess);

// GET of the status; an answer of 400 or above is an httpStatusError.
base::Result<systemReleaseStatusAnswer> fetchSystemReleaseStatus(const core::commandEnv& env, bool tokenStdin,
                                                                 const request::resourceSessionContext& sess);

// The raw body with `json`, else the status text.
base::Error printSystemReleaseStatus(core::app& a, std::string_view body, bool json,
                                     const core::envelope<systemReleaseStatusData>& status);

// What a watch compares between polls to print only changes.
std::string systemReleaseStatusSummary(const systemReleaseStatusData& data);

base::Error watchSystemReleaseStatus(const core::commandEnv& env, bool json, base::Duration timeout,
                                     base::Duration interval, bool tokenStdin, const base::pollClock& clock);

struct systemReleaseStatusOptions : core::commandEnv {
  bool json = false;
  bool watch = false;
  base::Duration timeout = std::chrono::minutes(30);
  base::Duration interval = std::chrono::seconds(2);
  bool tokenStdin = false;
  base::pollClock clock = base::systemPollClock();
};
base::Error runSystemReleaseStatus(const systemReleaseStatusOptions& o);

}  // namespace corvi::system
