// The global options record and the texts the root and the config code share.
#include "base/text.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"

namespace corvi::core {

std::string rootOptions::profileName() const {
  return firstNonEmpty(tenantProfile, profile, "default");
}

const std::vector<std::string>& configPathHints() {
  static const std::vector<std::string> hints = {
      "use `--config-dir <directory>` to choose where corvi reads and writes config.json",
      "or set `CORVI_CONFIG_DIR=<directory>` for shell, container, or CI environments",
      "on Linux, omit both to use `$XDG_CONFIG_HOME/corvi` or `$HOME/.config/corvi`",
  };
  return hints;
}

// Any unknown flag whose name starts with "config" (--config, --config-file)
// is someone reaching for a config file option corvi does not have.
bool isUnknownConfigFlag(const base::Error& err) {
  const auto* flagErr = base::as<base::cli::flagError>(err);
  return flagErr != nullptr && flagErr->kind() == base::cli::flagErrorKind::unknownFlag &&
         flagErr->flag().starts_with("config");
}

std::string copyrightNotice(const app&) {
  return "Copyright (c) Corvane contributors. All rights reserved.";
}

}  // namespace corvi::core
