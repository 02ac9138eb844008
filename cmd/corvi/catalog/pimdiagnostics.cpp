/*
 * Implements the read-style product diagnostics: readiness, inspection, snippet status,
 * publication and route tests. A run function checks its required flags, builds an escaped path
 * and query or a JSON body, and passes these to runPIMReport with an append function. The append
 * functions share one convention: they add text to the string they are given and leave the writing
 * to the caller. Smaller helpers for media, route identity and snippet lines are reused across
 * reports, so a change to one shows in several commands.
 */
#include "cmd/corvi/catalog/pimdiagnostics.h"

#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/catalog/report.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/jsonvalue.h"

namespace corvi::catalog {

namespace {

using base::json::Value;

// Adds the trimmed value under `key` when it is not blank.
void setPIMQuery(base::url::Values& query, std::string key, std::string_view value) {
  std::string trimmed = base::trimSpace(value);
  // A blank optional flag such as --snippets leaves its key out of the query altogether instead of
  // sending an empty value.
  if (!trimmed.empty()) query[std::move(key)] = {std::move(trimmed)};
}

// Tests for blank text only; whether the value is a real UUID or locale is not examined. An empty
// Error means the flag is present.
base::Error requirePIMFlag(std::string_view value, std::string message, std::string hint) {
  if (!base::trimSpace(value).empty()) return base::Error();
  return core::newCLIError(std::move(message), {std::move(hint)});
}

// The variant path with a query of the sales channel, the locale and the
// expected snippet names, shared by inspect and snippet status.
base::Result<std::string> pimChannelLocalePath(const pimVariantsInspectOptions& o, std::string_view suffix,
                                               std::string_view localeHint) {
  // Both flags are checked before the variant, so a call lacking everything names the sales
  // channel first.
  if (auto err = requirePIMFlag(o.salesChannelID, "--sales-channel-id is required", "pass the sales channel UUID")) {
    return err;
  }
  if (auto err = requirePIMFlag(o.locale, "--locale is required", std::string(localeHint))) return err;
  auto path = pimVariantPath(o.variant, suffix);
  if (!path.ok()) return path.err();
  base::url::Values query;
  setPIMQuery(query, "salesChannelId", o.salesChannelID);
  setPIMQuery(query, "locale", o.locale);
  setPIMQuery(query, "snippets", o.snippets);
  // The query cannot be empty here, since the channel and the locale were both found not blank, so
  // the "?" is always followed by a pair.
  return *path + "?" + base::url::encodeValues(query);
}

// The body of a route test; the member names are internal, and the record macro below gives the
// JSON names.
struct pimRoutesTestBody {
  std::string Locale;
  std::vector<std::string> Paths;
  std::string SiteID;
};
// An empty locale drops its key from the body, and per the flag's help the site locale then
// applies. The other two keys have no such condition.
CORVI_JSON_RECORD(pimRoutesTestBody, CORVI_JSON_OMITEMPTY(Locale, "locale"), CORVI_JSON_FIELD(Paths, "paths"),
                  CORVI_JSON_FIELD(SiteID, "siteId"))

void appendPIMSnippetLine(std::string& out, const Value& item) {
  // Adds neither a prefix nor a line end: inspect puts "snippet: " in front, and the status report
  // may add a URL behind.
  out += pimText(item, "name") + " | " + pimText(item, "status") + " | " + pimText(item, "artifactState");
  if (std::string reason = pimText(item, "reasonKey"); !reason.empty()) out += " | " + reason;
}

// Joins two report parts into a single function, because runPIMReport takes one printer.
void appendPIMPublicReadiness(std::string& out, const Value& data) {
  appendPIMVariantMediaReport(out, data);
  appendPIMDiagnosticChecks(out, data);
}

// Builds both leaves that need a variant, a sales channel and a locale; they differ only in usage,
// help and run function. The run parameter is a plain function pointer, so the run functions
// passed here must take exactly this options type.
std::unique_ptr<base::cli::Command> newPIMSnippetsLocaleCommand(const core::commandEnv& env, std::string use,
                                                                std::string shortHelp,
                                                                base::Error (*run)(const pimVariantsInspectOptions&)) {
  auto [cmd, o] = core::newBoundCommand<pimVariantsInspectOptions>(env, std::move(use), std::move(shortHelp));
  cmd->args = base::cli::exactArgs(1);
  auto& f = cmd->flags();
  f.stringVar(&o->salesChannelID, "sales-channel-id", "", "sales channel UUID");
  f.stringVar(&o->locale, "locale", "", "locale");
  f.stringVar(&o->snippets, "snippets", "", "comma-separated expected snippet names");
  f.boolVar(&o->json, "json", false, pimRawJSONUsage);
  core::setRun(*cmd, o, run, core::firstArgInto(&pimVariantsInspectOptions::variant));
  return std::move(cmd);
}

}  // namespace

// The id may be a UUID or a SKU, so it is checked only for being blank and is escaped as one path
// segment. The suffix is appended as it stands and must therefore be a literal path from the
// caller, such as "/inspect".
base::Result<std::string> pimVariantPath(std::string_view variant, std::string_view suffix) {
  std::string id = base::trimSpace(variant);
  if (id.empty()) {
    return core::newCLIError("VARIANT_ID_OR_SKU must not be blank", {"pass the product variant UUID or SKU"});
  }
  // Escaping alone does not settle a variant of "." or "..", which is why the finished path is
  // tested as well.
  std::string path = "/api/v1/pim/variants/" + base::url::pathEscape(id) + std::string(suffix);
  // Resolved, a "." or ".." segment would ask about another resource.
  if (auto err = request::requireNoDotSegments(path)) return err;
  return path;
}

// Blank lines and lines whose first visible character is "#" are left out. The trimmed copy only
// decides this; the kept line retains its outer blanks. For example "  /p/a \r\n# x\n\n/b" gives "
// /p/a " and "/b".
std::vector<std::string> pimRoutePathsFromBytes(std::string_view bytes) {
  std::vector<std::string> paths;
  for (std::string& line : base::split(bytes, "\n")) {
    // Files with Windows line ends leave a "\r" after the split; one is removed so that it does
    // not become part of the path.
    if (base::hasSuffix(line, "\r")) line.pop_back();
    std::string trimmed = base::trimSpace(line);
    if (trimmed.empty() || base::hasPrefix(trimmed, "#")) continue;
    paths.push_back(std::move(line));
  }
  return paths;
}

// Shared by the inspect and public readiness reports. Without a media object it adds nothing, so
// callers need no check of their own.
void appendPIMVariantMediaReport(std::string& out, const Value& data) {
  const Value* media = pimObject(data, "media");
  if (media == nullptr) return;
  out += "media: " + pimText(*media, "status");
  if (std::string reason = pimText(*media, "primaryReasonKey"); !reason.empty()) out += " | " + reason;
  out += "\n";
  // The labels and their order do not depend on the data, so this line keeps one shape in every
  // report; only the URL and the purposes below it are optional.
  out += "media assets: total=" + pimWhole(pimNumber(*media, "productAssetCount")) +
         " releasedImages=" + pimWhole(pimNumber(*media, "releasedImageAssetCount")) +
         " releasedPublicImages=" + pimWhole(pimNumber(*media, "releasedPublicImageAssetCount")) +
         " primary=" + pimBool(pimFlag(*media, "primaryPurposeAssigned")) +
         " projected=" + pimBool(pimFlag(*media, "publicMediaProjected")) + "\n";
  if (std::string url = pimText(*media, "primaryImageUrl"); !url.empty()) out += "primaryImageUrl: " + url + "\n";
  if (const Value* purposes = pimList(*media, "purposeKeys")) {
    std::vector<std::string> keys;
    for (const Value& purpose : *purposes) {
      std::string key = request::stringOf(purpose);
      // Entries that are not text read as empty and are dropped before the join, so ["a",7,"b"]
      // becomes "a,b" with no doubled comma. If nothing is left the whole purposes line is
      // omitted.
      if (!key.empty()) keys.push_back(std::move(key));
    }
    if (!keys.empty()) out += "purposes: " + base::join(keys, ",") + "\n";
  }
}

// Continues a line the caller has begun: it starts with a separator and adds no line end.
void appendPIMRouteIdentity(std::string& out, const Value& route) {
  out += " | route=" + pimText(route, "routeId");
  // These two ids appear only when present, while the route id keeps its label even when empty.
  for (std::string_view key : {"variantId", "catalogProductId"}) {
    if (std::string value = pimText(route, key); !value.empty()) out += " | " + std::string(key) + "=" + value;
  }
  std::string canonical = pimText(route, "canonicalPath");
  // A missing canonical path is shown as "-", so the end of the identity stays recognisable when
  // more fields follow.
  out += " | canonical=" + (canonical.empty() ? std::string("-") : canonical);
}

// Builds the longest report, going from the overall status to the variant, its route, its
// siblings, media, checks and snippets. Apart from the status line, a section whose member is
// absent or of another type is skipped.
void appendPIMVariantInspect(std::string& out, const Value& data) {
  out += "status: " + pimText(data, "status") + "\n";
  if (std::string reason = pimText(data, "primaryReasonKey"); !reason.empty()) out += "reason: " + reason + "\n";
  if (const Value* variant = pimObject(data, "variant")) {
    out += "variant: " + pimText(*variant, "sku") + " | " + pimText(*variant, "id") + "\n";
  }
  if (const Value* route = pimObject(data, "productRoute")) {
    out += "route: " + pimText(*route, "path");
    appendPIMRouteIdentity(out, *route);
    out += "\n";
  }
  if (const Value* variants = pimObject(data, "variants")) {
    out += std::string("variants: available=") + pimBool(pimFlag(*variants, "available")) +
           " combinations=" + pimWhole(pimNumber(*variants, "combinationCount")) +
           " routed=" + pimWhole(pimNumber(*variants, "routedCount")) +
           " routeLess=" + pimWhole(pimNumber(*variants, "routeLessCount"));
    if (std::string reason = pimText(*variants, "reasonKey"); !reason.empty()) out += " | " + reason;
    out += "\n";
  }
  appendPIMVariantMediaReport(out, data);
  appendPIMDiagnosticChecks(out, data);
  // The snippet list is nested, data.snippets.items, and unlike in the status report a public URL
  // is not shown.
  if (const Value* snippets = pimObject(data, "snippets")) {
    if (const Value* items = pimList(*snippets, "items")) {
      for (const Value& item : *items) {
        if (!item.is_object()) continue;
        out += "snippet: ";
        appendPIMSnippetLine(out, item);
        out += "\n";
      }
    }
  }
}

// Here the list is directly under data. Lines carry no "snippet: " prefix because the report holds
// nothing else, and a public URL, when there is one, comes last.
void appendPIMSnippetsStatus(std::string& out, const Value& data) {
  out += "status: " + pimText(data, "status") + "\n";
  const Value* items = pimList(data, "items");
  if (items == nullptr) return;
  for (const Value& item : *items) {
    if (!item.is_object()) continue;
    appendPIMSnippetLine(out, item);
    if (std::string url = pimText(item, "publicUrl"); !url.empty()) out += " | " + url;
    out += "\n";
  }
}

void appendPIMRoutesTest(std::string& out, const Value& data) {
  const Value* results = pimList(data, "results");
  // An absent list, a member of another type and an empty list read alike, so the user sees a
  // sentence instead of blank output.
  if (results == nullptr || results->empty()) {
    out += "no route test results\n";
    return;
  }
  for (const Value& result : *results) {
    if (!result.is_object()) continue;
    out += pimText(result, "path") + " | " + pimText(result, "kind") + " | " + pimText(result, "status");
    // The route identity goes between the status and the reason, as in "path | kind | status |
    // route=r1 | canonical=- | reason".
    if (const Value* route = pimObject(result, "productRoute")) appendPIMRouteIdentity(out, *route);
    if (std::string reason = pimText(result, "reasonKey"); !reason.empty()) out += " | " + reason;
    out += "\n";
  }
}

// The site is required and the snippet names are optional: the names join the query only when not
// blank. The site is checked before the variant.
base::Error runPIMVariantsPublicReadiness(const pimVariantsPublicReadinessOptions& o) {
  if (auto err = requirePIMFlag(o.site, "--site is required", "pass the site UUID for the public storefront scope")) {
    return err;
  }
  auto path = pimVariantPath(o.variant, "/public-readiness");
  if (!path.ok()) return path.err();
  base::url::Values query;
  setPIMQuery(query, "siteId", o.site);
  setPIMQuery(query, "snippets", o.snippets);
  return runPIMReport(o, o.json, "GET", *path + "?" + base::url::encodeValues(query), std::nullopt,
                      appendPIMPublicReadiness);
}

// Differs from the snippet status in the path suffix, the printer and the wording of the locale
// hint; the flag checks and the query are shared.
base::Error runPIMVariantsInspect(const pimVariantsInspectOptions& o) {
  auto path = pimChannelLocalePath(o, "/inspect", "pass the storefront locale, for example de-DE");
  if (!path.ok()) return path.err();
  return runPIMReport(o, o.json, "GET", *path, std::nullopt, appendPIMVariantInspect);
}

// Takes the same three query values as inspect but asks the narrower status resource.
base::Error runPIMSnippetsStatus(const pimSnippetsStatusOptions& o) {
  auto path = pimChannelLocalePath(o, "/snippets/status", "pass the snippet locale, for example de-DE");
  if (!path.ok()) return path.err();
  return runPIMReport(o, o.json, "GET", *path, std::nullopt, appendPIMSnippetsStatus);
}

// The query has one required value, so it is written by hand; the value is trimmed and escaped
// here because setPIMQuery and encodeValues are not involved.
base::Error runPIMPublicationDiagnose(const pimPublicationDiagnoseOptions& o) {
  if (auto err = requirePIMFlag(o.salesChannelID, "--sales-channel-id is required", "pass the sales channel UUID")) {
    return err;
  }
  auto path = pimVariantPath(o.variant, "/publication-diagnostics");
  if (!path.ok()) return path.err();
  std::string target = *path + "?salesChannelId=" + base::url::queryEscape(base::trimSpace(o.salesChannelID));
  return runPIMReport(o, o.json, "GET", std::move(target), std::nullopt, appendPIMDiagnosticChecks);
}

// The flags are checked before the input is read, so a missing --site does not first wait on
// standard input or open the file.
base::Error runPIMRoutesTest(const pimRoutesTestOptions& o) {
  if (auto err = requirePIMFlag(o.site, "--site is required", "pass the site UUID for the public storefront scope")) {
    return err;
  }
  if (auto err = requirePIMFlag(o.input, "--input is required for route tests",
                                "pass a newline-separated path file, or use - for stdin")) {
    return err;
  }
  // The read is bounded by maxTextBodyBytes, and a failed read ends the command before a body is
  // built.
  auto input = core::readBodyFile(*o.a, o.input, core::maxTextBodyBytes);
  if (!input.ok()) return input.err();
  // The file's bytes are turned into a list of paths, so comments and blank lines stay on this
  // side and do not reach the server.
  auto body = base::json::marshal(pimRoutesTestBody{o.locale, pimRoutePathsFromBytes(*input), o.site});
  if (!body.ok()) return body.err();
  return runPIMReport(o, o.json, "POST", "/api/v1/pim/routes/test", std::move(body.value()), appendPIMRoutesTest);
}

// The variant is the single positional argument and is stored by firstArgInto; the site is a flag
// that the parser does not enforce, so the run function checks it.
std::unique_ptr<base::cli::Command> newPIMVariantsPublicReadinessCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<pimVariantsPublicReadinessOptions>(
      env, "public-readiness VARIANT_ID_OR_SKU --site SITE_ID", "Inspect public readiness for a PIM variant");
  cmd->args = base::cli::exactArgs(1);
  auto& f = cmd->flags();
  f.stringVar(&o->site, "site", "", "site UUID");
  f.stringVar(&o->snippets, "snippets", "", "comma-separated expected snippet names");
  f.boolVar(&o->json, "json", false, pimRawJSONUsage);
  core::setRun(*cmd, o, runPIMVariantsPublicReadiness,
               core::firstArgInto(&pimVariantsPublicReadinessOptions::variant));
  return std::move(cmd);
}

// The usage text and the run function are all that make this leaf inspect; its flags come from the
// shared builder, where a new flag would also reach snippet status.
std::unique_ptr<base::cli::Command> newPIMVariantsInspectCommand(const core::commandEnv& env) {
  return newPIMSnippetsLocaleCommand(env, "inspect VARIANT_ID_OR_SKU --sales-channel-id ID --locale de-DE",
                                     "Inspect server-side public diagnostics for a PIM variant",
                                     runPIMVariantsInspect);
}

// Passing runPIMSnippetsStatus here compiles only while its options type is the same type as the
// inspect options.
std::unique_ptr<base::cli::Command> newPIMSnippetsStatusCommand(const core::commandEnv& env) {
  return newPIMSnippetsLocaleCommand(env, "status VARIANT_ID_OR_SKU --sales-channel-id ID --locale de",
                                     "Inspect public snippet status for a PIM variant", runPIMSnippetsStatus);
}

// Has no locale or snippets flag, unlike inspect, so it binds its own options and does not use the
// shared builder.
std::unique_ptr<base::cli::Command> newPIMPublicationDiagnoseCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<pimPublicationDiagnoseOptions>(
      env, "diagnose VARIANT_ID_OR_SKU --sales-channel-id ID", "Diagnose publication visibility for a PIM variant");
  cmd->args = base::cli::exactArgs(1);
  auto& f = cmd->flags();
  f.stringVar(&o->salesChannelID, "sales-channel-id", "", "sales channel UUID");
  f.boolVar(&o->json, "json", false, pimRawJSONUsage);
  core::setRun(*cmd, o, runPIMPublicationDiagnose, core::firstArgInto(&pimPublicationDiagnoseOptions::variant));
  return std::move(cmd);
}

// Takes no positional arguments: the paths to test come through --input, either from a file or,
// with "-", from standard input.
std::unique_ptr<base::cli::Command> newPIMRoutesTestCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<pimRoutesTestOptions>(env, "test --site SITE_ID --input paths.txt",
                                                              "Test public PIM product routes");
  cmd->args = base::cli::noArgs;
  auto& f = cmd->flags();
  f.stringVar(&o->site, "site", "", "site UUID");
  f.stringVar(&o->locale, "locale", "", "diagnostic locale; defaults to the site locale");
  f.stringVar(&o->input, "input", "", "newline-separated path file; use - for stdin");
  (void)f.markFilename("input");
  f.boolVar(&o->json, "json", false, pimRawJSONUsage);
  core::setRun(*cmd, o, runPIMRoutesTest);
  return std::move(cmd);
}

}  // namespace corvi::catalog
