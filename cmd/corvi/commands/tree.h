// The whole command tree of the program: the root with its global flags and
// every command family. A library, so tests can build a tree in-process;
// each tree owns its global options, so two trees never share state.
#pragma once

#include <memory>

#include "base/cli.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/root.h"

namespace corvi::commands {

struct commandTree {
  std::unique_ptr<core::rootOptions> options;
  std::unique_ptr<base::cli::Command> root;  // declared after `options`: destroyed first
};

commandTree newCommandTree(core::app& a);

}  // namespace corvi::commands
