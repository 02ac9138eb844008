/*
 * Sends one API request for the selected profile and routes the answer to standard output, a save
 * file or a printed summary, masking sensitive members on request. Control enters at
 * runAPIRequest, which resolves profile and target, hands browser and paged requests on, and
 * otherwise builds the request, sends it and turns a status of 400 or more into an error. The body
 * is either streamed through a sink as it arrives or held in memory for redaction and inspection.
 * The save file is the state these steps share: it is opened before sending, filled by the sink or
 * by writeAPIInspectionOutput, and put in place by a commit.
 */
#include "cmd/corvi/request/runner.h"

#include <array>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/request/paging.h"

namespace corvi::request {

namespace {

// Searched as substrings of a folded name, so a new word must be lower case and free of `_`, `-`
// and `.`; one with an underscore could never match. Longer names are caught as well: `ipAddress`
// contains `address`.
constexpr std::array<std::string_view, 9> sensitiveFieldWords = {
    "email", "phone", "token", "password", "secret", "cookie", "address", "iban", "bic"};
constexpr std::string_view redactedText = "[REDACTED]";

}  // namespace

base::Result<std::string> requireAPISessionToken(const base::Context& ctx, const core::tokenStoreBundle& tokens,
                                                 std::string_view profile) {
  auto found = tokens.get(ctx, profile);
  // This test must come before the general one below, which would also catch a missing token and
  // return the plain store error without the ways to get one.
  if (base::is(found.err, core::errTokenNotFound())) {
    return base::newError(
        "session token not available; run corvi login, set CORVI_TOKEN, or pass --anonymous for public endpoints");
  }
  if (found.err) return found.err;
  return found.token;
}

base::Result<std::string> apiSessionCookieName(const core::rootOptions& opts, const core::configFile& cfg,
                                               std::string_view profile) {
  auto [stored, exists] = cfg.profile(profile);
  if (!exists) return std::string(defaultSessionCookieName);
  // The caller adds the cookie only after a name came back, so a tenant mismatch found here stops
  // the request before the token is attached.
  if (auto err = core::validateExpectedTenant(opts.tenantID, stored.ActiveTenantID)) return err;
  // A stored profile with an empty cookie name gets the default as well.
  return core::firstNonEmpty(stored.CookieName, defaultSessionCookieName);
}

base::Result<std::string> writeAPIInspectionOutput(core::app& a, const apiRequestOptions& options,
                                                   std::string body, core::saveFile& saved) {
  std::string output = std::move(body);
  // Redaction comes before the choice of destination, so a body that cannot be parsed returns an
  // error with nothing written or printed.
  if (options.redact) {
    auto redacted = redactJSONBody(output);
    if (!redacted.ok()) return redacted.err();
    output = std::move(redacted.value());
  }
  // With both save and summary the body goes to the file. With summary alone it goes nowhere, but
  // it is still returned so that the caller can count its bytes.
  if (!base::trimSpace(options.save).empty()) {
    if (auto err = writeSaveFile(saved, output)) return err;
  } else if (!options.summary) {
    if (auto err = a.out->write(output)) return err;
  }
  return output;
}

void printAPISummary(const core::app& a, const apiResponseSummary& summary) {
  core::terminalUI ui = core::newOutputUI(a);
  // A single request leaves pages and items at 0, and 0 becomes empty text, the form that marks a
  // value as not set. The byte count has no such rule, because 0 bytes is a real result.
  std::string pages = summary.pages > 0 ? std::to_string(summary.pages) : "";
  std::string items = summary.items > 0 ? std::to_string(summary.items) : "";
  std::string truncated = summary.truncated ? "true" : "";
  std::string bytes = std::to_string(summary.bytes);
  if (ui.color) {
    // The class is read from the first character of the status text: a status that begins with 204
    // is green, one that begins with 404 is yellow.
    bool good = base::hasPrefix(summary.status, "2") || base::hasPrefix(summary.status, "3");
    ui.printSection("corvi api summary",
                    {{"Method", summary.method},
                     {"URL", ui.paint(core::styleCyan, summary.url)},
                     {"Status", ui.paint(good ? core::styleGreen : core::styleYellow, summary.status)},
                     {"Content-Type", summary.contentType},
                     {"Bytes", bytes},
                     {"Pages", pages},
                     {"Items", items},
                     {"Truncated", truncated},
                     {"Request ID", summary.requestID}});
    return;
  }
  base::Writer& w = *a.out;
  (void)w.write(base::format("Method: %s\n", summary.method));
  (void)w.write(base::format("URL: %s\n", summary.url));
  (void)w.write(base::format("Status: %s\n", summary.status));
  core::printIfSet(w, "Content-Type", summary.contentType);
  (void)w.write(base::format("Bytes: %s\n", bytes));
  core::printIfSet(w, "Pages", pages);
  core::printIfSet(w, "Items", items);
  core::printIfSet(w, "Truncated", truncated);
  core::printIfSet(w, "Request ID", summary.requestID);
}

base::Error openSaveFile(core::saveFile& file, const std::string& path, base::ExistingFileMode existing,
                         base::SpecialFileTarget special, base::CopyInPlace copy) {
  std::string target = base::trimSpace(path);
  // A path of blanks means that no save was asked for, and runAPIRequest tests for that before it
  // calls. Here it is an error.
  if (target.empty()) return base::newError("save path required");
  // Never half-written; a new file is readable by us alone.
  return file.open(target, 0600, special, 0700, copy, existing);
}

base::Error writeSaveFile(core::saveFile& file, std::string_view body) {
  // A failed write returns before the commit, so an incomplete body is not put in place.
  if (auto err = file.write(body)) return err;
  return file.commit();
}

base::Result<std::string> redactJSONBody(std::string_view body) {
  std::string trimmed = base::trimSpace(body);
  // A body of blanks is not valid JSON but holds nothing to mask, so it must return before the
  // parse would refuse it.
  if (trimmed.empty()) return std::string(body);
  auto value = base::json::parse(trimmed);
  if (!value.ok()) {
    // What cannot be parsed cannot be masked, so the request for redaction fails instead of
    // letting the raw body through.
    return core::newCLIError(
        "--redact requires a JSON response body",
        {"save the raw response without `--redact` only if the target file is allowed to contain sensitive data"});
  }
  redactJSONValue(*value);
  return base::json::encodeIndent(*value, "  ") + "\n";
}

void redactJSONValue(base::json::Value& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The name alone decides, and the whole value is replaced whatever its type:
      // `{"token":{"id":5}}` becomes `{"token":"[REDACTED]"}`. There is no need to descend into a
      // value that is gone.
      if (isSensitiveFieldName(it.key())) {
        it.value() = std::string(redactedText);
      } else {
        redactJSONValue(it.value());
      }
    }
  } else if (value.is_array()) {
    // Elements have no name of their own, so plain strings and numbers in an array stay as they
    // are; the descent is for objects nested inside.
    for (auto& element : value) redactJSONValue(element);
  }
}

bool isSensitiveFieldName(std::string_view name) {
  std::string folded;
  // Folding makes different spellings of a name equal: `E-Mail` and `e_mail` both become `email`,
  // and `Access.Token` becomes `accesstoken`, which contains `token`.
  for (char c : base::toLower(base::trimSpace(name))) {
    if (c != '_' && c != '-' && c != '.') folded += c;
  }
  for (auto word : sensitiveFieldWords) {
    if (base::contains(folded, word)) return true;
  }
  return false;
}

std::string summarizeURL(std::string_view url) {
  auto parsed = base::url::parse(url);
  if (!parsed.ok()) return std::string(url);
  base::url::URL u = std::move(parsed.value());
  base::url::Values query = u.query();
  for (auto& [key, values] : query) {
    // A repeated key collapses to one masked value, so `token=a&token=b` also hides how many there
    // were.
    if (isSensitiveFieldName(key)) values = {std::string(redactedText)};
  }
  u.rawQuery = base::url::encodeValues(query);
  return u.string();
}

std::string responseRequestID(const core::headerMap& header) {
  // The order is the preference. A header that is absent or blank falls through to the next, so a
  // blank X-Request-Id still lets X-Correlation-Id answer.
  for (const char* name : {"X-Request-Id", "X-Correlation-Id", "Traceparent"}) {
    auto it = header.find(name);
    // A name can be present with an empty list of values, and front() below needs at least one.
    if (it == header.end() || it->second.empty()) continue;
    std::string value = base::trimSpace(it->second.front());
    if (!value.empty()) return value;
  }
  return "";
}


namespace {

// Tells whether the answer needs more than plain printing. If so, the body is not streamed to
// standard output; it is held in memory, or streamed to the save file when no redaction is wanted.
bool inspectionMode(const apiRequestOptions& options) {
  return options.redact || !base::trimSpace(options.save).empty() || options.summary;
}

}  // namespace

std::string uploadProgressName(const std::string& input) { return input == "-" ? "stdin" : input; }

core::progressLabel apiProgressLabel(const core::app& a, const apiRequestOptions& options,
                                     const core::saveFile& saved) {
  core::progressLabel label{.paged = options.all};
  if (!base::trimSpace(options.save).empty()) {
    // The empty label drops the upload name and the paging mark too, so that no meter is named
    // while the answer itself appears on the terminal.
    if (saved.toTerminal()) return {};
    label.download = options.save;
    label.downloadFd = saved.fd();
  } else if (!options.summary) {
    // The terminal check is a callable that may be unset, so it is tested before the call. Unset
    // counts as no terminal.
    if (a.outIsTTY && a.outIsTTY()) return {};
    label.download = "stdout";
    label.downloadFd = a.out != nullptr ? a.out->fd() : -1;
    label.downloadNamedByFd = true;
  }
  if (!options.input.empty()) label.upload = uploadProgressName(options.input);
  return label;
}

base::Error runAPIRequest(const core::commandEnv& env, apiRequestOptions options) {
  auto selected = selectProfile(env);
  if (!selected.ok()) return selected.err();
  core::app& a = *env.a;
  const core::rootOptions& opts = *env.root;
  // These references point into `selected`, so it must not be moved from or reassigned while the
  // request runs.
  const std::string& profile = selected->name;
  const core::localState& state = selected->local;
  auto target = core::apiURL(selected->baseURL, options.path);
  if (!target.ok()) return target.err();
  const base::Context& ctx = env.ctx;

  // The browser branch ends here, before a save file is opened or a token is read.
  if (options.web) {
    if (auto err = validateAPIWebOptions(options)) return err;
    return core::openWebTarget(ctx, a, *target);
  }
  // The tenant id is compared in apiSessionCookieName, which an anonymous request skips. Without
  // this refusal the option would have no effect and the user would not learn of it.
  if (options.anonymous && !base::trimSpace(opts.tenantID).empty()) {
    return core::newCLIError(
        "anonymous API requests cannot use --tenant-id as tenant context",
        {"`--tenant-id` validates the active tenant of an authenticated session; it does not select a public tenant",
         "for public tenant-bound endpoints, pass the tenant selector required by that endpoint, such as its host, "
         "path, query parameter, or public access token"});
  }
  // The save is opened before the answer is fetched: a target that cannot
  // take it fails with nothing sent, and a FIFO's wait for its reader comes
  // before the exchange.
  core::saveFile saved(a);
  if (!base::trimSpace(options.save).empty()) {
    if (auto err = openSaveFile(saved, options.save, base::ExistingFileMode::Keep)) return err;
  }
  // The paging runner takes over with the save file already open. It gets the token store and not
  // a token, since the token is only read below.
  if (options.all) {
    return runAPIAllRequest(ctx, a, opts, state.config, profile, state.tokens, *target, options, saved);
  }

  // Stays empty for an anonymous request and is used only under the same condition further down.
  std::string token;
  if (!options.anonymous) {
    auto found = requireAPISessionToken(ctx, state.tokens, profile);
    if (!found.ok()) return found.err();
    token = std::move(found.value());
  }
  auto headers = core::parseHeaders(options.headers);
  if (!headers.ok()) return headers.err();
  core::requestBody body = std::move(options.body);
  // An input file takes precedence over an in-memory body, which is then overwritten. The read is
  // given an upper size limit.
  if (!options.input.empty()) {
    auto read = core::readBodyFile(a, options.input, core::maxTextBodyBytes);
    if (!read.ok()) return read.err();
    body = std::move(read.value());
  }

  auto req = core::newHTTPRequest(ctx, options.method, *target, body);
  if (!req.ok()) return req.err();
  req->header["Accept"] = {"application/json"};
  // The loop below appends to what is there, so the default is set only when the caller gave no
  // Content-Type; otherwise the request would carry two.
  if (body && !headers->contains("Content-Type")) req->header["Content-Type"] = {"application/json"};
  for (const auto& [name, values] : *headers) {
    // Appending keeps repeated headers, and an Accept header from the caller joins the default
    // instead of replacing it.
    auto& into = req->header[name];
    into.insert(into.end(), values.begin(), values.end());
  }
  if (!options.anonymous) {
    auto cookieName = apiSessionCookieName(opts, state.config, profile);
    if (!cookieName.ok()) return cookieName.err();
    if (auto err = core::addCookie(req->header, *cookieName, token)) return err;
  }

  // --save streams the body into its file unless --redact must parse it
  // first; an error answer is held (bounded) for the error it becomes.
  if (!base::trimSpace(options.save).empty() && !options.redact) {
    // The sink is asked once the status is known. A null writer leaves the body in resp->body,
    // where the error at the end reads it. The lambda holds `saved` by reference, which is sound
    // because `saved` outlives the send.
    req->bodySink = [&saved](const core::httpResponse& head) -> base::Result<base::Writer*> {
      if (head.statusCode >= 400) return static_cast<base::Writer*>(nullptr);
      return static_cast<base::Writer*>(&saved);
    };
  } else if (!inspectionMode(options)) {
    // A successful answer goes out through the output stream as it arrives
    // (made safe on a terminal, unchanged elsewhere): memory stays flat
    // whatever its size.
    req->bodySink = [&a](const core::httpResponse& head) -> base::Result<base::Writer*> {
      return head.statusCode >= 400 ? nullptr : a.out;
    };
  }

  // The label reads the descriptor of the save file, so that file must be open by now. The meter
  // ends right after the send, before the code below prints anything.
  core::progressScope view(a, apiProgressLabel(a, options, saved));
  view.watch(*req);
  auto resp = a.httpClient.send(*req);
  view.end();
  if (!resp.ok()) return resp.err();
  // The send can succeed and the body still fail. Returning here skips the commit, so a partly
  // received file is not put in place.
  if (resp->bodyErr) return resp->bodyErr;

  // With saveOnlySuccess an error answer skips the write, the commit and the summary. Without it
  // the error body is saved like any other, and the command still fails at the end.
  const bool keepSaved = options.saveOnlySuccess && resp->statusCode >= 400;
  if (keepSaved) {
    // Nothing is written: the error answer becomes the error below.
  } else if (inspectionMode(options)) {
    std::int64_t outputBytes = 0;
    // In this branch a streamed body can only have gone to the save file, because the other sink
    // is not set in inspection mode. It remains to commit it and to take the size from the file,
    // since resp->body does not hold it.
    if (resp->bodyStreamed) {
      if (auto err = saved.commit()) return err;
      outputBytes = saved.size();
    } else {
      auto output = writeAPIInspectionOutput(a, options, resp->body, saved);
      if (!output.ok()) return output.err();
      // Counts the bytes after redaction, which can differ from what was received.
      outputBytes = static_cast<std::int64_t>(output->size());
    }
    if (options.summary) {
      printAPISummary(a, {.method = options.method,
                          .url = summarizeURL(*target),
                          .status = resp->status,
                          .contentType = resp->headerValue("Content-Type"),
                          .bytes = outputBytes,
                          .requestID = responseRequestID(resp->header)});
    }
  } else if (resp->bodyStreamed) {
    // Printed as it arrived.
  } else if (auto err = a.out->write(resp->body)) {
    return err;
  }
  // This comes after the output, so an error body has usually been printed or saved before the
  // command fails. The body is at hand here because both sinks decline a status of 400 or more.
  if (resp->statusCode >= 400) {
    return core::newHTTPStatusError(resp->statusCode, core::decodeResponseMeta(resp->body), resp->body);
  }
  return base::Error();
}

base::Error runAPIRequestJSONOrSummary(const core::commandEnv& env, bool jsonOutput, apiRequestOptions options) {
  // Only switches the summary on. A summary the caller already asked for stays on, even with JSON
  // output.
  if (!jsonOutput && base::trimSpace(options.save).empty() && !options.redact) options.summary = true;
  return runAPIRequest(env, std::move(options));
}

base::Error validateAPIWebOptions(const apiRequestOptions& options) {
  // The comparison is exact, so a lower-case `get` is refused too. The checks run in order and
  // only the first conflict is reported.
  if (options.method != "GET") {
    return core::newCLIError(
        "--web only supports GET API endpoints",
        {"use `corvi api` without `--web` for POST, PUT, PATCH or DELETE requests",
         "browser-open is intentionally read-only because it cannot carry corvi's session cookie or request body"});
  }
  if (!base::trimSpace(options.input).empty()) {
    return core::newCLIError("--web cannot use an API request body",
                             {"remove `--input` or use `corvi api` without `--web`"});
  }
  if (!options.headers.empty()) {
    return core::newCLIError(
        "--web cannot use custom API headers",
        {"open the URL in the browser session, or use `corvi api` without `--web` for header-based requests"});
  }
  if (!base::trimSpace(options.save).empty() || options.redact || options.summary) {
    return core::newCLIError("--web cannot be combined with API inspection output flags",
                             {"use `corvi api` without `--web` for `--save`, `--redact` or `--summary`"});
  }
  if (options.all) {
    return core::newCLIError("--web cannot be combined with paginated API collection",
                             {"use `corvi api --all` without `--web`, or open one page in the browser"});
  }
  return base::Error();
}

}  // namespace corvi::request
