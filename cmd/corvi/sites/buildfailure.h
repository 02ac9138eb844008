// How a failed site build is told to the operator: the closed table of
// build failure codes, which failures may be retried, and the action text.
// `sites inspect` and later families share these normalisers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace corvi::sites {

struct siteBuildFailureData {
  std::string Code{};
  bool Retryable = false;
};
CORVI_JSON_RECORD(siteBuildFailureData, CORVI_JSON_FIELD(Code, "code"), CORVI_JSON_FIELD(Retryable, "retryable"))

// The data of the build status answer; typed, so a member of another JSON
// type fails the decode.
struct siteBuildStatusData {
  bool IsRunning = false;
  std::string AttemptID{};
  std::string LastStatus{};
  std::string ErrorCode{};
  std::string ReasonKey{};
  std::optional<siteBuildFailureData> Failure{};
};
CORVI_JSON_RECORD(siteBuildStatusData, CORVI_JSON_FIELD(IsRunning, "isRunning"),
                  CORVI_JSON_FIELD(AttemptID, "attemptId"), CORVI_JSON_FIELD(LastStatus, "lastStatus"),
                  CORVI_JSON_FIELD(ErrorCode, "errorCode"), CORVI_JSON_FIELD(ReasonKey, "reasonKey"),
                  CORVI_JSON_OMITEMPTY(Failure, "failure"))

// The trimmed text as a canonical lower-case UUID; empty when it does not parse.
std::string normalizedSiteBuildAttemptID(std::string_view text);

bool knownSiteBuildFailureCode(std::string_view code);
// Only infrastructure failures keep the server's retryable flag.
bool siteBuildFailureIsRetryable(std::string_view code);
std::string siteBuildFailureAction(std::string_view code);
// Trims the code; an unknown one becomes ("SITE_BUILD_INTERNAL", false).
std::pair<std::string, bool> normalizedSiteBuildFailure(std::string_view code, bool retryable);

// Running while "isRunning" is true or "lastStatus" is exactly "running".
bool siteBuildIsRunning(const siteBuildStatusData& status);
// "failed" or "published_failed", compared exactly.
bool siteBuildFailed(const siteBuildStatusData& status);

// "site build failed; code=...; retryable=...; action=...; attempt=...".
base::Error siteBuildTerminalError(const siteBuildStatusData& status);

}  // namespace corvi::sites
