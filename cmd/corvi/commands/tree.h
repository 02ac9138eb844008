// The whole command tree of the program: the root with its global flags and
// every command family. A library, so tests can build a tree in-process;
// each tree owns its global options, so two trees never share state.
#pragma once

#include <memory>
#include <vector>

#include "base/cli.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/root.h"

namespace corvi::commands {

struct commandTree {
  std::unique_ptr<core::rootOptions> options;
  std::unique_ptr<base::cli::Command> root;  // declared after `options`: destroyed first
};

commandTree newCommandTree(core::app& a);

// Every group of the program in registration order, built when called: a
// root that holds them all without the program's lazy registration.
std::vector<core::commandFactory> commandGroups();

}  // namespace corvi::commands
