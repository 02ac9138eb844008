#include "cmd/corvi/core/root.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/registry.h"

namespace corvi::core {

namespace {

// The JSON form of `version --json`.
struct versionView {
  std::string Version;
  std::string Commit;
  std::string Built;
  std::string Copyright;
};
CORVI_JSON_RECORD(versionView, CORVI_JSON_FIELD(Version, "version"), CORVI_JSON_FIELD(Commit, "commit"),
                  CORVI_JSON_FIELD(Built, "built"), CORVI_JSON_FIELD(Copyright, "copyright"))

}  // namespace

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

bool isUnknownConfigFlag(const base::Error& err) {
  return err && base::contains(err.message(), "unknown flag: --config");
}

std::string copyrightNotice(const app&) {
  return "Copyright (c) Corvane contributors. All rights reserved.";
}

std::unique_ptr<command> newRootCommand(app& a) {
  // The options live as long as the tree; every command constructor gets them.
  static rootOptions options;
  options = rootOptions{};
  rootOptions* opts = &options;
  auto root = std::make_unique<command>("corvi", "Tessary and Sites client CLI");
  root->longHelp =
      "Tessary and Sites client CLI\n\n"
      "Config path:\n"
      "  corvi reads and writes config.json in --config-dir, then CORVI_CONFIG_DIR,\n"
      "  then the user config directory. On Linux the default is\n"
      "  $XDG_CONFIG_HOME/corvi or $HOME/.config/corvi.\n\n" +
      copyrightNotice(a);
  root->setOut(*a.out);
  root->setErr(*a.errOut);
  root->setFlagErrorFunc([](command&, base::Error err) {
    if (isUnknownConfigFlag(err)) return newCLIError("`--config` is not a corvi option", configPathHints());
    return err;
  });

  auto& flags = root->persistentFlags();
  flags.stringVar(&opts->profile, "profile", "default", "profile name");
  flags.stringVar(&opts->tenantProfile, "tenant", "",
                  "tenant profile alias; overrides --profile for tenant-bound credentials");
  flags.stringVar(&opts->tenantID, "tenant-id", "", "expected active tenant UUID for login and API calls");
  flags.stringVar(&opts->host, "host", "", "Tessary server or Sites Store base URL");
  flags.stringVar(&opts->configDir, "config-dir", "",
                  "config directory; overrides CORVI_CONFIG_DIR and the user config default");

  registerCommandGroups(*root, a, opts);
  return root;
}

std::unique_ptr<command> newVersionCommand(app& a) {
  auto cmd = std::make_unique<command>("version", "Show corvi version information");
  auto asJSON = std::make_shared<bool>(false);
  cmd->flags().boolVar(asJSON.get(), "json", false, "print version information as JSON");
  cmd->run = [&a, asJSON](command&, const std::vector<std::string>&) -> base::Error {
    std::string notice = copyrightNotice(a);
    if (*asJSON) {
      return writeJSON(*a.out, versionView{buildVersion, buildCommit, buildTime, notice});
    }
    printVersion(a, buildVersion, buildCommit, buildTime, notice);
    return base::Error();
  };
  return cmd;
}

void printVersion(const app& a, const std::string& version, const std::string& commit,
                  const std::string& built, const std::string& notice) {
  terminalUI ui = newOutputUI(a);
  if (!ui.color) {
    (void)a.out->write(base::format("corvi %s\ncommit %s\nbuilt %s\n%s\n", version, commit, built, notice));
    return;
  }
  ui.printSection("corvi " + ui.paint(styleCyan, version),
                  {{"Commit", commit}, {"Built", built}, {"Copyright", notice}});
}

}  // namespace corvi::core
