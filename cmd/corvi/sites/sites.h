// The `sites` command group: everything about the CMS sites of one tenant.
#pragma once

#include <memory>

#include "base/cli.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/root.h"

namespace corvi::sites {

std::unique_ptr<base::cli::Command> newSitesCommand(core::app& a, core::rootOptions* opts);

}  // namespace corvi::sites
