// The corvi commands that errors, hints and notes name for the user to run.
// A run given a configuration directory (--config-dir, CORVI_CONFIG_DIR)
// names it in each of them, whatever their words: run as written, in the
// same shell, they act on that directory, never on the default one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvi::core {

struct app;
struct rootOptions;

// The configuration directory the run was given: a non-blank --config-dir
// as given, else app::givenConfigDir (the flag once prepare copied it into
// the app, or CORVI_CONFIG_DIR); empty where neither chose it.
std::string givenConfigDir(const app& a, const rootOptions& root);

// `text` with `--config-dir DIR` (quoted for the shell where it needs it)
// after the `corvi` of every command it names: `corvi` followed by a global
// flag that selects a profile or host, or by one of `commandWords`,
// backquoted or not. A backquoted command
// that opens the text is its subject, a family named ("`corvi resources`
// requires ..."), not a command to run; an unquoted `corvi version` is the
// program's version ("this corvi version"); a command that names a
// directory already keeps it. Empty `dir`: `text` unchanged.
std::string namingConfigDir(std::string_view text, std::string_view dir,
                            const std::vector<std::string>& commandWords);
// namingConfigDir for this run's directory and the program's commands;
// without `root`, for a command past prepare.
std::string forThisRun(const app& a, const rootOptions& root, std::string_view text);
std::string forThisRun(const app& a, std::string_view text);

// "corvi [--profile P] WORDS": the command `words` for `profile` (no flag for
// `default`, the one a plain command acts on).
std::string corviCommand(std::string_view profile, std::string_view words);
// "run `corvi [--profile P] WORDS` again", with the run's own profile.
std::string runAgain(const rootOptions& root, std::string_view words);

}  // namespace corvi::core
