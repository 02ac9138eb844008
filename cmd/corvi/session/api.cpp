#include "cmd/corvi/session/api.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/session/endpoint.h"
#include "cmd/corvi/session/paging.h"
#include "cmd/corvi/session/tenant.h"

namespace corvi::session {

namespace {

bool inspectionMode(const apiRequestOptions& options) {
  return options.redact || !base::trimSpace(options.save).empty() || options.summary;
}

}  // namespace

std::unique_ptr<base::cli::Command> newAPICommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<apiOptions>(env, "api [METHOD] PATH", "Call a Corvane API endpoint");
  apiRequestOptions* options = &o->request;
  cmd->args = base::cli::rangeArgs(1, 2);
  auto& flags = cmd->flags();
  flags.stringArrayVarP(&options->headers, "header", "H", {}, "request header as 'Name: value'");
  flags.stringVarP(&options->input, "input", "i", "", "request body file path, or '-' for stdin");
  flags.stringVar(&options->input, "body-file", "", "deprecated alias for --input");
  (void)flags.markDeprecated("body-file", "use --input");
  (void)flags.markFilename("input");
  (void)flags.markFilename("body-file");
  flags.boolVar(&options->anonymous, "anonymous", false, "send request without a session token");
  flags.boolVar(&options->web, "web", false, "open a GET endpoint in a browser instead of calling it from corvi");
  flags.stringVar(&options->save, "save", "", "write the response body to a file instead of stdout");
  (void)flags.markFilename("save");
  flags.boolVar(&options->redact, "redact", false, "mask known sensitive JSON fields before printing or saving");
  flags.boolVar(&options->summary, "summary", false, "print only API response metadata");
  flags.boolVar(&options->all, "all", false, "fetch all pages for a paginated GET list");
  flags.intVar(&options->maxPages, "max-pages", 20, "maximum pages to fetch with --all");
  core::setRun(*cmd, o, runAPI, core::argsBinder<apiOptions>([](apiOptions& run, const std::vector<std::string>& args) {
                 if (args.size() == 1) {
                   run.request.method = "GET";
                   run.request.path = args[0];
                 } else {
                   run.request.method = base::toUpper(args[0]);
                   run.request.path = args[1];
                 }
                 return base::Error();
               }));
  return std::move(cmd);
}

base::Error runAPI(const apiOptions& o) { return runAPIRequest(o, o.request); }

base::Error runAPIRequest(const core::commandEnv& env, apiRequestOptions options) {
  auto selected = selectProfile(env);
  if (!selected.ok()) return selected.err();
  core::app& a = *env.a;
  const core::rootOptions& opts = *env.root;
  const std::string& profile = selected->name;
  const core::localState& state = selected->local;
  auto target = core::apiURL(selected->baseURL, options.path);
  if (!target.ok()) return target.err();
  const base::Context& ctx = env.ctx;

  if (options.web) {
    if (auto err = validateAPIWebOptions(options)) return err;
    return core::openWebTarget(ctx, a, *target);
  }
  if (options.anonymous && !base::trimSpace(opts.tenantID).empty()) {
    return core::newCLIError(
        "anonymous API requests cannot use --tenant-id as tenant context",
        {"`--tenant-id` validates the active tenant of an authenticated session; it does not select a public tenant",
         "for public tenant-bound endpoints, pass the tenant selector required by that endpoint, such as its host, "
         "path, query parameter, or public access token"});
  }
  if (options.all) {
    return runAPIAllRequest(ctx, a, opts, state.config, profile, state.tokens, *target, options);
  }

  std::string token;
  if (!options.anonymous) {
    auto found = requireAPISessionToken(ctx, state.tokens, profile);
    if (!found.ok()) return found.err();
    token = std::move(found.value());
  }
  auto headers = core::parseHeaders(options.headers);
  if (!headers.ok()) return headers.err();
  std::optional<std::string> body = options.body;
  if (!options.input.empty()) {
    auto read = core::readBodyFile(a, options.input, core::maxTextBodyBytes);
    if (!read.ok()) return read.err();
    body = std::move(read.value());
  }

  auto req = core::newHTTPRequest(ctx, options.method, *target, body);
  if (!req.ok()) return req.err();
  req->header["Accept"] = {"application/json"};
  if (body && !headers->contains("Content-Type")) req->header["Content-Type"] = {"application/json"};
  for (const auto& [name, values] : *headers) {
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
  base::AtomicFileWriter saved;
  if (!base::trimSpace(options.save).empty() && !options.redact) {
    req->bodySink = [&saved, &options](const core::httpResponse& head) -> base::Result<base::Writer*> {
      if (head.statusCode >= 400) return static_cast<base::Writer*>(nullptr);
      if (auto err = openResponseBodyFile(saved, options.save)) return err;
      return static_cast<base::Writer*>(&saved);
    };
  } else if (!inspectionMode(options)) {
    // A successful answer printed unchanged goes out as it arrives: memory
    // stays flat whatever its size.
    req->bodySink = [&a](const core::httpResponse& head) -> base::Result<base::Writer*> {
      return head.statusCode >= 400 ? nullptr : a.out;
    };
  }

  auto resp = a.httpClient.send(*req);
  if (!resp.ok()) return resp.err();
  if (resp->bodyErr) return resp->bodyErr;

  const bool keepSaved = options.saveOnlySuccess && resp->statusCode >= 400;
  if (keepSaved) {
    // Nothing is written: the error answer becomes the error below.
  } else if (inspectionMode(options)) {
    std::int64_t outputBytes = 0;
    if (resp->bodyStreamed) {
      if (auto err = saved.commit()) return err;
      outputBytes = saved.size();
    } else {
      auto output = writeAPIInspectionOutput(a, options, resp->body);
      if (!output.ok()) return output.err();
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
  if (resp->statusCode >= 400) {
    return core::newHTTPStatusError(resp->statusCode, core::decodeResponseMeta(resp->body), resp->body);
  }
  return base::Error();
}

base::Error runAPIRequestJSONOrSummary(const core::commandEnv& env, bool jsonOutput, apiRequestOptions options) {
  if (!jsonOutput && base::trimSpace(options.save).empty() && !options.redact) options.summary = true;
  return runAPIRequest(env, std::move(options));
}

base::Error validateAPIWebOptions(const apiRequestOptions& options) {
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

}  // namespace corvi::session
