// The `tax` command group: the tenant's EU VAT cutover, its portable
// configuration matrix and its reporting periods. Every leaf checks its
// input and forwards it through the shared request runner; the server
// decides and keeps the evidence.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"

namespace corvi::catalog {

std::unique_ptr<base::cli::Command> newTaxCommand(const core::commandEnv& env);

// A text flag the parser requires on the command line.
void requireTaxFlag(base::cli::Command& cmd, std::string* into, const char* name, const char* usage);

// Cutover.
struct taxCutoverOptions : core::commandEnv {
  std::string digest;  // PLAN_DIGEST of apply and resume
  std::string targetStatus;
  std::string evidenceReference;
  std::string reason;
  bool json = false;
};

std::unique_ptr<base::cli::Command> newTaxCutoverCommand(const core::commandEnv& env);
// A leaf without arguments or checks: POST sends "{}", other methods no body.
std::unique_ptr<base::cli::Command> newTaxCutoverSimpleCommand(const core::commandEnv& env, std::string use,
                                                               std::string shortHelp, std::string method,
                                                               std::string path);
std::unique_ptr<base::cli::Command> newTaxCutoverApplyCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newTaxCutoverSuspendCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newTaxCutoverResumeCommand(const core::commandEnv& env);

base::Error runTaxCutoverApply(const taxCutoverOptions& o);
base::Error runTaxCutoverSuspend(const taxCutoverOptions& o);
base::Error runTaxCutoverResume(const taxCutoverOptions& o);

// Trimmed, lower case, exactly 64 hexadecimal digits.
base::Result<std::string> validateTaxDigest(std::string_view text);

// Configuration matrix.
struct taxMatrixOptions : core::commandEnv {
  std::string output;
  std::string schemaVersion = "v1";
  std::string input;
  std::string digest;
  bool json = false;
};

std::unique_ptr<base::cli::Command> newTaxConfigurationCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newTaxConfigurationMatrixCommand(const core::commandEnv& env);

base::Error runTaxMatrixExport(const taxMatrixOptions& o);
base::Error runTaxMatrixPreview(const taxMatrixOptions& o);
base::Error runTaxMatrixApply(const taxMatrixOptions& o);

// {"csv": the input file (or standard input for "-"), "digest": when set}.
base::Result<std::string> taxMatrixRequestBody(core::app& a, const std::string& input, const std::string& digest);

// Reporting.
struct taxReportingOptions : core::commandEnv {
  std::string period;
  std::string code;           // OBLIGATION_CODE
  std::string transactionID;  // TRANSACTION_ID
  std::string format = "csv";
  std::string schemaVersion = "v1";
  std::string output;
  std::string type;
  std::string reference;
  bool json = false;
};

std::unique_ptr<base::cli::Command> newTaxReportingCommand(const core::commandEnv& env);

base::Error runTaxReportingExport(const taxReportingOptions& o);
base::Error runTaxReportingConfirmTransportEvidence(const taxReportingOptions& o);
base::Error runTaxReportingConfirmEvidence(const taxReportingOptions& o);
base::Error runTaxReportingClose(const taxReportingOptions& o);

// The path of one transaction's evidence endpoint; a blank id or one of
// "." or ".." is refused.
base::Result<std::string> taxTransactionPath(std::string_view transactionID, std::string_view suffix);

}  // namespace corvi::catalog
