// Declarations the parts of the command tree share (flags, dispatch, help,
// completion); not for use outside base/cli*.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"

namespace corvi::base::cli {

struct Command::Found {
  Command* cmd;
  std::vector<std::string> args;
  Error err;
};

namespace internal {

using Strings = std::vector<std::string>;

std::string join(const Strings& parts, std::string_view sep);

// A command's flags as parsing sees them: its own, then inherited ones.
struct FlagLookup {
  std::vector<Flag*> flags;

  Flag* byName(std::string_view name) const;
  Flag* byShorthand(char c) const;
};

// pflag's Parse with interspersed arguments; returns the positional ones.
Result<Strings> parseFlags(const Strings& args, const FlagLookup& flags, Writer& errOut);
// Whether `arg` is a flag that takes the next word as its value, by the
// rules the command search uses (an unknown flag is assumed to take one).
bool takesNextWord(std::string_view arg, const FlagLookup& flags);
Error validateRequiredFlags(const std::vector<Flag*>& flags);
Error validateExclusiveFlags(const FlagLookup& flags);

std::vector<Flag*> visibleFlags(const std::vector<Flag*>& flags);

}  // namespace internal
}  // namespace corvi::base::cli
