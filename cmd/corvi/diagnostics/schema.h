// `schema drift`: the server's report of the differences between the
// database schema it expects and the one it finds, printed as text, as one
// summary line or as JSON, its status turned into the exit code so that
// scripts can gate on drift.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/output.h"

namespace corvi::base::cli {
class Command;
}

namespace corvi::core {
struct app;
}

namespace corvi::diagnostics {

struct schemaDriftSummary {
  std::int64_t CheckedTables = 0;
  std::int64_t Findings = 0;
  std::int64_t Errors = 0;
  std::int64_t Warnings = 0;
};
CORVI_JSON_RECORD(schemaDriftSummary, CORVI_JSON_FIELD(CheckedTables, "checkedTables"),
                  CORVI_JSON_FIELD(Findings, "findings"), CORVI_JSON_FIELD(Errors, "errors"),
                  CORVI_JSON_FIELD(Warnings, "warnings"))

struct schemaDriftFinding {
  std::string Code{};
  std::string Severity{};
  std::string Table{};
  std::string Column{};
  std::string Expected{};
  std::string Actual{};
  std::string ActionKey{};
};
CORVI_JSON_RECORD(schemaDriftFinding, CORVI_JSON_FIELD(Code, "code"), CORVI_JSON_FIELD(Severity, "severity"),
                  CORVI_JSON_OMITEMPTY(Table, "table"), CORVI_JSON_OMITEMPTY(Column, "column"),
                  CORVI_JSON_OMITEMPTY(Expected, "expected"), CORVI_JSON_OMITEMPTY(Actual, "actual"),
                  CORVI_JSON_OMITEMPTY(ActionKey, "actionKey"))

struct schemaDriftReport {
  std::string Status{};
  schemaDriftSummary Summary{};
  std::optional<std::vector<schemaDriftFinding>> Findings{};  // null when the server sent none
};
CORVI_JSON_RECORD(schemaDriftReport, CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(Summary, "summary"),
                  CORVI_JSON_FIELD(Findings, "findings"))

struct schemaDriftOptions : core::commandEnv {
  std::string table{};
  bool summary = false;
  bool json = false;
};

core::apiErrorHints schemaDriftHints();
// Session from local state (missing-host key "schema"), then the fetch.
base::Result<schemaDriftReport> loadSchemaDriftReport(const core::commandEnv& env, std::string_view table);
base::Result<schemaDriftReport> fetchSchemaDrift(const base::Context& ctx, core::app& a, const std::string& baseURL,
                                                 const std::string& cookieName, const std::string& token,
                                                 std::string_view table);
// None for "" and "ok"; else a silent exit code: 2 for "error", 1 otherwise.
base::Error schemaDriftExit(std::string_view status);
void printSchemaDriftSummary(core::app& a, const schemaDriftReport& report);
void printSchemaDriftReport(core::app& a, const schemaDriftReport& report);
core::textStyle schemaDriftSeverityColor(std::string_view severity);

base::Error runSchemaDrift(const schemaDriftOptions& o);
std::unique_ptr<base::cli::Command> newSchemaDriftCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSchemaCommand(const core::commandEnv& env);

}  // namespace corvi::diagnostics
