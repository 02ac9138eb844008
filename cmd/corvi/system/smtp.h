// `credentials smtp rotate`: one new legacy SMTP password set on the mail
// configurations of several tenant profiles. Every target is checked in
// full before the password is read; only then is each changed and tested.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/resourcediscovery.h"
#include "cmd/corvi/request/session.h"

namespace corvi::system {

inline constexpr std::size_t smtpPasswordLimit = 65536;
inline constexpr std::size_t smtpRotationAnswerLimit = 1 << 20;

struct smtpRotationTarget {
  std::string profile;       // the tenant alias, trimmed
  std::string mailConfigID;  // canonical
};

struct preparedSMTPRotationTarget {
  smtpRotationTarget target;
  request::resourceSessionContext session;
  std::string patchURL;
  std::string testConnectionURL;
};

struct smtpRotationTargetResult {
  std::string TenantAlias;
  std::string ActiveTenantID;
  std::string MailConfigID;
  std::string RotationStatus;
  std::string VerificationStatus;
  std::string ErrorCode;
};
CORVI_JSON_RECORD(smtpRotationTargetResult, CORVI_JSON_FIELD(TenantAlias, "tenantAlias"),
                  CORVI_JSON_FIELD(ActiveTenantID, "activeTenantId"), CORVI_JSON_FIELD(MailConfigID, "mailConfigId"),
                  CORVI_JSON_FIELD(RotationStatus, "rotationStatus"),
                  CORVI_JSON_FIELD(VerificationStatus, "verificationStatus"),
                  CORVI_JSON_OMITEMPTY(ErrorCode, "errorCode"))

struct smtpRotationResult {
  std::string Status;
  std::vector<smtpRotationTargetResult> Targets;
};
CORVI_JSON_RECORD(smtpRotationResult, CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(Targets, "targets"))

struct smtpRotateOptions : core::commandEnv {
  std::vector<std::string> targets;
  bool passwordStdin = false;
  bool json = false;
};

std::unique_ptr<base::cli::Command> newCredentialsCommand(const core::commandEnv& env);
base::Error runSMTPRotate(const smtpRotateOptions& o);

base::Error validateSMTPRotationRootOptions(const core::rootOptions& root);
base::Result<std::vector<smtpRotationTarget>> parseSMTPRotationTargets(const std::vector<std::string>& values);
base::Result<std::vector<preparedSMTPRotationTarget>> preflightSMTPRotation(
    const core::commandEnv& env, const std::vector<smtpRotationTarget>& targets);
base::Result<request::resourceSessionContext> prepareSMTPRotationSession(const base::Context& ctx,
                                                                         const core::configFile& cfg,
                                                                         std::string_view alias,
                                                                         const core::tokenStoreBundle& tokens);
// The password leaves plain http only for a loopback server.
base::Error requireSMTPRotationTransport(std::string_view baseURL);
base::Result<std::string> readSMTPPassword(base::Reader* in);
smtpRotationResult applySMTPRotation(const core::commandEnv& env,
                                     const std::vector<preparedSMTPRotationTarget>& targets,
                                     const std::string& password);
void printSMTPRotationResult(const core::app& a, const smtpRotationResult& result);

// The copy of the shared client that refuses every redirect.
core::httpClient smtpRotationHTTPClient(const core::app& a);
// One request of the rotation: success for 2xx, else an httpStatusError
// with the answer's meta; at most smtpRotationAnswerLimit bytes are read.
base::Error doSMTPRotationRequest(const base::Context& ctx, const core::httpClient& client, std::string_view method,
                                  const std::string& url, const core::requestBody& body,
                                  const request::resourceSessionContext& sess);
base::Error smtpRotationPreflightError(std::string_view alias, std::string_view mailConfigID, const base::Error& err);
std::string smtpRotationErrorCode(const base::Error& err);

}  // namespace corvi::system
