// One request of the shared runner and the steps that the single-request
// and the paging runner share: token and cookie of the session, summaries,
// redaction and saving of answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/headers.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/progress.h"
#include "cmd/corvi/core/savefile.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/core/command.h"

namespace corvi::core {
struct app;
struct rootOptions;
}  // namespace corvi::core

namespace corvi::request {

// One request of the runner; passed by value.
struct apiRequestOptions {
  std::string method{};              // sent unchanged
  std::string path{};                // API path or link, resolved with apiURL; may carry a query
  std::vector<std::string> headers{};  // "Name: value" lines
  std::string input{};               // body file, "-" for standard input; empty for none
  core::requestBody body{};          // in-memory body, used when `input` is empty
  bool anonymous = false;            // no token, no cookie, no tenant check
  bool web = false;                  // open the target in the browser instead
  std::string save{};                // write the answer body here instead of standard output
  bool saveOnlySuccess = false;      // an error answer leaves `save` as it was (an earlier good file stays)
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

void printAPISummary(const core::app& a, const apiResponseSummary& summary);

// Opens the file an answer is saved into, before the request is sent, so
// that a target which cannot take the answer fails with nothing sent
// (base::AtomicFileWriter::open): parent directories are made 0700 once the
// answer is whole, the file is replaced through a temporary file, a new one
// with mode 0600 and an existing one with its own mode (Keep: saved
// answers, backups, downloads, packages) or 0600 (Replace: a file that must
// stay private whatever it was); written in place to a terminal, the answer
// is made safe as standard output is (core::saveFile).
base::Error openSaveFile(core::saveFile& file, const std::string& path, base::ExistingFileMode existing,
                         base::SpecialFileTarget special = base::SpecialFileTarget::WriteInto,
                         base::CopyInPlace copy = base::CopyInPlace::Allowed);
// A whole answer written into a file openSaveFile opened, and put in place.
base::Error writeSaveFile(core::saveFile& file, std::string_view body);

// Masks sensitive members and re-encodes canonically (sorted keys, two-space
// indent, one final line feed). A blank body comes back unchanged.
base::Result<std::string> redactJSONBody(std::string_view body);
void redactJSONValue(base::json::Value& value);
bool isSensitiveFieldName(std::string_view name);

// The URL with sensitive query values replaced by "[REDACTED]" and its
// query re-encoded with sorted keys.
std::string summarizeURL(std::string_view url);
std::string responseRequestID(const core::headerMap& header);

// The session token of the profile; the missing-token text names the ways to get one.
base::Result<std::string> requireAPISessionToken(const base::Context& ctx, const core::tokenStoreBundle& tokens,
                                                 std::string_view profile);
// The cookie name of the profile after the --tenant-id check; "corvane-token"
// when the profile is not stored (and then nothing is checked).
base::Result<std::string> apiSessionCookieName(const core::rootOptions& opts, const core::configFile& cfg,
                                               std::string_view profile);
// Inspection output: redact, then save into `saved` (opened by openSaveFile
// when options.save is set) or print (unless summary); returns the output
// as printed or saved.
base::Result<std::string> writeAPIInspectionOutput(core::app& a, const apiRequestOptions& options,
                                                   std::string body, core::saveFile& saved);

// What the transfer meter names for a request of the runner: the body's
// file (--input) and where the answer goes (--save, or "stdout" when that
// is no terminal) with its descriptor, so that a pipe there shows none;
// nothing when the answer is shown on a terminal.
core::progressLabel apiProgressLabel(const core::app& a, const apiRequestOptions& options,
                                     const core::saveFile& saved);
// The name of an uploaded file for the meter ("-": standard input).
std::string uploadProgressName(const std::string& input);

// Resolves the session, sends, prints, saves, redacts and summarises; the
// command's name picks the missing-host text.
base::Error runAPIRequest(const core::commandEnv& env, apiRequestOptions options);
// The summary by default; the raw answer with --json, --save or --redact.
base::Error runAPIRequestJSONOrSummary(const core::commandEnv& env, bool jsonOutput, apiRequestOptions options);

base::Error validateAPIWebOptions(const apiRequestOptions& options);

}  // namespace corvi::request
