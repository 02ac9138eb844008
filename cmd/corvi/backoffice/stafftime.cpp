/*
 * Builds the `staff-time` command tree and runs its commands against operations that the server
 * itself announces. A leaf checks its own arguments, then picks a session, fetches the discovery
 * document, finds its operation by id and method, and turns the declared href into a URL. The
 * request then goes through the shared API runner with the leaf's output flags. Apart from the
 * discovery path, no endpoint is fixed here: leaves know operation ids, and the server supplies
 * the paths. The discovery document is fetched again for each resolved command, so a change of
 * tenant or permissions shows at the next run.
 */
#include "cmd/corvi/backoffice/stafftime.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/resourcediscovery.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"

namespace corvi::backoffice {

namespace {

constexpr const char* staffTimeOperationsPath = "/api/v1/staff/time/operations";

// The document as received: the list may be absent, which tells the
// envelope form from the bare one.
struct staffTimeOperationsDocument {
  std::string APIMajor;
  std::optional<std::vector<staffTimeOperationView>> Operations;
};
CORVI_JSON_RECORD(staffTimeOperationsDocument, CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(Operations, "operations"))

staffTimeOperationsView staffTimeViewOf(staffTimeOperationsDocument doc) {
  // An absent list becomes an empty one here, so code past decoding cannot tell the two apart. The
  // envelope test therefore has to look at the document before this conversion.
  return {std::move(doc.APIMajor), doc.Operations ? std::move(*doc.Operations) : std::vector<staffTimeOperationView>{}};
}

}  // namespace

// Gathers what a request needs from local state: the base URL and profile name from the selection,
// the token from the token store and the cookie name from the stored profile. It sends no
// Staff-Time request itself. A missing token or a tenant mismatch ends the command before
// discovery starts.
base::Result<request::resourceSessionContext> prepareStaffTimeSession(const core::commandEnv& env) {
  auto selected = request::selectProfile(env, "staff-time");
  if (!selected.ok()) return selected.err();
  const std::string& profile = selected->name;
  const core::localState& state = selected->local;

  core::tokenLookup token = state.tokens.get(env.ctx, profile);
  if (token.err) {
    // Only a missing token earns the login hints. Another lookup failure is returned unchanged,
    // since logging in again might not cure it.
    if (base::is(token.err, core::errTokenNotFound())) {
      return core::newCLIError(
          "session token not available for Staff-Time operations",
          {"run `corvi login`, select a configured tenant alias with `--tenant`, or set `CORVI_TOKEN` for this "
           "process",
           "use `corvi api` directly only when the server does not yet support Staff-Time operation discovery"});
    }
    return token.err;
  }
  std::string cookieName = request::defaultSessionCookieName;
  // A profile without a stored entry is no error: the tenant check is skipped and the default
  // cookie name stays. With an entry, an empty CookieName falls back to the same default.
  auto [stored, found] = state.config.profile(profile);
  if (found) {
    if (auto err = core::validateExpectedTenant(env.root->tenantID, stored.ActiveTenantID)) return err;
    cookieName = core::firstNonEmpty(stored.CookieName, request::defaultSessionCookieName);
  }
  return request::resourceSessionContext{selected->baseURL, profile, "", token.token, cookieName};
}

// Returns a view only after it has been decoded and validated as a whole, so one malformed
// operation makes the document unusable for every command, not just for the one that needs it.
base::Result<staffTimeOperationsView> fetchStaffTimeOperations(const core::commandEnv& env,
                                                               const request::resourceSessionContext& s) {
  auto url = core::apiURL(s.baseURL, staffTimeOperationsPath);
  if (!url.ok()) return url.err();
  auto resp = request::sendSessionRequest(env.ctx, env.a->httpClient, "GET", *url, s.cookieName, s.token,
                                          {{"Accept", {"application/json"}}});
  if (!resp.ok()) return resp.err();
  // Must come before the general check below, which would also catch 404 and report a plain status
  // error without the advice.
  if (resp->statusCode == 404) {
    return core::newCLIError(
        "this Corvane server does not expose Staff-Time operation discovery",
        {"`corvi staff-time` requires `GET /api/v1/staff/time/operations` on the server",
         "use `corvi api` directly against known Staff-Time server paths until the server is upgraded"});
  }
  if (resp->statusCode >= 400) return request::httpStatusErrorOf(*resp);
  auto view = decodeStaffTimeOperationsResponse(resp->body);
  if (!view.ok()) return view.err();
  if (auto err = validateStaffTimeOperationsView(view->APIMajor, view->Operations)) return err;
  return view;
}

// Accepts the document either inside the usual envelope or bare. The envelope is tried first; if
// that fails to decode, or leaves neither a major version nor a list, the same text is decoded
// again as a bare document. When both attempts fail, the error returned is the one from the bare
// attempt.
base::Result<staffTimeOperationsView> decodeStaffTimeOperationsResponse(std::string_view body) {
  const std::string trimmed = base::trimSpace(body);
  core::envelope<staffTimeOperationsDocument> wrapped;
  base::Error err = base::json::unmarshal(trimmed, wrapped);
  // A list that is present but empty still marks an envelope. For example, a wrapped document with
  // "operations": [] and no major version is taken from here, and validation then refuses its
  // empty version; without the optional it would look the same as a bare document.
  if (!err && !(wrapped.Data.APIMajor.empty() && !wrapped.Data.Operations)) return staffTimeViewOf(wrapped.Data);
  staffTimeOperationsDocument bare;
  if (auto bareErr = base::json::unmarshal(trimmed, bare)) return bareErr;
  return staffTimeViewOf(std::move(bare));
}

// Checks the version before the operations, because the rules for an operation hold for v1. It
// stops at the first bad operation. An empty list passes: a session may have no operations at all.
base::Error validateStaffTimeOperationsView(const std::string& apiMajor,
                                            const std::vector<staffTimeOperationView>& operations) {
  // Outer blanks are ignored but case is not, so " v1 " passes and "V1" is refused. The message
  // quotes the value as received.
  if (base::trimSpace(apiMajor) != "v1") {
    return core::newCLIError(
        base::format("Staff-Time operation discovery returned unsupported api major %s", base::goQuote(apiMajor)),
        {"`corvi staff-time` currently supports the `v1` Staff-Time operation contract only"});
  }
  for (const auto& op : operations) {
    if (auto err = validateStaffTimeOperation(op)) return err;
  }
  return base::Error();
}

// The id is checked first because the later messages name the operation by it. Blanks are trimmed
// for the id, kind and href tests only; the operation itself is not changed, so users of its
// fields still see the text as received.
base::Error validateStaffTimeOperation(const staffTimeOperationView& op) {
  if (base::trimSpace(op.ID).empty()) {
    return core::newCLIError("Staff-Time operation discovery returned an operation without an id");
  }
  if (base::trimSpace(op.Kind) != "operation") {
    return core::newCLIError(
        base::format("Staff-Time operation `%s` returned unsupported kind %s", op.ID, base::goQuote(op.Kind)));
  }
  if (!request::isSupportedDiscoveryMethod(op.Method)) {
    return core::newCLIError(
        base::format("Staff-Time operation `%s` declared unsupported method %s", op.ID, base::goQuote(op.Method)));
  }
  if (base::trimSpace(op.Href).empty()) {
    return core::newCLIError(base::format("Staff-Time operation `%s` did not declare an href", op.ID));
  }
  return base::Error();
}

// Finds the operation a command was written for and returns a copy whose method is in upper case
// without outer blanks. Ids are compared exactly, and the first match wins if the list holds
// duplicates. An unknown id is reported as unavailable to this session, since the list depends on
// the tenant and permissions.
base::Result<staffTimeOperationView> requireStaffTimeOperation(const std::string& apiMajor,
                                                               const std::vector<staffTimeOperationView>& operations,
                                                               std::string_view id, std::string_view method) {
  (void)apiMajor;  // checked with the whole document
  const staffTimeOperationView* found = nullptr;
  for (const auto& op : operations) {
    if (op.ID == id) {
      found = &op;
      break;
    }
  }
  if (found == nullptr) {
    return core::newCLIError(
        base::format("Staff-Time operation `%s` is not available for the selected session", id),
        {"use `corvi staff-time operations` to inspect the current operation set",
         "effective tenant or permission changes can remove operations from this discovery response"});
  }
  // The fetch has already made this check; repeating it here keeps the function's result valid for
  // a list that came by another way.
  if (auto err = validateStaffTimeOperation(*found)) return err;
  // Only the declared side is normalised: " post " becomes "POST" and matches "POST". The caller
  // must pass its method in upper case.
  std::string declared = base::toUpper(base::trimSpace(found->Method));
  if (declared != method) {
    return core::newCLIError(
        base::format("Staff-Time operation `%s` declared invalid method %s", id, base::goQuote(found->Method)),
        {"the server Staff-Time operation contract is inconsistent; correct the server before using `corvi "
         "staff-time`"});
  }
  // Works on a copy because the list is const and belongs to the caller.
  staffTimeOperationView op = *found;
  op.Method = std::move(declared);
  return op;
}

namespace {

// Refused before any request: a blank value would leave an empty segment,
// and "." or ".." would move the request to another endpoint.
base::Error checkStaffTimePathParams(std::string_view id, const staffTimePathParams& params) {
  for (const auto& [name, value] : params) {
    std::string trimmed = base::trimSpace(value);
    if (trimmed.empty()) return core::newCLIError(base::format("Staff-Time operation `%s` requires %s", id, name));
    // Compared after trimming, as the trimmed value is what goes into the href: " .. " is refused,
    // while "a..b" passes.
    if (trimmed == "." || trimmed == "..") {
      return core::newCLIError(base::format("Staff-Time operation `%s` cannot use %s %s as a path segment", id,
                                            name, base::goQuote(trimmed)));
    }
  }
  return base::Error();
}

// Replaces every occurrence from left to right. The search resumes behind the inserted text, so a
// replacement that contains `from` is not replaced again: "a" to "aa" turns "aba" into "aabaa".
// `from` must not be empty, or a match would be found at each position; the caller's always has
// its braces.
std::string replaceAllText(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Turns an operation id into a full URL and method. The steps depend on each other: parameters are
// checked without any request, the session gives the base URL and token for discovery, and
// discovery gives the href to fill in. The first failing step ends it, and its error is returned
// as it is.
base::Result<staffTimeTarget> resolveStaffTimeOperationTargetWithParams(const core::commandEnv& env,
                                                                        std::string_view id,
                                                                        std::string_view method,
                                                                        const staffTimePathParams& params) {
  if (auto err = checkStaffTimePathParams(id, params)) return err;
  auto s = prepareStaffTimeSession(env);
  if (!s.ok()) return s.err();
  auto view = fetchStaffTimeOperations(env, *s);
  if (!view.ok()) return view.err();
  auto op = requireStaffTimeOperation(view->APIMajor, view->Operations, id, method);
  if (!op.ok()) return op.err();

  std::string href = op->Href;
  for (const auto& [name, value] : params) {
    // Trims the value as the check above did, then escapes it before it takes the place of the
    // placeholder. With the name absenceId, each "{absenceId}" in the href is filled; a name the
    // href does not mention changes nothing.
    href = replaceAllText(std::move(href), "{" + name + "}", base::url::pathEscape(base::trimSpace(value)));
  }
  // A brace left over means the server's href asks for a parameter this command does not supply,
  // such as "{other}" when only absenceId was given. Without this check the literal placeholder
  // would be sent as part of the path.
  if (href.find_first_of("{}") != std::string::npos) {
    return core::newCLIError(
        base::format("Staff-Time operation `%s` still contains unresolved path parameters", id),
        {"the server operation contract and corvi command arguments do not match"});
  }
  auto url = core::apiURL(s->baseURL, href);
  if (!url.ok()) return url.err();
  return staffTimeTarget{std::move(url.value()), op->Method};
}

// With no parameters to fill in, an href that has any placeholder is refused.
base::Result<staffTimeTarget> resolveStaffTimeOperationTarget(const core::commandEnv& env, std::string_view id,
                                                              std::string_view method) {
  return resolveStaffTimeOperationTargetWithParams(env, id, method, {});
}

// Merges `query` into the URL's own query string. Blank values are left out, so callers can pass
// unset flags as they are. For example, "?from=1&page=2" with from " 3 " and an empty to keeps
// page=2, changes from to 3 and gains no to.
base::Result<std::string> appendQuery(std::string_view url, const std::map<std::string, std::string>& query) {
  auto parsed = base::url::parse(url);
  if (!parsed.ok()) return parsed.err();
  base::url::Values values = parsed->query();
  for (const auto& [name, value] : query) {
    std::string trimmed = base::trimSpace(value);
    // Assigns a whole new value list, so a parameter already in the server's href is replaced, not
    // repeated.
    if (!trimmed.empty()) values[name] = {trimmed};
  }
  parsed->rawQuery = base::url::encodeValues(values);
  return parsed->string();
}

// Prints one line per operation: id, tags and href. The method is the first tag, and at most one
// time tag follows. A POST that requires an idempotency key and does not allow an external time
// shows as "POST, idempotent, server-time"; a GET gets no server-time tag.
void printStaffTimeOperations(const core::app& a, const std::string& apiMajor,
                              const std::vector<staffTimeOperationView>& operations) {
  core::terminalUI ui = core::newOutputUI(a);
  ui.printSection("corvi staff-time operations", {{"API", apiMajor}});
  for (const auto& op : operations) {
    std::vector<std::string> tags{op.Method};
    if (op.IdempotencyRequired) tags.emplace_back("idempotent");
    // Required is tested before allowed, so an operation that demands an external time is tagged
    // historical-time whatever its allowed flag says.
    if (op.ExternalTimeRequired) {
      tags.emplace_back("historical-time");
    } else if (!op.ExternalTimeAllowed && op.Method == "POST") {
      tags.emplace_back("server-time");
    }
    (void)ui.write("  " + ui.paint(core::styleCyan, op.ID) + " " + ui.paint(core::styleDim, base::join(tags, ", ")) +
                   " " + op.Href + "\n");
  }
}

// Maps the hyphen and underscore spellings to the underscore form used in the request body. Case
// and outer blanks do not matter: " Clock-In " gives "clock_in". The error quotes the argument as
// typed.
base::Result<std::string> normalizePunchEvent(std::string_view arg) {
  static const std::map<std::string, std::string, std::less<>> events{
      {"clock-in", "clock_in"},       {"clock_in", "clock_in"},       {"clock-out", "clock_out"},
      {"clock_out", "clock_out"},     {"break-start", "break_start"}, {"break_start", "break_start"},
      {"break-end", "break_end"},     {"break_end", "break_end"}};
  auto it = events.find(base::trimSpace(base::toLower(arg)));
  if (it == events.end()) {
    return core::newCLIError(base::format("unsupported staff-time punch event %s", base::goQuote(arg)),
                             {"use one of: clock-in, clock-out, break-start, break-end"});
  }
  return it->second;
}

// ---- leaf commands ----

namespace {

struct staffTimePunchRequest {
  std::string PersonID;
  std::string ContractID;
  std::string EventType;
};
// contractId is left out of the JSON when empty, so an unset --contract-id does not reach the
// server as an empty string; the other two members are written regardless.
CORVI_JSON_RECORD(staffTimePunchRequest, CORVI_JSON_FIELD(PersonID, "personId"),
                  CORVI_JSON_OMITEMPTY(ContractID, "contractId"), CORVI_JSON_FIELD(EventType, "eventType"))

struct staffTimeDecisionRequest {
  std::string Note;
  std::string Reason;
};
// Neither member has the omit-empty form, so a decision without flags still sends both as empty
// strings.
CORVI_JSON_RECORD(staffTimeDecisionRequest, CORVI_JSON_FIELD(Note, "note"), CORVI_JSON_FIELD(Reason, "reason"))

constexpr const char* idempotencyKeyUsage = "stable idempotency key for this mutation";

// The three output flags every leaf carries.
struct staffTimeLeafOptions : core::commandEnv {
  // Set by newStaffTimeLeaf when the command is built, not by a flag. The run functions look this
  // id up in the discovery document.
  std::string operationID;
  std::string save;
  bool redact = false;
  bool summary = false;
};

struct staffTimeSummaryOptions : staffTimeLeafOptions {
  std::string from;
  std::string to;
  std::string relationType;
  // Set by the command builder; it decides whether relationType is sent.
  bool manager = false;
};

struct staffTimePunchOptions : staffTimeLeafOptions {
  // Filled from the positional argument, still as typed; runStaffTimePunch normalises it.
  std::string event;
  std::string personID;
  std::string contractID;
  std::string idempotencyKey;
};

struct staffTimeCorrectionOptions : staffTimeLeafOptions {
  std::string input;
  std::string idempotencyKey;
};

struct staffTimeDecisionOptions : staffTimeLeafOptions {
  std::string absenceID;
  std::string reason;
  std::string note;
  std::string idempotencyKey;
};

// The key, trimmed; blank gives the command's own refusal.
base::Result<std::string> staffTimeIdempotencyKey(const std::string& given, std::string message,
                                                  std::string hint) {
  std::string key = base::trimSpace(given);
  if (key.empty()) return core::newCLIError(std::move(message), {std::move(hint)});
  // The key becomes part of a header line, where a line break would end the line early and start
  // another. The check runs on the trimmed key, which is the text that is sent.
  if (auto err = core::refuseLineBreaks("--idempotency-key", key)) return err;
  return key;
}

// Expects a key that has passed staffTimeIdempotencyKey; nothing is trimmed or checked here.
std::vector<std::string> staffTimeIdempotencyHeaders(const std::string& key) {
  return {"X-Idempotency-Key: " + key};
}

// The common last step of the leaves. Method, path and the three output settings are overwritten
// from the target and the options, so callers fill in only what differs between them: headers, and
// a body or an input.
base::Error sendStaffTimeRequest(const staffTimeLeafOptions& o, const staffTimeTarget& target,
                                 request::apiRequestOptions request) {
  request.method = target.method;
  request.path = target.url;
  request.save = o.save;
  request.redact = o.redact;
  request.summary = o.summary;
  return request::runAPIRequest(o, std::move(request));
}

base::Error runStaffTimeSimpleGET(const staffTimeLeafOptions& o) {
  auto target = resolveStaffTimeOperationTarget(o, o.operationID, "GET");
  if (!target.ok()) return target.err();
  return sendStaffTimeRequest(o, *target, {});
}

// Both variants share this function and differ in operation id and in the relation filter. The
// dates are not checked locally; they go to the server as given, apart from trimming.
base::Error runStaffTimeSummary(const staffTimeSummaryOptions& o) {
  auto target = resolveStaffTimeOperationTarget(o, o.operationID, "GET");
  if (!target.ok()) return target.err();
  // Unset flags are put in as empty strings and dropped by appendQuery, so a summary without flags
  // adds no parameters.
  std::map<std::string, std::string> query{{"from", o.from}, {"to", o.to}};
  if (o.manager) query["relationType"] = o.relationType;
  auto url = appendQuery(target->url, query);
  if (!url.ok()) return url.err();
  return sendStaffTimeRequest(o, {std::move(url.value()), target->method}, {});
}

// Event, person and key are checked before the target is resolved, so a mistyped command costs no
// request. The body carries no time of its own, in line with the live punch being stamped by the
// server.
base::Error runStaffTimePunch(const staffTimePunchOptions& o) {
  auto event = normalizePunchEvent(o.event);
  if (!event.ok()) return event.err();
  std::string person = base::trimSpace(o.personID);
  if (person.empty()) {
    return core::newCLIError("staff-time punch requires --person-id",
                             {"the server validates whether the selected session may punch for that person"});
  }
  auto key = staffTimeIdempotencyKey(
      o.idempotencyKey, "staff-time punch requires --idempotency-key",
      "use a stable unique key for retries; live punch timestamps are still assigned by the server");
  if (!key.ok()) return key.err();
  auto target = resolveStaffTimeOperationTarget(o, o.operationID, "POST");
  if (!target.ok()) return target.err();
  // A blank contract id is trimmed to empty and then omitted by the JSON record, so "  " has the
  // same effect as leaving the flag out.
  auto body = base::json::marshal(staffTimePunchRequest{person, base::trimSpace(o.contractID), *event});
  if (!body.ok()) return body.err();
  return sendStaffTimeRequest(o, *target, {.headers = staffTimeIdempotencyHeaders(*key), .body = std::move(*body)});
}

base::Error runStaffTimeCorrection(const staffTimeCorrectionOptions& o) {
  // Trimming serves this test only; the input is handed on exactly as given. A "-" for stdin is
  // not blank and passes.
  if (base::trimSpace(o.input).empty()) {
    return core::newCLIError(
        "staff-time correction requires --input",
        {"provide the canonical server request JSON; corvi does not build correction business payloads locally"});
  }
  auto key = staffTimeIdempotencyKey(o.idempotencyKey, "staff-time correction requires --idempotency-key",
                                     "use a stable unique key for retries of the same correction request");
  if (!key.ok()) return key.err();
  auto target = resolveStaffTimeOperationTarget(o, o.operationID, "POST");
  if (!target.ok()) return target.err();
  // Passes the input on by reference to its source rather than as a body: this function neither
  // opens nor parses it.
  return sendStaffTimeRequest(o, *target, {.headers = staffTimeIdempotencyHeaders(*key), .input = o.input});
}

// Serves approve and reject alike; the operation id set at build time is the only thing that tells
// them apart. The body has the same form for both, and the server's href decides what happens to
// it.
base::Error runStaffTimeDecision(const staffTimeDecisionOptions& o) {
  auto key = staffTimeIdempotencyKey(o.idempotencyKey, "staff-time manager decision requires --idempotency-key",
                                     "use a stable unique key for retries of the same absence decision");
  if (!key.ok()) return key.err();
  // The map key has to match the placeholder in the server's href letter for letter, or the
  // unresolved-parameter error follows. A blank absence id is refused inside this call, before
  // discovery.
  auto target = resolveStaffTimeOperationTargetWithParams(o, o.operationID, "POST", {{"absenceId", o.absenceID}});
  if (!target.ok()) return target.err();
  auto body =
      base::json::marshal(staffTimeDecisionRequest{base::trimSpace(o.note), base::trimSpace(o.reason)});
  if (!body.ok()) return body.err();
  return sendStaffTimeRequest(o, *target, {.headers = staffTimeIdempotencyHeaders(*key), .body = std::move(*body)});
}

// Creates a command together with its options object and returns both, because the builders still
// have to bind flags to the fields and attach the run function. Arguments are forbidden by
// default; a builder that takes one must replace `args` after this call.
template <class Options>
std::pair<std::unique_ptr<base::cli::Command>, std::shared_ptr<Options>> newStaffTimeLeaf(
    const core::commandEnv& env, std::string use, std::string shortHelp, std::string operationID) {
  auto [cmd, o] = core::newBoundCommand<Options>(env, std::move(use), std::move(shortHelp));
  o->operationID = std::move(operationID);
  cmd->args = base::cli::noArgs;
  // Names from a structured binding are not moved implicitly, and a unique_ptr cannot be copied,
  // so the explicit move is required here and in the builders' return statements.
  return {std::move(cmd), o};
}

std::unique_ptr<base::cli::Command> newStaffTimeSimpleGETCommand(const core::commandEnv& env, std::string name,
                                                                 std::string shortHelp, std::string operationID) {
  auto [cmd, o] = newStaffTimeLeaf<staffTimeLeafOptions>(env, std::move(name), std::move(shortHelp),
                                                         std::move(operationID));
  // The flags write straight into these fields through raw pointers, so the options object must
  // live as long as the command can parse.
  request::addRunnerOutputFlags(*cmd, &o->save, &o->redact, &o->summary);
  core::setRun(*cmd, o, runStaffTimeSimpleGET);
  return std::move(cmd);
}

// One builder for two commands: `manager` selects the help text, the operation id and the extra
// filter flag, and is stored for the run function.
std::unique_ptr<base::cli::Command> newStaffTimeSummaryCommand(const core::commandEnv& env, bool manager) {
  auto [cmd, o] = newStaffTimeLeaf<staffTimeSummaryOptions>(
      env, "summary", manager ? "Show manager Staff-Time summary" : "Show self Staff-Time summary",
      manager ? "staff-time.manager.summary" : "staff-time.self.summary");
  o->manager = manager;
  auto& f = cmd->flags();
  f.stringVar(&o->from, "from", "", "period start date in YYYY-MM-DD");
  f.stringVar(&o->to, "to", "", "period end date in YYYY-MM-DD");
  // Registered for managers only, so relationType stays empty in the self command.
  if (manager) f.stringVar(&o->relationType, "relation-type", "", "manager relation type filter");
  request::addRunnerOutputFlags(*cmd, &o->save, &o->redact, &o->summary);
  core::setRun(*cmd, o, runStaffTimeSummary);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newStaffTimeSelfSummaryCommand(const core::commandEnv& env) {
  return newStaffTimeSummaryCommand(env, false);
}

std::unique_ptr<base::cli::Command> newStaffTimeManagerSummaryCommand(const core::commandEnv& env) {
  return newStaffTimeSummaryCommand(env, true);
}

std::unique_ptr<base::cli::Command> newStaffTimePunchCommand(const core::commandEnv& env) {
  auto [cmd, o] = newStaffTimeLeaf<staffTimePunchOptions>(env, "punch clock-in|clock-out|break-start|break-end",
                                                          "Record a server-time Staff-Time live punch",
                                                          "staff-time.self.punch");
  // Replaces the no-argument rule set by newStaffTimeLeaf; exactly one event is expected.
  cmd->args = base::cli::exactArgs(1);
  auto& f = cmd->flags();
  f.stringVar(&o->personID, "person-id", "", "staff person UUID");
  f.stringVar(&o->contractID, "contract-id", "", "optional employment contract UUID");
  f.stringVar(&o->idempotencyKey, "idempotency-key", "", idempotencyKeyUsage);
  request::addRunnerOutputFlags(*cmd, &o->save, &o->redact, &o->summary);
  // The last argument copies the positional event into the options, where runStaffTimePunch reads
  // it. Nothing is normalised at this point.
  core::setRun(*cmd, o, runStaffTimePunch, core::firstArgInto(&staffTimePunchOptions::event));
  return std::move(cmd);
}

// The correction commands share one builder and one run function. A new kind needs just a name and
// the operation id the server announces; its JSON is supplied by the user.
std::unique_ptr<base::cli::Command> newStaffTimeCorrectionCommand(const core::commandEnv& env, std::string name,
                                                                  std::string operationID) {
  // Built before the next statement moves `name` away; joining the text after that move would read
  // a moved-from string.
  std::string shortHelp = "Send a Staff-Time " + name + " correction request";
  auto [cmd, o] = newStaffTimeLeaf<staffTimeCorrectionOptions>(env, std::move(name), std::move(shortHelp),
                                                               std::move(operationID));
  auto& f = cmd->flags();
  f.stringVarP(&o->input, "input", "i", "", "request body file path, or '-' for stdin");
  (void)f.markFilename("input");
  f.stringVar(&o->idempotencyKey, "idempotency-key", "", idempotencyKeyUsage);
  request::addRunnerOutputFlags(*cmd, &o->save, &o->redact, &o->summary);
  core::setRun(*cmd, o, runStaffTimeCorrection);
  return std::move(cmd);
}

// Builds a command that takes the absence id as its one argument. Reason and note are optional,
// while the idempotency key is enforced at run time by runStaffTimeDecision, not by the flag
// definition.
std::unique_ptr<base::cli::Command> newStaffTimeManagerDecisionCommand(const core::commandEnv& env, std::string name,
                                                                       std::string shortHelp,
                                                                       std::string operationID) {
  auto [cmd, o] = newStaffTimeLeaf<staffTimeDecisionOptions>(env, name + " ABSENCE_ID", std::move(shortHelp),
                                                             std::move(operationID));
  cmd->args = base::cli::exactArgs(1);
  auto& f = cmd->flags();
  f.stringVar(&o->reason, "reason", "", "optional decision reason");
  f.stringVar(&o->note, "note", "", "optional decision note");
  f.stringVar(&o->idempotencyKey, "idempotency-key", "", idempotencyKeyUsage);
  request::addRunnerOutputFlags(*cmd, &o->save, &o->redact, &o->summary);
  core::setRun(*cmd, o, runStaffTimeDecision, core::firstArgInto(&staffTimeDecisionOptions::absenceID));
  return std::move(cmd);
}

// Each name is paired with its own operation id. The id must equal the one in the discovery
// document, as it is matched exactly.
std::unique_ptr<base::cli::Command> newStaffTimeCorrectionsCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("corrections", "Send discoverable Staff-Time correction requests");
  group->addCommand(newStaffTimeCorrectionCommand(env, "period", "staff-time.corrections.period"));
  group->addCommand(newStaffTimeCorrectionCommand(env, "break", "staff-time.corrections.break"));
  group->addCommand(newStaffTimeCorrectionCommand(env, "open-break-end", "staff-time.corrections.open-break-end"));
  return group;
}

// Groups the commands for the user's own time. Being listed here does not mean an operation is
// open to the session: that is found out when the command runs and looks up its id.
std::unique_ptr<base::cli::Command> newStaffTimeSelfCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("self", "Call discoverable Staff-Time self operations");
  group->addCommand(newStaffTimeSimpleGETCommand(env, "status", "Show current Staff-Time status", "staff-time.self.status"));
  group->addCommand(newStaffTimeSelfSummaryCommand(env));
  group->addCommand(
      newStaffTimeSimpleGETCommand(env, "entries", "List self Staff-Time entries", "staff-time.self.entries"));
  group->addCommand(newStaffTimePunchCommand(env));
  group->addCommand(newStaffTimeCorrectionsCommand(env));
  return group;
}

// The manager summary reuses the self summary's code with its own operation id, and approve and
// reject differ only in name, help text and id.
std::unique_ptr<base::cli::Command> newStaffTimeManagerCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("manager", "Call discoverable Staff-Time manager operations");
  group->addCommand(newStaffTimeManagerSummaryCommand(env));
  group->addCommand(newStaffTimeSimpleGETCommand(env, "approvals", "List Staff-Time manager approvals",
                                                 "staff-time.manager.approvals"));
  group->addCommand(newStaffTimeManagerDecisionCommand(env, "approve", "Approve a Staff-Time absence request",
                                                       "staff-time.manager.approve"));
  group->addCommand(newStaffTimeManagerDecisionCommand(env, "reject", "Reject a Staff-Time absence request",
                                                       "staff-time.manager.reject"));
  return group;
}

struct staffTimeOperationsOptions : core::commandEnv {
  bool json = false;
};

// Takes the same session and discovery path as the other commands but calls no operation. A
// document they would refuse is therefore an error here too, also with --json.
base::Error runStaffTimeOperations(const staffTimeOperationsOptions& o) {
  auto s = prepareStaffTimeSession(o);
  if (!s.ok()) return s.err();
  auto view = fetchStaffTimeOperations(o, *s);
  if (!view.ok()) return view.err();
  // Both forms print the validated view rather than the raw response, so the envelope is already
  // gone from the JSON output.
  return core::writeJSONOr(*o.a->out, o.json, *view,
                           [&] { printStaffTimeOperations(*o.a, view->APIMajor, view->Operations); });
}

// Does not use newStaffTimeLeaf, since it has no operation id and its output does not pass through
// the API runner, whose save, redact and summary flags would have no effect.
std::unique_ptr<base::cli::Command> newStaffTimeOperationsCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<staffTimeOperationsOptions>(env, "operations",
                                                                   "List discoverable Staff-Time operations");
  cmd->args = base::cli::noArgs;
  cmd->flags().boolVar(&o->json, "json", false, "print Staff-Time operations as JSON");
  core::setRun(*cmd, o, runStaffTimeOperations);
  return std::move(cmd);
}

}  // namespace

// Assembles the tree without resolving any operation, so the commands and their help do not depend
// on what the server offers.
std::unique_ptr<base::cli::Command> newStaffTimeCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("staff-time", "Call discoverable Staff-Time operations");
  group->addCommand(newStaffTimeOperationsCommand(env));
  group->addCommand(newStaffTimeSelfCommand(env));
  group->addCommand(newStaffTimeManagerCommand(env));
  return group;
}

}  // namespace corvi::backoffice
