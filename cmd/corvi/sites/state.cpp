#include "cmd/corvi/sites/state.h"

#include <functional>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/session/api.h"
#include "cmd/corvi/session/sitesession.h"
#include "cmd/corvi/session/tenant.h"
#include "cmd/corvi/sites/sitepath.h"

namespace corvi::sites {

namespace {

using base::cli::Command;
using base::json::Value;

constexpr const char* jsonUsage = "print raw server response as JSON";
constexpr const char* summaryUsage = "print only API response metadata";

struct stateFlags {
  bool json = false;
  bool summary = false;
  std::string kit;
  bool release = false;
};

struct stateCommandSpec {
  std::string use;
  std::string shortHelp;
  std::string method;
  std::string suffix;  // empty: the site list itself, no SITE_ID
  std::function<std::optional<std::string>(const stateFlags&)> body;
};

std::unique_ptr<Command> newStateCommand(core::app& a, core::rootOptions* opts, stateCommandSpec spec,
                                         std::shared_ptr<stateFlags> flags = std::make_shared<stateFlags>()) {
  auto cmd = std::make_unique<Command>(spec.use, spec.shortHelp);
  const bool siteScoped = !spec.suffix.empty();
  cmd->args = siteScoped ? base::cli::exactArgs(1) : base::cli::noArgs;
  cmd->flags().boolVar(&flags->json, "json", false, jsonUsage);
  cmd->flags().boolVar(&flags->summary, "summary", false, summaryUsage);
  cmd->run = [&a, opts, spec = std::move(spec), flags, siteScoped](Command& self,
                                                                   const std::vector<std::string>& args) {
    if (flags->json && flags->summary) return core::newCLIError("--json cannot be combined with --summary");
    sitesStateRequestOptions request;
    request.method = spec.method;
    request.path = "/api/v1/cms/sites";
    if (siteScoped) {
      auto path = requireSitePath(args[0], spec.suffix);
      if (!path.ok()) return path.err();
      request.path = *path;
    }
    if (spec.body) request.body = spec.body(*flags);
    request.json = flags->json;
    request.summary = flags->summary;
    return runSitesStateRequest(self, a, *opts, request);
  };
  return cmd;
}

struct kitsListOptions {
  bool json = false;
};

base::Error runSitesKitsList(Command& cmd, core::app& a, const core::rootOptions& opts, const std::string& siteID,
                             const kitsListOptions& o) {
  auto path = requireSitePath(siteID, "kits");
  if (!path.ok()) return path.err();
  if (o.json) return session::runAPIRequest(cmd, a, opts, siteAPIRequest("GET", *path));
  auto sess = session::prepareResourceSession(cmd.context(), a, opts);
  if (!sess.ok()) return sess.err();
  core::envelope<Value> answer;
  if (auto err = session::sitesJSON(cmd.context(), a, "GET", *path, std::nullopt, *sess, answer)) return err;
  printSiteNamedItems(a, answer.Data, "kits");
  return base::Error();
}

// The member `key` when it is an array with at least one element.
const Value* nonEmptyArrayMember(const Value& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  if (it == data.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

std::string namedItemLine(const Value& item, const std::string& liveVersion) {
  if (item.is_string()) {
    std::string label = base::trimSpace(item.get_ref<const std::string&>());
    if (!label.empty() && !liveVersion.empty() && label == liveVersion) label += " | live";
    return label;
  }
  if (!item.is_object()) return "";
  std::string label =
      core::firstNonEmpty(session::siteStringValue(item, "version"), session::siteStringValue(item, "name"),
                          session::siteStringValue(item, "id"), session::siteStringValue(item, "directoryName"));
  if (label.empty()) return "";
  // Only a JSON true marks an object live; the live version applies to strings alone.
  if (session::siteBoolValue(item, "isLive")) label += " | live";
  std::string sourceType = base::trimSpace(session::siteStringValue(item, "sourceType"));
  if (!sourceType.empty()) label += " | " + sourceType;
  return label;
}

}  // namespace

base::Error runSitesStateRequest(Command& cmd, core::app& a, const core::rootOptions& opts,
                                 const sitesStateRequestOptions& o) {
  return session::runAPIRequest(cmd, a, opts, siteAPIRequest(o.method, o.path, o.body, o.summary || !o.json));
}

std::string siteInitBody(std::string_view kit, bool release) {
  Value body = Value::object();
  std::string trimmedKit = base::trimSpace(kit);
  if (!trimmedKit.empty()) body["kit"] = trimmedKit;
  if (release) body["release"] = true;
  return base::json::encode(body);
}

void printSiteNamedItems(core::app& a, const Value& data, std::string_view key) {
  const Value* items = nonEmptyArrayMember(data, key);
  if (items == nullptr && key == "releases") items = nonEmptyArrayMember(data, "availableVersions");
  if (items == nullptr) {
    (void)a.out->write(base::format("no %s\n", key));
    return;
  }
  const std::string liveVersion = base::trimSpace(session::siteStringValue(data, "liveVersion"));
  for (const Value& item : *items) {
    std::string line = namedItemLine(item, liveVersion);
    if (!line.empty()) (void)a.out->write(line + "\n");
  }
}

std::unique_ptr<Command> newSitesListCommand(core::app& a, core::rootOptions* opts) {
  return newStateCommand(a, opts, {"list", "List CMS sites", "GET", "", nullptr});
}

std::unique_ptr<Command> newSitesInitCommand(core::app& a, core::rootOptions* opts) {
  auto flags = std::make_shared<stateFlags>();
  auto cmd = newStateCommand(a, opts,
                             {"init SITE_ID", "Initialize an empty CMS site project structure", "POST", "init",
                              [](const stateFlags& f) { return std::optional(siteInitBody(f.kit, f.release)); }},
                             flags);
  cmd->flags().stringVar(&flags->kit, "kit", "", "site generator kit name; server default is used when omitted");
  cmd->flags().boolVar(&flags->release, "release", false, "build and publish an initial release after initialization");
  return cmd;
}

std::unique_ptr<Command> newSitesTessaryCommand(core::app& a, core::rootOptions* opts) {
  return newStateCommand(a, opts,
                         {"tessary SITE_ID", "Show developer tessary state for a site", "GET", "tessary", nullptr});
}

std::unique_ptr<Command> newSitesStructureCommand(core::app& a, core::rootOptions* opts) {
  return newStateCommand(a, opts,
                         {"structure SITE_ID", "Show site project structure guide for agents and developers", "GET",
                          "structure-guide", nullptr});
}

std::unique_ptr<Command> newSitesReadinessCommand(core::app& a, core::rootOptions* opts) {
  return newStateCommand(
      a, opts, {"readiness SITE_ID", "Show developer readiness for a site", "GET", "developer-readiness", nullptr});
}

std::unique_ptr<Command> newSitesValidateCommand(core::app& a, core::rootOptions* opts) {
  return newStateCommand(a, opts,
                         {"validate SITE_ID", "Validate side-effect-free developer readiness for a site", "POST",
                          "validate", [](const stateFlags&) { return std::optional<std::string>("{}"); }});
}

std::unique_ptr<Command> newSitesKitsCommand(core::app& a, core::rootOptions* opts) {
  auto group = std::make_unique<Command>("kits", "Inspect available site generator kits");
  group->args = base::cli::noArgs;
  group->run = [](Command& self, const std::vector<std::string>&) { return self.help(); };

  auto list = std::make_unique<Command>("list SITE_ID", "List site generator kits available for initialization");
  list->args = base::cli::exactArgs(1);
  auto o = std::make_shared<kitsListOptions>();
  list->flags().boolVar(&o->json, "json", false, jsonUsage);
  list->run = [&a, opts, o](Command& self, const std::vector<std::string>& args) {
    return runSitesKitsList(self, a, *opts, args[0], *o);
  };
  group->addCommand(std::move(list));
  return group;
}

}  // namespace corvi::sites
