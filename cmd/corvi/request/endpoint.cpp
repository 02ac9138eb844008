/*
 * Turns the description of a one-request command into a registered command and runs it.
 * newEndpointCommand binds flags and arguments, and its run callback hands them to runEndpoint,
 * which builds the call and picks the way out. With a printer the call goes to runJSONOrPrint,
 * without one to the request runner's raw or summary output.
 */
#include "cmd/corvi/request/endpoint.h"

#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"

namespace corvi::request {

void addRunnerOutputFlags(base::cli::Command& cmd, std::string* save, bool* redact, bool* summary) {
  auto& f = cmd.flags();
  f.stringVar(save, "save", "", "write the response body to a file instead of stdout");
  (void)f.markFilename("save");
  f.boolVar(redact, "redact", false, "mask known sensitive JSON fields before printing or saving");
  f.boolVar(summary, "summary", false, summaryUsage);
}

base::Error checkJSONOrSummary(bool json, bool summary) {
  if (json && summary) return core::newCLIError("--json cannot be combined with --summary");
  return base::Error();
}

base::Error runJSONOrPrint(const core::commandEnv& env, bool json, const apiRequestOptions& request,
                           const dataPrinter& print) {
  // The raw path leaves before a session is prepared here; only the decoded path below needs one.
  if (json) return runAPIRequest(env, request);
  auto sess = prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  core::envelope<base::json::Value> answer;
  if (auto err = sitesJSON(env.ctx, *env.a, request.method, request.path, request.body, *sess, answer)) return err;
  return print(*env.a, answer.Data);
}

void printAcceptedSummary(const core::app& a, std::string_view method, std::string_view path) {
  apiResponseSummary summary;
  summary.method = std::string(method);
  summary.url = std::string(path);
  summary.status = "202 Accepted";
  summary.contentType = "application/json";
  printAPISummary(a, summary);
}

std::unique_ptr<base::cli::Command> newEndpointCommand(const core::commandEnv& env, endpointSpec spec) {
  auto [cmd, o] = core::newBoundCommand<endpointOptions>(env, spec.use, spec.shortHelp);
  cmd->args = spec.argCount == 0 ? base::cli::ArgsValidator(base::cli::noArgs) : base::cli::exactArgs(spec.argCount);
  cmd->flags().boolVar(&o->json, "json", false, rawJSONUsage);
  if (spec.summaryFlag) cmd->flags().boolVar(&o->summary, "summary", false, summaryUsage);
  // The callback takes ownership of the spec, so it outlives this function. Anything that reads
  // spec has to stay above this statement.
  core::setRun(
      *cmd, o, [spec = std::move(spec)](const endpointOptions& run) { return runEndpoint(spec, run); },
      core::argsBinder<endpointOptions>([](endpointOptions& run, const std::vector<std::string>& args) {
        run.args = args;
        // Refused while arguments are bound; runEndpoint does not check the pair again.
        return checkJSONOrSummary(run.json, run.summary);
      }));
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(cmd);
}

base::Error runEndpoint(const endpointSpec& spec, const endpointOptions& o) {
  auto call = spec.call(o.args);
  if (!call.ok()) return call.err();
  // A printer takes precedence: o.summary is passed on only in the branch below.
  if (spec.print) return runJSONOrPrint(o, o.json, runnerRequest(std::move(*call)), spec.print);
  return runAPIRequestJSONOrSummary(o, o.json, runnerRequest(std::move(*call), o.summary));
}

}  // namespace corvi::request
