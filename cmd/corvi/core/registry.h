// The command groups of the program, registered on the root in a fixed
// order. Defined by the program itself (cmd/corvi), which knows every family.
#pragma once

#include "base/cli.h"

namespace corvi::core {

struct app;
struct rootOptions;

void registerCommandGroups(base::cli::Command& root, app& a, rootOptions* opts);

}  // namespace corvi::core
