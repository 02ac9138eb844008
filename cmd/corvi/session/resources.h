// The `resources` commands: the entrypoints of the session and calls of
// their resolved actions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/resourcediscovery.h"

namespace corvi::session {

// Adds the only choice listing has: JSON or text.
struct resourcesListOptions : core::commandEnv {
  bool json = false;
};

// One record for meta, get, create, update, patch and delete.
struct resourcesCallOptions : core::commandEnv {
  std::string action;                 // "meta" or a CRUD action name
  // Taken from the first positional argument, which each calling subcommand requires.
  std::string entrypointID;
  // Empty for meta, create and a plain list, which take no item.
  std::string itemID;
  std::vector<std::string> params;
  // A file path, or "-" for stdin; only create, update and patch set it.
  std::string input;
  std::string save;
  bool redact = false;
  bool summary = false;
  // Only `get` offers this and `maxPages`; the other subcommands leave both at their defaults.
  bool all = false;
  int maxPages = 20;
};

// Builds the whole group by calling the factories below; each returned command belongs to the
// caller.
std::unique_ptr<base::cli::Command> newResourcesCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newResourcesListCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newResourcesMetaCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newResourcesGetCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newResourcesDeleteCommand(const core::commandEnv& env);
// With `requireItem` the command takes exactly two arguments, otherwise exactly one.
std::unique_ptr<base::cli::Command> newResourceMutationCommand(const core::commandEnv& env, std::string action,
                                                               std::string use, std::string shortHelp,
                                                               bool requireItem);

base::Error runResourcesList(const resourcesListOptions& o);
// Expects `action` to be resolved already: "get" must have become "list" or "read" before the
// call.
base::Error runResourcesCall(const resourcesCallOptions& o);

void printResources(const core::app& a, const std::string& baseURL, const request::authenticatedEntrypointsView& view);

}  // namespace corvi::session
