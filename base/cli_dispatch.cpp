// Dispatch: the tree of commands, finding the command a line names, the
// argument rules and running the command.
#include <algorithm>

#include "base/cli_internal.h"
#include "base/format.h"

namespace corvi::base::cli {

using namespace internal;

namespace {

// The words of a command line that are neither flags nor flag values.
Strings stripFlags(const Strings& args, const FlagLookup& flags) {
  // Uses the same takesNextWord test and the same stop at "--" as argsMinusFirst, so the first
  // word found here is the one removed there.
  Strings words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (takesNextWord(arg, flags)) {
      // With at most one word left, that word can only be this flag's value, so nothing after it
      // needs reading. For {"--host", "h"}, 2 - 0 - 1 = 1 ends the walk at once.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    // An empty argument or a lone "-" is never taken for a command word.
    if (!arg.empty() && arg[0] != '-') words.push_back(arg);
  }
  return words;
}

// The command line without the first non-flag occurrence of `word`.
Strings argsMinusFirst(const Strings& args, const std::string& word, const FlagLookup& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (takesNextWord(arg, flags)) {
      ++i;
      continue;
    }
    // Only one occurrence goes: a second "sites" in the line stays behind as an argument or a
    // further command word.
    if (!arg.starts_with("-") && arg == word) {
      Strings rest = args;
      rest.erase(rest.begin() + static_cast<long>(i));
      return rest;
    }
  }
  return args;
}

}  // namespace

// ---- argument rules ----

Error noArgs(Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return Error();
  // Only the first surplus word is named, as in: unknown command "extra" for "corvi completion
  // bash".
  return newError("unknown command " + goQuote(args[0]) + " for " + goQuote(cmd.commandPath()));
}

Error arbitraryArgs(Command&, const std::vector<std::string>&) { return Error(); }

ArgsValidator exactArgs(int n) {
  // n is captured by value, so the rule stays valid after this function returns; the other
  // factories below do the same.
  return [n](Command&, const std::vector<std::string>& args) {
    int got = static_cast<int>(args.size());
    return got == n ? Error() : errorf("accepts %d arg(s), received %d", n, got);
  };
}

ArgsValidator minimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    int got = static_cast<int>(args.size());
    return got >= n ? Error() : errorf("requires at least %d arg(s), only received %d", n, got);
  };
}

ArgsValidator maximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    int got = static_cast<int>(args.size());
    return got <= n ? Error() : errorf("accepts at most %d arg(s), received %d", n, got);
  };
}

ArgsValidator rangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) {
    int got = static_cast<int>(args.size());
    // Both ends are included: with min 1 and max 2, one or two arguments pass and three are
    // refused.
    if (got >= min && got <= max) return Error();
    return errorf("accepts between %d and %d arg(s), received %d", min, max, got);
  };
}

// ---- Command: the tree ----

Command::Command(std::string use, std::string shortHelp)
    : use(std::move(use)), shortHelp(std::move(shortHelp)) {}

Command& Command::addCommand(std::unique_ptr<Command> sub) {
  // parent_ is a plain pointer back to this command, so this command must stay at its address
  // while its children are in use.
  sub->parent_ = this;
  commands_.push_back(std::move(sub));
  return *commands_.back();
}

void Command::addLazyCommand(std::string name, std::function<std::unique_ptr<Command>()> build) {
  auto standIn = std::make_unique<Command>(std::move(name));
  standIn->build_ = std::move(build);
  addCommand(std::move(standIn));
}

// A stand-in in `slot` is replaced by the command it builds, in its place.
Command* Command::materialize(std::unique_ptr<Command>& slot) {
  if (slot->build_) {
    std::unique_ptr<Command> sub = slot->build_();
    sub->parent_ = this;
    slot = std::move(sub);
  }
  return slot.get();
}

// Listing is logically read-only: building a lazy command changes no answer.
const std::vector<std::unique_ptr<Command>>& Command::commands() const {
  auto* self = const_cast<Command*>(this);
  for (auto& sub : self->commands_) self->materialize(sub);
  return commands_;
}

Command& Command::root() {
  Command* cmd = this;
  while (cmd->parent_ != nullptr) cmd = cmd->parent_;
  return *cmd;
}

// With no blank in `use`, find gives npos and substr returns the whole text; "build x" gives
// "build".
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::vector<std::string> Command::commandNames() const {
  std::vector<std::string> names;
  for (const auto& sub : commands_) names.push_back(sub->name());
  return names;
}

std::string Command::commandPath() const {
  return parent_ != nullptr ? parent_->commandPath() + " " + name() : name();
}

const Context& Command::context() const {
  // Only the root's context is read, which is where execute() stores it.
  const Command* cmd = this;
  while (cmd->parent_ != nullptr) cmd = cmd->parent_;
  return cmd->ctx_;
}

Writer& Command::outWriter() const {
  // The nearest writer wins, so one set on the root serves each command below it that has no
  // nearer one.
  for (const Command* cmd = this; cmd != nullptr; cmd = cmd->parent_) {
    if (cmd->out_ != nullptr) return *cmd->out_;
  }
  static FdWriter standardOutput(1);
  return standardOutput;
}

Writer& Command::errWriter() const {
  for (const Command* cmd = this; cmd != nullptr; cmd = cmd->parent_) {
    if (cmd->err_ != nullptr) return *cmd->err_;
  }
  static FdWriter standardError(2);
  return standardError;
}

// ---- Command: dispatch ----

Command* Command::findNext(std::string_view word) {
  for (auto& sub : commands_) {
    // materialize swaps the pointer inside its slot and leaves the vector's size alone, so doing
    // it during this loop is sound.
    if (sub->name() == word) return materialize(sub);
    if (std::find(sub->aliases.begin(), sub->aliases.end(), word) != sub->aliases.end()) {
      return materialize(sub);
    }
  }
  return nullptr;
}

// Walks down the tree by the leading command words; flags may stand anywhere.
Command::Found Command::find(const Strings& argv) {
  Command* cmd = this;
  Strings args = argv;
  for (;;) {
    // Taken afresh at each level, because which words are flag values depends on the flags of the
    // command reached so far.
    FlagLookup flags{cmd->mergedFlags()};
    Strings words = stripFlags(args, flags);
    if (words.empty()) break;
    Command* next = cmd->findNext(words[0]);
    if (next == nullptr) break;
    // Flags stay in args for the final command to parse. If --profile takes a value, {"--profile",
    // "version", "sites", "b"} becomes {"--profile", "version", "b"}, and the search goes on below
    // sites.
    args = argsMinusFirst(args, words[0], flags);
    cmd = next;
  }
  // Without an argument rule, only the root refuses words it cannot place.
  if (!cmd->args && !cmd->commands_.empty() && cmd->parent_ == nullptr) {
    Strings words = stripFlags(args, FlagLookup{cmd->mergedFlags()});
    if (!words.empty()) {
      return {cmd, args,
              newError("unknown command " + goQuote(words[0]) + " for " +
                       goQuote(cmd->commandPath()) + cmd->suggestionsFor(words[0]))};
    }
  }
  return {cmd, args, Error()};
}

Error Command::runParsed(const Strings& argv) {
  if (!deprecated.empty()) {
    (void)errWriter().write("Command " + goQuote(name()) + " is deprecated, " + deprecated + "\n");
  }
  FlagLookup flags{mergedFlags()};
  Result<Strings> positional = parseFlags(argv, flags, errWriter());
  // A parse error is reported ahead of help, even if the line also asks for help.
  if (!positional.ok()) return applyFlagErrorHook(positional.err());
  // Help comes before the argument and flag rules, so asking for it does not fail over a missing
  // required flag.
  if (helpFlag_ || !runnable()) return help();
  // A command without a rule of its own accepts any arguments at this point; find() has already
  // refused stray words at a root with subcommands.
  if (Error err = (args ? args : arbitraryArgs)(*this, *positional)) return err;
  if (Error err = validateRequiredFlags(flags.flags)) return err;
  if (Error err = validateExclusiveFlags(flags)) return err;
  return run(*this, *positional);
}

Error Command::execute(const std::vector<std::string>& argv, const Context& ctx) {
  // Called on a subcommand, this restarts at the root with the same argv, so the words must always
  // be given as seen from the root.
  if (parent_ != nullptr) return root().execute(argv, ctx);
  ctx_ = ctx;
  // Has to precede find(), or a line starting with "help" or "completion" would not find the
  // default command.
  addDefaultCommands();
  Found found = find(argv);
  if (found.err) return found.err;
  return found.cmd->runParsed(found.args);
}

// A tree with subcommands gets `help` and `completion` unless it defines its own.
void Command::addDefaultCommands() {
  // A lone command keeps all its words as arguments, "help" included.
  if (commands_.empty()) return;
  addHelpCommand();
  addCompletionCommand();
}

}  // namespace corvi::base::cli
