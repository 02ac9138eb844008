#include "cmd/corvi/session/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/session/paging.h"
#include "cmd/corvi/session/tenant.h"

namespace corvi::session {

namespace {

constexpr std::array<std::string_view, 9> sensitiveFieldWords = {
    "email", "phone", "token", "password", "secret", "cookie", "address", "iban", "bic"};
constexpr std::string_view redactedText = "[REDACTED]";

bool inspectionMode(const apiRequestOptions& options) {
  return options.redact || !base::trimSpace(options.save).empty() || options.summary;
}

// The --save file while the body streams in: a temporary file beside the
// target (mode 0600), renamed over it once the whole body is in, removed
// when anything fails, so the path never holds half an answer. Errors name
// the target as writeResponseBodyFile's do.
class streamedBodyFile final : public base::Writer {
 public:
  streamedBodyFile() = default;
  streamedBodyFile(const streamedBodyFile&) = delete;
  streamedBodyFile& operator=(const streamedBodyFile&) = delete;
  ~streamedBodyFile() override { discard(); }

  base::Error open(const std::string& path) {
    target_ = base::trimSpace(path);
    if (target_.empty()) return base::newError("save path required");
    std::string dir = base::dirName(target_);
    if (dir != ".") {
      if (auto err = base::mkdirAll(dir, 0700)) return err;
    }
    std::string pattern = base::joinPath(dir, "." + base::baseName(target_) + ".tmp-XXXXXX");
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd_ < 0) return base::pathError("open", target_, errno);
    tmp_ = pattern;
    return base::Error();
  }

  base::Error write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("write", errno);
      data.remove_prefix(static_cast<std::size_t>(n));
      written_ += n;
    }
    return base::Error();
  }

  base::Error commit() {
    if (::fsync(fd_) != 0) return failed("sync", errno);
    if (::fchmod(fd_, 0600) != 0) return failed("chmod", errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return failed("close", errno);
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) return failed("rename", errno);
    tmp_.clear();
    // Best effort: the file is in place even if the directory sync fails.
    int dirFd = ::open(base::dirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return base::Error();
  }

  std::int64_t size() const { return written_; }

 private:
  base::Error failed(const char* op, int errnum) {
    discard();
    return base::pathError(op, target_, errnum);
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
  }

  std::string target_;
  std::string tmp_;
  int fd_ = -1;
  std::int64_t written_ = 0;
};

}  // namespace

std::unique_ptr<base::cli::Command> newAPICommand(core::app& a, core::rootOptions* opts) {
  auto cmd = std::make_unique<base::cli::Command>("api [METHOD] PATH", "Call a Corvane API endpoint");
  auto options = std::make_shared<apiRequestOptions>();
  cmd->args = base::cli::rangeArgs(1, 2);
  auto& flags = cmd->flags();
  flags.stringArrayVarP(&options->headers, "header", "H", {}, "request header as 'Name: value'");
  flags.stringVarP(&options->input, "input", "i", "", "request body file path, or '-' for stdin");
  flags.stringVar(&options->input, "body-file", "", "deprecated alias for --input");
  (void)flags.markDeprecated("body-file", "use --input");
  flags.boolVar(&options->anonymous, "anonymous", false, "send request without a session token");
  flags.boolVar(&options->web, "web", false, "open a GET endpoint in a browser instead of calling it from corvi");
  flags.stringVar(&options->save, "save", "", "write the response body to a file instead of stdout");
  flags.boolVar(&options->redact, "redact", false, "mask known sensitive JSON fields before printing or saving");
  flags.boolVar(&options->summary, "summary", false, "print only API response metadata");
  flags.boolVar(&options->all, "all", false, "fetch all pages for a paginated GET list");
  flags.intVar(&options->maxPages, "max-pages", 20, "maximum pages to fetch with --all");
  cmd->run = [&a, opts, options](base::cli::Command& c, const std::vector<std::string>& args) {
    apiRequestOptions request = *options;
    if (args.size() == 1) {
      request.method = "GET";
      request.path = args[0];
    } else {
      request.method = base::toUpper(args[0]);
      request.path = args[1];
    }
    return runAPIRequest(c, a, *opts, std::move(request));
  };
  return cmd;
}

base::Result<std::string> requireAPISessionToken(const base::Context& ctx, const core::tokenStoreBundle& tokens,
                                                 std::string_view profile) {
  auto found = tokens.get(ctx, profile);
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
  if (auto err = core::validateExpectedTenant(opts.tenantID, stored.ActiveTenantID)) return err;
  return core::firstNonEmpty(stored.CookieName, defaultSessionCookieName);
}

base::Result<std::string> writeAPIInspectionOutput(core::app& a, const apiRequestOptions& options,
                                                   std::string body) {
  std::string output = std::move(body);
  if (options.redact) {
    auto redacted = redactJSONBody(output);
    if (!redacted.ok()) return redacted.err();
    output = std::move(redacted.value());
  }
  if (!base::trimSpace(options.save).empty()) {
    if (auto err = writeResponseBodyFile(options.save, output)) return err;
  } else if (!options.summary) {
    if (auto err = a.out->write(output)) return err;
  }
  return output;
}

base::Error runAPIRequest(base::cli::Command& cmd, core::app& a, const core::rootOptions& opts,
                          apiRequestOptions options) {
  auto state = core::prepare(a, opts);
  if (!state.ok()) return state.err();
  const std::string profile = opts.profileName();
  auto baseURL = core::commandBaseURL(cmd.name(), opts, state->config, profile);
  if (!baseURL.ok()) return baseURL.err();
  auto target = core::apiURL(*baseURL, options.path);
  if (!target.ok()) return target.err();
  const base::Context& ctx = cmd.context();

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
    return runAPIAllRequest(ctx, a, opts, state->config, profile, state->tokens, *target, options);
  }

  std::string token;
  if (!options.anonymous) {
    auto found = requireAPISessionToken(ctx, state->tokens, profile);
    if (!found.ok()) return found.err();
    token = std::move(found.value());
  }
  auto headers = core::parseHeaders(options.headers);
  if (!headers.ok()) return headers.err();
  std::optional<std::string> body = options.body;
  if (!options.input.empty()) {
    auto read = core::readBodyFile(a, options.input);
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
    auto cookieName = apiSessionCookieName(opts, state->config, profile);
    if (!cookieName.ok()) return cookieName.err();
    if (auto err = core::addCookie(req->header, *cookieName, token)) return err;
  }

  // --save streams the body into its file unless --redact must parse it
  // first; an error answer is held (bounded) for the error it becomes.
  streamedBodyFile saved;
  if (!base::trimSpace(options.save).empty() && !options.redact) {
    req->bodySink = [&saved, &options](const core::httpResponse& head) -> base::Result<base::Writer*> {
      if (head.statusCode >= 400) return static_cast<base::Writer*>(nullptr);
      if (auto err = saved.open(options.save)) return err;
      return static_cast<base::Writer*>(&saved);
    };
  }

  auto resp = a.httpClient.send(*req);
  if (!resp.ok()) return resp.err();
  if (resp->bodyErr) return resp->bodyErr;

  if (resp->bodyStreamed || inspectionMode(options)) {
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
  } else if (auto err = a.out->write(resp->body)) {
    return err;
  }
  if (resp->statusCode >= 400) {
    return core::newHTTPStatusError(resp->statusCode, core::decodeResponseMeta(resp->body), resp->body);
  }
  return base::Error();
}

base::Error runAPIRequestJSONOrSummary(base::cli::Command& cmd, core::app& a, const core::rootOptions& opts,
                                       bool jsonOutput, apiRequestOptions options) {
  if (!jsonOutput && base::trimSpace(options.save).empty() && !options.redact) options.summary = true;
  return runAPIRequest(cmd, a, opts, std::move(options));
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

void printAPISummary(const core::app& a, const apiResponseSummary& summary) {
  core::terminalUI ui = core::newOutputUI(a);
  std::string pages = summary.pages > 0 ? std::to_string(summary.pages) : "";
  std::string items = summary.items > 0 ? std::to_string(summary.items) : "";
  std::string truncated = summary.truncated ? "true" : "";
  std::string bytes = std::to_string(summary.bytes);
  if (ui.color) {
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

base::Error writeResponseBodyFile(const std::string& path, std::string_view body) {
  std::string target = base::trimSpace(path);
  if (target.empty()) return base::newError("save path required");
  std::string dir = base::dirName(target);
  if (dir != ".") {
    if (auto err = base::mkdirAll(dir, 0700)) return err;
  }
  // Never half-written, never readable by others, also when it existed before.
  return base::writeFileAtomic(target, body, 0600);
}

base::Result<std::string> redactJSONBody(std::string_view body) {
  std::string trimmed = base::trimSpace(body);
  if (trimmed.empty()) return std::string(body);
  auto value = base::json::parse(trimmed);
  if (!value.ok()) {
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
      if (isSensitiveFieldName(it.key())) {
        it.value() = std::string(redactedText);
      } else {
        redactJSONValue(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redactJSONValue(element);
  }
}

bool isSensitiveFieldName(std::string_view name) {
  std::string folded;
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
    if (isSensitiveFieldName(key)) values = {std::string(redactedText)};
  }
  u.rawQuery = base::url::encodeValues(query);
  return u.string();
}

std::string responseRequestID(const core::headerMap& header) {
  for (const char* name : {"X-Request-Id", "X-Correlation-Id", "Traceparent"}) {
    auto it = header.find(name);
    if (it == header.end() || it->second.empty()) continue;
    std::string value = base::trimSpace(it->second.front());
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace corvi::session
