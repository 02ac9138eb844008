/*
 * Reads the server's product release status and prints it once, or watches it until success,
 * failure or timeout. A session is prepared first, from the profile or from a token on standard
 * input; each fetch then sends one GET with that credential and keeps both the raw body and the
 * decoded record. JSON output uses the raw body, text output the record. The watch prepares its
 * session once and reuses it for every poll, since a consumed token cannot be read again. A single
 * look without a token goes through the shared request runner instead.
 */
#include "cmd/corvi/system/release.h"

#include <map>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/call.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/session.h"

namespace corvi::system {

namespace {

using base::cli::Command;

// Sentences for the error codes of a step that operators meet most.
const std::map<std::string, std::string, std::less<>> releaseStepReasons = {
    {"product_release_component_apply_failed", "The automatic release operation could not be applied."},
    {"product_release_component_verify_failed", "The component could not be verified after an operation."},
    {"product_release_component_verification_mismatch",
     "The component still differs from the build-bound target after apply."},
};

// Keyed by component, not by error code as the reasons are, so a printed step of such a component
// shows its sentence even while it is still applying without an error.
const std::map<std::string, std::string, std::less<>> releaseStepActions = {
    {"system-artifacts",
     "Check the build's system-artifact manifest and bindings, then restart the same corrected build."},
    {"workflow-runtime",
     "Check workflow tessaries and definitions; install the corrected build, then restart Corvane. Do not repair "
     "the database directly."},
    {"tidewell-runtime",
     "Check declared Tidewell sources and persisted runtime state, fix the reported contract through supported "
     "tooling, then restart Corvane."},
    {"tidewell-authority",
     "Check declared Tidewell sources and persisted runtime state, fix the reported contract through supported "
     "tooling, then restart Corvane."},
};

// An unknown key gives an empty view, which lets firstNonEmpty fall through to the server's own
// key. The view points into the table, which must therefore outlive it; both tables here are
// static.
std::string_view tableEntry(const std::map<std::string, std::string, std::less<>>& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

// Keeps the text to steps that are in progress or carry an error. A succeeded step without an
// error code is left out, while a step with one is printed whatever its status.
bool printedReleaseStep(const systemReleaseStepData& step) {
  return !step.ErrorCode.empty() || step.Status == "applying" || step.Status == "verifying";
}

std::string releaseStatusText(const systemReleaseStatusData& d) {
  std::string text = base::format("product release status: %s\nphase: %s\nretries: %d\nnext attempt: %s\n", d.Status,
                                  d.Phase, d.RetryCount, d.NextAttemptAt);
  // One version is enough to print the line, so the other side may show up empty, as in
  // product-release=@.
  if (!d.RuntimeVersion.empty() || !d.ProductReleaseVersion.empty()) {
    text += base::format("identity: mode=%s runtime=%s@%s product-release=%s@%s\n", d.ReleaseMode, d.RuntimeVersion,
                         d.RuntimeCommit, d.ProductReleaseVersion, d.ProductReleaseCommit);
  }
  // Zero is also what a missing schemaBaseline decodes to, so the line is dropped when the server
  // sends no schema data.
  if (d.SchemaBaseline > 0) {
    text += base::format(
        "schema: baseline=%d minimum-runtime=%d transition=%s manifest=%s point-of-no-return=%s rollback-after=%s\n",
        d.SchemaBaseline, d.MinimumRuntimeBaseline, d.SchemaTransitionClass, d.SchemaTransitionManifest,
        d.PointOfNoReturnAt, d.RollbackAfterSchemaTransition);
  }
  for (const auto& step : d.Steps) {
    if (!printedReleaseStep(step)) continue;
    // The local sentence wins; the server's key is shown only when the table has no entry.
    const std::string reason = core::firstNonEmpty(tableEntry(releaseStepReasons, step.ErrorCode), step.ReasonKey);
    const std::string action = core::firstNonEmpty(tableEntry(releaseStepActions, step.Component), step.ActionKey);
    text += base::format("step: %s status=%s attempts=%d error=%s reason=%s action=%s owner=%s\n", step.Component,
                         step.Status, step.Attempts, step.ErrorCode, reason, action, step.OwnerArea);
  }
  return text;
}

// The answer as the server sent it, ended by one line end.
base::Error writeRawReleaseBody(core::app& a, std::string_view body) {
  if (auto err = a.out->write(body)) return err;
  // The empty test must come first, because back() on an empty view is undefined. An empty body
  // comes out as a single newline.
  if (body.empty() || body.back() != '\n') return a.out->write("\n");
  return base::Error();
}

// Turns a stopped release into exit code 1. Without an error code the message reads, for example,
// "product release status: blocked (action required)".
base::Error releaseActionRequired(const systemReleaseStatusData& d) {
  const std::string code = core::firstNonEmpty(d.ErrorCode, "action required");
  return core::newExitCodeError(1, base::errorf("product release status: %s (%s)", d.Status, code));
}

}  // namespace

base::Result<std::string> readSystemReleaseToken(base::Reader* in) {
  if (in == nullptr) return core::newCLIError("system API token is required on stdin");
  // One byte beyond the limit is asked for, to tell a full input from an overlong one: 16384 bytes
  // pass, 16385 are refused. Without the extra byte a cut token would look complete.
  auto data = base::readAtMost(*in, systemReleaseTokenLimit + 1);
  if (!data.ok()) return base::errorf("could not read system API token from stdin: %w", data.err());
  if (data->size() > systemReleaseTokenLimit) return core::newCLIError("system API token from stdin is too large");
  // Trimmed before the scan below, so the usual trailing newline is not taken for a forbidden
  // character.
  std::string token = base::trimSpace(*data);
  if (token.empty()) return core::newCLIError("system API token is required on stdin");
  // Control characters would be cut or mangled on the way into a header.
  for (unsigned char c : token) {
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and count as
    // control characters.
    if (c < 0x20 || c == ' ' || c == 0x7f) {
      return core::newCLIError("system API token from stdin must contain exactly one token");
    }
  }
  return token;
}

base::Result<request::resourceSessionContext> prepareSystemReleaseSession(const core::commandEnv& env,
                                                                         bool tokenStdin) {
  if (!tokenStdin) return request::prepareResourceSession(env);
  // The profile comes before the token, so a failed selection returns without consuming standard
  // input.
  auto selected = request::selectProfile(env, "product-release status");
  if (!selected.ok()) return selected.err();
  auto token = readSystemReleaseToken(env.a->in);
  if (!token.ok()) return token.err();
  // Only the base URL and token are set; no cookie name is needed, as this token goes out as a
  // bearer header.
  request::resourceSessionContext sess;
  sess.baseURL = std::move(selected->baseURL);
  sess.token = std::move(*token);
  return sess;
}

// The session does not record which kind of token it holds, so tokenStdin must be the same value
// that was given to prepareSystemReleaseSession. Otherwise a session token would go out as a
// bearer token, or the reverse.
base::Error addSystemReleaseCredential(core::headerMap& header, bool tokenStdin,
                                       const request::resourceSessionContext& sess) {
  if (tokenStdin) {
    header["Authorization"] = {"Bearer " + sess.token};
    return base::Error();
  }
  return core::addCookie(header, core::firstNonEmpty(sess.cookieName, request::defaultSessionCookieName),
                         sess.token);
}

base::Result<systemReleaseStatusAnswer> fetchSystemReleaseStatus(const core::commandEnv& env, bool tokenStdin,
                                                                 const request::resourceSessionContext& sess) {
  auto url = core::apiURL(sess.baseURL, systemReleaseStatusPath);
  if (!url.ok()) return url.err();
  auto req = core::newHTTPRequest(env.ctx, "GET", *url);
  if (!req.ok()) return req.err();
  req->header["Accept"] = {"application/json"};
  if (auto err = addSystemReleaseCredential(req->header, tokenStdin, sess)) return err;
  auto resp = env.a->httpClient.send(*req);
  if (!resp.ok()) return resp.err();
  // Checked before the status code, so a body that could not be read in full is never decoded or
  // reported as the server's answer.
  if (resp->bodyErr) return resp->bodyErr;
  systemReleaseStatusAnswer answer;
  // Moved out before the status test because the error path reads it too; resp->body must not be
  // used after this.
  answer.body = std::move(resp->body);
  if (resp->statusCode >= 400) {
    return core::newHTTPStatusError(resp->statusCode, core::decodeResponseMeta(answer.body), answer.body);
  }
  // Only the decoder sees the trimmed text; answer.body keeps the bytes as sent for JSON output.
  if (auto err = base::json::unmarshal(base::trimSpace(answer.body), answer.status)) return err;
  return answer;
}

base::Error printSystemReleaseStatus(core::app& a, std::string_view body, bool json,
                                     const core::envelope<systemReleaseStatusData>& status) {
  if (json) return writeRawReleaseBody(a, body);
  (void)a.out->write(releaseStatusText(status.Data));
  return base::Error();
}

// Covers all steps, including those the text leaves out, so their progress also triggers a new
// print. A field must be listed here for its change alone to be noticed.
std::string systemReleaseStatusSummary(const systemReleaseStatusData& d) {
  std::vector<std::string> parts = {d.Status,
                                    d.Phase,
                                    std::to_string(d.RetryCount),
                                    d.NextAttemptAt,
                                    d.ErrorCode,
                                    std::to_string(d.SchemaBaseline),
                                    std::to_string(d.MinimumRuntimeBaseline),
                                    d.SchemaTransitionClass,
                                    d.SchemaTransitionManifest,
                                    d.PointOfNoReturnAt,
                                    d.RollbackAfterSchemaTransition};
  for (const auto& step : d.Steps) {
    parts.insert(parts.end(), {step.Component, step.Status, std::to_string(step.Attempts), step.ErrorCode});
  }
  // The length is given because a plain "\0" would convert to an empty view. The separator keeps
  // neighbouring fields apart: retry count 1 followed by "2" differs from 12 followed by nothing.
  return base::join(parts, std::string_view("\0", 1));
}

// Polls until the status is succeeded, failed or blocked, the deadline passes, or a fetch, write
// or pause fails. Other status values count as still running.
base::Error watchSystemReleaseStatus(const core::commandEnv& env, bool json, base::Duration timeout,
                                     base::Duration interval, bool tokenStdin, const base::pollClock& clock) {
  auto sess = prepareSystemReleaseSession(env, tokenStdin);
  if (!sess.ok()) return sess.err();
  // Zero or negative values select the defaults, so --timeout 0 means 30 minutes, not an immediate
  // end.
  if (timeout <= base::Duration::zero()) timeout = std::chrono::minutes(30);
  if (interval <= base::Duration::zero()) interval = std::chrono::seconds(2);
  const auto deadline = clock.deadlineAfter(timeout);
  std::optional<std::string> lastPrinted;
  for (;;) {
    auto answer = fetchSystemReleaseStatus(env, tokenStdin, *sess);
    if (!answer.ok()) return answer.err();
    const systemReleaseStatusData& data = answer->status.Data;
    // With json nothing is written while the release is running, so the output holds just the
    // final answer.
    if (!json) {
      std::string summary = systemReleaseStatusSummary(data);
      // An empty optional differs from every string, so the first answer is always printed.
      if (summary != lastPrinted) {
        if (auto err = printSystemReleaseStatus(*env.a, answer->body, false, answer->status)) return err;
        lastPrinted = std::move(summary);
      }
    }
    // Text mode has already printed this answer above; json mode writes it now, before the error
    // sets the exit code.
    if (data.Status == "failed" || data.Status == "blocked") {
      if (json) {
        if (auto err = writeRawReleaseBody(*env.a, answer->body)) return err;
      }
      return releaseActionRequired(data);
    }
    if (data.Status == "succeeded") return json ? writeRawReleaseBody(*env.a, answer->body) : base::Error();
    // Tested after the fetch, so there is at least one poll and a final status that arrives late
    // still counts. The pause is not shortened to fit: with a timeout of 3 s and an interval of 2
    // s, polls fall near 0, 2 and 4 s, and the last one ends the watch.
    if (clock.now() > deadline) {
      return core::newExitCodeError(1, base::newError("product release status watch timed out"));
    }
    if (auto err = clock.pause(env.ctx, interval)) return err;
  }
}

// The watch takes precedence and handles both kinds of credential. With a token, a single look
// that finds the release failed or blocked still returns no error; the watch turns those into exit
// code 1.
base::Error runSystemReleaseStatus(const systemReleaseStatusOptions& o) {
  if (o.watch) return watchSystemReleaseStatus(o, o.json, o.timeout, o.interval, o.tokenStdin, o.clock);
  if (o.tokenStdin) {
    auto sess = prepareSystemReleaseSession(o, true);
    if (!sess.ok()) return sess.err();
    auto answer = fetchSystemReleaseStatus(o, true, *sess);
    if (!answer.ok()) return answer.err();
    return printSystemReleaseStatus(*o.a, answer->body, o.json, answer->status);
  }
  return request::runAPIRequestJSONOrSummary(o, o.json,
                                             request::runnerRequest({"GET", std::string(systemReleaseStatusPath)}));
}

std::unique_ptr<Command> newSystemReleaseStatusCommand(const core::commandEnv& env) {
  auto [cmd, o] =
      core::newBoundCommand<systemReleaseStatusOptions>(env, "status", "Show product update progress, evidence, and blockers");
  cmd->args = base::cli::noArgs;
  auto& f = cmd->flags();
  f.boolVar(&o->json, "json", false, "print full product update evidence as JSON");
  f.boolVar(&o->watch, "watch", false, "wait for the product update to become ready or require action");
  // These two defaults repeat those of the options struct and the fallbacks in
  // watchSystemReleaseStatus; keep all three in step.
  f.durationVar(&o->timeout, "timeout", std::chrono::minutes(30), "maximum watch time");
  f.durationVar(&o->interval, "interval", std::chrono::seconds(2), "status polling interval");
  f.boolVar(&o->tokenStdin, "token-stdin", false,
            "read one system API token from stdin without login, discovery, or token storage");
  core::setRun(*cmd, o, runSystemReleaseStatus);
  // Needs the explicit move, since cmd is a structured binding and the pointer cannot be copied.
  return std::move(cmd);
}

std::unique_ptr<Command> newSystemReleaseCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("product-release", "Inspect automatic product update coordination");
  group->addCommand(newSystemReleaseStatusCommand(env));
  return group;
}

}  // namespace corvi::system
