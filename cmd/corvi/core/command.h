// Wiring shared by commands whose options record holds the app (`a`), the
// root options (`root`) and the run's context (`ctx`): flags bind into one
// record, and each run works on a copy so a run never changes what the
// next one starts from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"

namespace corvi::core {

struct app;
struct rootOptions;

// The record a command's flags bind into.
template <class Options>
std::shared_ptr<Options> newCommandOptions(app& a, rootOptions* root) {
  auto o = std::make_shared<Options>();
  o->a = &a;
  o->root = root;
  return o;
}

// Runs `run` on a copy of the options with the command's context filled in.
template <class Options, class Run>
base::cli::RunFunc runWithContext(std::shared_ptr<Options> o, Run run) {
  return [o, run](base::cli::Command& cmd, const std::vector<std::string>&) {
    Options copy = *o;
    copy.ctx = cmd.context();
    return run(copy);
  };
}

}  // namespace corvi::core
