// Every command group of the program, registered on the root in a fixed
// order; help lists them sorted by name.
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/registry.h"
#include "cmd/corvi/core/root.h"

namespace corvi::core {

void registerCommandGroups(base::cli::Command& root, app& a, rootOptions* opts) {
  (void)opts;
  root.addCommand(newVersionCommand(a));
}

}  // namespace corvi::core
