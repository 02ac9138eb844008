// Every command group of the program, registered on the root in a fixed
// order; help lists them sorted by name.
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/registry.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/sites/sites.h"

namespace corvi::core {

void registerCommandGroups(base::cli::Command& root, app& a, rootOptions* opts) {
  root.addCommand(sites::newSitesCommand(a, opts));
  root.addCommand(newVersionCommand(a));
}

}  // namespace corvi::core
