// The one way to write a command. Its options record embeds `commandEnv`
// (by deriving from it) and holds the flags; `newXCommand` builds the
// command, binds the flags into the record and completes it from the
// positional arguments; `runX(const xOptions&)` does the work and never sees
// the command tree. An operation's request is built once, in its family:
// a call builder or data function (inputs in, a request::apiCall or a
// decoded answer out, nothing printed) that the run function and the agent
// tool both use; the run function adds the printing.
//
//   struct whoamiOptions : core::commandEnv { bool json = false; };
//
//   std::unique_ptr<base::cli::Command> newWhoamiCommand(const core::commandEnv& env) {
//     auto [cmd, o] = core::newBoundCommand<whoamiOptions>(env, "whoami", "Show ...");
//     cmd->flags().boolVar(&o->json, "json", false, "print selected context as JSON");
//     cmd->args = base::cli::noArgs;
//     core::setRun(*cmd, o, runWhoami);
//     return std::move(cmd);
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cli.h"
#include "base/context.h"
#include "base/error.h"

namespace corvi::core {

struct app;
struct rootOptions;

// What every run needs besides its own flags.
struct commandEnv {
  app* a = nullptr;
  rootOptions* root = nullptr;  // the global flags; a run only reads them
  base::Context ctx{};          // of the run; background while the tree is built
  // The name of the command that runs: picks command-specific texts such as
  // the missing-host message.
  std::string commandName{};

  const commandEnv& env() const { return *this; }
};

// Completes a record from the positional arguments and checks flag
// combinations, before the run.
template <class Options>
using argsBinder = std::function<base::Error(Options& o, const std::vector<std::string>& args)>;

template <class Options>
struct boundCommand {
  std::unique_ptr<base::cli::Command> cmd;
  std::shared_ptr<Options> o;  // the record the flags bind into
};

template <class Options>
boundCommand<Options> newBoundCommand(const commandEnv& env, std::string use, std::string shortHelp) {
  static_assert(std::is_base_of_v<commandEnv, Options>, "an options record embeds core::commandEnv");
  auto o = std::make_shared<Options>();
  static_cast<commandEnv&>(*o) = env;
  return {std::make_unique<base::cli::Command>(std::move(use), std::move(shortHelp)), std::move(o)};
}

// Each run works on a copy of the record, so one run never changes what the
// next starts from (tests run a tree more than once).
template <class Options, class Run>
void setRun(base::cli::Command& cmd, std::shared_ptr<Options> o, Run run, argsBinder<Options> bindArgs = nullptr) {
  cmd.run = [o = std::move(o), run = std::move(run), bindArgs = std::move(bindArgs)](
                base::cli::Command& self, const std::vector<std::string>& args) -> base::Error {
    Options copy = *o;
    copy.ctx = self.context();
    copy.commandName = self.name();
    if (bindArgs) {
      if (auto err = bindArgs(copy, args)) return err;
    }
    return run(static_cast<const Options&>(copy));
  };
}

// Binds the first positional argument into `field`.
template <class Options>
argsBinder<Options> firstArgInto(std::string Options::*field) {
  return [field](Options& o, const std::vector<std::string>& args) {
    o.*field = args.at(0);
    return base::Error();
  };
}

// A group: run bare it prints its help; a word that is no subcommand is refused.
std::unique_ptr<base::cli::Command> newGroupCommand(std::string use, std::string shortHelp);
// A group that prints its help whatever words follow that are no
// subcommand (groups that have always answered so).
std::unique_ptr<base::cli::Command> newHelpOnlyGroupCommand(std::string use, std::string shortHelp);

// Whether a flag was given on the command line, not only its default:
// taken where the flag is declared, read in the args binder.
//
//   core::flagGiven hostGiven(*cmd, "host");
//   ... [hostGiven](opts& run, const auto& args) { run.hostSet = hostGiven(); ... }
class flagGiven {
 public:
  flagGiven(base::cli::Command& cmd, std::string_view name);
  bool operator()() const;

 private:
  const base::cli::Flag* flag_;
};

}  // namespace corvi::core
