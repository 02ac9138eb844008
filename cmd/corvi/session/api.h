// The generic `api` command and the shared request runner behind it and
// behind the thin commands of the other families. A thin command fills the
// request record and makes one call:
//
//   return runAPIRequestJSONOrSummary(cmd, a, *opts, jsonOutput,
//                                     {.method = "GET", .path = "/api/v1/cms/sites"});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"

namespace corvi::session {

// One request of the runner; passed by value.
struct apiRequestOptions {
  std::string method{};              // sent unchanged
  std::string path{};                // API path or link, resolved with apiURL; may carry a query
  std::vector<std::string> headers{};  // "Name: value" lines
  std::string input{};               // body file, "-" for standard input; empty for none
  std::optional<std::string> body{};  // in-memory body, used when `input` is empty
  bool anonymous = false;            // no token, no cookie, no tenant check
  bool web = false;                  // open the target in the browser instead
  std::string save{};                // write the answer body here instead of standard output
  bool redact = false;               // mask sensitive JSON members before printing or saving
  bool summary = false;              // print the request summary; the body is then not printed
  bool all = false;                  // collect every page (offset paging)
  int maxPages = 0;                  // page limit for `all`
};

// What printAPISummary prints after a request.
struct apiResponseSummary {
  std::string method{};
  std::string url{};  // after summarizeURL
  std::string status{};
  std::string contentType{};
  std::int64_t bytes = 0;  // of the output as printed or saved
  std::string requestID{};
  int pages = 0;
  int items = 0;
  bool truncated = false;
};

std::unique_ptr<base::cli::Command> newAPICommand(core::app& a, core::rootOptions* opts);

// Resolves the session, sends, prints, saves, redacts and summarises. The
// command gives the context and its name picks the missing-host text.
base::Error runAPIRequest(base::cli::Command& cmd, core::app& a, const core::rootOptions& opts,
                          apiRequestOptions options);
// The summary by default; the raw answer with --json, --save or --redact.
base::Error runAPIRequestJSONOrSummary(base::cli::Command& cmd, core::app& a, const core::rootOptions& opts,
                                       bool jsonOutput, apiRequestOptions options);

base::Error validateAPIWebOptions(const apiRequestOptions& options);
void printAPISummary(const core::app& a, const apiResponseSummary& summary);

// Writes a saved answer body: parent directories 0700, the file replaced
// through a temporary file and left with mode 0600.
base::Error writeResponseBodyFile(const std::string& path, std::string_view body);

// Masks sensitive members and re-encodes canonically (sorted keys, two-space
// indent, one final line feed). A blank body comes back unchanged.
base::Result<std::string> redactJSONBody(std::string_view body);
void redactJSONValue(base::json::Value& value);
bool isSensitiveFieldName(std::string_view name);

// The URL with sensitive query values replaced by "[REDACTED]" and its
// query re-encoded with sorted keys.
std::string summarizeURL(std::string_view url);
std::string responseRequestID(const core::headerMap& header);

// ---- steps shared with the paging runner ----

// The session token of the profile; the missing-token text names the ways to get one.
base::Result<std::string> requireAPISessionToken(const base::Context& ctx, const core::tokenStoreBundle& tokens,
                                                 std::string_view profile);
// The cookie name of the profile after the --tenant-id check; "corvane-token"
// when the profile is not stored (and then nothing is checked).
base::Result<std::string> apiSessionCookieName(const core::rootOptions& opts, const core::configFile& cfg,
                                               std::string_view profile);
// Inspection output: redact, then save or print (unless summary); returns
// the output as printed or saved.
base::Result<std::string> writeAPIInspectionOutput(core::app& a, const apiRequestOptions& options,
                                                   std::string body);

}  // namespace corvi::session
