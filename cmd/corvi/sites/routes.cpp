/*
 * Implements the site commands that list and test redirects, list routes and diagnose a single
 * route. Each run function validates its options before it sends anything, builds a site path and
 * passes the request to runJSONOrPrint with a printer wrapped by routePrinter. The printers read
 * untyped JSON, skip list entries that are not objects and leave out optional parts that are
 * empty. Route inspection also looks at the raw command line, because a --host after "sites" is
 * refused while one before it still selects the server.
 */
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/sites/routes.h"

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/sitepath.h"

namespace corvi::sites {

namespace {

using base::cli::Command;
using base::json::Value;
using request::boolMember;
using request::numberMember;
using request::stringOf;
using request::stringMember;

// Shared by `routes list` and `route inspect`, so the two help texts stay the same.
constexpr const char* routeReleaseUsage = "inspect release artifacts: live or numeric release version";

// The list member `key` when it has elements; nothing otherwise.
const Value* routeAnswerList(const Value& data, std::string_view key) {
  // A missing, mistyped or empty list gives null, so callers need one test for their "no ..."
  // line. The pointer returned otherwise points into `data` and is valid only as long as that
  // value is.
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  if (it == data.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// Adapts a printer without a result to the type runJSONOrPrint takes. It reports success whatever
// the answer says, so it suits only commands whose outcome does not depend on the content of the
// answer.
request::dataPrinter routePrinter(void (*print)(core::app&, const Value&)) {
  return [print](core::app& a, const Value& data) {
    print(a, data);
    return base::Error();
  };
}

void writeRouteLine(core::app& a, const std::string& line) { (void)a.out->write(line + "\n"); }

}  // namespace

// ---- redirects ----

base::Error runSitesRedirectsTest(const sitesRedirectsTestOptions& o) {
  const std::string host = base::trimSpace(o.host);
  if (host.empty()) {
    return core::newCLIError("--host is required for redirect tests",
                             {"pass the preview or live host used for reporting context"});
  }
  if (base::trimSpace(o.input).empty()) {
    return core::newCLIError("--input is required for redirect tests",
                             {"pass a newline-separated URL file, or use - for stdin"});
  }
  // The flags are checked before the input is read, so a bad host fails without consuming stdin.
  if (auto err = core::refuseLineBreaks("--host", host)) return err;
  auto bytes = core::readBodyFile(*o.a, o.input, core::maxTextBodyBytes);
  if (!bytes.ok()) return bytes.err();
  siteRedirectTestRequest body{host, linesFromBytes(*bytes)};
  // Splitting removed each "\n", so a break still present in a URL can only be another character,
  // such as a carriage return in mid-line. The whole list is checked before the request is built.
  for (const std::string& url : body.URLs) {
    if (auto err = core::refuseLineBreaks(base::format("--input URL %q", url), url)) return err;
  }
  auto path = request::requireSitePath(o.siteID, "redirects/test");
  if (!path.ok()) return path.err();
  auto encoded = base::json::marshal(body);
  if (!encoded.ok()) return encoded.err();
  return request::runJSONOrPrint(o, o.json, request::runnerRequest({"POST", *path, std::move(*encoded)}),
                                 routePrinter(printSiteRedirectTest));
}

// Gives the trimmed lines in input order, duplicates kept, without blanks and comments: " /a \n#
// note\n\n/b" gives "/a" and "/b". A "#" marks a comment only at the start of the trimmed line, so
// "/a#top" stays whole. The result may be empty.
std::vector<std::string> linesFromBytes(std::string_view bytes) {
  std::vector<std::string> lines;
  for (const std::string& piece : base::split(bytes, "\n")) {
    std::string line = base::trimSpace(piece);
    if (line.empty() || base::hasPrefix(line, "#")) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

void printSiteRedirects(core::app& a, const Value& data) {
  const Value* redirects = routeAnswerList(data, "redirects");
  if (redirects == nullptr) return writeRouteLine(a, "no redirects");
  for (const Value& redirect : *redirects) {
    if (!redirect.is_object()) continue;
    std::string line = base::format("%s -> %s", stringMember(redirect, "from"), stringMember(redirect, "to"));
    if (std::string type = stringMember(redirect, "type"); !type.empty()) line += " | " + type;
    // A missing code reads as 0 and is left out. From "/a", to "/b" and code 301 with no type
    // print "/a -> /b | 301".
    if (double code = numberMember(redirect, "code"); code > 0) line += base::format(" | %.0f", code);
    writeRouteLine(a, line);
  }
}

void printSiteRedirectTest(core::app& a, const Value& data) {
  const Value* results = routeAnswerList(data, "results");
  if (results == nullptr) return writeRouteLine(a, "no redirect test results");
  for (const Value& result : *results) {
    if (!result.is_object()) continue;
    // The first status belongs to the input itself, the second to the end of its chain: "/a |
    // status 301 | final 200 /b | hops 1". Missing numbers print as 0.
    std::string line = base::format("%s | status %.0f | final %.0f %s | hops %.0f", stringMember(result, "input"),
                                    numberMember(result, "status"), numberMember(result, "finalStatus"),
                                    stringMember(result, "finalPath"), numberMember(result, "chainLength"));
    if (boolMember(result, "loop")) line += " | loop";
    writeRouteLine(a, line);
  }
}

// The list command is a plain endpoint and needs only a path and a printer. The test command has
// its own run function because it must read a file and build a body first.
std::unique_ptr<Command> newSitesRedirectsCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("redirects", "Inspect and test site redirects");
  group->addCommand(request::newEndpointCommand(env, {.use = "list SITE_ID",
                                                      .shortHelp = "List server-merged site redirects",
                                                      .argCount = 1,
                                                      .call = request::siteEndpoint("redirects"),
                                                      .print = routePrinter(printSiteRedirects)}));

  auto [test, o] = core::newBoundCommand<sitesRedirectsTestOptions>(
      env, "test SITE_ID --host HOST --input urls.txt", "Simulate redirect chains against server route state");
  test->args = base::cli::exactArgs(1);
  // This --host shadows the global one: the server comes from the profile.
  test->flags().stringVar(&o->host, "host", "", "preview or live host label for the redirect test");
  test->flags().stringVar(&o->input, "input", "", "newline-separated URL file; use - for stdin");
  (void)test->flags().markFilename("input");
  test->flags().boolVar(&o->json, "json", false, request::rawJSONUsage);
  core::setRun(*test, o, runSitesRedirectsTest, core::firstArgInto(&sitesRedirectsTestOptions::siteID));
  group->addCommand(std::move(test));
  return group;
}

// ---- routes ----

base::Error runSitesRoutesList(const sitesRoutesListOptions& o) {
  // Trimmed once here, so the line-break check and the query use the same text.
  const std::string release = base::trimSpace(o.release);
  if (auto err = core::refuseLineBreaks("--release", release)) return err;
  auto path = request::requireSitePath(o.siteID, "routes");
  if (!path.ok()) return path.err();
  std::string target = *path;
  // A blank release leaves the parameter out altogether rather than sending an empty one.
  if (!release.empty()) target += "?release=" + base::url::queryEscape(release);
  return request::runJSONOrPrint(o, o.json, request::runnerRequest({"GET", target}), routePrinter(printSiteRoutes));
}

void printSiteRoutes(core::app& a, const Value& data) {
  // The release is shown only as part of the mode line, so an answer with a release but no mode
  // prints neither. The "no routes" line can still follow a mode line.
  if (std::string mode = stringMember(data, "mode"); !mode.empty()) {
    std::string line = "mode: " + mode;
    if (std::string release = stringMember(data, "release"); !release.empty()) line += " | release " + release;
    writeRouteLine(a, line);
  }
  const Value* routes = routeAnswerList(data, "routes");
  if (routes == nullptr) return writeRouteLine(a, "no routes");
  for (const Value& route : *routes) {
    if (!route.is_object()) continue;
    writeRouteLine(
        a, base::format("%s | %s | %s | sitemap %t", stringMember(route, "path"), stringMember(route, "kind"),
                        stringMember(route, "locale"), boolMember(route, "sitemap")));
  }
}

std::unique_ptr<Command> newSitesRoutesCommand(const core::commandEnv& env) {
  auto group = core::newHelpOnlyGroupCommand("routes", "Inspect site routes");
  auto [list, o] =
      core::newBoundCommand<sitesRoutesListOptions>(env, "list SITE_ID", "List static and dynamic site routes");
  list->args = base::cli::exactArgs(1);
  list->flags().stringVar(&o->release, "release", "", routeReleaseUsage);
  list->flags().boolVar(&o->json, "json", false, request::rawJSONUsage);
  core::setRun(*list, o, runSitesRoutesList, core::firstArgInto(&sitesRoutesListOptions::siteID));
  group->addCommand(std::move(list));
  return group;
}

// ---- route inspect ----

int lastArgumentIndexBefore(const std::vector<std::string>& arguments, std::string_view word, std::size_t limit) {
  // `limit` is exclusive and is capped at the list size. The test compares before it decrements,
  // so the body sees limit - 1 down to 0 and the unsigned index never wraps inside it. For
  // {"sites", "route", "inspect"}, "route" and limit 2, it looks at index 1 first and returns 1.
  // The result is signed so that -1 can mean no match.
  for (std::size_t i = std::min(limit, arguments.size()); i-- > 0;) {
    if (arguments[i] == word) return static_cast<int>(i);
  }
  return -1;
}

// Finds the command words from the back, "inspect", then "route" before it, then "sites" before
// that, and looks for the flag after "sites". So `--host h sites route inspect s /p` gives false
// and `sites route inspect s /p --host=h` gives true. If one of the words is missing, the answer
// is false.
bool siteRouteInspectUsesCommandLocalHost(const std::vector<std::string>& arguments) {
  const int inspect = lastArgumentIndexBefore(arguments, "inspect", arguments.size());
  if (inspect < 0) return false;
  const int route = lastArgumentIndexBefore(arguments, "route", static_cast<std::size_t>(inspect));
  if (route < 0) return false;
  const int sites = lastArgumentIndexBefore(arguments, "sites", static_cast<std::size_t>(route));
  if (sites < 0) return false;
  // Before "sites" is the global position, which keeps working.
  for (std::size_t i = static_cast<std::size_t>(sites) + 1; i < arguments.size(); ++i) {
    // Both spellings count, with the value as the next argument or after "=". The "=" in the
    // prefix keeps longer flag names such as "--hostname" from matching.
    if (arguments[i] == "--host" || base::hasPrefix(arguments[i], "--host=")) return true;
  }
  return false;
}

std::string siteRouteInspectRequestPath(std::string_view siteID, std::string_view path, std::string_view locale,
                                        std::string_view jurisdiction, std::string_view release) {
  // The path is sent exactly as given and is present even when empty; only the scope values below
  // are trimmed. With path "/a", locale " en " and the other two blank, the query holds just path
  // "/a" and locale "en".
  base::url::Values query{{"path", {std::string(path)}}};
  // A blank scope leaves the default to the server.
  for (auto [name, value] : {std::pair<const char*, std::string_view>{"locale", locale},
                             {"jurisdiction", jurisdiction},
                             {"release", release}}) {
    std::string trimmed = base::trimSpace(value);
    if (!trimmed.empty()) query[name] = {trimmed};
  }
  // sitePath returns a plain string and so cannot report an error; runSitesRouteInspect checks the
  // finished path for dot segments itself.
  return request::sitePath(siteID, "routes/inspect") + "?" + base::url::encodeValues(query);
}

base::Error runSitesRouteInspect(const sitesRouteInspectOptions& o) {
  // The raw arguments are needed because hostSet alone does not tell where the flag stood: it is
  // also true for a --host given before "sites", which is allowed.
  if (siteRouteInspectUsesCommandLocalHost(o.a->commandArgs())) {
    return core::newCLIError("sites route inspect no longer accepts --host",
                             {"select the diagnostic scope with --locale, --jurisdiction and optional --release",
                              "to override the Tessary server, place the global flag before the command: "
                              "`corvi --host <tessary-url> sites route inspect ...`"});
  }
  // The scope goes out trimmed; check what is sent.
  const std::string locale = base::trimSpace(o.locale);
  const std::string jurisdiction = base::trimSpace(o.jurisdiction);
  const std::string release = base::trimSpace(o.release);
  // The path is checked untrimmed because it is sent untrimmed. The pairs hold pointers to the
  // strings above, which outlive the loop.
  for (auto [name, value] : {std::pair<const char*, const std::string*>{"PATH", &o.path},
                             {"--locale", &locale},
                             {"--jurisdiction", &jurisdiction},
                             {"--release", &release}}) {
    if (auto err = core::refuseLineBreaks(name, *value)) return err;
  }
  // Takes the untrimmed options because it trims the scope itself, which gives the same values as
  // those checked above.
  const std::string path = siteRouteInspectRequestPath(o.siteID, o.path, o.locale, o.jurisdiction, o.release);
  if (auto err = request::requireNoDotSegments(path)) return err;

  // Given before `sites`, the hidden flag is the global --host.
  core::rootOptions root = *o.root;
  core::commandEnv env = o.env();
  if (o.hostSet) {
    // The override goes into a local copy, so the shared root options keep their host. env.root
    // then points at that local, which must stay alive until runJSONOrPrint returns.
    root.host = o.host;
    env.root = &root;
  }
  return request::runJSONOrPrint(env, o.json, request::runnerRequest({"GET", path}),
                                 routePrinter(printSiteRouteInspect));
}

// Elements without text are dropped, so the result may be shorter than the array; a value that is
// not an array gives an empty list.
std::vector<std::string> siteStringListValue(const Value& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const Value& element : value) {
    if (std::string text = stringOf(element); !text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

// Path, kind and status are written for every answer, empty or 0 when missing. The other lines of
// the primary block appear only when their member is set, and the warnings follow as numbered
// blocks.
void printSiteRouteInspect(core::app& a, const Value& data) {
  base::Writer& w = *a.out;
  (void)w.write("primary:\n");
  (void)w.write(base::format("  path: %s\n", stringMember(data, "path")));
  (void)w.write(base::format("  kind: %s\n", stringMember(data, "kind")));
  (void)w.write(base::format("  status: %.0f\n", numberMember(data, "status")));
  // Each format passed in must hold exactly one %s, as the value is its only argument.
  auto writeIfSet = [&w](const char* format, const std::string& value) {
    if (!value.empty()) (void)w.write(base::format(format, value));
  };
  writeIfSet("  mode: %s\n", stringMember(data, "mode"));
  writeIfSet("  release: %s\n", stringMember(data, "release"));
  writeIfSet("  reason: %s\n", stringMember(data, "reasonKey"));
  writeIfSet("  location: %s\n", stringMember(data, "location"));
  writeIfSet("  public file: %s\n", stringMember(data, "publicFile"));
  if (auto product = data.find("productRoute"); product != data.end() && product->is_object()) {
    std::string line = base::format("  product route: %s | %s", stringMember(*product, "targetType"),
                                    stringMember(*product, "path"));
    // The variant ID wins over the catalog product ID, and without either the line ends after the
    // path. Target type "product", path "/p" and only a catalogProductId "c1" give "product route:
    // product | /p | c1".
    std::string id = stringMember(*product, "variantId");
    if (id.empty()) id = stringMember(*product, "catalogProductId");
    if (!id.empty()) line += " | " + id;
    (void)w.write(line + "\n");
  }
  writeIfSet("  error page locale: %s\n", stringMember(data, "errorPageLocale"));
  auto warnings = data.find("warnings");
  if (warnings == data.end() || !warnings->is_array()) return;
  // Raised only for entries that are printed, so a skipped one leaves no gap: for a list of 5 and
  // one object, the object is "warning 1".
  int number = 0;
  for (const Value& warning : *warnings) {
    if (!warning.is_object()) continue;
    (void)w.write(base::format("warning %d:\n", ++number));
    (void)w.write(base::format("  reason: %s\n", stringMember(warning, "reasonKey")));
    // A missing detailKeys becomes null, which siteStringListValue turns into an empty list, and
    // the line is left out.
    if (auto details = siteStringListValue(warning.value("detailKeys", Value())); !details.empty()) {
      (void)w.write(base::format("  details: %s\n", base::join(details, ", ")));
    }
    (void)w.write(base::format("  owner area: %s\n", stringMember(warning, "ownerArea")));
    (void)w.write(base::format("  winning kind: %s\n", stringMember(warning, "winningKind")));
    (void)w.write(base::format("  conflicting kind: %s\n", stringMember(warning, "conflictingKind")));
    (void)w.write(base::format("  conflicting route: %s\n", stringMember(warning, "conflictingRoute")));
  }
}

std::unique_ptr<Command> newSitesRouteCommand(const core::commandEnv& env) {
  auto group = core::newHelpOnlyGroupCommand("route", "Inspect one site route");
  auto [inspect, o] = core::newBoundCommand<sitesRouteInspectOptions>(
      env, "inspect SITE_ID PATH", "Ask the server to diagnose one site path in an explicit route scope");
  inspect->args = base::cli::exactArgs(2);
  auto& flags = inspect->flags();
  // Still defined, though hidden, so that the parser accepts it: runSitesRouteInspect can then
  // answer with its own hint, and a --host before "sites" still delivers its value here.
  flags.stringVar(&o->host, "host", "", "removed route-inspection host");
  (void)flags.markHidden("host");
  flags.stringVar(&o->locale, "locale", "", "locale scope; defaults to the site locale on the server");
  flags.stringVar(&o->jurisdiction, "jurisdiction", "", "jurisdiction scope; defaults to global on the server");
  flags.stringVar(&o->release, "release", "", routeReleaseUsage);
  flags.boolVar(&o->json, "json", false, request::rawJSONUsage);
  // Made while `inspect` is still owned here and copied into the binder below, which asks it only
  // when the command runs, after the flags were parsed.
  core::flagGiven hostGiven(*inspect, "host");
  core::setRun(*inspect, o, runSitesRouteInspect,
               core::argsBinder<sitesRouteInspectOptions>(
                   [hostGiven](sitesRouteInspectOptions& run, const std::vector<std::string>& args) {
                     // Both indexes exist because exactArgs(2) is set above.
                     run.siteID = args[0];
                     run.path = args[1];
                     // Kept apart from the value, so an explicitly given empty host differs from
                     // no flag at all.
                     run.hostSet = hostGiven();
                     return base::Error();
                   }));
  // Ownership passes to the group here, so flags and the run function have to be set up before
  // this line.
  group->addCommand(std::move(inspect));
  return group;
}

}  // namespace corvi::sites
