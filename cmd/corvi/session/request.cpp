/*
 * Supplies the steps around an API call: credentials before it, body output and metadata after it.
 * A response body is first masked if asked for, then saved or printed, and the resulting text goes
 * back to the caller. Body masking and URL masking share one test for sensitive names, so a change
 * to that word list affects both. Saved files go through an atomic writer that has to be committed
 * last.
 */
#include "cmd/corvi/session/request.h"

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
#include "cmd/corvi/session/tenant.h"

namespace corvi::session {

namespace {

// Entries are searched for inside folded names, so they must be lower case and free of `_`, `-`
// and `.` or they would never match. Short words reach far: "cubicMeters" is masked because it
// contains "bic".
constexpr std::array<std::string_view, 9> sensitiveFieldWords = {
    "email", "phone", "token", "password", "secret", "cookie", "address", "iban", "bic"};
constexpr std::string_view redactedText = "[REDACTED]";

}  // namespace

base::Result<std::string> requireAPISessionToken(const base::Context& ctx, const core::tokenStoreBundle& tokens,
                                                 std::string_view profile) {
  auto found = tokens.get(ctx, profile);
  // Only "not found" is turned into advice on how to get a token. Other store failures pass
  // through unchanged below, so a failing store is not reported as a missing login.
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
  // A profile that is not stored has neither a cookie name nor a tenant to compare, so the default
  // name is the answer.
  if (!exists) return std::string(defaultSessionCookieName);
  // Comes before the cookie name is chosen, so a tenant mismatch yields an error and no name.
  if (auto err = core::validateExpectedTenant(opts.tenantID, stored.ActiveTenantID)) return err;
  return core::firstNonEmpty(stored.CookieName, defaultSessionCookieName);
}

// Returns the text after masking, which is the same text that was saved or printed.
base::Result<std::string> writeAPIInspectionOutput(core::app& a, const apiRequestOptions& options,
                                                   std::string body) {
  std::string output = std::move(body);
  // Masking comes before any output, so a body that cannot be masked leaves both the file and
  // stdout untouched.
  if (options.redact) {
    auto redacted = redactJSONBody(output);
    if (!redacted.ok()) return redacted.err();
    output = std::move(redacted.value());
  }
  // A path of blanks counts as not set. With a path the body goes only to the file, even with
  // `summary`; without one, `summary` keeps the body off stdout.
  if (!base::trimSpace(options.save).empty()) {
    if (auto err = writeResponseBodyFile(options.save, output)) return err;
  } else if (!options.summary) {
    if (auto err = a.out->write(output)) return err;
  }
  return output;
}

void printAPISummary(const core::app& a, const apiResponseSummary& summary) {
  core::terminalUI ui = core::newOutputUI(a);
  // Zero counts and a false `truncated` become empty strings, which `printIfSet` below uses to
  // leave out the row. The byte count is always shown, also as 0.
  std::string pages = summary.pages > 0 ? std::to_string(summary.pages) : "";
  std::string items = summary.items > 0 ? std::to_string(summary.items) : "";
  std::string truncated = summary.truncated ? "true" : "";
  std::string bytes = std::to_string(summary.bytes);
  if (ui.color) {
    // Only the first character of the status counts: "204 No Content" is green, "404 Not Found" is
    // yellow.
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

// Leaves the file open on success; the caller still has to write and commit it.
base::Error openResponseBodyFile(base::AtomicFileWriter& file, const std::string& path,
                                 base::SpecialFileTarget special) {
  std::string target = base::trimSpace(path);
  if (target.empty()) return base::newError("save path required");
  std::string dir = base::dirName(target);
  // The current directory needs no creating. Missing parents are made with access for the owner
  // only, matching the file mode below.
  if (dir != ".") {
    if (auto err = base::mkdirAll(dir, 0700)) return err;
  }
  // Never half-written, never readable by others, also when it existed before.
  return file.open(target, 0600, special);
}

// The commit is reached only after a complete write; an earlier failure returns without it.
base::Error writeResponseBodyFile(const std::string& path, std::string_view body, base::SpecialFileTarget special) {
  base::AtomicFileWriter file;
  if (auto err = openResponseBodyFile(file, path, special)) return err;
  if (auto err = file.write(body)) return err;
  return file.commit();
}

base::Result<std::string> redactJSONBody(std::string_view body) {
  std::string trimmed = base::trimSpace(body);
  // A blank body has nothing to mask and is returned as it came, so empty responses do not fail as
  // invalid JSON.
  if (trimmed.empty()) return std::string(body);
  auto value = base::json::parse(trimmed);
  // Text that is not JSON is refused, since passing it on unmasked would break what the flag
  // promises.
  if (!value.ok()) {
    return core::newCLIError(
        "--redact requires a JSON response body",
        {"save the raw response without `--redact` only if the target file is allowed to contain sensitive data"});
  }
  redactJSONValue(*value);
  // The body is encoded anew with two-space indentation and a final newline, so its bytes can
  // differ from the response even if nothing was masked.
  return base::json::encodeIndent(*value, "  ") + "\n";
}

// Changes the value in place and walks down through objects and arrays; a bare string or number at
// the top stays as it is.
void redactJSONValue(base::json::Value& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isSensitiveFieldName(it.key())) {
        // Replaces the whole value whatever its type: {"address": {"city": "X"}} becomes
        // {"address": "[REDACTED]"}.
        it.value() = std::string(redactedText);
      } else {
        redactJSONValue(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redactJSONValue(element);
  }
}

// Folds the name before searching: " Access-Token " becomes "accesstoken", which contains "token".
// Dropping separators also lets "pass_word" match "password".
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
    // Repeated values shrink to one: with "token=a&token=b&page=2", `token` keeps a single masked
    // value and `page` is unchanged.
    if (isSensitiveFieldName(key)) values = {std::string(redactedText)};
  }
  // `query` is a separate object, so the masked values take effect only once they are encoded back
  // into the URL.
  u.rawQuery = base::url::encodeValues(query);
  return u.string();
}

// The order of the names is the priority, and only the first value of a header is looked at. A
// blank value moves on to the next name: a blank X-Request-Id with X-Correlation-Id "c-7" gives
// "c-7".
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
