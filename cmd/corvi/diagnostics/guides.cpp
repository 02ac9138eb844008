/*
 * Fetches server-declared operation guides, asks the server to check or dry-run one, and prints
 * the answer. Each request first selects a profile with its token, turns that into a session with
 * base URL and cookie name, then sends and decodes JSON through one typed helper. Errors from any
 * of these steps travel back as results and get their guide-specific hints in a single place, just
 * before printing. Profile selection and the raw JSON sender do not depend on guides.
 */
#include "cmd/corvi/diagnostics/guides.h"

#include "base/cli.h"
#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"

namespace corvi::diagnostics {

namespace {

constexpr std::string_view guidesPath = "/api/v1/operations/guides";

// Handed to selectDiagnosticsProfile, which returns it when the profile has no stored token.
base::Error guideTokenMissing() {
  return core::newCLIError(
      "session token not available for operation guides",
      {"run `corvi login`, select a tenant alias with `--tenant`, or set `CORVI_TOKEN` for this process"});
}

std::string guideStepLine(const guideStepView& step) {
  return base::format("  %s kind=%s mutating=%t\n", step.ID, step.Kind, step.Mutating);
}

void appendGuideSteps(std::string& text, const std::vector<guideStepView>& steps) {
  // Without steps even the heading is left out.
  if (steps.empty()) return;
  text += "steps:\n";
  for (const auto& step : steps) text += guideStepLine(step);
}

// Shared ending of the guide commands: a failed answer gets the guide hints, a good one is written
// as JSON or passed to the printer. T is deduced from both the answer and the printer, so a
// printer for another answer type does not compile.
template <class T>
base::Error printGuideAnswer(const guidesOptions& o, const base::Result<T>& answer,
                             void (*print)(core::app&, const T&)) {
  if (!answer.ok()) return guideRequestError(answer.err());
  return core::writeJSONOr(*o.a->out, o.json, *answer, [&] { print(*o.a, *answer); });
}

}  // namespace

core::jsonResult<base::json::RawJSON> sendDiagnosticsJSON(const base::Context& ctx, core::app& a,
                                                          std::string_view method, const std::string& url,
                                                          std::string_view cookieName, std::string_view token,
                                                          std::optional<std::string> body) {
  core::headerMap headers;
  // A blank cookie name falls back to the default session cookie. If the cookie cannot be added,
  // the error is returned inside the result and no request is sent.
  if (auto err = core::addCookie(headers, core::firstNonEmpty(cookieName, request::defaultSessionCookieName), token)) {
    core::jsonResult<base::json::RawJSON> refused;
    refused.err = std::move(err);
    return refused;
  }
  // The size limit is set on a copy, so the app's own client keeps its limit for other requests.
  core::httpClient client = a.httpClient;
  client.maxBodyBytes = maxDiagnosticsAnswerBytes;
  return core::sendJSONRequest(ctx, client, method, url, headers, std::move(body));
}

// Picks the profile for a command and looks up its token. The caller supplies the error for a
// missing token, so each command group can word its own advice.
base::Result<diagnosticsProfileSession> selectDiagnosticsProfile(const core::commandEnv& env,
                                                                 std::string_view commandKey,
                                                                 const base::Error& missingToken) {
  auto selected = request::selectProfile(env, commandKey);
  if (!selected.ok()) return selected.err();
  core::tokenLookup token = selected->local.tokens.get(env.ctx, selected->name);
  if (token.err) {
    // Only "not found" is replaced by the caller's message; any other lookup failure is passed on
    // unchanged, since logging in might not cure it.
    if (base::is(token.err, core::errTokenNotFound())) return missingToken;
    return token.err;
  }
  // The profile is moved only now, because the token lookup above still needed its name and token
  // store.
  return diagnosticsProfileSession{std::move(selected.value()), std::move(token.token)};
}

base::Result<guideSession> prepareGuideSession(const core::commandEnv& env) {
  auto profile = selectDiagnosticsProfile(env, "guides", guideTokenMissing());
  if (!profile.ok()) return profile.err();
  // A reference into profile, which has to stay alive until the session below is built.
  const request::selectedProfile& selected = profile->selected;
  // A stored profile must match --tenant-id; one without an active tenant is accepted.
  auto cookie = request::apiSessionCookieName(*env.root, selected.local.config, selected.name);
  if (!cookie.ok()) return cookie.err();
  return guideSession{selected.baseURL, std::move(cookie.value()), std::move(profile->token)};
}

// Sends one guide request and decodes the answer into T. An empty body means that none is sent,
// whereas a JSON null is a value and goes out as the text null.
template <class T>
base::Result<T> doGuideRequest(const base::Context& ctx, core::app& a, std::string_view method, std::string_view path,
                               const guideSession& session, const std::optional<base::json::Value>& body) {
  auto url = core::apiURL(session.baseURL, path);
  if (!url.ok()) return url.err();
  std::optional<std::string> encoded;
  if (body) {
    auto text = base::json::marshal(*body);
    if (!text.ok()) return text.err();
    encoded = std::move(text.value());
  }
  // The raw answer is decoded in a second step, and status, meta and body stay available for the
  // error case below.
  core::jsonResult<T> answer = core::decodeJSONAnswer<T>(
      sendDiagnosticsJSON(ctx, a, method, *url, session.cookieName, session.token, std::move(encoded)));
  if (!answer.err) return std::move(answer.data);
  // Whatever failed (an unreadable or undecodable error page too), an error
  // status is reported as that status.
  if (answer.status >= 400) return core::newHTTPStatusError(answer.status, answer.meta, answer.body);
  // Reached for a status below 400, such as a 200 whose body does not decode or a request that got
  // no answer.
  return answer.err;
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here. A new answer type used elsewhere needs its own line.
template base::Result<std::optional<std::vector<guideSummaryView>>> doGuideRequest(
    const base::Context&, core::app&, std::string_view, std::string_view, const guideSession&,
    const std::optional<base::json::Value>&);
template base::Result<guideDetailView> doGuideRequest(const base::Context&, core::app&, std::string_view,
                                                      std::string_view, const guideSession&,
                                                      const std::optional<base::json::Value>&);
template base::Result<guideCheckResponseView> doGuideRequest(const base::Context&, core::app&, std::string_view,
                                                             std::string_view, const guideSession&,
                                                             const std::optional<base::json::Value>&);

// Builds the path of one guide: " g1 " with suffix "check" gives
// /api/v1/operations/guides/g1/check. The id is trimmed and escaped, but the suffix is appended as
// it is, so it must be a plain path word.
base::Result<std::string> guidePath(std::string_view guideID, std::string_view suffix) {
  std::string path = std::string(guidesPath) + "/" + base::url::pathEscape(base::trimSpace(guideID));
  if (!suffix.empty()) path += "/" + std::string(suffix);
  // "." or ".." would resolve to another endpoint than the guide named.
  if (auto err = request::requireNoDotSegments(path)) return err;
  return path;
}

// The optional keeps a null list from the server apart from an empty one.
base::Result<std::optional<std::vector<guideSummaryView>>> fetchGuides(const core::commandEnv& env) {
  auto sess = prepareGuideSession(env);
  if (!sess.ok()) return sess.err();
  return doGuideRequest<std::optional<std::vector<guideSummaryView>>>(env.ctx, *env.a, "GET", guidesPath, *sess,
                                                                      std::nullopt);
}

base::Result<guideDetailView> fetchGuide(const core::commandEnv& env, std::string_view guideID) {
  // The session comes first, so a missing token is reported before a bad guide id.
  auto sess = prepareGuideSession(env);
  if (!sess.ok()) return sess.err();
  auto path = guidePath(guideID);
  if (!path.ok()) return path.err();
  return doGuideRequest<guideDetailView>(env.ctx, *env.a, "GET", *path, *sess, std::nullopt);
}

// Common path of check and dry-run, which differ only in the action segment. The body comes
// through a callback, so it is read only once a session exists; without a token, neither the input
// file nor stdin is touched.
base::Result<guideCheckResponseView> requestGuideCheck(const core::commandEnv& env, std::string_view guideID,
                                                       std::string_view action, const guideBodyReader& readBody) {
  auto sess = prepareGuideSession(env);
  if (!sess.ok()) return sess.err();
  auto body = readBody();
  if (!body.ok()) return body.err();
  // A bad guide id is noticed only here, after the input has been read, but still before anything
  // is sent.
  auto path = guidePath(guideID, action);
  if (!path.ok()) return path.err();
  return doGuideRequest<guideCheckResponseView>(env.ctx, *env.a, "POST", *path, *sess, *body);
}

base::Result<guideCheckResponseView> postGuideCheck(const core::commandEnv& env, std::string_view guideID,
                                                    std::string_view action, const std::string& inputPath) {
  // The lambda captures by reference, which works because requestGuideCheck calls it before
  // returning.
  return requestGuideCheck(env, guideID, action, [&] { return readGuideRequest(*env.a, inputPath); });
}

// Three outcomes: a blank path gives an empty optional and so no body, a readable object or null
// gives a value, and everything else is an error.
base::Result<std::optional<base::json::Value>> readGuideRequest(core::app& a, const std::string& inputPath) {
  if (base::trimSpace(inputPath).empty()) return std::optional<base::json::Value>();
  // Reading is capped at the limit for text bodies, and a read failure is returned as it is,
  // without the JSON hint.
  auto bytes = core::readBodyFile(a, inputPath, core::maxTextBodyBytes);
  if (!bytes.ok()) return bytes.err();
  auto value = base::json::parse(*bytes);
  // null decodes into an object as nothing at all, and is sent as null.
  if (!value.ok() || !(value->is_object() || value->is_null())) {
    // Invalid JSON and valid JSON of another kind, such as [1] or "x", get the same message.
    return core::newCLIError("guide input must be a JSON object",
                             {R"(use a payload such as {"context":{"salesChannelId":"..."}})"});
  }
  return std::optional<base::json::Value>(std::move(value.value()));
}

// The guide-specific wording for failed requests, kept in one place for all commands of the group.
core::apiErrorHints guideHints() {
  return {.subject = "operation guides",
          .unauthorizedHint = "run `corvi login` for the selected tenant profile or provide a valid `CORVI_TOKEN`",
          .forbiddenMessage = "operation guides require tenant diagnostics read access",
          .forbiddenHint = "use a tenant profile with `tenant_diagnostics:read`",
          .notFoundHint = "verify the guide id with `corvi guides list`"};
}

base::Error guideRequestError(const base::Error& err) { return core::apiRequestError(err, guideHints()); }

void printGuideList(core::app& a, const std::optional<std::vector<guideSummaryView>>& guides) {
  // A null list prints nothing at all, not even a heading.
  if (!guides) return;
  std::string text;
  for (const auto& g : *guides) {
    // Columns are separated by tabs and the title comes last, so spaces in it do not disturb the
    // columns before it.
    text += base::format("%s\tdomain=%s\tmutating=%t\t%s\n", g.ID, g.Domain, g.Mutating, g.Title);
  }
  (void)a.out->write(text);
}

void printGuideDetail(core::app& a, const guideDetailView& d) {
  std::string text = base::format("%s\ntitle=%s\n", d.ID, d.Title);
  text += base::format("domain=%s version=%s mutating=%t contract=%s\n", d.Domain, d.Version, d.Mutating, d.Contract);
  // The inputs heading appears only if there are inputs, as with the steps.
  if (!d.Inputs.empty()) {
    text += "inputs:\n";
    for (const auto& input : d.Inputs) text += base::format("  %s required=%t\n", input.Name, input.Required);
  }
  appendGuideSteps(text, d.Steps);
  (void)a.out->write(text);
}

// Prints the answer to both check and dry-run. One summary line comes first, such as "guide=g1
// status=ok dryRunOnly=true executed=false", then one line per check, then the steps.
void printGuideCheck(core::app& a, const guideCheckResponseView& c) {
  std::string text =
      base::format("guide=%s status=%s dryRunOnly=%t executed=%t\n", c.Guide.ID, c.Status, c.DryRunOnly, c.Executed);
  // The server may send null for the checks, so the optional is tested before the loop.
  if (c.Checks) {
    for (const auto& check : *c.Checks) {
      text += base::format("check=%s status=%s", check.Code, check.Status);
      // A blank reason is dropped, which is why the line break is added separately afterwards.
      if (!base::trimSpace(check.ReasonKey).empty()) text += " reason=" + check.ReasonKey;
      text += "\n";
    }
  }
  appendGuideSteps(text, c.Steps);
  (void)a.out->write(text);
}

// The fetch result goes straight in, errors included, so the run functions need no error handling
// of their own.
base::Error runGuidesList(const guidesOptions& o) { return printGuideAnswer(o, fetchGuides(o), printGuideList); }

base::Error runGuidesShow(const guidesOptions& o) {
  return printGuideAnswer(o, fetchGuide(o, o.guideID), printGuideDetail);
}

base::Error runGuidesCheck(const guidesOptions& o) {
  return printGuideAnswer(o, postGuideCheck(o, o.guideID, "check", o.input), printGuideCheck);
}

base::Error runGuidesRun(const guidesOptions& o) {
  // The client never executes guide steps; only the server's plan is asked for.
  if (!o.dryRun) {
    // Refused before a session is prepared or any input is read.
    return core::newCLIError("guide execution requires --dry-run",
                             {"corvi does not execute guide steps or encode domain rules",
                              "use `corvi guides run <guide> --dry-run` to fetch the server-declared plan"});
  }
  // Same request and printer as check; only the last path segment differs.
  return printGuideAnswer(o, postGuideCheck(o, o.guideID, "dry-run", o.input), printGuideCheck);
}

// The four subcommands share one options type, but each binds its own object, so a flag that a
// command does not register keeps its default there.
std::unique_ptr<base::cli::Command> newGuidesCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("guides", "Read server-declared operational guides");

  auto [list, lo] = core::newBoundCommand<guidesOptions>(env, "list", "List server-declared operational guides");
  list->args = base::cli::noArgs;
  list->flags().boolVar(&lo->json, "json", false, "print guides as JSON");
  core::setRun(*list, lo, runGuidesList);
  group->addCommand(std::move(list));

  auto [show, so] =
      core::newBoundCommand<guidesOptions>(env, "show GUIDE_ID", "Show one server-declared operational guide");
  show->args = base::cli::exactArgs(1);
  show->flags().boolVar(&so->json, "json", false, "print guide as JSON");
  // Stores the single positional argument as the guide id before the handler runs.
  core::setRun(*show, so, runGuidesShow, core::firstArgInto(&guidesOptions::guideID));
  group->addCommand(std::move(show));

  auto [check, co] =
      core::newBoundCommand<guidesOptions>(env, "check GUIDE_ID", "Ask the server to check a guide context");
  check->args = base::cli::exactArgs(1);
  check->flags().boolVar(&co->json, "json", false, "print check response as JSON");
  // Left out, the input stays empty and the check is posted without a body.
  check->flags().stringVar(&co->input, "input", "", "JSON file with guide context; use - for stdin");
  (void)check->flags().markFilename("input");
  core::setRun(*check, co, runGuidesCheck, core::firstArgInto(&guidesOptions::guideID));
  group->addCommand(std::move(check));

  auto [run, ro] = core::newBoundCommand<guidesOptions>(env, "run GUIDE_ID --dry-run",
                                                        "Request a server dry-run for an operational guide");
  run->args = base::cli::exactArgs(1);
  run->flags().boolVar(&ro->json, "json", false, "print dry-run response as JSON");
  run->flags().stringVar(&ro->input, "input", "", "JSON file with guide context; use - for stdin");
  (void)run->flags().markFilename("input");
  // Off by default, so run without this flag ends in the refusal in runGuidesRun. The flag
  // confirms the intent and is not itself sent to the server.
  run->flags().boolVar(&ro->dryRun, "dry-run", false, "fetch the server-declared plan without executing steps");
  core::setRun(*run, ro, runGuidesRun, core::firstArgInto(&guidesOptions::guideID));
  // The group takes ownership of each command, so flags, arguments and handler are set up before
  // this move.
  group->addCommand(std::move(run));
  return group;
}

}  // namespace corvi::diagnostics
