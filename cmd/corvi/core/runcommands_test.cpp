/*
 * Checks which corvi commands in a message gain the configuration directory, and which directory
 * and profile a retry line names. The first test calls namingConfigDir directly with fixed texts.
 * The second runs the whole chain, from rootOptions and the environment through runAgain and
 * forThisRun to the finished line. Both are tables that share one list of command words.
 */
#include "cmd/corvi/core/runcommands.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/root.h"
#include "tests/support/test_app.h"

namespace corvi::core {
namespace {

// What is left out matters too: `config` and `token` are not listed, so "corvi config" and "corvi
// token file" must stay unchanged. `version` is listed, so "corvi version" stays unchanged through
// its own rule and not because the word is unknown.
const std::vector<std::string> words = {"login", "logout", "profiles", "resources", "api", "version", "printing",
                                        "whoami", "staff-time", "privacy", "discovery"};

// Every command a text names to run gains the directory, whatever its words;
// what only names a family, the program or its parts stays as it is.
TEST(NamingConfigDir, NamesTheDirectoryInEveryCommandToRun) {
  struct namingCase {
    std::string text, dir, want;
  };
  // The directory goes right after `corvi`, ahead of flags already there, and is quoted when it
  // holds a space, as with "my proj". In the `--config-dir /x` row the word after `corvi` is
  // neither a listed command nor one of globalFlags, so the scan passes over it.
  const namingCase cases[] = {
      {"run `corvi login` for the selected profile or provide a valid `CORVI_TOKEN`", "./p",
       "run `corvi --config-dir ./p login` for the selected profile or provide a valid `CORVI_TOKEN`"},
      {"session token not available; run corvi login, set CORVI_TOKEN, or pass --anonymous for public endpoints",
       "my proj",
       "session token not available; run corvi --config-dir 'my proj' login, set CORVI_TOKEN, or pass --anonymous "
       "for public endpoints"},
      {"pass the server URL with `corvi --host https://corvane.example.com resources list`", "/c",
       "pass the server URL with `corvi --config-dir /c --host https://corvane.example.com resources list`"},
      {"run `corvi --profile work logout` again", "/c", "run `corvi --config-dir /c --profile work logout` again"},
      {"run `corvi profiles` to list configured tenant aliases and profiles; or `corvi api`", "/c",
       "run `corvi --config-dir /c profiles` to list configured tenant aliases and profiles; or `corvi --config-dir "
       "/c api`"},
      {"for example: corvi printing agent rotate-token a1 --token-output NEW_FILE", "/c",
       "for example: corvi --config-dir /c printing agent rotate-token a1 --token-output NEW_FILE"},
      {"Run corvi login against the canonical HTTPS host, then verify corvi whoami.", "/c",
       "Run corvi --config-dir /c login against the canonical HTTPS host, then verify corvi --config-dir /c whoami."},
      // A family as the subject of the text, the program, and words that are no command.
      {"`corvi resources` requires `GET /api/v1/profile/entrypoints` on the server", "/c",
       "`corvi resources` requires `GET /api/v1/profile/entrypoints` on the server"},
      {"`corvi` checks `/api/v1/meta/discovery` first; upgrade corvi and the server", "/c",
       "`corvi` checks `/api/v1/meta/discovery` first; upgrade corvi and the server"},
      {"corvi does not execute guide steps; so corvi can reuse its host", "/c",
       "corvi does not execute guide steps; so corvi can reuse its host"},
      {"requested runtime version \"1\" does not match corvi version \"2\"; for this corvi version", "/c",
       "requested runtime version \"1\" does not match corvi version \"2\"; for this corvi version"},
      {"pass the key through corvi --token-stdin without showing it", "/c",
       "pass the key through corvi --token-stdin without showing it"},
      {"cannot read corvi config `/c/config.json`; corvi token file; /usr/bin/corvi login; corvi", "/c",
       "cannot read corvi config `/c/config.json`; corvi token file; /usr/bin/corvi login; corvi"},
      // A command that names a directory keeps it; no directory given changes nothing.
      {"run `corvi --config-dir /x logout` again", "/c", "run `corvi --config-dir /x logout` again"},
      {"run `corvi login` again; run corvi login", "", "run `corvi login` again; run corvi login"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure is identified by its input text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(namingConfigDir(c.text, c.dir, words), c.want);
  }
}

// The directory is the one the run was given: the flag as given, else
// CORVI_CONFIG_DIR trimmed; the retry names the run's own profile.
TEST(RunAgain, NamesTheProfileAndConfigurationTheRunWasGiven) {
  // The rows fill these fields by position, so their order must match the table.
  struct againCase {
    std::string profile, tenant, configDir, envDir;
    std::string want;
  };
  // The " default " row needs the cleaning in corviCommand, and the "t1" row shows the tenant
  // winning over the profile. In the "my work" row runAgain first gives "corvi --profile 'my work'
  // logout"; the directory is then put in before --profile.
  const againCase cases[] = {
      {"default", "", "", "", "run `corvi logout` again"},
      {" default ", "", "", "", "run `corvi logout` again"},
      {"work", "", "", "", "run `corvi --profile work logout` again"},
      {"default", "t1", "", "", "run `corvi --profile t1 logout` again"},
      {"my work", "", "/cfg dir", "", "run `corvi --config-dir '/cfg dir' --profile 'my work' logout` again"},
      {"default", "", "", " /env/cfg ", "run `corvi --config-dir /env/cfg logout` again"},
      {"default", "", " ", "/env", "run `corvi --config-dir /env logout` again"},
      {"default", "", "/flag", "/env", "run `corvi --config-dir /flag logout` again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new app for each row keeps one row's environment from reaching the next.
    testsupport::testApp t;
    // The variable is set even when envDir is empty, so the first rows also expect an empty value
    // to count as no directory given.
    t.env = {{"CORVI_CONFIG_DIR", c.envDir}};
    // forThisRun reads the words from the app. Without `logout` among them, the rows with a
    // directory and the default profile would come back unchanged.
    t.a->commandWords = words;
    rootOptions root;
    root.profile = c.profile;
    root.tenantProfile = c.tenant;
    root.configDir = c.configDir;
    // This overload looks at root.configDir before the app, so the "/flag" row wins over "/env",
    // while the blank " " row falls back to the environment.
    EXPECT_EQ(forThisRun(*t.a, root, runAgain(root, "logout")), c.want);
  }
}

}  // namespace
}  // namespace corvi::core
