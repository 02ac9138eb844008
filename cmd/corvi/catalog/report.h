// What the product-information, shop and commerce printers share: the rule
// by which they read a loosely typed answer (text only from a JSON string,
// numbers only from a JSON number, flags only from a JSON boolean; anything
// else reads as empty, 0 or false) and the diagnostic check lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"

namespace corvi::core {
struct app;
}

namespace corvi::catalog {

// A member of `object` by the value rule; a non-object reads as empty.
std::string pimText(const base::json::Value& object, std::string_view key);
double pimNumber(const base::json::Value& object, std::string_view key);
bool pimFlag(const base::json::Value& object, std::string_view key);
// The member when it is a JSON object (or array), else nullptr: counts as absent.
const base::json::Value* pimObject(const base::json::Value& object, std::string_view key);
const base::json::Value* pimList(const base::json::Value& object, std::string_view key);

// "%.0f" (halves to even) and "%t".
std::string pimWhole(double value);
inline const char* pimBool(bool value) { return value ? "true" : "false"; }

// The status, the primary reason and one line per check of a diagnostics
// answer, appended to `out`.
void appendPIMDiagnosticChecks(std::string& out, const base::json::Value& data);
void printPIMDiagnosticChecks(core::app& a, const base::json::Value& data);

// Writes a report made of server text to standard output: control
// characters are replaced only when it is a terminal. Write errors are
// ignored, as the printers cannot fail.
void writePIMReport(core::app& a, std::string_view text);

// Appends the text report of an answer's data object.
using pimReportAppender = std::function<void(std::string& out, const base::json::Value& data)>;

// The two output paths of a leaf: with `json` the answer body unchanged
// through the request runner; otherwise the answer decoded with the tenant
// session and its data object reported.
base::Error runPIMReport(const core::commandEnv& env, bool json, std::string method, std::string path,
                         std::optional<std::string> body, const pimReportAppender& report);

// A POST whose answer goes through the request runner: the request summary
// by default, the raw answer with --json, saved or masked on request.
struct pimRunnerOutput {
  bool json = false;
  std::string save;
  bool redact = false;
  bool summary = false;
};
base::Error runPIMRunnerPost(const core::commandEnv& env, std::string path, std::string body,
                             const pimRunnerOutput& output);

}  // namespace corvi::catalog
