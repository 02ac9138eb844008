// A second configuration directory beside the home one: each acts on its
// own sessions alone, and every command its texts name to run names it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"
#include "tests/support/session_hosts.h"

namespace corvi::testsupport {
namespace {

const KeyringAttributes keyringOf(const std::string& profile) { return {{"application", "corvi"}, {"profile", profile}}; }

// The home configuration (the runs name no directory) logged in at the fake
// server with the keyring: session "home-tok". Each password login's session
// is named after its email's user: "default@b.c" gets "default-tok".
class configDirsTest : public corviProcessTest {
 protected:
  void SetUp() override {
    serveHeadlessLogin(server);
    server.on("POST", "/api/v1/auth/headless/login", [](const Request& req) {
      const auto at = req.body.find('@'), start = req.body.rfind('"', at) + 1;
      return jsonResponse(200, R"({"state":"ready_session","identityId":"id","session":{"token":")" +
                                   req.body.substr(start, at - start) + R"(-tok"}})");
    });
    server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
    server.on("GET", "/api/v1/probe", jsonResponse(200, "{}"));
    useKeyring();
    login("home", {}, {});
    homeConfig = readFile(configPath()).value_or("");
    ASSERT_NE(homeConfig, "");
    server.clearRequests();
  }

  void login(const std::string& user, std::vector<std::string> args, const EnvOverrides& extra) {
    args.insert(args.end(), {"login", "--email", user + "@b.c", "--password-stdin", "--host", server.url()});
    RunResult r = run(args, "pw", extra);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // `hint`'s backquoted command run by /bin/sh as a user's shell would, with
  // corvi on PATH and `shell` as its environment.
  RunResult runAsWritten(const std::string& hint, const EnvOverrides& shell) {
    const std::string binDir = sandbox.path("user-bin");
    if (!fileExists(binDir + "/corvi")) {
      makeDirs(binDir, 0700);
      EXPECT_EQ(::symlink(corviBinary().c_str(), (binDir + "/corvi").c_str()), 0);
    }
    const auto open = hint.find('`'), close = hint.find('`', open + 1);
    EnvOverrides withPath = shell;
    withPath["PATH"] = binDir + ":" + tools.path();
    RunOptions opts = options({"-c", hint.substr(open + 1, close - open - 1)}, std::nullopt, withPath);
    opts.program = "/bin/sh";
    RunResult r = runCorvi(sandbox, opts);
    server.waitForHandlers();
    return r;
  }

  // The home session is as the home login left it: stored, named, never ended.
  void expectHomeUntouched() {
    EXPECT_EQ(tools.keyringSecret(keyringOf("default")), "home-tok");
    EXPECT_EQ(readFile(configPath()), homeConfig);
    for (const auto& revoked : server.requests("POST", "/api/v1/auth/headless/logout")) {
      EXPECT_NE(revoked.body, R"({"sessionToken":"home-tok"})");
    }
    RunResult status = run({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find("Session: available (secret-tool)\n"), std::string::npos) << status.out;
  }

  std::string homeConfig;
};

std::vector<std::string> hintsOf(const std::string& err) {
  std::vector<std::string> hints;
  for (std::size_t at = 0; (at = err.find("\nhint: ", at)) != std::string::npos; at += 7) {
    hints.push_back(err.substr(at + 7, err.find('\n', at + 7) - at - 7));
  }
  return hints;
}

// A directory with no record for a name never takes the keyring's entry of
// that name: the home session is never read, sent, revoked or cleared there.
TEST_F(configDirsTest, ADirectoryWithoutARecordNeverTakesTheHomeKeyringSession) {
  FakeServer hostB;
  hostB.on("GET", "/api/v1/probe", jsonResponse(200, "{}"));
  hostB.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  const std::string p = sandbox.path("p");
  writeFile(p + "/config.json", R"({"profiles":{"work":{"baseUrl":")" + hostB.url() + R"("}}})", 0600);
  tools.clearInvocations();

  RunResult status = run({"--config-dir", p, "status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "Profile: default\nHost: not configured\nSession: not available\n");
  RunResult api = run({"--config-dir", p, "--host", hostB.url(), "api", "GET", "/api/v1/probe"});
  EXPECT_EQ(api.exitCode, 1);
  EXPECT_EQ(api.err,
            "fatal: session token not available; run corvi --config-dir " + p +
                " login, set CORVI_TOKEN, or pass --anonymous for public endpoints\n");
  EXPECT_TRUE(tools.invocations("secret-tool").empty()) << "the keyring is not asked for what is not this directory's";

  RunResult logout = run({"--config-dir", p, "--host", hostB.url(), "logout"});
  EXPECT_EQ(logout.exitCode, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out profile default\n");

  // `q` holds `work` alone, with no stored session: default's entry is not its own to clear.
  const std::string q = sandbox.path("q");
  writeFile(q + "/config.json", R"({"profiles":{"work":{"baseUrl":")" + hostB.url() + R"("}}})", 0600);
  RunResult use = run({"--config-dir", q, "profiles", "use", "work"});
  EXPECT_EQ(use.exitCode, 0) << use.err;
  EXPECT_EQ(use.out, "Default profile updated from work\nTarget: default\nToken: not available\n");

  EXPECT_EQ(hostB.requestCount(), 0u);
  expectHomeUntouched();

  // A record without the binding (by hand, an older version) takes the entry as before.
  const std::string r = sandbox.path("r");
  writeFile(r + "/config.json", R"({"profiles":{"default":{"baseUrl":")" + server.url() + R"("}}})", 0600);
  RunResult older = run({"--config-dir", r, "status"});
  EXPECT_NE(older.out.find("Session: available (secret-tool)\n"), std::string::npos) << older.out;
}

// A refused session's login hint, run as written from a run given a
// directory, logs in within that directory; one given none has the words as
// they always were.
TEST_F(configDirsTest, ARefusedSessionsLoginHintLogsInWithinTheRunsDirectory) {
  const char* const permissions = "/api/v1/auth/permissions";
  server.on("GET", permissions, jsonResponse(401, "null", "unauthorized"));
  RunResult home = run({"whoami"});
  EXPECT_EQ(home.exitCode, 1);
  EXPECT_EQ(home.err,
            "fatal: whoami session was rejected\n"
            "hint: run `corvi login` for the selected profile or provide a valid `CORVI_TOKEN`\n");

  // The project keeps its sessions in token files; its default logs in at hostB.
  FakeServer hostB;
  serveHeadlessLogin(hostB);
  hostB.on("POST", "/api/v1/auth/headless/login",
           jsonResponse(200, R"({"state":"ready_session","identityId":"id","session":{"token":"b-tok"}})"));
  hostB.on("GET", permissions, jsonResponse(401, "null", "unauthorized"));
  const EnvOverrides files = {{"CORVI_DISABLE_SECRET_TOOL", "1"}, {"CORVI_STORE_KEY", "k"}};
  RunResult first = run({"--config-dir", "my proj", "login", "--email", "a@b.c", "--password-stdin", "--host",
                         hostB.url()},
                        "pw", files);
  ASSERT_EQ(first.exitCode, 0) << first.err;

  RunResult refused = run({"--config-dir", "my proj", "whoami"}, std::nullopt, files);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "fatal: whoami session was rejected\n"
            "hint: run `corvi --config-dir 'my proj' login` for the selected profile or provide a valid "
            "`CORVI_TOKEN`\n");
  // As written, in the same shell: a password login at the project's host, on standard input.
  const std::string hint = hintsOf(refused.err).at(0);
  const auto open = hint.find('`'), close = hint.find('`', open + 1);
  const std::string command = hint.substr(open, close - open) + " --email a@b.c --password-stdin < pw`";
  writeFile(sandbox.path("pw"), "pw", 0600);
  RunResult again = runAsWritten(command, files);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "Logged in to " + hostB.url() + " as profile default using encrypted-file token storage\n");
  EXPECT_EQ(hostB.requests("POST", "/api/v1/auth/headless/login").size(), 2u);
  EXPECT_TRUE(server.requests("POST", "/api/v1/auth/headless/login").empty());
  expectHomeUntouched();
}

// Each hint of a `profiles use` blocked by a token file it cannot remove
// without the key, followed as written in the shell that got it, gets
// there: with the keyring off the key is enough; with it on, the project's
// token files are reached with the keyring off, so `default` takes
// SOURCE's session. The home session stays as it was throughout.
TEST_F(configDirsTest, EveryHintOfABlockedUseLeadsSomewhere) {
  const std::string project = "my proj";  // relative to the runs' directory, and quoted
  const std::string dir = " --config-dir 'my proj' ";
  const EnvOverrides keyringOff = {{"CORVI_DISABLE_SECRET_TOOL", "1"}};
  EnvOverrides keyringOffWithKey = keyringOff;
  keyringOffWithKey["CORVI_STORE_KEY"] = "k";
  const EnvOverrides keyringOnWithKey = {{"CORVI_STORE_KEY", "k"}};
  const std::string endFirst =
      "or, with CORVI_STORE_KEY set too, end that session first with `corvi" + dir + "logout`";
  struct shellCase {
    std::string name;
    EnvOverrides shell;      // where the blocked use ran
    std::string retry;       // its first hint
    EnvOverrides retryEnv;   // that shell with what the first hint says to set
    EnvOverrides endEnv;     // that shell with what the second hint says to set
  };
  const shellCase cases[] = {
      {"keyring off", keyringOff,
       "set CORVI_STORE_KEY to the key it was stored with and run `corvi" + dir + "profiles use work` again",
       keyringOffWithKey, keyringOffWithKey},
      {"keyring on", {},
       "set CORVI_DISABLE_SECRET_TOOL=1, and CORVI_STORE_KEY to the key they were stored with (this directory's "
       "token files are read only with the keyring off), and run `corvi" +
           dir + "profiles use work` again",
       keyringOffWithKey, keyringOnWithKey},
  };
  for (const auto& c : cases) {
    for (int hint = 0; hint < 2; ++hint) {
      SCOPED_TRACE(c.name + (hint == 0 ? ": run again" : ": end default first"));
      removeAll(sandbox.path(project));
      login("default", {"--config-dir", project}, keyringOffWithKey);
      login("work", {"--config-dir", project, "--profile", "work"}, keyringOffWithKey);
      server.clearRequests();

      RunResult use = run({"--config-dir", project, "profiles", "use", "work"}, std::nullopt, c.shell);
      EXPECT_EQ(use.exitCode, 1);
      EXPECT_EQ(use.err,
                "fatal: profile `default` holds a stored session in a token file that cannot be removed without "
                "CORVI_STORE_KEY; it must not follow `default` to the host of `work`\nhint: " +
                    c.retry + "\nhint: " + endFirst + "\n");
      const auto hints = hintsOf(use.err);
      ASSERT_EQ(hints.size(), 2u);
      if (hint == 0) {
        RunResult used = runAsWritten(hints[0], c.retryEnv);
        EXPECT_EQ(used.exitCode, 0) << used.err;
        EXPECT_EQ(used.out, "Default profile updated from work\nTarget: default\nToken: encrypted-file\n");
        RunResult probe = run({"--config-dir", project, "api", "GET", "/api/v1/probe"}, std::nullopt,
                              keyringOffWithKey);
        EXPECT_EQ(probe.exitCode, 0) << probe.err;
        auto probes = server.requests("GET", "/api/v1/probe");
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0].cookie("corvane-token"), "work-tok");
        EXPECT_TRUE(server.requests("POST", "/api/v1/auth/headless/logout").empty());
      } else {
        RunResult ended = runAsWritten(hints[1], c.endEnv);
        EXPECT_EQ(ended.exitCode, 0) << ended.err;
        EXPECT_EQ(ended.out, "Logged out profile default\n");
        auto revoked = server.requests("POST", "/api/v1/auth/headless/logout");
        ASSERT_EQ(revoked.size(), 1u);
        EXPECT_EQ(revoked[0].body, R"({"sessionToken":"default-tok"})");
        RunResult after = run({"--config-dir", project, "profiles", "use", "work"}, std::nullopt, c.shell);
        EXPECT_EQ(after.exitCode, 0) << after.err;
      }
      expectHomeUntouched();
    }
  }
}

// Nothing to copy: `profiles use` of a profile not configured makes neither
// the directory nor its lock.
TEST_F(configDirsTest, UseOfAnUnconfiguredProfileMakesNothing) {
  const std::string nd = sandbox.path("nd");
  RunResult use = run({"--config-dir", nd, "profiles", "use", "x"});
  EXPECT_EQ(use.exitCode, 1);
  EXPECT_EQ(use.err,
            "fatal: profile `x` is not configured\n"
            "hint: run `corvi --config-dir " + nd + " profiles` to list configured tenant aliases and profiles\n");
  EXPECT_FALSE(fileExists(nd));
}

}  // namespace
}  // namespace corvi::testsupport
