// `profiles`, `profiles use` and `status` against a temporary config dir.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/process_fixture.h"
#include "tests/support/session_hosts.h"

namespace corvi::testsupport {
namespace {

// Runs corvi as a separate process against a temporary config directory and compares its exit code
// and output, in places byte for byte, with what a user should see. A typical test writes
// config.json, seeds keyring entries through `tools`, runs one command, then reads the config, the
// keyring and any token file back to see what changed. Most tests start from the text below, and
// some compare the file with it afterwards, so its exact bytes matter. Tests of `profiles use`
// centre on one rule: a session token must stay with the host it was issued for.
const std::string storedConfig = R"({
  "activeProfile": "alpha",
  "profiles": {
    "alpha": {"baseUrl": "https://alpha.example", "activeTenantId": "t-alpha", "identityId": "id-alpha",
              "sessionExpires": "2030-01-01T00:00:00Z", "updatedAt": "2024-05-06T07:08:09Z", "cookieName": "sid"},
    "Zeta": {"baseUrl": "https://zeta.example"},
    "default": {"baseUrl": "  "}
  }
})";

// Builds the attributes that identify one profile's keyring entry. They have to equal the ones
// corvi passes to secret-tool, or a seeded token would not be found and a copied one would not be
// seen here.
const KeyringAttributes keyringOf(const std::string& profile) { return {{"application", "corvi"}, {"profile", profile}}; }

// No keyring unless a test asks for one, so no real one is touched.
class ProfilesProcessTest : public corviProcessTest {};

TEST_F(ProfilesProcessTest, EmptyDirectoryShowsTheLoginHintAndWritesNothing) {
  auto text = run({"profiles"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out,
            "No corvi profiles configured\n"
            "Next: run `corvi --host https://corvane.example.com login --email you@example.com`\n");

  // With nothing configured the list is an empty array and the login hint is absent, so a script
  // can parse the output without a special case.
  auto json = run({"profiles", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"profiles\": []\n}\n");
  // Checked after both runs, so it covers the text and the JSON listing: reading must not create
  // the directory.
  EXPECT_FALSE(fileExists(configDir()));
}

// The names mix cases on purpose. 'Z' is 0x5A and 'a' is 0x61, so byte order gives Zeta, alpha,
// default, while an order that ignored case would put alpha first.
TEST_F(ProfilesProcessTest, ListsNamesInByteOrderWithTheActiveMark) {
  writeConfig(storedConfig);
  // A mistyped subcommand word is ignored.
  auto text = run({"profiles", "usee"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  // Lines for values a profile lacks are left out, as the tenant is for Zeta. The blank baseUrl of
  // `default` counts as no host in this text form, while the JSON form below keeps the two blanks
  // as stored.
  EXPECT_EQ(text.out,
            "corvi profiles\n"
            "\n"
            "Zeta\n"
            "Host: https://zeta.example\n"
            "Session: not available\n"
            "\n"
            "alpha *\n"
            "Host: https://alpha.example\n"
            "Tenant: t-alpha\n"
            "Session: not available\n"
            "Identity: id-alpha\n"
            "Session expires: 2030-01-01T00:00:00Z\n"
            "Updated: 2024-05-06T07:08:09Z\n"
            "\n"
            "default\n"
            "Host: not configured\n"
            "Session: not available\n");

  // A single CORVI_TOKEN makes a session available to all three profiles, even to `default`, which
  // has no usable host. The blanks around the value do not stop it from counting as set.
  auto json = run({"profiles", "--json"}, std::nullopt, {{"CORVI_TOKEN", " tok "}});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, R"({
  "profiles": [
    {
      "name": "Zeta",
      "active": false,
      "host": "https://zeta.example",
      "sessionAvailable": true,
      "sessionSource": "env"
    },
    {
      "name": "alpha",
      "active": true,
      "host": "https://alpha.example",
      "sessionAvailable": true,
      "sessionSource": "env",
      "activeTenantId": "t-alpha",
      "identityId": "id-alpha",
      "sessionExpires": "2030-01-01T00:00:00Z",
      "updatedAt": "2024-05-06T07:08:09Z"
    },
    {
      "name": "default",
      "active": false,
      "host": "  ",
      "sessionAvailable": true,
      "sessionSource": "env"
    }
  ]
}
)");
}

TEST_F(ProfilesProcessTest, StatusOfAStoredProfile) {
  writeConfig(storedConfig);
  // The stored host wins over --host for the shown value.
  auto text = run({"--host", "https://flag.example", "status", "--profile", "alpha"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out,
            "Profile: alpha\n"
            "Host: https://alpha.example\n"
            "Session: not available\n"
            "Identity: id-alpha\n"
            "Active tenant: t-alpha\n"
            "Cookie: sid\n"
            "Session expires: 2030-01-01T00:00:00Z\n"
            "Updated: 2024-05-06T07:08:09Z\n");

  // `--tenant` selects a profile by name, as `--profile` does above. Zeta stores no cookieName, so
  // the JSON shows the default name `corvane-token`, where alpha's text output showed its own
  // `sid`.
  auto json = run({"status", "--json", "--tenant", "Zeta"}, std::nullopt, {{"CORVI_TOKEN", "tok"}});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, R"({
  "profile": "Zeta",
  "host": "https://zeta.example",
  "sessionAvailable": true,
  "sessionSource": "env",
  "profileFound": true,
  "cookieName": "corvane-token"
}
)");
}

TEST_F(ProfilesProcessTest, StatusOfAnUnknownProfile) {
  // An unknown profile is a valid question and exits with 0. There is no stored host to prefer, so
  // the typed one is shown exactly as given, with its trailing slash and blank.
  auto typed = run({"status", "--profile", "ghost", "--host", "https://typed.example/ "});
  EXPECT_EQ(typed.exitCode, 0) << typed.err;
  EXPECT_EQ(typed.out, "Profile: ghost\nHost: https://typed.example/ \nSession: not available\n");

  // With no profile named, `status` reports on `default`. Its text for a missing host also stands
  // in the JSON, and cookieName is left out because no profile was found.
  auto json = run({"status", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"profile\": \"default\",\n  \"host\": \"not configured\",\n"
            "  \"sessionAvailable\": false,\n  \"profileFound\": false\n}\n");
}

TEST_F(ProfilesProcessTest, WebOpensTheRightHost) {
  writeConfig(storedConfig);
  tools.addXdgOpen();
  struct webCase {
    std::vector<std::string> args;
    std::string opened;
  };
  // Plain `profiles --web` opens the active profile's host. Asking for `default` ends at alpha as
  // well, because the stored baseUrl of `default` is blank and the active profile's host is used
  // instead. In the fourth row `--host` beats the stored host, the reverse of what `status`
  // prints, and the trailing slash is dropped before the browser is started.
  const webCase cases[] = {
      {{"profiles", "--web"}, "https://alpha.example"},
      {{"profiles", "--web", "--profile", "default"}, "https://alpha.example"},
      {{"profiles", "--web", "--tenant", "Zeta"}, "https://zeta.example"},
      {{"status", "--web", "--profile", "alpha", "--host", "https://flag.example/"}, "https://flag.example"},
      {{"status", "--web", "--profile", "alpha"}, "https://alpha.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(0) + " " + c.opened);
    // Earlier cases have already started xdg-open, so without this the count of one below would
    // fail from the second case on.
    tools.clearInvocations();
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Opened in browser: " + c.opened + "\n");
    auto calls = tools.invocations("xdg-open");
    // A fatal check, because the next line indexes the first call and must not run on an empty
    // list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, std::vector<std::string>{c.opened});
  }

  // alpha is active and has a host, yet this fails: `status` without a profile option looks at
  // `default`, whose baseUrl is blank, and does not fall back to the active profile as `profiles
  // --web` does.
  auto noHost = run({"status", "--web"});
  EXPECT_EQ(noHost.exitCode, 1);
  EXPECT_EQ(noHost.err,
            "fatal: no Corvane host configured\n"
            "hint: pass the server URL with `--host https://corvane.example.com`\n"
            "hint: or login once for profile `default` so corvi can reuse its host\n");
  // The fallback to the active host does not cover a name that is not configured. `ghost` gets an
  // error even though alpha could supply a host.
  auto noProfileHost = run({"profiles", "--web", "--profile", "ghost"});
  EXPECT_EQ(noProfileHost.exitCode, 1);
  EXPECT_EQ(noProfileHost.err,
            "fatal: no Corvane host configured for browser open\n"
            "hint: pass the server URL with `corvi --host https://corvane.example.com profiles --web`\n"
            "hint: or login once for profile `ghost` so corvi can reuse its host\n");
}

TEST_F(ProfilesProcessTest, UseCopiesHostTenantAndTokenToDefault) {
  writeConfig(storedConfig);
  useKeyring();
  tools.putKeyringSecret(keyringOf("alpha"), "alpha-token");
  tools.putKeyringSecret(keyringOf("default"), "old-default-token");

  // The blanks around the name are trimmed before the lookup, and the output shows the trimmed
  // name.
  auto r = run({"profiles", "use", " alpha "});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Default profile updated from alpha\nTarget: default\nToken: secret-tool\n");
  EXPECT_EQ(tools.keyringSecret(keyringOf("default")), "alpha-token");

  // A second process reads the result back. Without a profile option it reports on `default`, so
  // finding alpha's host and tenant there shows that they were copied.
  auto status = run({"status", "--json"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("\"host\": \"https://alpha.example\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"activeTenantId\": \"t-alpha\""), std::string::npos);
  EXPECT_NE(status.out.find("\"sessionSource\": \"secret-tool\""), std::string::npos);
  auto config = readFile(configPath());
  ASSERT_TRUE(config);
  // The active profile was alpha before the run, so `use` also moves the active mark to `default`.
  EXPECT_NE(config->find("\"activeProfile\": \"default\""), std::string::npos) << *config;
  // The copy names the token stored for it.
  EXPECT_NE(config->find("\"tokenSha256\": \"" + sha256Hex("alpha-token") + "\""), std::string::npos) << *config;
  EXPECT_EQ(fileMode(configPath()), 0600);
}

TEST_F(ProfilesProcessTest, UseWithoutASourceTokenRemovesTheOldDefaultToken) {
  writeConfig(storedConfig);
  useKeyring();
  tools.putKeyringSecret(keyringOf("default"), "old-default-token");
  // A source without a token is no error: the host still changes and the command succeeds. Leaving
  // the old entry in place would pair it with Zeta's host.
  auto r = run({"profiles", "use", "Zeta"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Default profile updated from Zeta\nTarget: default\nToken: not available\n");
  // "default" now points at Zeta's host; the old token must not go there.
  EXPECT_EQ(tools.keyringSecret(keyringOf("default")), std::nullopt);
}

// "default" takes Zeta's host: its old session must be gone before that,
// or nothing changes at all.
TEST_F(ProfilesProcessTest, UseNeverLetsTheOldDefaultTokenFollowToAnotherHost) {
  const std::string tokenFile = configDir() + "/tokens/ZGVmYXVsdA.json";  // base64url("default")
  struct useCase {
    std::string name;
    bool keyring;            // secret-tool on PATH and in use
    EnvOverrides env;
    bool failingClear;       // every secret-tool clear fails while the entry stays readable
    bool withTokenFile;      // default has a token file
    std::string out;         // empty: use fails
    std::string err;
    // Compared only in rows that use the keyring. In the others the value has no effect.
    bool defaultKeyringTokenKept;
  };
  const std::string blockedByFile =
      "fatal: profile `default` holds a stored session in a token file that cannot be removed without "
      "CORVI_STORE_KEY; it must not follow `default` to the host of `Zeta`\n"
      "hint: set CORVI_STORE_KEY to the key it was stored with and run `corvi profiles use Zeta` again\n"
      "hint: or, with CORVI_STORE_KEY set too, end that session first with `corvi logout`\n";
  // Zeta has no token in any row, so what varies is whether the old session of `default` can be
  // removed. A token file needs CORVI_STORE_KEY for that. Without it `use` refuses, even when
  // CORVI_TOKEN is set or the keyring is in use; with the key set to `k` the same file goes and
  // the host changes. A failing clear also stops the command before config.json is touched.
  const useCase cases[] = {
      {"no store key, a token file", false, {}, false, true, "", blockedByFile, false},
      {"no store key, CORVI_TOKEN set, a token file", false, {{"CORVI_TOKEN", "env-token"}}, false, true, "",
       blockedByFile, false},
      // A turned-off keyring is never run: its entry is neither moved nor removed.
      {"keyring turned off", true, {{"CORVI_DISABLE_SECRET_TOOL", "1"}}, false, false,
       "Default profile updated from Zeta\nTarget: default\nToken: not available\n", "", true},
      {"keyring turned off, a store key set", true, {{"CORVI_DISABLE_SECRET_TOOL", "1"}, {"CORVI_STORE_KEY", "k"}},
       false, false, "Default profile updated from Zeta\nTarget: default\nToken: not available\n", "", true},
      {"the keyring in use, a token file behind it without CORVI_STORE_KEY", true, {}, false, true, "",
       blockedByFile, true},
      {"the keyring in use, a token file behind it, a store key set", true, {{"CORVI_STORE_KEY", "k"}}, false, true,
       "Default profile updated from Zeta\nTarget: default\nToken: not available\n", "", false},
      {"clear fails", true, {}, true, false, "",
       "fatal: secret-tool clear failed\nhint: unlock the keyring and run the command again\n", true},
      {"CORVI_TOKEN set", true, {{"CORVI_TOKEN", "env-token"}}, false, false,
       "Default profile updated from Zeta\nTarget: default\nToken: env (not persisted)\n", "", false},
      {"nothing stored anywhere", false, {}, false, false,
       "Default profile updated from Zeta\nTarget: default\nToken: not available\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful row rewrites config.json and a refused one leaves its token file behind, so
    // both are reset before each row.
    writeConfig(storedConfig);
    removeAll(configDir() + "/tokens");
    if (c.withTokenFile) writeFile(tokenFile, "{}", 0600);
    if (c.keyring) {
      useKeyring();
      tools.putKeyringSecret(keyringOf("default"), "default-token");
    } else {
      // Both changes outlive this row. The keyring rows that follow rely on useKeyring() to undo
      // them.
      tools.remove("secret-tool");
      env["CORVI_DISABLE_SECRET_TOOL"] = "1";
    }
    // The fault is active for this one run only, so it cannot affect the checks below or the
    // seeding of the next row.
    if (c.keyring) tools.setKeyringFaults({.clearFails = c.failingClear});
    auto r = run({"profiles", "use", "Zeta"}, std::nullopt, c.env);
    if (c.keyring) tools.setKeyringFaults({});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The empty expected output doubles as the mark of a refused `use`, which must exit with 1.
    EXPECT_EQ(r.exitCode, c.out.empty() ? 1 : 0);
    if (c.out.empty()) {
      EXPECT_EQ(readFile(configPath()), storedConfig);
    }
    // Kept only by a use that changed nothing.
    EXPECT_EQ(fileExists(tokenFile), c.withTokenFile && c.out.empty());
    if (c.keyring) {
      EXPECT_EQ(tools.keyringSecret(keyringOf("default")).has_value(), c.defaultKeyringTokenKept);
    }
  }
}

// `default` on A with "a-tok" takes `src`'s host B and token "b-tok".
// Whatever step fails or is interrupted, `default`'s next request goes to
// the host config.json names with a token of that host, or with none; a
// failed `use` changes nothing, and the server is never asked.
TEST_F(ProfilesProcessTest, AFailedOrInterruptedUseNeverLeavesATokenWithAnotherHost) {
  FakeServer hostB;
  // The fixture's `server` plays host A. Both servers answer the probe, so a request that reaches
  // the wrong host is recorded there instead of being lost.
  for (FakeServer* s : {&server, &hostB}) s->on("GET", "/api/v1/probe", jsonResponse(200, "{}"));
  // In the last case this path is a directory with an entry inside, which cannot be removed as a
  // file, even with CORVI_STORE_KEY set.
  const std::string tokenFileDir = configDir() + "/tokens/ZGVmYXVsdA.json";  // base64url("default")
  struct useCase {
    std::string name;
    std::function<void()> arrange;
    EnvOverrides env;
    int signal;         // the signal that ends the run, 0 when it exits
    std::string err;    // a part of standard error; empty: success
    std::string after;  // the host and cookie of `default`'s next request
  };
  const std::string storeFailed = "fatal: secret-tool store failed\n";
  const useCase cases[] = {
      {"success", [] {}, {}, 0, "", "B corvane-token=b-tok"},
      // The store replaced A's token: the copy is cleared again.
      {"config.json cannot be replaced", [&] { tools.setKeyringFaults({.breakOnFirstChange = configPath()}); }, {},
       0, "cannot write corvi config", "none"},
      // A failed store is followed by nothing but its error: a copy it
      // wrote is not the token A's record names, and A's session stays
      // where the store did not write.
      {"the store writes, then fails", [&] { tools.setKeyringFaults({.storeFailsAfterWriting = true}); }, {}, 0,
       storeFailed, "none"},
      {"the store fails without writing", [&] { tools.setKeyringFaults({.storeFails = true}); }, {}, 0, storeFailed,
       "A corvane-token=a-tok"},
      // Held back until config.json names B.
      {"SIGTERM during the store", [&] { tools.setKeyringFaults({.storeSignalsCaller = true}); }, {}, SIGTERM, "",
       "B corvane-token=b-tok"},
      // A terminal's Ctrl-C reaches corvi alone, which holds it as well.
      {"SIGINT to the process group during the store",
       [&] { tools.setKeyringFaults({.changeInterruptsGroup = true}); }, {}, SIGINT, "", "B corvane-token=b-tok"},
      // Removed before the store: nothing is copied.
      {"the old token file cannot be removed", [&] { makeDirs(tokenFileDir + "/x", 0700); },
       {{"CORVI_STORE_KEY", "k"}}, 0, tokenFileDir, "A corvane-token=a-tok"},
  };
  useKeyring();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeAll(configDir());
    // The recorded hash decides whether a keyring token may be used for a profile. When the store
    // writes and then fails, the keyring holds b-tok while the record still names host A and the
    // hash of a-tok. The two do not match, so the expected result is `none`. When the store fails
    // without writing, a-tok still matches and goes to A.
    writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() +
                R"(","tokenSha256":")" + sha256Hex("a-tok") + R"("},"src":{"baseUrl":")" + hostB.url() + R"("}}})");
    // Faults are cleared before seeding and armed by arrange() after it, so that they strike `use`
    // and not the entries put here.
    tools.setKeyringFaults({});
    tools.putKeyringSecret(keyringOf("default"), "a-tok");
    tools.putKeyringSecret(keyringOf("src"), "b-tok");
    c.arrange();
    // The previous case's probe left a request on one of the servers, which would spoil the count
    // of zero below.
    server.clearRequests();
    hostB.clearRequests();
    auto r = run({"profiles", "use", "src"}, std::nullopt, c.env);
    expectEnding(r, c.signal, c.err);
    EXPECT_EQ(server.requestCount() + hostB.requestCount(), 0u);
    EXPECT_EQ(tools.keyringSecret(keyringOf("src")), "b-tok");
    // The first-change fault acts on config.json itself. The file has to be back in place before
    // the probe, which reads it.
    restoreMovedFile(configPath());
    // The verdict comes from what a fresh `api` run actually sends, not from the stored state, so
    // it covers config.json, the hash and the keyring together.
    EXPECT_EQ(probeSession(server, hostB, [&] { return run({"api", "/api/v1/probe"}); }), c.after);
  }
}

// A config.json that cannot be replaced stops `use` before any token is
// copied or removed: both profiles keep their sessions.
TEST_F(ProfilesProcessTest, UseWithAConfigItCannotWriteChangesNoToken) {
  writeConfig(storedConfig);
  useKeyring();
  tools.putKeyringSecret(keyringOf("alpha"), "alpha-token");
  tools.putKeyringSecret(keyringOf("default"), "default-token");
  const auto before = readConfig();
  // The immutable flag stops even root from replacing the file, which permission bits would not.
  // Setting it needs privileges and a file system that supports it, hence the skip.
  if (!chattr("+i", configPath())) GTEST_SKIP() << "chattr is refused here";
  auto r = run({"profiles", "use", "alpha"});
  // Cleared right after the run, before any check, because an immutable file cannot be deleted
  // when the temporary directory is cleaned up.
  chattr("-i", configPath());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot write corvi config"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("it is immutable"), std::string::npos) << r.err;
  EXPECT_EQ(tools.keyringSecret(keyringOf("default")), "default-token");
  EXPECT_EQ(tools.keyringSecret(keyringOf("alpha")), "alpha-token");
  EXPECT_EQ(readConfig(), before);
}

// A full disk at the save: the new config.json is written before the
// store, so it fails before `default`'s session is replaced.
TEST_F(ProfilesProcessTest, UseOnAFullDiskChangesNoToken) {
  // The extra profile makes the new config.json too big for the space left. It is the last member
  // of `profiles`, so the closing braces follow it directly.
  writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":"https://a.example","tokenSha256":")" +
              sha256Hex("a-tok") + R"("},"src":{"baseUrl":"https://b.example"},)" + profileTooLargeToSave() + "}}");
  useKeyring();
  tools.putKeyringSecret(keyringOf("default"), "a-tok");
  tools.putKeyringSecret(keyringOf("src"), "b-tok");
  const auto before = readConfig();
  RunResult r = runOnAFullDisk(sandbox, options({"profiles", "use", "src"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's
  // reason after the colon is left open.
  EXPECT_EQ(r.err.rfind("fatal: cannot write corvi config `" + configPath() + "`: ", 0), 0u) << r.err;
  EXPECT_EQ(tools.keyringSecret(keyringOf("default")), "a-tok");
  EXPECT_EQ(tools.keyringSecret(keyringOf("src")), "b-tok");
  EXPECT_EQ(readConfig(), before);
}

// A source lookup that outlived its limit (an unlock prompt answered late),
// or that a signal ended, told nothing: `use` stops before any change, as
// logout does.
TEST_F(ProfilesProcessTest, UseStopsWhenTheSourceLookupGivesNoAnswer) {
  struct lookupCase {
    std::string name;
    StandInPrograms::KeyringFaults faults;
    std::string err;
  };
  // The delay must stay longer than the limit corvi puts on a lookup, or the first case would get
  // its answer and `use` would succeed.
  const lookupCase cases[] = {
      {"past its limit", {.nextLookupDelay = 8}, "fatal: secret-tool lookup timed out\n"},
      {"ended by a signal", {.nextLookupEndedBy = SIGHUP},
       "fatal: secret-tool lookup was ended by signal: hangup\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(storedConfig);
    useKeyring();
    tools.clearInvocations();
    tools.putKeyringSecret(keyringOf("alpha"), "alpha-token");
    tools.putKeyringSecret(keyringOf("default"), "default-token");
    tools.setKeyringFaults(c.faults);
    auto r = run({"profiles", "use", "alpha"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "hint: unlock the keyring and run `corvi profiles use alpha` again\n");
    // The one call is the lookup of the source token. A second would mean a retry, or a store or
    // clear after a lookup that gave no answer.
    EXPECT_EQ(tools.invocations("secret-tool").size(), 1u);
    EXPECT_EQ(tools.keyringSecret(keyringOf("default")), "default-token");
    EXPECT_EQ(readConfig(), storedConfig);
  }
}

// A token stored for the source is copied while CORVI_TOKEN is set: that
// value is nobody's stored token.
TEST_F(ProfilesProcessTest, UseCopiesTheSourcesStoredTokenWhileCorviTokenIsSet) {
  writeConfig(storedConfig);
  useKeyring();
  tools.putKeyringSecret(keyringOf("default"), "default-token");
  tools.putKeyringSecret(keyringOf("alpha"), "alpha-token");
  auto alpha = run({"profiles", "use", "alpha"}, std::nullopt, {{"CORVI_TOKEN", "env-token"}});
  EXPECT_EQ(alpha.exitCode, 0) << alpha.err;
  // The report names the keyring because a stored token was copied. For Zeta, which has none, the
  // same variable gives `env (not persisted)` in the earlier test.
  EXPECT_EQ(alpha.out, "Default profile updated from alpha\nTarget: default\nToken: secret-tool\n");
  EXPECT_EQ(tools.keyringSecret(keyringOf("default")), "alpha-token");
}

TEST_F(ProfilesProcessTest, UseOfDefaultAndOfUnknownProfiles) {
  // `default` as its own source needs no stored profile. Only the active mark is written, which
  // creates config.json here, and the token is reported as unchanged.
  auto def = run({"profiles", "use", "default"});
  EXPECT_EQ(def.exitCode, 0) << def.err;
  EXPECT_EQ(def.out, "Default profile updated from default\nTarget: default\nToken: unchanged\n");
  EXPECT_EQ(readFile(configPath()), "{\n  \"activeProfile\": \"default\"\n}\n");

  writeConfig(storedConfig);
  auto unknown = run({"profiles", "use", "ghost"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "fatal: profile `ghost` is not configured\n"
            "hint: run `corvi profiles` to list configured tenant aliases and profiles\n");
  // An unknown source is rejected before anything is written, so the file keeps its exact bytes.
  EXPECT_EQ(readFile(configPath()), storedConfig);

  auto noArg = run({"profiles", "use"});
  EXPECT_EQ(noArg.exitCode, 1);
  EXPECT_EQ(noArg.err, "fatal: accepts 1 arg(s), received 0\n");
}

TEST_F(ProfilesProcessTest, BrokenConfigStopsEveryCommand) {
  // An empty file is not treated like a missing one: without config.json the commands run
  // normally, while zero bytes are a JSON error.
  writeConfig("");
  // The first element spells out its type so that the list's element type can be deduced. The bare
  // braces after it convert to the same vector.
  for (auto args : {std::vector<std::string>{"profiles"}, {"status"}, {"profiles", "use", "x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "fatal: unexpected end of JSON input\n");
  }
  // The unreadable file is left as it was: no command, not even `use`, replaces it with a fresh
  // config.
  EXPECT_EQ(readFile(configPath()), "");
}

}  // namespace
}  // namespace corvi::testsupport
