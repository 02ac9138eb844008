// Every command group of the program, registered on the root in a fixed
// order; help lists them sorted by name.
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/registry.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/session/api.h"
#include "cmd/corvi/session/discovery.h"
#include "cmd/corvi/session/login.h"
#include "cmd/corvi/session/logout.h"
#include "cmd/corvi/session/profiles.h"
#include "cmd/corvi/session/resources.h"
#include "cmd/corvi/session/whoami.h"
#include "cmd/corvi/sites/sites.h"

namespace corvi::core {

void registerCommandGroups(base::cli::Command& root, app& a, rootOptions* opts) {
  root.addCommand(session::newLoginCommand(a, opts));
  root.addCommand(session::newLogoutCommand(a, opts));
  root.addCommand(session::newProfilesCommand(a, opts));
  root.addCommand(session::newStatusCommand(a, opts));
  root.addCommand(session::newWhoamiCommand(a, opts));
  root.addCommand(session::newScopesCommand(a, opts));
  root.addCommand(session::newDiscoveryCommand(a, opts));
  root.addCommand(session::newResourcesCommand(a, opts));
  root.addCommand(sites::newSitesCommand(a, opts));
  root.addCommand(session::newAPICommand(a, opts));
  root.addCommand(newVersionCommand(a));
}

}  // namespace corvi::core
