#include "cmd/corvi/sitepackages/package.h"

namespace corvi::sitepackages {

std::unique_ptr<base::cli::Command> newSitesPackageCommand(core::app&, core::rootOptions*) {
  auto cmd = std::make_unique<base::cli::Command>("package",
                                                  "Initialize, validate, build, or export editable Site Packages");
  return cmd;
}

}  // namespace corvi::sitepackages
