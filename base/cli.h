// The command tree: nested commands with cobra's dispatch rules and pflag's
// flag syntax and error texts. It prints only help, usage and completion
// scripts, and only when asked; every failure comes back as an Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace corvi::base::cli {

class Command;

using RunFunc = std::function<Error(Command&, const std::vector<std::string>& args)>;
using ArgsValidator = std::function<Error(Command&, const std::vector<std::string>& args)>;
using FlagErrorFunc = std::function<Error(Command&, Error)>;

// What went wrong with the flags of a command line. Callers test these
// kinds; the message texts are pflag's and cobra's and only for people.
enum class flagErrorKind {
  badSyntax,          // "bad flag syntax: ---x"
  unknownFlag,        // "unknown flag: --name"
  unknownShorthand,   // "unknown shorthand flag: 'x' in -x"
  missingValue,       // "flag needs an argument: --name"
  invalidValue,       // "invalid argument ...": the flag's parser refused the value
  requiredMissing,    // "required flag(s) ... not set"
  mutuallyExclusive,  // "if any flags in the group [...] are set none of the others can be; ..."
};

class flagError final : public ErrorNode {
 public:
  // `flags` names the flags involved without dashes: the long name when it
  // is known, the shorthand letter for an unknown shorthand, the word as
  // given for bad syntax, every name for required and exclusive groups.
  flagError(flagErrorKind kind, std::vector<std::string> flags, std::string text,
            Error cause = Error());
  std::string message() const override { return text_; }
  const Error* unwrap() const override { return cause_ ? &cause_ : nullptr; }

  flagErrorKind kind() const { return kind_; }
  // The first of flags().
  const std::string& flag() const { return flags_.front(); }
  const std::vector<std::string>& flags() const { return flags_; }

 private:
  flagErrorKind kind_;
  std::vector<std::string> flags_;
  std::string text_;
  Error cause_;  // the parser's own error for an invalid value
};

// One flag. `set` parses a command-line value into the bound variable;
// `replace` is true for the first value given (lists drop their default then).
struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  std::string typeName;     // pflag's type: "string", "bool", "int", "stringArray", ...
  std::string defValue;     // the default as help shows it
  std::string noOptDefVal;  // the value a bare `--name` stands for ("true" for bools)
  std::string deprecated;   // non-empty: hidden, and a notice on each use
  bool hidden = false;
  bool changed = false;  // given on the command line
  bool required = false;
  bool completeFiles = false;  // shell completion offers file names for the value
  bool completeDirs = false;   // shell completion offers directory names for the value
  std::vector<std::string> exclusiveGroups;  // keys: the group's names joined by blanks
  std::function<Error(const std::string& value, bool replace)> set;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each binds a caller's variable and stores the default in it now.
  void stringVar(std::string* p, std::string name, std::string value, std::string usage);
  void stringVarP(std::string* p, std::string name, std::string shorthand, std::string value,
                  std::string usage);
  void boolVar(bool* p, std::string name, bool value, std::string usage);
  void boolVarP(bool* p, std::string name, std::string shorthand, bool value, std::string usage);
  // Values parse as Go's strconv.ParseInt(s, 0, bits): "0x10", "010", "1_000".
  void intVar(int* p, std::string name, int value, std::string usage);
  void intVarP(int* p, std::string name, std::string shorthand, int value, std::string usage);
  void int64Var(std::int64_t* p, std::string name, std::int64_t value, std::string usage);
  void int64VarP(std::int64_t* p, std::string name, std::string shorthand, std::int64_t value,
                 std::string usage);
  // strconv.ParseUint(s, 0, 64).
  void uint64Var(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage);
  void float64Var(double* p, std::string name, double value, std::string usage);
  void float64VarP(double* p, std::string name, std::string shorthand, double value,
                   std::string usage);
  // Go duration strings: "90s", "1m30s", "-1.5h".
  void durationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                   std::string usage);
  void durationVarP(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                    std::chrono::nanoseconds value, std::string usage);
  // Repeatable; each value is taken whole, commas included.
  void stringArrayVar(std::vector<std::string>* p, std::string name,
                      std::vector<std::string> value, std::string usage);
  void stringArrayVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> value, std::string usage);
  // Repeatable; each value is read as one CSV record and split at commas.
  void stringSliceVar(std::vector<std::string>* p, std::string name,
                      std::vector<std::string> value, std::string usage);
  void stringSliceVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> value, std::string usage);

  Flag* lookup(std::string_view name) const;
  Error markHidden(std::string_view name);
  // Hides the flag; each use writes "Flag --NAME has been deprecated, MSG".
  Error markDeprecated(std::string_view name, std::string message);
  // The flag's value is a file (or directory) path: shell completion offers those names.
  Error markFilename(std::string_view name);
  Error markDirname(std::string_view name);

  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

 private:
  Flag& add(Flag flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Argument rules with cobra's texts.
Error noArgs(Command& cmd, const std::vector<std::string>& args);
Error arbitraryArgs(Command& cmd, const std::vector<std::string>& args);
ArgsValidator exactArgs(int n);
ArgsValidator minimumNArgs(int n);
ArgsValidator maximumNArgs(int n);
ArgsValidator rangeArgs(int min, int max);

class Command {
 public:
  explicit Command(std::string use = "", std::string shortHelp = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // "build <site-id>"; the first word is the name
  std::string shortHelp;
  std::string longHelp;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;
  std::string deprecated;  // non-empty: left out of help, a notice when run
  bool disableFlagsInUseLine = false;
  bool argsAreFiles = false;  // positional arguments are paths: completion offers file names
  // The fixed words of each positional argument, by position, that shell
  // completion offers in this order (an empty entry: none for that position).
  std::vector<std::vector<std::string>> argWords;
  ArgsValidator args;  // empty: any arguments (the root refuses unknown command words)
  RunFunc run;         // empty: the command prints its help

  // Takes ownership; returns the added command.
  Command& addCommand(std::unique_ptr<Command> sub);
  // A subcommand known by its name until a command line walks into it or
  // something lists every subcommand; only then does `build` make it. A run
  // builds only the commands its line names.
  void addLazyCommand(std::string name, std::function<std::unique_ptr<Command>()> build);
  // Every subcommand, the lazy ones built.
  const std::vector<std::unique_ptr<Command>>& commands() const;
  // The name of every subcommand added so far, none built.
  std::vector<std::string> commandNames() const;
  Command* parent() const { return parent_; }
  Command& root();
  std::string name() const;
  std::string commandPath() const;

  // The context given to execute().
  const Context& context() const;
  void setOut(Writer& out) { out_ = &out; }
  void setErr(Writer& err) { err_ = &err; }
  // This command's writers, else the nearest ancestor's, else stdout/stderr.
  Writer& outWriter() const;
  Writer& errWriter() const;

  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistentFlags_; }
  // A flag this command accepts: its own first, then the nearest ancestor's persistent one.
  Flag* lookupFlag(std::string_view name);
  bool flagChanged(std::string_view name);
  Error markFlagRequired(std::string_view name);
  Error markPersistentFlagRequired(std::string_view name);
  // Names may be local or inherited flags of this command.
  Error markFlagsMutuallyExclusive(const std::vector<std::string>& names);
  // Applies to the parse errors of flags (not to required or exclusive-group
  // ones) of this command and all below it.
  void setFlagErrorFunc(FlagErrorFunc hook) { flagErrorFunc_ = std::move(hook); }

  std::string helpText();
  std::string usageText();
  // Writes helpText() to the output writer.
  Error help();

  // Runs the command line (without the program name) from the root.
  Error execute(const std::vector<std::string>& argv, const Context& ctx = Context::background());

 private:
  struct Found;
  void addDefaultCommands();
  void addHelpCommand();
  void addCompletionCommand();
  void ensureHelpFlag();
  std::vector<Flag*> mergedFlags();
  std::vector<Flag*> localFlags();
  std::vector<Flag*> inheritedFlags();
  Found find(const std::vector<std::string>& argv);
  Command* findNext(std::string_view word);
  Command* materialize(std::unique_ptr<Command>& slot);
  Error runParsed(const std::vector<std::string>& argv);
  Error applyFlagErrorHook(Error err);
  bool runnable() const { return static_cast<bool>(run); }
  bool isAvailable() const;
  bool hasAvailableSubCommands() const;
  bool isAdditionalHelpTopic() const;
  std::vector<Command*> sortedCommands() const;
  std::string useLine();
  std::string suggestionsFor(std::string_view typed) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::function<std::unique_ptr<Command>()> build_;  // set while this stands in for a lazy command
  FlagSet flags_;
  FlagSet persistentFlags_;
  bool helpFlag_ = false;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
  Context ctx_;
  FlagErrorFunc flagErrorFunc_;
  Command* helpCommand_ = nullptr;
};

}  // namespace corvi::base::cli
