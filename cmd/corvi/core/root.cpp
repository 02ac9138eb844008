// The root command: the global flags, the config-flag hint and every command group.
#include "cmd/corvi/core/root.h"

#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"

namespace corvi::core {

// Both a.out and a.errOut are dereferenced here, so the app needs its two streams set before the
// root is built.
std::unique_ptr<command> newRootCommand(app& a, rootOptions& options, const commandRegistration& registerGroups) {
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
  // An unknown flag such as `--config` or `--config-file` gets the hints on choosing a directory;
  // other flag errors pass through unchanged.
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
  (void)flags.markDirname("config-dir");

  // The groups must be registered before commandNames() is read below: a command added later would
  // be missing from commandWords, and namingConfigDir would not recognise it in a hint.
  registerGroups(*root, commandEnv{.a = &a, .root = opts});
  // What a hint's `corvi WORD` must name to be a command (runcommands.h);
  // `help` and `completion` join every tree when it runs.
  a.commandWords = root->commandNames();
  a.commandWords.insert(a.commandWords.end(), {"help", "completion"});
  return root;
}

// The closure takes over `build` and keeps its own copy of `env`, so the caller's `env` may go
// away. The copy still points to the app and the root options, which must live until the command
// is built.
void addLazyCommand(command& parent, std::string name, commandFactory build, const commandEnv& env) {
  parent.addLazyCommand(std::move(name), [build = std::move(build), env] { return build(env); });
}

}  // namespace corvi::core
