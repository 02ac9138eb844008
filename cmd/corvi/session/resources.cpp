/*
 * Builds the `resources` command tree and turns its subcommands into API requests. Listing
 * prepares a session, fetches the entrypoints and prints them as text or JSON. The calling
 * subcommands share one options record: flags and positional arguments fill it, then a single run
 * function resolves the entrypoint to a method and URL and hands over to the common request
 * runner. The action name in that record decides which resolver is used, so it has to be final
 * before the run function starts.
 */
#include "cmd/corvi/session/resources.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/runner.h"

namespace corvi::session {

// Prints one line per entrypoint, or a single sentence if there are none. IDs are padded to 32
// columns and methods to 6; longer ones push the rest of the line to the right.
void printResources(const core::app& a, const std::string& baseURL, const request::authenticatedEntrypointsView& view) {
  base::Writer& w = *a.out;
  if (view.Entrypoints.empty()) {
    (void)w.write(base::format("No discoverable resources for %s\n", baseURL));
    return;
  }
  (void)w.write(base::format("Discoverable resources on %s\n", baseURL));
  // Used for unsupported entries, whose fields may be blank; the dash keeps each column filled.
  auto orDash = [](const std::string& s) {
    std::string t = base::trimSpace(s);
    return t.empty() ? std::string("-") : t;
  };
  for (const auto& entry : view.Entrypoints) {
    // An empty issue means the entry can be called, and its line ends with the metadata link.
    // Otherwise the line ends with the reason.
    std::string issue = request::authenticatedEntrypointSupportIssue(entry);
    if (issue.empty()) {
      (void)w.write(base::format("%-32s %-6s %s", entry.ID, entry.Method, entry.Href) +
                    base::format("  meta=%s", entry.MetaHref) + "\n");
    } else {
      (void)w.write(base::format("%-32s %-6s %s  unsupported=%s\n", orDash(entry.ID), orDash(entry.Method),
                                 orDash(entry.Href), issue));
    }
  }
}

base::Error runResourcesList(const resourcesListOptions& o) {
  auto session = request::prepareResourceSession(o);
  if (!session.ok()) return session.err();
  auto view = request::fetchAuthenticatedResourceEntrypoints(o.ctx, o.a->httpClient, *session);
  if (!view.ok()) return view.err();
  // The text form is passed as a callback beside the JSON flag, with the session's base URL for
  // its heading.
  return core::writeJSONOr(*o.a->out, o.json, *view, [&] { printResources(*o.a, session->baseURL, *view); });
}

base::Error runResourcesCall(const resourcesCallOptions& o) {
  // This local has the same name as the namespace. `request::` still works below because a name
  // before `::` is looked up only among namespaces and types.
  request::apiRequestOptions request;
  // Metadata has its own resolver and is always a GET; the item ID plays no part.
  if (o.action == "meta") {
    auto url = request::resolveResourceMetaTarget(o, o.entrypointID, o.params);
    if (!url.ok()) return url.err();
    request.method = "GET";
    request.path = *url;
  } else {
    // A single item has no pages to collect. `get orders 42 --all` arrives here as "read" and is
    // refused before anything is resolved, while `get orders --all` arrives as "list" and goes on.
    if (o.all && o.action == "read") {
      return core::newCLIError("`corvi resources get <entrypoint> <item>` cannot use --all",
                               {"remove `--all` for item reads, or omit ITEM_ID to collect list pages"});
    }
    auto target = request::resolveResourceActionTarget(o, o.entrypointID, o.action, o.itemID, o.params);
    if (!target.ok()) return target.err();
    // The method comes from the resolved target and not from the subcommand name, so `update` is
    // not tied to a fixed verb here.
    request.method = target->method;
    request.path = target->url;
  }
  // Stays empty for meta, get and delete, which do not offer `--input`. Likewise `all` keeps its
  // false default for subcommands other than `get`.
  request.input = o.input;
  request.save = o.save;
  request.redact = o.redact;
  request.summary = o.summary;
  request.all = o.all;
  request.maxPages = o.maxPages;
  return request::runAPIRequest(o, request);
}

namespace {

// The output flags every calling subcommand has.
void bindCall(base::cli::Command& cmd, const std::shared_ptr<resourcesCallOptions>& o) {
  // The flags write through plain addresses into `o`, so the record has to live as long as the
  // command can parse. `setCallRun` passes the shared pointer on along with the run function.
  cmd.flags().stringVar(&o->save, "save", "", "write the response body to a file instead of stdout");
  (void)cmd.flags().markFilename("save");
  cmd.flags().boolVar(&o->redact, "redact", false, "mask known sensitive JSON fields before printing or saving");
  cmd.flags().boolVar(&o->summary, "summary", false, "print only API response metadata");
}

// Kept apart from the output flags; each value stays an unparsed "name=value" string until a
// resolver receives the list.
void bindParam(base::cli::Command& cmd, const std::shared_ptr<resourcesCallOptions>& o) {
  cmd.flags().stringArrayVar(&o->params, "param", {},
                             "route parameter as name=value for templated resource paths; repeat for multiple "
                             "parameters");
}

// Runs with the positional arguments filled in; `get` reads the list
// without an item and the item with one.
void setCallRun(base::cli::Command& cmd, const std::shared_ptr<resourcesCallOptions>& o) {
  core::setRun(cmd, o, runResourcesCall,
               core::argsBinder<resourcesCallOptions>([](resourcesCallOptions& run, const std::vector<std::string>& args) {
                 // Relies on the argument rule of each subcommand, which asks for at least one;
                 // `at` would throw on an empty list.
                 run.entrypointID = args.at(0);
                 if (args.size() > 1) run.itemID = args[1];
                 // Replaces "get" with a real action, so the run function never sees that word.
                 // `get orders` becomes "list", and `get orders 42` becomes "read" with item "42".
                 // The number of arguments decides, not whether the item is blank.
                 if (run.action == "get") run.action = args.size() > 1 ? "read" : "list";
                 return base::Error();
               }));
}

// Takes the action separately from the usage text, since the latter also holds placeholders such
// as ENTRYPOINT_ID.
core::boundCommand<resourcesCallOptions> newCallCommand(const core::commandEnv& env, std::string action,
                                                        std::string use, std::string shortHelp) {
  auto bound = core::newBoundCommand<resourcesCallOptions>(env, std::move(use), std::move(shortHelp));
  bound.o->action = std::move(action);
  return bound;
}

}  // namespace

// Assembles the group. Create passes `false` because a new item has no ID to name yet; update and
// patch pass `true`.
std::unique_ptr<base::cli::Command> newResourcesCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("resources", "Discover and call authenticated tenant-bound CRUD resources");
  cmd->addCommand(newResourcesListCommand(env));
  cmd->addCommand(newResourcesMetaCommand(env));
  cmd->addCommand(newResourcesGetCommand(env));
  cmd->addCommand(newResourceMutationCommand(env, "create", "create ENTRYPOINT_ID", "Create a resource item", false));
  cmd->addCommand(
      newResourceMutationCommand(env, "update", "update ENTRYPOINT_ID ITEM_ID", "Replace a resource item", true));
  cmd->addCommand(
      newResourceMutationCommand(env, "patch", "patch ENTRYPOINT_ID ITEM_ID", "Patch a resource item", true));
  cmd->addCommand(newResourcesDeleteCommand(env));
  return cmd;
}

std::unique_ptr<base::cli::Command> newResourcesListCommand(const core::commandEnv& env) {
  auto [cmd, o] =
      core::newBoundCommand<resourcesListOptions>(env, "list", "List discoverable authenticated resource entrypoints");
  cmd->flags().boolVar(&o->json, "json", false, "print discoverable resource entrypoints as JSON");
  cmd->args = base::cli::noArgs;
  core::setRun(*cmd, o, runResourcesList);
  // `cmd` is a structured binding, which a plain `return` would not move from, and a `unique_ptr`
  // cannot be copied.
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newResourcesMetaCommand(const core::commandEnv& env) {
  auto [cmd, o] = newCallCommand(env, "meta", "meta ENTRYPOINT_ID",
                                 "Fetch discoverable CRUD metadata for a resource entrypoint");
  cmd->args = base::cli::exactArgs(1);
  bindCall(*cmd, o);
  bindParam(*cmd, o);
  setCallRun(*cmd, o);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newResourcesGetCommand(const core::commandEnv& env) {
  auto [cmd, o] = newCallCommand(env, "get", "get ENTRYPOINT_ID [ITEM_ID]",
                                 "Fetch a discoverable resource list or one resource item");
  // The item is optional, and its presence later selects between list and read.
  cmd->args = base::cli::rangeArgs(1, 2);
  bindCall(*cmd, o);
  cmd->flags().boolVar(&o->all, "all", false, "fetch all pages for a paginated GET list");
  // Repeats the default of the `maxPages` member; subcommands without this flag use the member's
  // value, so keep the two equal.
  cmd->flags().intVar(&o->maxPages, "max-pages", 20, "maximum pages to fetch with --all");
  bindParam(*cmd, o);
  setCallRun(*cmd, o);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newResourcesDeleteCommand(const core::commandEnv& env) {
  auto [cmd, o] = newCallCommand(env, "delete", "delete ENTRYPOINT_ID ITEM_ID", "Delete a resource item");
  // Both IDs are mandatory, so a delete cannot be started with only an entrypoint.
  cmd->args = base::cli::exactArgs(2);
  bindCall(*cmd, o);
  bindParam(*cmd, o);
  setCallRun(*cmd, o);
  return std::move(cmd);
}

// Shared by create, update and patch, which differ only in action, help text and whether an item
// must be named.
std::unique_ptr<base::cli::Command> newResourceMutationCommand(const core::commandEnv& env, std::string action,
                                                               std::string use, std::string shortHelp,
                                                               bool requireItem) {
  auto [cmd, o] = newCallCommand(env, std::move(action), std::move(use), std::move(shortHelp));
  cmd->args = base::cli::exactArgs(requireItem ? 2 : 1);
  // The body source is required, so leaving it out is an error and not an empty request body.
  cmd->flags().stringVarP(&o->input, "input", "i", "", "request body file path, or '-' for stdin");
  (void)cmd->markFlagRequired("input");
  (void)cmd->flags().markFilename("input");
  bindCall(*cmd, o);
  bindParam(*cmd, o);
  setCallRun(*cmd, o);
  return std::move(cmd);
}

}  // namespace corvi::session
