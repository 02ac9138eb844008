/*
 * Defines the commands that show or initialise the state of a site, and the printer for lists of
 * named items. The reading commands only describe their call and leave the request and its output
 * to the shared endpoint command. `init` has its own path: its binder fills the options from the
 * command line, then runSitesInit builds the path and the JSON body and sends a POST. The printer
 * tolerates odd data, skipping items it cannot label.
 */
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/sites/state.h"

#include <functional>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/request/sitepath.h"
#include "cmd/corvi/sites/calls.h"

namespace corvi::sites {

namespace {

using base::cli::Command;
using base::json::Value;

// A state document of one site: the summary by default, raw with --json.
std::unique_ptr<Command> newStateCommand(const core::commandEnv& env, std::string use, std::string shortHelp,
                                         siteDocument what) {
  // Designated initialisers must follow the order in which endpointSpec declares its fields, so a
  // new field has to go in at its declared place.
  request::endpointSpec spec{.use = std::move(use), .shortHelp = std::move(shortHelp), .argCount = 1,
                             .call = [what](const std::vector<std::string>& args) {
                               // The lambda holds its own copy of `what`, because it is called
                               // with the arguments long after this function has returned.
                               return siteStateCall(args.at(0), what);
                             },
                             .summaryFlag = true};
  return request::newEndpointCommand(env, std::move(spec));
}

// The member `key` when it is an array with at least one element.
const Value* nonEmptyArrayMember(const Value& data, std::string_view key) {
  // A missing member, a member of another type and an empty array all give nullptr, so callers
  // need one test for "nothing to list". The result points into `data` and is valid only as long
  // as `data` is.
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  if (it == data.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// Gives the line for one item, or "" when it has no usable label, which tells the caller to skip
// it. A string is its own label; an object such as
// {"name":"Shop","isLive":true,"sourceType":"git"} gives "Shop | live | git".
std::string namedItemLine(const Value& item, const std::string& liveVersion) {
  if (item.is_string()) {
    std::string label = base::trimSpace(item.get_ref<const std::string&>());
    // Both sides are trimmed by now, the live version by the caller, so " 3 " in the answer still
    // marks the item "3".
    if (!label.empty() && !liveVersion.empty() && label == liveVersion) label += " | live";
    return label;
  }
  if (!item.is_object()) return "";
  std::string label =
      core::firstNonEmpty(request::stringMember(item, "version"), request::stringMember(item, "name"),
                          request::stringMember(item, "id"), request::stringMember(item, "directoryName"));
  if (label.empty()) return "";
  // Only a JSON true marks an object live; the live version applies to strings alone.
  if (request::boolMember(item, "isLive")) label += " | live";
  std::string sourceType = base::trimSpace(request::stringMember(item, "sourceType"));
  if (!sourceType.empty()) label += " | " + sourceType;
  return label;
}

}  // namespace

base::Error runSitesInit(const sitesInitOptions& o) {
  // A refused site id ends the run here, before a body is built or anything is sent.
  auto path = request::requireSitePath(o.siteID, "init");
  if (!path.ok()) return path.err();
  request::apiRequestOptions request = request::runnerRequest({"POST", *path, siteInitBody(o.kit, o.release)});
  request.summary = o.summary;
  return request::runAPIRequestJSONOrSummary(o, o.json, std::move(request));
}

// Leaves out whatever was not asked for instead of sending "" or false: a blank kit adds no
// member, so the server's default applies. For example, "  shop " with release set gives
// {"kit":"shop","release":true}.
std::string siteInitBody(std::string_view kit, bool release) {
  Value body = Value::object();
  std::string trimmedKit = base::trimSpace(kit);
  if (!trimmedKit.empty()) body["kit"] = trimmedKit;
  if (release) body["release"] = true;
  return base::json::encode(body);
}

void printSiteNamedItems(core::app& a, const Value& data, std::string_view key) {
  const Value* items = nonEmptyArrayMember(data, key);
  // The fallback also applies when "releases" is present but empty or not an array. If it finds
  // nothing either, the message still names "releases".
  if (items == nullptr && key == "releases") items = nonEmptyArrayMember(data, "availableVersions");
  if (items == nullptr) {
    (void)a.out->write(base::format("no %s\n", key));
    return;
  }
  // Only a JSON string counts; a numeric liveVersion of 3 marks nothing.
  const std::string liveVersion = base::trimSpace(request::stringMember(data, "liveVersion"));
  for (const Value& item : *items) {
    std::string line = namedItemLine(item, liveVersion);
    // Items without a label leave no blank line. A list made up only of such items therefore
    // prints nothing at all, not the "no ..." line.
    if (!line.empty()) (void)a.out->write(line + "\n");
  }
}

request::dataPrinter siteNamedItemsPrinter(std::string key) {
  // The key is moved into the closure because the printer outlives this call. It reports success
  // whatever the data looks like.
  return [key = std::move(key)](core::app& a, const Value& data) {
    printSiteNamedItems(a, data, key);
    return base::Error();
  };
}

std::unique_ptr<Command> newSitesListCommand(const core::commandEnv& env) {
  return request::newEndpointCommand(
      env, {.use = "list",
            .shortHelp = "List CMS sites",
            .call = [](const std::vector<std::string>&) -> base::Result<request::apiCall> { return sitesListCall(); },
            .summaryFlag = true});
}

std::unique_ptr<Command> newSitesInitCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<sitesInitOptions>(env, "init SITE_ID",
                                                           "Initialize an empty CMS site project structure");
  // Exactly one argument is required, which is what makes args[0] in the binder below valid.
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().boolVar(&o->json, "json", false, request::rawJSONUsage);
  cmd->flags().boolVar(&o->summary, "summary", false, request::summaryUsage);
  cmd->flags().stringVar(&o->kit, "kit", "", "site generator kit name; server default is used when omitted");
  cmd->flags().boolVar(&o->release, "release", false, "build and publish an initial release after initialization");
  // The binder has to run before runSitesInit, which relies on siteID being set; the error of the
  // --json and --summary check is passed on from there.
  core::setRun(*cmd, o, runSitesInit,
               core::argsBinder<sitesInitOptions>([](sitesInitOptions& run, const std::vector<std::string>& args) {
                 run.siteID = args[0];
                 return request::checkJSONOrSummary(run.json, run.summary);
               }));
  // `cmd` is a structured binding, which a return statement does not move implicitly, so the
  // unique_ptr needs the explicit std::move.
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesTessaryCommand(const core::commandEnv& env) {
  return newStateCommand(env, "tessary SITE_ID", "Show developer tessary state for a site", siteDocument::tessary);
}

std::unique_ptr<Command> newSitesStructureCommand(const core::commandEnv& env) {
  return newStateCommand(env, "structure SITE_ID", "Show site project structure guide for agents and developers",
                         siteDocument::structureGuide);
}

std::unique_ptr<Command> newSitesReadinessCommand(const core::commandEnv& env) {
  return newStateCommand(env, "readiness SITE_ID", "Show developer readiness for a site",
                         siteDocument::developerReadiness);
}

std::unique_ptr<Command> newSitesValidateCommand(const core::commandEnv& env) {
  return newStateCommand(env, "validate SITE_ID", "Validate side-effect-free developer readiness for a site",
                         siteDocument::validate);
}

std::unique_ptr<Command> newSitesKitsCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("kits", "Inspect available site generator kits");
  // The "kits" given to siteEndpoint is the path suffix below the site; the one given to the
  // printer is the member read from the answer and the word in "no kits". They can change
  // independently.
  group->addCommand(request::newEndpointCommand(
      env, {.use = "list SITE_ID", .shortHelp = "List site generator kits available for initialization",
            .argCount = 1, .call = request::siteEndpoint("kits"), .print = siteNamedItemsPrinter("kits")}));
  return group;
}

}  // namespace corvi::sites
