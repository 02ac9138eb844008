/*
 * Reads loosely typed JSON answers and turns them into plain text reports on the app's output.
 * Appenders only build a string and writePIMReport sends it in one write, so the text can be
 * tested without an app. A command reaches the server in one of two ways: runPIMReport hands the
 * decoded data to a given appender, while runPIMRunnerPost leaves the output to the request
 * runner.
 */
#include "cmd/corvi/catalog/report.h"

#include "base/format.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::catalog {

using base::json::Value;

std::string pimText(const Value& object, std::string_view key) { return request::stringMember(object, key); }
double pimNumber(const Value& object, std::string_view key) { return request::numberMember(object, key); }
bool pimFlag(const Value& object, std::string_view key) { return request::boolMember(object, key); }

namespace {

// The object test comes before find, so null, lists and plain values give nullptr. The result
// points into `object` and must not outlive it.
const Value* reportMember(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

const Value* pimObject(const Value& object, std::string_view key) {
  const Value* member = reportMember(object, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}

const Value* pimList(const Value& object, std::string_view key) {
  const Value* member = reportMember(object, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// Formatting the double without an integer cast lets 1e21 print all its digits; it also means that
// -0.4 prints as "-0".
std::string pimWhole(double value) { return base::format("%.0f", value); }

void appendPIMDiagnosticChecks(std::string& out, const Value& data) {
  out += "status: " + pimText(data, "status") + "\n";
  // An absent reason and one that is not a string both read as empty and drop this line, whereas
  // the status line is printed even without a value.
  if (std::string reason = pimText(data, "primaryReasonKey"); !reason.empty()) out += "reason: " + reason + "\n";
  const Value* checks = pimList(data, "checks");
  if (checks == nullptr) return;
  for (const Value& check : *checks) {
    // A non-object element gives no line, but an empty object does: its key and status read as
    // empty and " | " remains.
    if (!check.is_object()) continue;
    out += pimText(check, "key") + " | " + pimText(check, "status");
    if (std::string reason = pimText(check, "reasonKey"); !reason.empty()) out += " | " + reason;
    out += "\n";
  }
}

void printPIMDiagnosticChecks(core::app& a, const Value& data) {
  std::string out;
  appendPIMDiagnosticChecks(out, data);
  writePIMReport(a, out);
}

void writePIMReport(core::app& a, std::string_view text) { (void)a.out->write(text); }

base::Error runPIMReport(const core::commandEnv& env, bool json, std::string method, std::string path,
                         std::optional<std::string> body, const pimReportAppender& report) {
  request::apiRequestOptions request{.method = std::move(method), .path = std::move(path), .body = std::move(body)};
  // The appender is captured by reference, so this callback must not be kept beyond the call.
  return request::runJSONOrPrint(env, json, request, [&report](core::app& a, const Value& data) {
    std::string out;
    report(out, data);
    writePIMReport(a, out);
    return base::Error();
  });
}

base::Error runPIMRunnerPost(const core::commandEnv& env, std::string path, std::string body,
                             const pimRunnerOutput& output) {
  // Checking the output flags first means a refused combination returns before anything is posted.
  if (auto err = request::checkJSONOrSummary(output.json, output.summary)) return err;
  return request::runAPIRequestJSONOrSummary(env, output.json,
                                             {.method = "POST",
                                              .path = std::move(path),
                                              .body = std::move(body),
                                              .save = output.save,
                                              .redact = output.redact,
                                              .summary = output.summary});
}

}  // namespace corvi::catalog
