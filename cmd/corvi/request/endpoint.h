// The shapes that most commands share, so that a command of a family is a
// registration and a printer:
//
//   group->addCommand(newEndpointCommand(env, {
//       .use = "list SITE_ID", .shortHelp = "List built releases for a site", .argCount = 1,
//       .call = siteEndpoint("releases"), .print = printReleases}));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/call.h"
#include "cmd/corvi/request/runner.h"

namespace corvi::request {

inline constexpr const char* rawJSONUsage = "print raw server response as JSON";
inline constexpr const char* summaryUsage = "print only API response metadata";

// The three output flags of the leaves that print through the request
// runner: --save, --redact and --summary, for the same members of
// apiRequestOptions (staff time and the product-information commands).
void addRunnerOutputFlags(base::cli::Command& cmd, std::string* save, bool* redact, bool* summary);

// The raw answer and the request summary exclude each other.
base::Error checkJSONOrSummary(bool json, bool summary);

// Prints the data member of a decoded answer; its error ends the command.
using dataPrinter = std::function<base::Error(core::app& a, const base::json::Value& data)>;

// With `json` the raw answer through the request runner; otherwise the
// answer's envelope decoded with the tenant session and its data printed.
base::Error runJSONOrPrint(const core::commandEnv& env, bool json, const apiRequestOptions& request,
                           const dataPrinter& print);

// The summary of a request the server accepted to run later, whatever
// status it answered with.
void printAcceptedSummary(const core::app& a, std::string_view method, std::string_view path);

// A command of one request whose answer is printed (with `print`) or
// summarised (without), and shown raw with --json.
struct endpointSpec {
  std::string use{};
  std::string shortHelp{};
  int argCount = 0;  // exactly this many positional arguments
  // The request from the positional arguments; may refuse them. The same
  // call builders serve the agent tools.
  std::function<base::Result<apiCall>(const std::vector<std::string>& args)> call{};
  dataPrinter print{};       // unset: the request summary
  bool summaryFlag = false;  // also offer --summary, which excludes --json
};

struct endpointOptions : core::commandEnv {
  bool json = false;
  bool summary = false;
  std::vector<std::string> args;
};

std::unique_ptr<base::cli::Command> newEndpointCommand(const core::commandEnv& env, endpointSpec spec);
base::Error runEndpoint(const endpointSpec& spec, const endpointOptions& o);

}  // namespace corvi::request
