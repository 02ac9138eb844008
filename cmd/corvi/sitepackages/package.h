// The `sites package` group: initialise, validate, build and export Site Packages.
#pragma once

#include <memory>

#include "base/cli.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/root.h"

namespace corvi::sitepackages {

std::unique_ptr<base::cli::Command> newSitesPackageCommand(core::app& a, core::rootOptions* opts);

}  // namespace corvi::sitepackages
