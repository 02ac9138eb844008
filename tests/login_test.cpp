// `login` (password and browser handoff) and `logout` against the fake
// server, with a stand-in keyring and browser opener.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include "base/gotime.h"
#include "base/json.h"
#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"
#include "tests/support/session_hosts.h"

extern char** environ;

namespace corvi::testsupport {
namespace {

using ::testing::ElementsAre;

const KeyringAttributes kDefaultEntry = {{"application", "corvi"}, {"profile", "default"}};

// What a keyring call was started with beyond its standard streams.
std::vector<std::string> descriptorsBeyondStreams(const Invocation& call) {
  std::vector<std::string> names;
  for (const auto& [fd, target] : call.descriptorTargets) {
    if (fd > 2) names.push_back(target);
  }
  return names;
}

// What a keyring call gets beyond its standard streams: a store or clear
// shares the run's config.json.lock, so a later run waits for it should
// it outlive its own; any other call (lookup, search) gets nothing.
std::vector<std::string> sharedByAKeyringChange(const Invocation& call, const std::string& config) {
  if (call.argv.empty() || (call.argv[0] != "store" && call.argv[0] != "clear")) return {};
  return {std::filesystem::canonical(config + ".lock").string()};
}

// A server that publishes the headless operations, and a sandbox with a
// working keyring.
struct sessionFixture : corviProcessTest {
  sessionFixture() {
    useKeyring();
    tools.addXdgOpen();
    advertise(R"("auth.headless.login","auth.headless.second_factor","auth.headless.bootstrap")");
    server.on("GET", "/api/v1/meta/entrypoints", jsonResponse(200, R"({"apiMajor":"v1","entrypoints":[
      {"id":"auth.headless.login","method":"POST","href":"/api/v1/auth/headless/login"},
      {"id":"auth.headless.second_factor","method":"POST","href":"/api/v1/auth/headless/second-factor"},
      {"id":"auth.headless.bootstrap.select_tenant","method":"POST","href":"/api/v1/auth/headless/tenant"},
      {"id":"auth.headless.logout","method":"POST","href":"/api/v1/auth/headless/logout"},
      {"id":"auth.headless.handoff.start","method":"POST","href":"/api/v1/auth/handoff/start",
       "capability":"auth.headless.handoff"},
      {"id":"auth.headless.handoff.poll","method":"POST","href":"/api/v1/auth/handoff/poll",
       "capability":"auth.headless.handoff"}]})"));
  }
  void advertise(const std::string& capabilities) {
    server.on("GET", "/api/v1/meta/discovery",
              jsonResponse(200, R"({"apiMajor":"v1","capabilities":[)" + capabilities + "]}"));
  }
  base::json::Value config() const {
    auto text = readConfig();
    if (!text) return nullptr;
    return base::json::parse(*text).value();
  }
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> list;
    for (const auto& r : server.requests("POST", path)) {
      EXPECT_FALSE(r.hasHeader("Cookie")) << path;
      EXPECT_FALSE(r.hasHeader("X-Corvane-CSRF")) << path;
      list.push_back(r.body);
    }
    return list;
  }
};

// ---- password login ----

struct passwordLogin : sessionFixture {
  passwordLogin() {
    server.on("POST", "/api/v1/auth/headless/login",
              jsonResponse(401, R"({"state":"challenge_required","challenge":{"token":"ch-1","type":"totp"}})"));
    server.on("POST", "/api/v1/auth/headless/second-factor",
              jsonResponse(200, R"({"state":"selection_required","bootstrap":{"token":"bs-1"},"tenantCandidates":[
                {"tenantId":"t-1","name":"one"},{"tenantId":"t-2","displayName":"Tenant Two"}]})"));
    server.on("POST", "/api/v1/auth/headless/tenant",
              jsonResponse(200, R"({"state":"ready_session","identityId":"id-7","activeTenantId":"t-2",
                "session":{"token":"sess-tok","cookieName":" corvane-session ","expiresAt":"2030-02-01T00:00:00Z"}})"));
  }
};

TEST_F(passwordLogin, SecondFactorAndTenantChoiceStoreTokenThenProfile) {
  writeConfig(R"({"activeProfile":"other","profiles":{"other":{"baseUrl":"http://other.test"},
                  "work":{"baseUrl":"http://old.test","identityId":"old-id"}}})");
  RunResult r = run({"login", "--email", " a@b.c ", "--password-stdin", "--otp", "123456", "--tenant-id", "t-2",
                     "--host", server.url(), "--profile", "work"},
                    " s3cret \r\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to " + server.url() + " as profile work using secret-tool token storage\n");
  EXPECT_EQ(r.err, "");

  EXPECT_THAT(bodies("/api/v1/auth/headless/login"), ElementsAre(R"({"email":"a@b.c","password":" s3cret "})"));
  EXPECT_THAT(bodies("/api/v1/auth/headless/second-factor"),
              ElementsAre(R"({"challengeToken":"ch-1","digits":"123456"})"));
  EXPECT_THAT(bodies("/api/v1/auth/headless/tenant"), ElementsAre(R"({"bootstrapToken":"bs-1","tenantId":"t-2"})"));
  // One capability check per step.
  EXPECT_EQ(server.requests("GET", "/api/v1/meta/discovery").size(), 3u);

  EXPECT_EQ(tools.keyringSecret({{"application", "corvi"}, {"profile", "work"}}), "sess-tok");
  // The keyring helper runs after the exchanges: none of their connections
  // reaches it. The store shares config.json.lock alone (below).
  for (const auto& call : tools.invocations("secret-tool")) {
    EXPECT_EQ(descriptorsBeyondStreams(call), sharedByAKeyringChange(call, configPath())) << call.argv.at(0);
  }
  auto cfg = config();
  EXPECT_EQ(cfg["activeProfile"], "work");
  EXPECT_EQ(cfg["profiles"]["other"], base::json::parse(R"({"baseUrl":"http://other.test"})").value());
  auto work = cfg["profiles"]["work"];
  std::string updated = work["updatedAt"];
  EXPECT_EQ(updated.back(), 'Z');
  work.erase("updatedAt");
  EXPECT_EQ(work, base::json::parse(R"({"baseUrl":")" + server.url() + R"(","cookieName":"corvane-session",
      "identityId":"id-7","activeTenantId":"t-2","sessionState":"ready_session",
      "sessionExpires":"2030-02-01T00:00:00Z","tokenSha256":")" + sha256Hex("sess-tok") + R"("})").value());
}

// Read one byte past the bound at most: a password past it fails before
// any request, whatever follows (an endless source included).
TEST_F(passwordLogin, APasswordFromStandardInputIsBounded) {
  const std::string fits(65536, 'p');
  (void)run({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, fits);
  EXPECT_THAT(bodies("/api/v1/auth/headless/login"),
              ElementsAre(R"({"email":"a@b.c","password":")" + fits + R"("})"));

  server.clearRequests();
  RunResult tooLong = run({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, fits + "q");
  EXPECT_EQ(tooLong.exitCode, 1);
  EXPECT_EQ(tooLong.err, "fatal: password from standard input exceeds 65536 bytes\n");
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(tools.keyringSize(), 0u);
}

TEST_F(passwordLogin, PromptsOnATerminal) {
  PtySession s(corviPtyOptions(sandbox, options({"login", "--local", "--host", server.url()})));
  ASSERT_TRUE(s.expect("Email: "));
  s.send("a@b.c\n");
  ASSERT_TRUE(s.expect("Password: "));
  ASSERT_TRUE(s.waitForEcho(false));
  s.send("pw\n");
  ASSERT_TRUE(s.expect("Second factor code: "));
  s.send("654321\n");
  ASSERT_TRUE(s.expect("1) one [t-1]"));
  ASSERT_TRUE(s.expect("2) Tenant Two [t-2]"));
  ASSERT_TRUE(s.expect("Tenant: "));
  s.send("2\n");
  RunResult r = s.wait();
  ASSERT_EQ(r.exitCode, 0) << r.terminal;
  EXPECT_THAT(r.terminal, ::testing::HasSubstr("Logged in"));
  EXPECT_EQ(r.terminal.find("pw\r\n"), std::string::npos);
  EXPECT_THAT(bodies("/api/v1/auth/headless/tenant"), ElementsAre(R"({"bootstrapToken":"bs-1","tenantId":"t-2"})"));
  EXPECT_THAT(bodies("/api/v1/auth/headless/second-factor"),
              ElementsAre(R"({"challengeToken":"ch-1","digits":"654321"})"));
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "sess-tok");
}

TEST_F(passwordLogin, NothingIsStoredOnRefusal) {
  // Another tenant than the one asked for.
  RunResult mismatch = run({"login", "--email", "a@b.c", "--password-stdin", "--otp", "1", "--tenant-id", "t-9",
                            "--host", server.url()},
                           "pw");
  EXPECT_EQ(mismatch.exitCode, 1);
  EXPECT_EQ(mismatch.err, "fatal: profile active tenant mismatch: expected t-9, got t-2\n");

  // No persistent store: CORVI_TOKEN does not count, and the server is not asked.
  tools.remove("secret-tool");
  server.clearRequests();
  RunResult noStore =
      run({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw", {{"CORVI_TOKEN", "t"}});
  EXPECT_EQ(noStore.exitCode, 1);
  EXPECT_EQ(noStore.err,
            "fatal: login requires a secure persistent token store; install secret-tool or set CORVI_STORE_KEY\n");
  EXPECT_EQ(server.requestCount(), 0u);

  EXPECT_EQ(tools.keyringSize(), 0u);
  EXPECT_FALSE(fileExists(configPath()));
}

// Reason and error codes come from the server: on a terminal they cannot
// set the window title, clear the screen or rewrite the line; a pipe gets
// them unchanged.
TEST_F(passwordLogin, ServerTextInErrorLinesCannotDriveTheTerminal) {
  const std::string hostile = "x\x1b]0;owned\x07\x1b[2J\rover";
  const std::string reason = R"(x\u001b]0;owned\u0007\u001b[2J\rover)";
  struct testCase {
    std::string name;
    Response answer;
    std::string line;
  };
  const testCase cases[] = {
      {"blocked reason", jsonResponse(200, R"({"state":"blocked","reasonCode":")" + reason + R"("})"),
       "login blocked: "},
      {"error code", jsonResponse(500, "null", "failed", hostile), "server error code: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", "/api/v1/auth/headless/login", c.answer);
    const std::vector<std::string> args{"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()};

    RunResult piped = run(args, "pw");
    EXPECT_EQ(piped.exitCode, 1);
    EXPECT_NE(piped.err.find(c.line + hostile + "\n"), std::string::npos) << piped.err;

    PtyOptions pty = corviPtyOptions(sandbox, options(args, "pw", {{"LANG", "C.UTF-8"}}));
    pty.stdinIsTerminal = false;
    PtySession s(pty);
    RunResult shown = s.wait();
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_NE(shown.terminal.find(c.line + "x\uFFFD]0;owned\uFFFD\uFFFD[2J\uFFFDover"), std::string::npos)
        << shown.terminal;
    EXPECT_EQ(shown.terminal.find("\x1b]"), std::string::npos);
    EXPECT_EQ(shown.terminal.find("\x1b[2J"), std::string::npos);
    for (std::size_t at = shown.terminal.find('\r'); at != std::string::npos; at = shown.terminal.find('\r', at + 1)) {
      EXPECT_EQ(shown.terminal.substr(at, 2), "\r\n") << "a bare CR at " << at;
    }
  }
  EXPECT_EQ(tools.keyringSize(), 0u);
}

// A server that issues a session at once.
struct readyLogin : sessionFixture {
  readyLogin() {
    server.on("POST", "/api/v1/auth/headless/login",
              jsonResponse(200, R"({"state":"ready_session","identityId":"id-1","activeTenantId":"t-1",
                "session":{"token":"new-tok","expiresAt":"2030-01-01T00:00:00Z"}})"));
    server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  }
  RunResult login(const std::string& profile, EnvOverrides extra = {}) {
    return run({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url(), "--profile", profile}, "pw",
               std::move(extra));
  }
};

TEST_F(readyLogin, ParallelLoginsKeepEveryProfile) {
  constexpr int kLogins = 20;
  const EnvOverrides fileStore = {{"CORVI_STORE_KEY", "k1"}, {"CORVI_DISABLE_SECRET_TOOL", "1"}};
  std::vector<RunResult> results(kLogins);
  std::vector<std::thread> runs;
  for (int i = 0; i < kLogins; ++i) {
    runs.emplace_back([&, i] { results[i] = login("p" + std::to_string(i), fileStore); });
  }
  for (auto& t : runs) t.join();
  for (const auto& r : results) EXPECT_EQ(r.exitCode, 0) << r.err;
  auto profiles = config()["profiles"];
  for (int i = 0; i < kLogins; ++i) {
    EXPECT_TRUE(profiles.contains("p" + std::to_string(i))) << "p" << i << " lost";
  }
  EXPECT_EQ(fileMode(configDir() + "/config.json.lock"), 0600);
}

// A token file behind the keyring is read by no run until the keyring is
// turned off, when it would follow the profile to whatever host config.json
// then names: the keyring's login takes it away, and logout revokes it too.
// A keyring token the record was not stored with is another's: logout
// neither revokes nor removes it.
TEST_F(readyLogin, ATokenFileBehindTheKeyringGoesWithTheKeyringsSession) {
  const EnvOverrides fileStore = {{"CORVI_STORE_KEY", "k1"}, {"CORVI_DISABLE_SECRET_TOOL", "1"}};
  const std::string tokenFile = configDir() + "/tokens/ZGVmYXVsdA.json";  // base64url("default")
  ASSERT_EQ(login("default", fileStore).exitCode, 0);
  ASSERT_TRUE(fileExists(tokenFile));
  RunResult viaKeyring = login("default");
  ASSERT_EQ(viaKeyring.exitCode, 0) << viaKeyring.err;
  EXPECT_FALSE(fileExists(tokenFile));
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "new-tok");

  ASSERT_EQ(login("default", fileStore).exitCode, 0);
  tools.putKeyringSecret(kDefaultEntry, "keyring-tok");
  server.clearRequests();
  RunResult out = run({"logout"}, std::nullopt, {{"CORVI_STORE_KEY", "k1"}});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out profile default\n");
  EXPECT_THAT(bodies("/api/v1/auth/headless/logout"), ElementsAre(R"({"sessionToken":"new-tok"})"));
  EXPECT_FALSE(fileExists(tokenFile));
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "keyring-tok");
}

// A token file goes only with logout of its own profile: a login or a
// logout of another profile keeps every stored session, whatever state
// config.json is in (a token file is usable without a profile entry);
// only temp files of interrupted writes are swept.
TEST_F(readyLogin, OtherSessionsSurviveLoginAndLogoutWhateverConfigSays) {
  const EnvOverrides fileStore = {{"CORVI_STORE_KEY", "k1"}, {"CORVI_DISABLE_SECRET_TOOL", "1"}};
  const std::string tokens = configDir() + "/tokens";
  // base64url of "a", "b", "c"
  const std::vector<std::string> sessions = {tokens + "/YQ.json", tokens + "/Yg.json", tokens + "/Yw.json"};
  const std::string staleTemp = tokens + "/.YQ.json.tmp-7";
  const std::pair<const char*, std::function<void()>> configs[] = {
      {"missing", [] {}},
      {"a dangling link", [&] { ASSERT_EQ(::symlink("nowhere.json", configPath().c_str()), 0); }},
      {"without profiles", [&] { writeConfig("{}"); }},
  };
  const std::pair<const char*, std::function<RunResult()>> actions[] = {
      {"login", [&] { return login("fresh", fileStore); }},
      {"logout of an unknown profile",
       [&] { return run({"logout", "--profile", "zzz", "--host", server.url()}, std::nullopt, fileStore); }},
  };
  for (const auto& [configName, makeConfig] : configs) {
    for (const auto& [actionName, act] : actions) {
      SCOPED_TRACE(std::string(actionName) + " with config.json " + configName);
      makeDirs(tokens, 0700);
      ::unlink(configPath().c_str());
      makeConfig();
      for (const auto& path : sessions) {
        writeFile(path, "{}", 0600);
        setFileAge(path, std::chrono::minutes(10));
      }
      writeFile(staleTemp, "{}", 0600);
      setFileAge(staleTemp, std::chrono::minutes(10));
      RunResult r = act();
      for (const auto& path : sessions) EXPECT_TRUE(fileExists(path)) << path << " lost; " << r.err;
      EXPECT_FALSE(fileExists(staleTemp)) << "a stale temp file stays";
    }
  }
}

// The server issued a session that could not be kept: it must not stay
// valid with nobody holding it.
TEST_F(readyLogin, ASessionThatCannotBeSavedIsRevoked) {
  struct failCase {
    std::string name;
    std::function<void()> breakSaving;
    std::string wantErr;
  };
  const failCase cases[] = {
      // A first login moves the profile to its first host: what a store that
      // failed may have written is cleared, and no session of another host
      // was there to mention.
      {"keyring unreachable", [&] { tools.setKeyringFailing(true); }, "fatal: secret-tool store failed\n"},
      {"config lock cannot be taken",
       [&] {
         tools.setKeyringFailing(false);
         removeAll(configDir());
         makeDirs(configDir(), 0700);
         // A directory where config.json.lock has to be.
         makeDirs(configDir() + "/config.json.lock", 0700);
       },
       "config.json.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    c.breakSaving();
    RunResult r = login("default");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(bodies("/api/v1/auth/headless/logout"), ElementsAre(R"({"sessionToken":"new-tok"})"));
    EXPECT_FALSE(config().contains("profiles"));
  }
}

// A cookie name or token that cannot travel in a Cookie header would make
// every later request fail: refused before anything is stored, and revoked.
TEST_F(readyLogin, ASessionThatCannotTravelAsACookieIsRevokedNotStored) {
  struct testCase {
    std::string name;
    std::string session;
    std::string token;
    std::string wantErr;
  };
  const testCase cases[] = {
      {"blank in the cookie name", R"({"token":"good-tok","cookieName":"corvane session"})", "good-tok",
       "invalid cookie name \"corvane session\""},
      {"semicolon in the cookie name", R"({"token":"good-tok","cookieName":"a;b"})", "good-tok", "invalid cookie name"},
      {"semicolon in the token", R"({"token":"tok;Path=/"})", "tok;Path=/", "cannot be sent as a cookie"},
      {"blank in the token", R"({"token":"tok en"})", "tok en", "cannot be sent as a cookie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    server.on("POST", "/api/v1/auth/headless/login",
              jsonResponse(200, R"({"state":"ready_session","identityId":"id-1","session":)" + c.session + "}"));
    RunResult r = login("default");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.token), std::string::npos) << "the token is never shown";
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(bodies("/api/v1/auth/headless/logout"),
                ElementsAre(base::json::encode(base::json::Value{{"sessionToken", c.token}})));
    EXPECT_EQ(tools.keyringSize(), 0u);
    EXPECT_FALSE(config().contains("profiles"));
  }
}

// A session of another tenant than --tenant-id names is held by nobody:
// it is revoked, through the endpoints the login discovered, and the
// mismatch is all that is said, whatever the revocation gives.
TEST_F(readyLogin, ASessionOfAnotherTenantIsRevoked) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    server.clearRequests();
    server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(status, "{}"));
    RunResult r = run({"--tenant-id", "t-9", "login", "--email", "a@b.c", "--password-stdin", "--host", server.url()},
                      "pw");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "fatal: profile active tenant mismatch: expected t-9, got t-1\n");
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(bodies("/api/v1/auth/headless/logout"), ElementsAre(R"({"sessionToken":"new-tok"})"));
    EXPECT_EQ(server.requests("GET", "/api/v1/meta/entrypoints").size(), 1u) << "revoked through the endpoints found";
    EXPECT_EQ(tools.keyringSize(), 0u);
    EXPECT_FALSE(config().contains("profiles"));
  }
}

// Two hosts: `default` is logged in on A (`server`) with "a-tok"; B issues
// "b-tok", A "a-new". After a login, whatever step of it failed or was
// interrupted, `default`'s next request goes to the host config.json
// names with a token of that host, or with none.
struct twoHostLogin : readyLogin {
  FakeServer hostB;

  twoHostLogin() {
    serveHeadlessLogin(hostB);
    serveSessionHost(hostB, "id-b", "b-tok");
    serveSessionHost(server, "id-a", "a-new");
  }
  // As a login to A leaves it: the record names the token stored for it.
  void loggedInOnA() {
    removeAll(configDir());
    writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() +
                R"(","tokenSha256":")" + sha256Hex("a-tok") + R"("}}})");
    tools.putKeyringSecret(kDefaultEntry, "a-tok");
    tools.setKeyringFaults({});
    server.clearRequests();
    hostB.clearRequests();
  }
  // The host `default`'s next request reaches and the cookie it carries.
  std::string probe() {
    restoreMovedFile(configPath());
    return probeSession(server, hostB, [&] { return run({"api", "/api/v1/probe"}); });
  }
  std::vector<std::string> revoked(FakeServer& s) const {
    std::vector<std::string> list;
    for (const auto& r : s.requests("POST", "/api/v1/auth/headless/logout")) list.push_back(r.body);
    return list;
  }
  RunResult loginTo(const FakeServer& host, const EnvOverrides& extra = {}) {
    return run({"login", "--email", "a@b.c", "--password-stdin", "--host", host.url()}, "pw", extra);
  }
  // Runs corvi with `args`, holding its first keyring lookup until
  // `meanwhile` has run.
  RunResult runWhileItsLookupWaits(const std::vector<std::string>& args, const std::function<void()>& meanwhile) {
    const std::string gate = sandbox.path("lookup-gate");
    tools.clearInvocations();
    tools.setKeyringFaults({.nextLookupWaitsFor = gate});
    RunResult held;
    std::thread first([&] { held = run(args); });
    waitForLookup();
    meanwhile();
    writeFile(gate, "");
    first.join();
    return held;
  }
  // Waits until a run has asked the stand-in keyring for a token.
  void waitForLookup() const {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& call : tools.invocations("secret-tool")) {
        if (!call.argv.empty() && call.argv[0] == "lookup") return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no keyring lookup came";
  }
};

TEST_F(twoHostLogin, AFailedOrInterruptedLoginNeverLeavesATokenWithAnotherHost) {
  const std::string tokenFileDir = configDir() + "/tokens/ZGVmYXVsdA.json";  // base64url("default")
  const std::string storeFailed = "fatal: secret-tool store failed\n";
  struct loginCase {
    std::string name;
    bool toB;                           // login --host B, else A again
    std::function<void()> arrange;
    int signal;                         // the signal that ends the run, 0 when it exits
    std::string err;                    // a part of standard error; empty: success
    std::string after;                  // what probe() sees afterwards
    bool revoked;                       // the new session was revoked where it was issued
  };
  StandInPrograms::KeyringFaults breakConfig{.breakOnFirstChange = configPath()};
  const loginCase cases[] = {
      {"success", true, [] {}, 0, "", "B corvane-token=b-tok", false},
      {"config.json cannot be locked", true, [&] { makeDirs(configPath() + ".lock", 0700); }, 0,
       "config.json.lock", "A corvane-token=a-tok", true},
      // The store replaced A's token: the new one is cleared again.
      {"config.json cannot be replaced", true, [&] { tools.setKeyringFaults(breakConfig); }, 0,
       "cannot write corvi config", "none", true},
      // A failed store is followed by nothing but its error: what it wrote
      // is a token A's record does not name, and what it did not write
      // leaves A's session where it was.
      {"the store writes, then fails", true, [&] { tools.setKeyringFaults({.storeFailsAfterWriting = true}); }, 0,
       storeFailed, "none", true},
      {"the store fails without writing: A's session is still there", true,
       [&] { tools.setKeyringFaults({.storeFails = true}); }, 0, storeFailed, "A corvane-token=a-tok", true},
      // Held back until config.json names B.
      {"SIGTERM during the store", true, [&] { tools.setKeyringFaults({.storeSignalsCaller = true}); }, SIGTERM,
       "", "B corvane-token=b-tok", false},
      // The undo fails too: the new token stays, but A's record names A's.
      {"config.json cannot be replaced, nor the new token cleared", true,
       [&] {
         StandInPrograms::KeyringFaults faults = breakConfig;
         faults.clearFails = true;
         tools.setKeyringFaults(faults);
       },
       0, "could not be removed", "none", true},
      // A terminal's Ctrl-C reaches corvi alone, which holds it until config.json is saved.
      {"SIGINT to the process group during the store", true,
       [&] { tools.setKeyringFaults({.changeInterruptsGroup = true}); }, SIGINT, "", "B corvane-token=b-tok", false},
      {"the same host, SIGINT to the process group during the store", false,
       [&] { tools.setKeyringFaults({.changeInterruptsGroup = true}); }, SIGINT, "", "A corvane-token=a-new", false},
      // Held back until the session nobody holds is revoked.
      {"SIGINT to the process group during a store that fails", true,
       [&] { tools.setKeyringFaults({.storeFails = true, .changeInterruptsGroup = true}); }, SIGINT, "",
       "A corvane-token=a-tok", true},
      {"the same host, SIGINT to the process group during a store that fails", false,
       [&] { tools.setKeyringFaults({.storeFails = true, .changeInterruptsGroup = true}); }, SIGINT, "",
       "A corvane-token=a-tok", true},
      // Removed before the store, so nothing is stored and only the session nobody holds is revoked.
      {"the old token file cannot be removed", true, [&] { makeDirs(tokenFileDir + "/x", 0700); }, 0,
       tokenFileDir, "A corvane-token=a-tok", true},
      {"the same host, the old token file cannot be removed", false, [&] { makeDirs(tokenFileDir + "/x", 0700); }, 0,
       tokenFileDir, "A corvane-token=a-tok", true},
      // A's record still names the token the store replaced: the new one,
      // which nothing would use or revoke, is cleared and revoked, as on
      // another host.
      {"the same host, config.json cannot be replaced: the new token goes", false,
       [&] { tools.setKeyringFaults(breakConfig); }, 0, "cannot write corvi config", "none", true},
      // The Part's "no change": nothing was lost, and nothing is said to be.
      {"the same host, the store fails: only its error", false, [&] { tools.setKeyringFaults({.storeFails = true}); },
       0, "fatal: secret-tool store failed\n", "A corvane-token=a-tok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loggedInOnA();
    c.arrange();
    FakeServer& issuer = c.toB ? hostB : server;
    RunResult r = run({"login", "--email", "a@b.c", "--password-stdin", "--host", issuer.url()}, "pw");
    expectEnding(r, c.signal, c.err);
    const std::string issued = c.toB ? "b-tok" : "a-new";
    EXPECT_EQ(revoked(issuer), c.revoked ? std::vector<std::string>{R"({"sessionToken":")" + issued + "\"}"}
                                         : std::vector<std::string>{});
    if (c.toB) {
      EXPECT_TRUE(revoked(server).empty());
    }
    EXPECT_EQ(probe(), c.after);
  }
}

// A full disk at the save: the new config.json is written before the
// store, so it fails before anything is stored. A's session is still the
// profile's and is sent; the new one, which nobody holds, is revoked.
TEST_F(twoHostLogin, AFullDiskAtTheSaveKeepsTheEarlierSession) {
  loggedInOnA();
  writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() +
              R"(","tokenSha256":")" + sha256Hex("a-tok") + R"("},)" + profileTooLargeToSave() + "}}");
  const auto before = readConfig();
  tools.clearInvocations();
  RunResult r = runOnAFullDisk(
      sandbox, options({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("fatal: cannot write corvi config `" + configPath() + "`: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;  // the fatal line and three hints
  EXPECT_TRUE(tools.invocations("secret-tool").empty());
  EXPECT_EQ(readConfig(), before);
  EXPECT_EQ(revoked(server), std::vector<std::string>{R"({"sessionToken":"a-new"})"});
  EXPECT_EQ(probe(), "A corvane-token=a-tok");
}

// The two commands that store a session into a config.json copied into
// place: a login to B, and `profiles use` of `src`, a profile on B whose
// session the keyring holds. Each row is a test of its own, so a row that
// cannot run here never hides another.
struct storeCommand {
  const char* name;
  bool login;  // a login to B, else `profiles use src`
};
void PrintTo(const storeCommand& c, std::ostream* os) { *os << c.name; }

struct twoHostCopiedConfig : twoHostLogin, ::testing::WithParamInterface<storeCommand> {
  std::vector<std::string> commandArgs() const {
    if (GetParam().login) return {"login", "--email", "a@b.c", "--password-stdin", "--host", hostB.url()};
    return {"profiles", "use", "src"};
  }
};

// A config.json bind-mounted into place (a container's single file) is
// copied into, not replaced. On a full file system its room is reserved
// before any token changes: login and profiles use fail with the save's
// error, config.json is byte for byte as it was (never cut short), and A's
// session stays the profile's.
TEST_P(twoHostCopiedConfig, AConfigCopiedInPlaceOntoAFullDiskStopsBeforeTheStore) {
  if (!canMakeMountNamespace()) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  if (!canMountTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here";
  // Just under one page of a tmpfs: the new config.json needs a second.
  auto withPad = [&](std::size_t pad) {
    return R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() + R"(","tokenSha256":")" +
           sha256Hex("a-tok") + R"("},"pad":{"baseUrl":"https://pad.example","identityId":")" +
           std::string(pad, 'x') + R"("},"src":{"baseUrl":")" + hostB.url() + R"("}}})";
  };
  const std::string before = withPad(4080 - withPad(0).size());
  const std::string full = sandbox.path("full"), after = sandbox.path("after.json");
  makeDirs(full, 0700);
  loggedInOnA();
  writeConfig(before);
  tools.putKeyringSecret({{"application", "corvi"}, {"profile", "src"}}, "b-tok");
  tools.clearInvocations();
  RunOptions opts = options(commandArgs(), "pw");
  opts.args.insert(opts.args.begin(),
                   {"-m", "/bin/sh", "-c",
                    "t=$1 cfg=$2 after=$3 && shift 3 && /usr/bin/mount -t tmpfs -o size=64k full \"$t\" && "
                    "/usr/bin/cp \"$cfg\" \"$t/config.json\" && { /usr/bin/dd if=/dev/zero of=\"$t/fill\" bs=4096 "
                    "2>/dev/null; :; } && /usr/bin/mount --bind \"$t/config.json\" \"$cfg\" || " + kSetUpFailedExit +
                        "; \"$@\"; rc=$?; /usr/bin/cat \"$cfg\" >\"$after\"; exit $rc",
                    "sh", full, configPath(), after, corviBinary()});
  opts.program = "/usr/bin/unshare";
  RunResult r = runCorvi(sandbox, opts);
  ASSERT_TRUE(setUpRan(r));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("fatal: cannot write corvi config `" + configPath() + "`: write " + configPath() +
                            ": no space left on device\n",
                        0),
            0u)
      << r.err;
  for (const auto& call : tools.invocations("secret-tool")) EXPECT_EQ(call.argv.at(0), "lookup");
  EXPECT_EQ(readFile(after), before);
  // The login's new session, which nobody holds, is revoked; `profiles use` made none.
  EXPECT_EQ(revoked(hostB), GetParam().login ? std::vector<std::string>{R"({"sessionToken":"b-tok"})"}
                                             : std::vector<std::string>{});
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "a-tok");
}

// The pid of the run that `pidFile` names once it has one, or 0.
pid_t pidIn(const std::string& pidFile) {
  auto text = readFile(pidFile);
  if (!text || text->empty() || text->back() != '\n') return 0;
  return static_cast<pid_t>(std::atoi(text->c_str()));
}

// How process `pid` has the file at `path` open, a descriptor each: the
// same file whatever name or mount namespace it was opened by.
struct openedFile {
  bool writable;  // opened for writing
  bool locked;    // its open file holds a lock on it
};
std::vector<openedFile> openedBy(pid_t pid, const std::string& path) {
  std::vector<openedFile> found;
  struct stat want{};
  if (::stat(path.c_str(), &want) != 0) return found;
  const std::string proc = "/proc/" + std::to_string(pid);
  auto isWanted = [&](const std::string& fd) {
    struct stat st{};
    return ::stat((proc + "/fd/" + fd).c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
  };
  for (const auto& fd : entryNames(proc + "/fd")) {
    if (!isWanted(fd)) continue;
    const std::optional<std::string> info = readFile(proc + "/fdinfo/" + fd);
    // Still that file once its details are read: the number was not reused meanwhile.
    if (!info || !isWanted(fd)) continue;
    const std::size_t flags = info->find("flags:\t");
    if (flags == std::string::npos) continue;
    const unsigned long mode = std::strtoul(info->c_str() + flags + 7, nullptr, 8);
    found.push_back({(mode & O_ACCMODE) != O_RDONLY, info->find("\nlock:\t") != std::string::npos});
  }
  return found;
}

// Whether process `pid` runs the corvi under test. What it then has open is
// its own: a test's child shares the test's descriptors (a lock the test
// holds among them) only from its fork to its exec. The file is compared,
// not its name: the kernel names the executable as the reader's root sees
// it, and a run in a mount namespace of its own inside a chroot is named
// from that namespace's root instead, a path the test does not know.
bool runsCorvi(pid_t pid) {
  static const struct stat corvi = [] {
    struct stat st{};
    if (::stat(corviBinary().c_str(), &st) != 0) st = {};
    return st;
  }();
  struct stat exe{};
  return corvi.st_ino != 0 && ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) == 0 &&
         exe.st_dev == corvi.st_dev && exe.st_ino == corvi.st_ino;
}

// Whether corvi, as process `pid`, waits for the lock on `path` that another
// holds. A login waits with the terminating signals held back, trying the
// lock again and again, so no blocked request of it shows in /proc/locks;
// what shows is the file opened for writing (a lock file, or the target a
// copy writes into), from just before its first try until it has the lock.
bool corviAwaitsLockOn(pid_t pid, const std::string& path) {
  if (pid <= 0 || !runsCorvi(pid)) return false;
  const auto opened = openedBy(pid, path);
  return std::any_of(opened.begin(), opened.end(), [](const openedFile& f) { return f.writable && !f.locked; });
}

// Whether corvi, as process `pid`, holds a lock on `path` (flock or an open
// file description's lock), as /proc/PID/fdinfo shows it.
bool corviHoldsLockOn(pid_t pid, const std::string& path) {
  if (pid <= 0 || !runsCorvi(pid)) return false;
  const auto opened = openedBy(pid, path);
  return std::any_of(opened.begin(), opened.end(), [](const openedFile& f) { return f.locked; });
}

// Polls until `reached` holds, for ten seconds at most; whether it did.
// Each sign polled stays true once it holds, until the test lets go.
bool reachedInTime(const std::function<bool()>& reached) {
  for (int i = 0; i < 1000; ++i) {
    if (reached()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return reached();
}

// A run's standard error as a FIFO that the test reads while the run goes
// on, so that it can wait for a line the run writes (what a lock wait waits
// for) before it acts. The run is started through /bin/sh (startArgs),
// which also notes its pid.
class watchedStderr {
 public:
  explicit watchedStderr(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // Reader and writer at once: the run's open never waits, nor ends a read.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~watchedStderr() {
    if (fd_ >= 0) ::close(fd_);
  }
  watchedStderr(const watchedStderr&) = delete;
  watchedStderr& operator=(const watchedStderr&) = delete;

  // `opts` run by /bin/sh, which writes its pid to `pidFile` and execs
  // corvi with standard error to the FIFO.
  void startArgs(RunOptions& opts, const std::string& pidFile) const {
    opts.args.insert(opts.args.begin(), {"-c", "echo $$ >\"$1\" && shift && exec \"$@\" 2>\"$0\"", path_, pidFile,
                                         corviBinary()});
    opts.program = "/bin/sh";
  }
  // Whether `text` came, within ten seconds.
  bool waitFor(const std::string& text) {
    return reachedInTime([&] { return this->text().find(text) != std::string::npos; });
  }
  // Fills the FIFO's buffer, so that the run's next write waits for room.
  void fill() {
    (void)::fcntl(fd_, F_SETPIPE_SZ, 4096);
    const std::string filler(4096, 'x');
    while (::write(fd_, filler.data(), filler.size()) > 0) {
    }
  }
  // Lets go of the FIFO: the run's writes then find no reader.
  void leave() {
    ::close(fd_);
    fd_ = -1;
  }
  // Everything the run wrote so far.
  const std::string& text() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) seen_.append(buf, static_cast<std::size_t>(n));
    return seen_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string seen_;
};

// A login to B whose session was issued waits for a lock another run
// holds: config.json.lock, or the lock of a copy into a bind-mounted
// config.json or token file (a container's single file). A signal at its
// default then ends it at once, but only once the session nobody would
// hold is revoked, exactly once; nothing is stored, and no file of the run
// is left. A signal corvi was started ignoring (nohup's SIGHUP, a script's
// `cmd &` with SIGINT and SIGQUIT, `trap '' TERM`) changes nothing: the
// login waits for the lock and completes, its token stored and named by
// its record. Each row is a test of its own: a copy's rows need a mount
// namespace, and where none can be made they alone are skipped.
enum lockKind { configLock, configCopy, tokenCopy };
struct lockCase {
  lockKind lock;
  int signal;
  bool ignored;  // started ignoring it, else at its default
};
std::string signalName(int sig) {
  return sig == SIGINT ? "INT" : sig == SIGQUIT ? "QUIT" : sig == SIGHUP ? "HUP" : "TERM";
}
// The row's name: ConfigJsonLock_SIGTERM, TokenFileCopysLock_SIGINTIgnored.
std::string lockCaseName(const lockCase& c) {
  const std::string lock =
      c.lock == configLock ? "ConfigJsonLock" : c.lock == configCopy ? "ConfigJsonCopysLock" : "TokenFileCopysLock";
  return lock + "_SIG" + signalName(c.signal) + (c.ignored ? "Ignored" : "");
}
void PrintTo(const lockCase& c, std::ostream* os) { *os << lockCaseName(c); }

struct twoHostLockedLogin : twoHostLogin, ::testing::WithParamInterface<lockCase> {};

TEST_P(twoHostLockedLogin, ASignalWhileALoginAwaitsALockRevokesItsSessionFirstUnlessCorviIgnoresIt) {
  const lockCase& c = GetParam();
  if (c.lock != configLock && !canMakeMountNamespace()) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  const std::string pidFile = sandbox.path("login.pid");
  const EnvOverrides files = {{"CORVI_DISABLE_SECRET_TOOL", "1"}, {"CORVI_STORE_KEY", "k"}};
  const std::string tokenFile = configDir() + "/tokens/ZGVmYXVsdA.json";  // base64url("default")
  loggedInOnA();
  const EnvOverrides env = c.lock == tokenCopy ? files : EnvOverrides{};
  if (c.lock == tokenCopy) {
    // The first login with the encrypted files, into the container's empty file.
    removeAll(configDir());
    makeDirs(configDir() + "/tokens", 0700);
    writeFile(tokenFile, "", 0600);
  }
  const std::string before = readConfig().value_or("");
  // The file mounted over config.json or the token file, and what it holds.
  const std::string mounted = sandbox.path("mounted"), target = c.lock == tokenCopy ? tokenFile : configPath();
  writeFile(mounted, c.lock == tokenCopy ? "" : before, 0600);
  // What another run holds while this one waits.
  const std::string held = c.lock == configLock ? configPath() + ".lock" : mounted;
  const int fd = ::open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(c.lock == configLock ? ::flock(fd, LOCK_EX) : ::fcntl(fd, F_OFD_SETLK, &whole), 0);

  RunOptions opts = options({"login", "--email", "a@b.c", "--password-stdin", "--host", hostB.url()}, "pw", env);
  // The run's pid, which stays corvi's through the exec.
  const std::string start = (c.ignored ? "trap '' " + signalName(c.signal) + " && " : "") +
                            "echo $$ >\"$1\" && shift 3 || " + kSetUpFailedExit + "; exec \"$@\"";
  if (c.lock == configLock) {
    opts.args.insert(opts.args.begin(), {"-c", start, "sh", pidFile, "", "", corviBinary()});
    opts.program = "/bin/sh";
  } else {
    opts.args.insert(opts.args.begin(),
                     {"-m", "/bin/sh", "-c",
                      "/usr/bin/mount --bind \"$2\" \"$3\" || " + kSetUpFailedExit + "; " + start, "sh", pidFile,
                      mounted, target, corviBinary()});
    opts.program = "/usr/bin/unshare";
  }
  RunResult r;
  std::thread login([&] { r = runCorvi(sandbox, opts); });
  // The file whose lock the test holds is opened for writing once the
  // server's answer is in: config.json.lock itself, or (under the config
  // lock) the copy's target, which is `held` by its mount.
  pid_t pid = 0;
  EXPECT_TRUE(reachedInTime([&] { return corviAwaitsLockOn(pid = pidIn(pidFile), held); }))
      << "the login never reached the lock";
  if (pid) ::kill(pid, c.signal);
  if (c.ignored) {
    // Time enough for a wait the signal ended to show it; then the holder lets go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
  }
  login.join();
  if (!c.ignored) ::close(fd);
  // Where a mount namespace can be made, a bind mount is not refused: its
  // failure, as the pid file's, is the row's own.
  ASSERT_TRUE(setUpRan(r));
  if (c.ignored) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_TRUE(revoked(hostB).empty());
    EXPECT_TRUE(revoked(server).empty());
    // What the login saved in its namespace is what the files hold.
    if (c.lock != configLock) writeFile(target, readFile(mounted).value_or(""), 0600);
    EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex("b-tok"));
    EXPECT_EQ(probeSession(server, hostB, [&] { return run({"api", "/api/v1/probe"}, std::nullopt, env); }),
              "B corvane-token=b-tok");
    return;
  }
  expectEnding(r, c.signal, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(revoked(hostB), std::vector<std::string>{R"({"sessionToken":"b-tok"})"});
  EXPECT_TRUE(revoked(server).empty());
  EXPECT_EQ(readConfig(), before);
  EXPECT_EQ(readFile(mounted), before);
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "a-tok");
  EXPECT_EQ(entryNames(configDir()), (std::vector<std::string>{"config.json", "config.json.lock"}));
  EXPECT_EQ(probe(), "A corvane-token=a-tok");
}

INSTANTIATE_TEST_SUITE_P(Locks, twoHostLockedLogin,
                         ::testing::Values(lockCase{configLock, SIGTERM, false}, lockCase{configLock, SIGINT, false},
                                           lockCase{configLock, SIGHUP, false}, lockCase{configLock, SIGQUIT, false},
                                           lockCase{configCopy, SIGTERM, false}, lockCase{configCopy, SIGINT, false},
                                           lockCase{configCopy, SIGHUP, false}, lockCase{configLock, SIGINT, true},
                                           lockCase{configLock, SIGQUIT, true}, lockCase{configLock, SIGHUP, true},
                                           lockCase{configLock, SIGTERM, true}, lockCase{configCopy, SIGHUP, true},
                                           lockCase{tokenCopy, SIGINT, true}),
                         [](const ::testing::TestParamInfo<lockCase>& info) { return lockCaseName(info.param); });

// Two logins of one directory: the first (to B, config.json bind-mounted)
// holds config.json.lock while it waits for the copy's lock, which the
// test holds; the second (to A) waits for config.json.lock and is
// signalled there. It revokes its session once and ends by the signal,
// with nothing stored; the first then goes on and keeps B's session.
TEST_F(twoHostLogin, TwoLoginsTheSecondSignalledWhileItWaitsRevokesOnlyItsOwnSession) {
  if (!canMakeMountNamespace()) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  const std::string mounted = sandbox.path("mounted-config.json");
  const std::string firstPid = sandbox.path("first.pid"), secondPid = sandbox.path("second.pid");
  const std::string configLockPath = configPath() + ".lock";
  // The first holds config.json.lock while it waits for the copy's lock;
  // the second waits for config.json.lock.
  auto started = [&](const std::string& pidFile, const std::function<bool(pid_t)>& waits) {
    pid_t pid = 0;
    EXPECT_TRUE(reachedInTime([&] { return waits(pid = pidIn(pidFile)); }))
        << pidFile << ": the login never reached the lock";
    return pid;
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    loggedInOnA();
    writeFile(mounted, readConfig().value_or(""), 0600);
    removeAll(firstPid);
    removeAll(secondPid);
    const int copyLock = ::open(mounted.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(copyLock, 0);
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(copyLock, F_OFD_SETLK, &whole), 0);

    RunOptions toB = options({"login", "--email", "a@b.c", "--password-stdin", "--host", hostB.url()}, "pw");
    toB.args.insert(toB.args.begin(),
                    {"-m", "/bin/sh", "-c",
                     "/usr/bin/mount --bind \"$2\" \"$3\" && echo $$ >\"$1\" && shift 3 || " + kSetUpFailedExit +
                         "; exec \"$@\"",
                     "sh", firstPid, mounted, configPath(), corviBinary()});
    toB.program = "/usr/bin/unshare";
    RunResult first, second;
    std::thread firstRun([&] { first = runCorvi(sandbox, toB); });
    const pid_t holder = started(firstPid, [&](pid_t pid) {
      return corviHoldsLockOn(pid, configLockPath) && corviAwaitsLockOn(pid, mounted);
    });

    RunOptions toA = options({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw");
    toA.args.insert(toA.args.begin(),
                    {"-c", "echo $$ >\"$1\" && shift && exec \"$@\"", "sh", secondPid, corviBinary()});
    toA.program = "/bin/sh";
    std::thread secondRun([&] { second = runCorvi(sandbox, toA); });
    const pid_t waiter = started(secondPid, [&](pid_t pid) { return corviAwaitsLockOn(pid, configLockPath); });
    if (waiter) ::kill(waiter, sig);
    secondRun.join();
    ::close(copyLock);
    firstRun.join();
    // Where a mount namespace can be made, a bind mount is not refused: its
    // failure, as the pid file's, is the row's own.
    ASSERT_TRUE(setUpRan(first));
    EXPECT_NE(holder, 0);

    expectEnding(second, sig, "");
    EXPECT_EQ(revoked(server), std::vector<std::string>{R"({"sessionToken":"a-new"})"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(revoked(hostB).empty());
    EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "b-tok");
    // What the first login saved is what config.json holds in its namespace.
    writeFile(configPath(), readFile(mounted).value_or(""), 0600);
    EXPECT_EQ(probe(), "B corvane-token=b-tok");
  }
}

// A bind-mounted config.json is copied into, with room for the new one
// reserved first. When the store then fails, the reservation is given
// back whole: the file's blocks are those it had, also where the new
// config.json would have reached into a block the old one did not use.
TEST_P(twoHostCopiedConfig, AFailedStoreGivesACopysReservationBackWhole) {
  if (!canMakeMountNamespace()) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  const std::string mounted = sandbox.path("mounted-config.json");
  // A page less a little: the new config.json (B's longer record) ends in the next.
  auto withPad = [&](std::size_t pad) {
    return R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() + R"(","tokenSha256":")" +
           sha256Hex("a-tok") + R"("},"pad":{"baseUrl":"https://pad.example","identityId":")" +
           std::string(pad, 'x') + R"("},"src":{"baseUrl":")" + hostB.url() + R"("}}})";
  };
  const std::string before = withPad(4000 - withPad(0).size());
  loggedInOnA();
  writeConfig(before);
  writeFile(mounted, before, 0600);
  struct stat st{};
  ASSERT_EQ(::stat(mounted.c_str(), &st), 0);
  const blkcnt_t blocks = st.st_blocks;
  tools.putKeyringSecret({{"application", "corvi"}, {"profile", "src"}}, "b-tok");
  tools.setKeyringFaults({.storeFails = true});
  RunOptions opts = options(commandArgs(), "pw");
  opts.args.insert(opts.args.begin(), {"-m", "/bin/sh", "-c",
                                       "/usr/bin/mount --bind \"$1\" \"$2\" && shift 2 || " + kSetUpFailedExit +
                                           "; exec \"$@\"",
                                       "sh", mounted, configPath(), corviBinary()});
  opts.program = "/usr/bin/unshare";
  RunResult r = runCorvi(sandbox, opts);
  ASSERT_TRUE(setUpRan(r));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "fatal: secret-tool store failed\n");
  EXPECT_EQ(readFile(mounted), before);
  ASSERT_EQ(::stat(mounted.c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, blocks) << "a reserved block stays allocated";
}

INSTANTIATE_TEST_SUITE_P(Commands, twoHostCopiedConfig,
                         ::testing::Values(storeCommand{"Login", true}, storeCommand{"ProfilesUse", false}),
                         [](const ::testing::TestParamInfo<storeCommand>& info) { return std::string(info.param.name); });

// With the encrypted files, a token file bind-mounted into place (a
// container's empty file, made for the first login) is copied into. On a
// full file system that fails before its first byte: the error is the
// token file's, no copy of the token (whose session is revoked) is kept
// beside it, and the file stays as it was.
TEST_F(twoHostLogin, AFailedCopyIntoATokenFileKeepsNoCopyOfTheToken) {
  if (!canMakeMountNamespace()) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  if (!canMountTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const EnvOverrides files = {{"CORVI_DISABLE_SECRET_TOOL", "1"}, {"CORVI_STORE_KEY", "k"}};
  const std::string tokens = configDir() + "/tokens", tokenFile = tokens + "/ZGVmYXVsdA.json";  // base64url("default")
  const std::string full = sandbox.path("full"), after = sandbox.path("after.json");
  makeDirs(full, 0700);
  removeAll(configDir());
  makeDirs(tokens, 0700);
  writeFile(tokenFile, "", 0600);
  RunOptions opts = options({"login", "--email", "a@b.c", "--password-stdin", "--host", hostB.url()}, "pw", files);
  opts.args.insert(opts.args.begin(),
                   {"-m", "/bin/sh", "-c",
                    "t=$1 tok=$2 after=$3 && shift 3 && /usr/bin/mount -t tmpfs -o size=64k full \"$t\" && "
                    "/usr/bin/cp \"$tok\" \"$t/token.json\" && { /usr/bin/dd if=/dev/zero of=\"$t/fill\" bs=4096 "
                    "2>/dev/null; :; } && /usr/bin/mount --bind \"$t/token.json\" \"$tok\" || " + kSetUpFailedExit +
                        "; \"$@\"; rc=$?; /usr/bin/cat \"$tok\" >\"$after\"; exit $rc",
                    "sh", full, tokenFile, after, corviBinary()});
  opts.program = "/usr/bin/unshare";
  RunResult r = runCorvi(sandbox, opts);
  ASSERT_TRUE(setUpRan(r));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("fatal: cannot write encrypted corvi token `" + tokenFile + "`: write " + tokenFile +
                            ": no space left on device\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("the answer"), std::string::npos) << r.err;
  EXPECT_EQ(entryNames(tokens), std::vector<std::string>{"ZGVmYXVsdA.json"}) << "a copy of the token stays";
  EXPECT_EQ(readFile(after), "");
  EXPECT_EQ(revoked(hostB), std::vector<std::string>{R"({"sessionToken":"b-tok"})"});
  EXPECT_FALSE(config().contains("profiles"));
}

// A parent that ignores SIGCHLD (Perl's $SIG{CHLD} = 'IGNORE', a Python
// service's SIG_IGN) passes that on, and the kernel would reap our
// keyring calls behind our back. Each command finishes at once all the
// same, and does what it does otherwise.
TEST_F(twoHostLogin, CommandsStartedWithSIGCHLDIgnoredStillWaitForTheKeyring) {
  if (findOnPath("perl").empty()) GTEST_SKIP() << "perl is missing";
  struct childCase {
    std::vector<std::string> args;
    std::string out;
    std::string after;
  };
  const childCase cases[] = {
      {{"status"}, "Profile: default\nHost: " + server.url() + "\nSession: available (secret-tool)\n",
       "A corvane-token=a-tok"},
      {{"login", "--email", "a@b.c", "--password-stdin", "--host", hostB.url()},
       "Logged in to " + hostB.url() + " as profile default using secret-tool token storage\n",
       "B corvane-token=b-tok"},
      {{"logout"}, "Logged out profile default\n", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(0));
    loggedInOnA();
    RunOptions opts = options(c.args, "pw");
    opts.args.insert(opts.args.begin(), {"-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", corviBinary()});
    opts.program = findOnPath("perl");
    opts.timeout = std::chrono::seconds(20);
    RunResult r = runCorvi(sandbox, opts);
    EXPECT_FALSE(r.timedOut) << "the run never ended";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(probe(), c.after);
  }
}

// The keyring calls of each command on its way to success, exactly: login
// stores; use looks the source up, then stores or clears `default`; logout
// looks up, revokes and clears. A search only follows a clear that exited
// non-zero, as the real secret-tool's clear of a missing entry does. Where
// `default`'s record names a token and the source has none, use looks
// `default` up as well, and clears it unless it is another record's; a
// record that names no token has nothing to clear.
TEST_F(twoHostLogin, EachCommandMakesOnlyItsOwnKeyringCalls) {
  auto call = [](const std::string& verb, const std::string& profile) {
    if (verb == "store") {
      return std::vector<std::string>{"store", "--label", "corvi " + profile, "application", "corvi", "profile", profile};
    }
    return std::vector<std::string>{verb, "application", "corvi", "profile", profile};
  };
  // `default` on A, naming `defaultNames` (none: the member left out).
  auto withSource = [&](bool token, std::optional<std::string> defaultNames = std::nullopt) {
    std::string binding = defaultNames ? R"(,"tokenSha256":")" + sha256Hex(*defaultNames) + "\"" : "";
    writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() + "\"" + binding +
                R"(},"src":{"baseUrl":")" + hostB.url() + R"("}}})");
    const KeyringAttributes srcEntry = {{"application", "corvi"}, {"profile", "src"}};
    if (token) {
      tools.putKeyringSecret(srcEntry, "b-tok");
    } else {
      tools.removeKeyringSecret(srcEntry);
    }
  };
  struct callCase {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::vector<std::vector<std::string>> calls;
    std::string after;  // what probe() sees afterwards ("none": no token to send)
  };
  const std::vector<std::string> loginArgs = {"login", "--email", "a@b.c", "--password-stdin", "--host"};
  auto login = [&](const std::string& host) {
    auto args = loginArgs;
    args.push_back(host);
    return args;
  };
  const callCase cases[] = {
      {"login, the same host", [] {}, login(server.url()), {call("store", "default")}, "A corvane-token=a-new"},
      {"login, another host", [] {}, login(hostB.url()), {call("store", "default")}, "B corvane-token=b-tok"},
      {"profiles use, a source with a token", [&] { withSource(true); }, {"profiles", "use", "src"},
       {call("lookup", "src"), call("store", "default")}, "B corvane-token=b-tok"},
      {"profiles use, a source without a token", [&] { withSource(false); }, {"profiles", "use", "src"},
       {call("lookup", "src"), call("clear", "default")}, "none"},
      {"profiles use, a source without a token, default naming its own", [&] { withSource(false, "a-tok"); },
       {"profiles", "use", "src"}, {call("lookup", "src"), call("lookup", "default"), call("clear", "default")},
       "none"},
      // A lookup that reads nothing may be a locked keyring's: the clear,
      // and the search after it, decide.
      {"profiles use, a source without a token, default naming a token it lacks",
       [&] {
         withSource(false, "a-tok");
         tools.removeKeyringSecret(kDefaultEntry);
       },
       {"profiles", "use", "src"},
       {call("lookup", "src"), call("lookup", "default"), call("clear", "default"), call("search", "default")},
       "none"},
      // A lookup of `default` that gave no answer told nothing: the clear
      // goes on, as the source has no token to follow.
      {"profiles use, a source without a token, default's own lookup ended by a signal",
       [&] {
         withSource(false, "a-tok");
         tools.setKeyringFaults({.nextLookupEndedBy = SIGHUP, .nextLookupOf = "default"});
       },
       {"profiles", "use", "src"}, {call("lookup", "src"), call("lookup", "default"), call("clear", "default")},
       "none"},
      {"profiles use, a source without a token, default logged out", [&] { withSource(false, ""); },
       {"profiles", "use", "src"}, {call("lookup", "src")}, "none"},
      {"profiles use default", [] {}, {"profiles", "use", "default"}, {}, "A corvane-token=a-tok"},
      {"logout", [] {}, {"logout"}, {call("lookup", "default"), call("clear", "default")}, "none"},
      {"logout with nothing stored", [&] { tools.removeKeyringSecret(kDefaultEntry); }, {"logout"},
       {call("lookup", "default"), call("clear", "default"), call("search", "default")}, "none"},
      {"status of a name secret-tool would read as an option", [] {}, {"status", "--profile=--help"}, {},
       "A corvane-token=a-tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loggedInOnA();
    c.arrange();
    tools.clearInvocations();
    RunResult r = run(c.args, "pw");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::vector<std::string>> calls;
    for (const auto& inv : tools.invocations("secret-tool")) {
      calls.push_back(inv.argv);
      EXPECT_EQ(descriptorsBeyondStreams(inv), sharedByAKeyringChange(inv, configPath())) << inv.argv.at(0);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(probe(), c.after);
  }
}

// A locked keyring answers lookup and clear as a missing entry does; the
// search after the failed clear still lists `default`'s entry. Its token
// must not follow `default` to B once the keyring is unlocked, nor stay
// behind, named by no record, while the run says `default` moved; and
// logout must not say it is gone. Alike whether `default`'s record names
// its token or predates the member.
TEST_F(twoHostLogin, ALockedKeyringStopsUseAndLogoutBeforeAnyChange) {
  const std::vector<std::string> commands[] = {{"profiles", "use", "src"}, {"logout"}};
  const std::string bindings[] = {"", R"(,"tokenSha256":")" + sha256Hex("a-tok") + "\""};
  for (const auto& args : commands) {
    for (const auto& binding : bindings) {
      SCOPED_TRACE(args.at(0) + (binding.empty() ? "" : ", the record names its token"));
      loggedInOnA();
      writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() + "\"" + binding +
                  R"(},"src":{"baseUrl":")" + hostB.url() + R"("}}})");
      tools.putKeyringSecret({{"application", "corvi"}, {"profile", "src"}}, "b-tok");
      const auto before = readConfig();
      tools.setKeyringFailing(true);
      RunResult r = run(args);
      tools.setKeyringFailing(false);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("secret-tool clear failed"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("hint: unlock the keyring"), std::string::npos) << r.err;
      EXPECT_EQ(readConfig(), before);
      EXPECT_EQ(server.requestCount() + hostB.requestCount(), 0u);
      EXPECT_EQ(probe(), "A corvane-token=a-tok");
    }
  }
}

// Two logins of one profile take turns: the first holds config.json's lock
// from its (slow) store until its save, so the second never stores between
// the two, and the token stays with the host config.json names.
TEST_F(twoHostLogin, TwoLoginsAtOnceTakeTurns) {
  loggedInOnA();
  // A pause of a fifth of the keyring's 5-second limit: a loaded machine
  // never takes the store past it.
  tools.setKeyringFaults({.nextStoreDelay = 1});
  RunResult toB;
  std::thread first([&] { toB = run({"login", "--email", "a@b.c", "--password-stdin", "--host", hostB.url()}, "pw"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  RunResult toA = run({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw");
  first.join();
  EXPECT_EQ(toB.exitCode, 0) << toB.err;
  EXPECT_EQ(toA.exitCode, 0) << toA.err;
  EXPECT_THAT(probe(), ::testing::AnyOf("A corvane-token=a-new", "B corvane-token=b-tok"));
}

// Configuration directories share the keyring's entry of a profile name:
// X logs `default` in to A, then Y logs its `default` in to B, replacing
// the entry. X's record names A's token, so B's token is never taken for
// it: no request carries it to A, and X's logout neither revokes it there
// nor removes it. Y's session lives on.
TEST_F(twoHostLogin, TwoConfigurationDirectoriesNeverSendEachOthersToken) {
  const EnvOverrides inY = {{"CORVI_CONFIG_DIR", sandbox.path("cfg-y")}};
  ASSERT_EQ(loginTo(server).exitCode, 0);
  ASSERT_EQ(loginTo(hostB, inY).exitCode, 0);
  EXPECT_EQ(probe(), "none");

  server.clearRequests();
  RunResult who = run({"whoami"});
  EXPECT_EQ(who.exitCode, 0) << who.err;
  EXPECT_EQ(who.out, "Profile: default\nHost: " + server.url() + "\nSession: not available\n");
  EXPECT_EQ(server.requestCount(), 0u);

  RunResult out = run({"logout"});
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out profile default\n");
  EXPECT_TRUE(revoked(server).empty());
  EXPECT_TRUE(revoked(hostB).empty());
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "b-tok");
  EXPECT_EQ(probe(), "none") << "X's record, logged out, still refuses the token it left";
  EXPECT_EQ(probeSession(server, hostB, [&] { return run({"api", "/api/v1/probe"}, std::nullopt, inY); }),
            "B corvane-token=b-tok");
}

// A record that logged out keeps its host but names no token: a token
// another directory stores later under the name never goes to that host,
// and the record's next logout leaves it alone.
TEST_F(twoHostLogin, ALoggedOutRecordTakesNoTokenStoredLater) {
  const EnvOverrides inY = {{"CORVI_CONFIG_DIR", sandbox.path("cfg-y")}};
  loggedInOnA();
  ASSERT_EQ(run({"logout"}).exitCode, 0);
  ASSERT_EQ(loginTo(hostB, inY).exitCode, 0);
  EXPECT_EQ(probe(), "none");
  server.clearRequests();
  hostB.clearRequests();
  RunResult out = run({"logout"});
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_TRUE(revoked(server).empty());
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "b-tok");
}

// Configuration directories X and Y share the keyring's entry of
// `default`. X's `default` names its own session on A ("a-tok"); Y's login
// to A replaces the entry with "a-new". X's `profiles use stage`, whose
// source has no token and lies on B, leaves Y's session alone (X's record
// did not name it) and names no token itself: when Y logs in again, X
// never sends Y's token to B, and X's logout neither revokes it there nor
// clears it.
TEST_F(twoHostLogin, UseOfATokenlessSourceLeavesAnotherDirectorysSessionAlone) {
  const EnvOverrides inY = {{"CORVI_CONFIG_DIR", sandbox.path("cfg-y")}};
  auto probeY = [&] { return probeSession(server, hostB, [&] { return run({"api", "/api/v1/probe"}, std::nullopt, inY); }); };
  loggedInOnA();
  writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() +
              R"(","tokenSha256":")" + sha256Hex("a-tok") + R"("},"stage":{"baseUrl":")" + hostB.url() + R"("}}})");
  ASSERT_EQ(loginTo(server, inY).exitCode, 0);

  RunResult use = run({"profiles", "use", "stage"});
  ASSERT_EQ(use.exitCode, 0) << use.err;
  EXPECT_EQ(use.out, "Default profile updated from stage\nTarget: default\nToken: not available\n");
  EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex(""));
  EXPECT_EQ(probeY(), "A corvane-token=a-new");

  ASSERT_EQ(loginTo(server, inY).exitCode, 0);
  EXPECT_EQ(probe(), "none");
  RunResult out = run({"logout"});
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_TRUE(revoked(hostB).empty());
  EXPECT_TRUE(revoked(server).empty());
  EXPECT_EQ(probeY(), "A corvane-token=a-new");
}

// A logout with the keyring turned off (over ssh, say) cannot reach the
// keyring's session: the record keeps naming it, so once the keyring is
// back on the session is the record's again, and a logout ends it.
TEST_F(twoHostLogin, ALogoutWithTheKeyringOffLeavesTheKeyringsSessionToTheRecord) {
  loggedInOnA();
  tools.clearInvocations();
  RunResult off = run({"logout"}, std::nullopt, {{"CORVI_DISABLE_SECRET_TOOL", "1"}});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(off.out, "Logged out profile default\n");
  EXPECT_TRUE(tools.invocations("secret-tool").empty());
  EXPECT_TRUE(revoked(server).empty());
  auto record = config()["profiles"]["default"];
  EXPECT_EQ(record["tokenSha256"], sha256Hex("a-tok"));
  EXPECT_FALSE(record.contains("cookieName"));

  EXPECT_EQ(probe(), "A corvane-token=a-tok");
  RunResult on = run({"logout"});
  EXPECT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(revoked(server), std::vector<std::string>{R"({"sessionToken":"a-tok"})"});
  EXPECT_FALSE(tools.keyringSecret(kDefaultEntry).has_value());
  EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex(""));
}

// Where logout keeps the token: the keyring, or the encrypted files (in
// the configuration directory), with the token revoked and the part of
// the error the read-only directory gives; %s stands for the token file.
struct tokenStore {
  const char* name;
  bool files;  // the encrypted files, else the keyring
  const char* revokedToken;
  const char* err;
};
void PrintTo(const tokenStore& c, std::ostream* os) { *os << c.name; }

struct twoHostTokenStore : twoHostLogin, ::testing::WithParamInterface<tokenStore> {};

// On a read-only configuration directory logout keeps its order: it
// revokes and removes the token, then fails to save config.json. Token
// files lie in that directory: their removal fails first, after the
// revocation, and config.json stays as it was.
TEST_P(twoHostTokenStore, LogoutOnAReadOnlyConfigurationDirectoryRevokesAndRemovesFirst) {
  const tokenStore& c = GetParam();
  const EnvOverrides env =
      c.files ? EnvOverrides{{"CORVI_DISABLE_SECRET_TOOL", "1"}, {"CORVI_STORE_KEY", "k"}} : EnvOverrides{};
  const std::string tokenFile = configDir() + "/tokens/ZGVmYXVsdA.json";  // base64url("default")
  std::string err = c.err;
  if (const auto at = err.find("%s"); at != std::string::npos) err.replace(at, 2, tokenFile);
  loggedInOnA();
  if (c.files) {
    removeAll(configDir());
    ASSERT_EQ(loginTo(server, env).exitCode, 0);
    server.clearRequests();
  }
  const auto before = readConfig();
  auto r = runWithReadOnlyDir(sandbox, options({"logout"}, std::nullopt, env), configDir());
  if (!r) GTEST_SKIP() << "no mount namespace can be made here";
  ASSERT_TRUE(setUpRan(*r));
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->out, "");
  EXPECT_NE(r->err.find(err), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("read-only file system"), std::string::npos) << r->err;
  EXPECT_EQ(revoked(server), std::vector<std::string>{R"({"sessionToken":")" + std::string(c.revokedToken) + "\"}"});
  EXPECT_EQ(readConfig(), before);
  if (c.files) {
    EXPECT_TRUE(fileExists(tokenFile));
  } else {
    EXPECT_FALSE(tools.keyringSecret(kDefaultEntry).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, twoHostTokenStore,
    ::testing::Values(tokenStore{"Keyring", false, "a-tok", "cannot protect corvi config directory"},
                      tokenStore{"EncryptedFiles", true, "a-new",
                                 "fatal: the stored session of profile `default` could not be removed from "
                                 "encrypted-file: remove %s: read-only file system\n"}),
    [](const ::testing::TestParamInfo<tokenStore>& info) { return std::string(info.param.name); });

// Ctrl-C reaches a logout during its clear: the clear ends and config.json
// is saved before the signal acts, so no clear outlives the run to remove
// a token a later login stores.
TEST_F(twoHostLogin, ACtrlCDuringLogoutsClearActsAfterTheSave) {
  loggedInOnA();
  tools.setKeyringFaults({.changeInterruptsGroup = true});
  RunResult out = run({"logout"});
  expectEnding(out, SIGINT, "");
  EXPECT_EQ(revoked(server), std::vector<std::string>{R"({"sessionToken":"a-tok"})"});
  EXPECT_FALSE(tools.keyringSecret(kDefaultEntry).has_value());
  EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex(""));
  ASSERT_EQ(loginTo(hostB).exitCode, 0);
  EXPECT_EQ(probe(), "B corvane-token=b-tok");
}

// A request that races a move: `api` has read config.json (A) when its
// keyring lookup waits while another run moves `default` to B. The token
// it then finds is B's, which A's record does not name: nothing is sent.
TEST_F(twoHostLogin, ARequestRacingAMoveNeverSendsTheOtherHostsToken) {
  loggedInOnA();
  RunResult moved;
  RunResult request = runWhileItsLookupWaits({"api", "/api/v1/probe"}, [&] { moved = loginTo(hostB); });
  EXPECT_EQ(moved.exitCode, 0) << moved.err;
  EXPECT_EQ(request.exitCode, 1);
  EXPECT_NE(request.err.find("session token not available"), std::string::npos) << request.err;
  EXPECT_TRUE(server.requests("GET", "/api/v1/probe").empty());
  EXPECT_EQ(probe(), "B corvane-token=b-tok");
}

// `logout` holds config.json's lock from its load to its save: a login
// beside it waits, and the session it stores is neither removed nor lost.
TEST_F(twoHostLogin, LogoutBesideALoginTakesTurns) {
  loggedInOnA();
  RunResult in;
  std::atomic<bool> loggedIn{false};
  std::thread login;
  RunResult out = runWhileItsLookupWaits({"logout"}, [&] {
    login = std::thread([&] {
      in = loginTo(hostB);
      loggedIn = true;
    });
    // A login that nothing holds back is done long before this.
    for (int i = 0; i < 150 && !loggedIn; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  login.join();
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(in.exitCode, 0) << in.err;
  EXPECT_EQ(revoked(server), std::vector<std::string>{R"({"sessionToken":"a-tok"})"});
  EXPECT_TRUE(revoked(hostB).empty());
  EXPECT_EQ(probe(), "B corvane-token=b-tok");
}

// With the keyring off, `default` moved to B in encrypted files; the
// keyring still holds A's session. Turned back on, the keyring's token is
// not the one B's record names: it goes nowhere, and logout leaves it,
// revoking and removing only B's own token file.
TEST_F(twoHostLogin, TurningTheKeyringBackOnNeverSendsItsStaleToken) {
  const EnvOverrides files = {{"CORVI_DISABLE_SECRET_TOOL", "1"}, {"CORVI_STORE_KEY", "k"}};
  ASSERT_EQ(loginTo(server).exitCode, 0);
  ASSERT_EQ(loginTo(hostB, files).exitCode, 0);
  EXPECT_EQ(probe(), "none");
  hostB.clearRequests();
  RunResult who = run({"whoami"});
  EXPECT_NE(who.out.find("Session: not available"), std::string::npos) << who.out;
  EXPECT_EQ(hostB.requestCount(), 0u);

  RunResult out = run({"logout"}, std::nullopt, {{"CORVI_STORE_KEY", "k"}});
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(revoked(hostB), std::vector<std::string>{R"({"sessionToken":"b-tok"})"});
  EXPECT_TRUE(revoked(server).empty());
  EXPECT_FALSE(fileExists(configDir() + "/tokens/ZGVmYXVsdA.json"));  // base64url("default")
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "a-new");
  EXPECT_EQ(probe(), "none") << "B's record, logged out, still refuses the keyring's token";
}

// secret-tool reads a profile name such as "--help" as its own option (it
// prints its usage and exits 0): with the keyring in use such a name is
// refused before any request or call. Encrypted files take it as it is.
TEST_F(readyLogin, AProfileNameSecretToolWouldReadAsAnOptionIsRefused) {
  const std::vector<std::string> commands[] = {
      {"login", "--email", "a@b.c", "--password-stdin", "--host", server.url(), "--profile=--help"},
      {"logout", "--host", server.url(), "--profile=--help"},
      {"profiles", "use", "--", "--help"},
  };
  writeConfig(R"({"profiles":{"--help":{"baseUrl":")" + server.url() + R"("}}})");
  tools.putKeyringSecret({{"application", "corvi"}, {"profile", "--help"}}, "tok");
  for (const auto& args : commands) {
    SCOPED_TRACE(args.at(0));
    server.clearRequests();
    tools.clearInvocations();
    RunResult r = run(args, "pw");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "fatal: profile name `--help` starts with \"-\", which secret-tool would read as an option\n"
              "hint: choose a profile name that does not start with \"-\"\n");
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(tools.invocations("secret-tool").empty());
  }
  RunResult files = login("--help", {{"CORVI_DISABLE_SECRET_TOOL", "1"}, {"CORVI_STORE_KEY", "k1"}});
  EXPECT_EQ(files.exitCode, 0) << files.err;
  EXPECT_EQ(files.out, "Logged in to " + server.url() + " as profile --help using encrypted-file token storage\n");
}

// A keyring turned off is never run: not to look up, store or clear. Its
// entries stay where they are.
TEST_F(readyLogin, ATurnedOffKeyringIsNeverRun) {
  tools.putKeyringSecret(kDefaultEntry, "keyring-tok");
  env["CORVI_DISABLE_SECRET_TOOL"] = "1";
  env["CORVI_STORE_KEY"] = "k1";
  RunResult in = login("work");
  ASSERT_EQ(in.exitCode, 0) << in.err;
  EXPECT_EQ(in.out, "Logged in to " + server.url() + " as profile work using encrypted-file token storage\n");
  RunResult use = run({"profiles", "use", "work"});
  ASSERT_EQ(use.exitCode, 0) << use.err;
  EXPECT_EQ(use.out, "Default profile updated from work\nTarget: default\nToken: encrypted-file\n");
  RunResult out = run({"logout"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  // Without CORVI_STORE_KEY, nothing persistent at all.
  RunResult bare = run({"logout", "--profile", "work"}, std::nullopt, {{"CORVI_STORE_KEY", std::nullopt}});
  EXPECT_EQ(bare.exitCode, 1) << bare.err;
  EXPECT_TRUE(tools.invocations("secret-tool").empty());
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "keyring-tok");
}

// ---- browser handoff ----

struct browserLogin : sessionFixture {
  std::string verificationURL;

  browserLogin() {
    advertise(R"("auth.upstream_oidc_login","auth.headless.handoff")");
    verificationURL = server.url("/login#handoffChallengeId=ch-1&handoffVerificationSecret=0123456789abcdef");
  }
  // The pause before each poll (a second) is as long as the test server
  // keeps an idle connection: an answer that closes its connection sends no
  // poll down one the server is closing.
  static Response closing(Response r) {
    r.headers.emplace_back("Connection", "close");
    return r;
  }
  void onPoll(std::vector<Response> answers) {
    for (auto& a : answers) a = closing(std::move(a));
    server.onSequence("POST", "/api/v1/auth/handoff/poll", std::move(answers));
  }
  void startWith(const std::string& url) {
    std::string expires = base::formatRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(5));
    server.on("POST", "/api/v1/auth/handoff/start",
              closing(jsonResponse(200, R"({"state":"pending","challengeId":"ch-1","pollSecret":"ps-1","pairingCode":"123-456",
                "pollAfterSeconds":1,"expiresAt":")" + expires + R"(","verificationUrl":")" + url + "\"}")));
  }
  // Standard input is the terminal, so the browser may be opened.
  RunResult runOnTerminal() {
    PtyOptions pty = corviPtyOptions(sandbox, options({"login", "--host", server.url()}));
    pty.stdoutIsTerminal = false;
    pty.stderrIsTerminal = false;
    PtySession s(pty);
    return s.wait(std::chrono::seconds(20));
  }
};

TEST_F(browserLogin, OpensTheBrowserAndPollsUntilApproved) {
  startWith(verificationURL);
  onPoll({jsonResponse(200, R"({"state":"pending","challengeId":"ch-1"})"),
          jsonResponse(200, R"({"state":"pending","challengeId":"ch-1"})"),
          jsonResponse(200, R"({"state":"approved","challengeId":"ch-1","identityId":"id-1",
            "activeTenantId":"t-1","session":{"token":"hand-tok","expiresAt":"2030-01-01T00:00:00Z"}})")});
  RunResult r = runOnTerminal();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "Opened the Corvane login in your browser.\nConfirm pairing code: 123-456\n"
            "Waiting for browser confirmation...\n");
  EXPECT_EQ(r.out, "Logged in to " + server.url() + " as profile default using secret-tool token storage\n");

  auto opened = tools.invocations("xdg-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].argv, std::vector<std::string>{verificationURL});
  EXPECT_THAT(bodies("/api/v1/auth/handoff/start"),
              ElementsAre(R"({"deviceName":"corvi","devicePlatform":"linux","appVersion":"8.8.0"})"));
  std::string poll = R"({"challengeId":"ch-1","pollSecret":"ps-1"})";
  EXPECT_THAT(bodies("/api/v1/auth/handoff/poll"), ElementsAre(poll, poll, poll));
  EXPECT_TRUE(server.requests("POST", "/api/v1/auth/headless/login").empty());

  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "hand-tok");
  auto profile = config()["profiles"]["default"];
  EXPECT_EQ(profile["cookieName"], "corvane-token");
  EXPECT_EQ(profile["activeTenantId"], "t-1");
  EXPECT_EQ(profile["sessionState"], "ready_session");
}

// A parent that left SIGCHLD blocked passes that on: the browser opener's
// end leaves it pending, which is none of corvi's business. A login that
// then has to wait for config.json.lock (another run holds it for a
// second) waits, and completes.
TEST_F(browserLogin, StartedWithSIGCHLDBlockedItWaitsForTheLockAndCompletes) {
  if (findOnPath("perl").empty()) GTEST_SKIP() << "perl is missing";
  startWith(verificationURL);
  onPoll({jsonResponse(200, R"({"state":"approved","challengeId":"ch-1","identityId":"id-1",
            "activeTenantId":"t-1","session":{"token":"hand-tok","expiresAt":"2030-01-01T00:00:00Z"}})")});
  makeDirs(configDir(), 0700);
  const int lock = ::open((configPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  PtyOptions pty = corviPtyOptions(sandbox, options({"login", "--host", server.url()}));
  pty.stdoutIsTerminal = false;
  pty.stderrIsTerminal = false;
  pty.argv.insert(pty.argv.begin(), {findOnPath("perl"), "-MPOSIX", "-e",
                                     "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGCHLD)) or die; exec @ARGV or die"});
  PtySession s(pty);
  EXPECT_TRUE(reachedInTime([&] { return corviAwaitsLockOn(s.pid(), configPath() + ".lock"); }))
      << "the login never reached the lock";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::close(lock);
  RunResult r = s.wait(std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to " + server.url() + " as profile default using secret-tool token storage\n");
  EXPECT_EQ(tools.invocations("xdg-open").size(), 1u);
  EXPECT_TRUE(server.requests("POST", "/api/v1/auth/headless/logout").empty());
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "hand-tok");
  EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex("hand-tok"));
}

// The browser xdg-open starts is the user's, not a keyring call: it runs on
// after the login has ended, in the login's own process group. It ignores
// the hang-up the terminal sends that group as the login, which leads its
// session, ends: that one is the terminal's, not corvi's.
TEST_F(browserLogin, TheBrowserItOpensOutlivesTheLogin) {
  startWith(verificationURL);
  onPoll({jsonResponse(200, R"({"state":"approved","challengeId":"ch-1","identityId":"id-1",
            "activeTenantId":"t-1","session":{"token":"hand-tok","expiresAt":"2030-01-01T00:00:00Z"}})")});
  const std::string pidFile = sandbox.path("browser.pid");
  writeFile(tools.binDir() + "/xdg-open",
            "#!/bin/sh\n(trap '' HUP; exec /bin/sleep 30) </dev/null >/dev/null 2>&1 &\necho $! >" + pidFile + "\n",
            0755);
  RunResult r = runOnTerminal();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to " + server.url() + " as profile default using secret-tool token storage\n");
  const pid_t browser = pidIn(pidFile);
  ASSERT_GT(browser, 0);
  auto stat = readFile("/proc/" + std::to_string(browser) + "/stat");
  EXPECT_TRUE(stat && stat->find(") Z ") == std::string::npos) << "the browser was ended with the login";
  ::kill(browser, SIGKILL);
}

TEST_F(browserLogin, RefusesAVerificationURLOnAnotherOriginBeforeOpening) {
  FakeServer elsewhere;
  startWith(elsewhere.url("/login#handoffChallengeId=ch-1&handoffVerificationSecret=0123456789abcdef"));
  RunResult r = runOnTerminal();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "fatal: browser handoff verification URL must stay on the configured Corvane login origin\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(tools.invocations("xdg-open").empty());
  EXPECT_TRUE(server.requests("POST", "/api/v1/auth/handoff/poll").empty());
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  EXPECT_EQ(tools.keyringSize(), 0u);
}

// ---- logout ----

struct logoutFixture : sessionFixture {
  logoutFixture() {
    writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() +
                R"(","cookieName":"c","identityId":"i","activeTenantId":"t","sessionState":"ready_session",
                "sessionExpires":"2030-01-01T00:00:00Z","updatedAt":"2029-01-01T00:00:00Z"}}})");
    tools.putKeyringSecret(kDefaultEntry, "stored-tok");
  }
  void expectClearedLocally() {
    EXPECT_FALSE(tools.keyringSecret(kDefaultEntry).has_value());
    auto cfg = config();
    EXPECT_EQ(cfg["activeProfile"], "default");
    auto profile = cfg["profiles"]["default"];
    EXPECT_EQ(profile["baseUrl"], server.url());
    profile.erase("baseUrl");
    // The digest of the empty token: the record names no token now.
    EXPECT_EQ(profile["tokenSha256"], sha256Hex(""));
    profile.erase("tokenSha256");
    ASSERT_EQ(profile.size(), 1u) << profile.dump();
    EXPECT_NE(profile["updatedAt"], "2029-01-01T00:00:00Z");
  }
};

TEST_F(logoutFixture, RevokesThroughThePublishedOperationThenClears) {
  server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  RunResult r = run({"logout", "ignored-argument"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out profile default\n");
  EXPECT_THAT(bodies("/api/v1/auth/headless/logout"), ElementsAre(R"({"sessionToken":"stored-tok"})"));
  expectClearedLocally();
}

TEST_F(logoutFixture, AnEnvironmentTokenDoesNotLeaveTheStoredSessionValid) {
  server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  RunResult r = run({"logout"}, std::nullopt, {{"CORVI_TOKEN", "env-tok"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(bodies("/api/v1/auth/headless/logout"),
              ElementsAre(R"({"sessionToken":"env-tok"})", R"({"sessionToken":"stored-tok"})"));
  expectClearedLocally();
}

TEST_F(logoutFixture, ARefusedRevocationIsReportedAfterTheLocalClear) {
  server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(401, "null"));
  RunResult r = run({"logout"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("fatal: API request session was rejected\n"));
  EXPECT_EQ(r.out, "");
  expectClearedLocally();
}

TEST_F(logoutFixture, NothingChangesWithoutThePublishedOperation) {
  server.on("GET", "/api/v1/meta/entrypoints", jsonResponse(200, R"({"apiMajor":"v1","entrypoints":[]})"));
  std::string before = *readFile(configPath());
  RunResult r = run({"logout"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "fatal: discoverable endpoint \"auth.headless.logout\" missing; check /api/v1/meta/entrypoints\n");
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "stored-tok");
  EXPECT_EQ(*readFile(configPath()), before);
}

TEST_F(logoutFixture, RemovesTheProfilesLeftoverTokenTempFiles) {
  server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  // base64url("default") and base64url("other").
  const std::string mine = configDir() + "/tokens/.ZGVmYXVsdA.json.tmp-42";
  const std::string others = configDir() + "/tokens/.b3RoZXI.json.tmp-42";
  writeFile(mine, "{", 0600);
  writeFile(others, "{", 0600);
  RunResult r = run({"logout"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fileExists(mine));
  EXPECT_TRUE(fileExists(others));
}

// A session logout can neither read nor remove stays live on the server:
// nothing is revoked, removed or cleared, and no "Logged out" is printed.
// A lookup that outlived its limit (an unlock prompt answered late), or
// that a signal ended, told nothing either.
TEST_F(logoutFixture, AStoredSessionItCannotReachStopsItBeforeAnyChange) {
  const std::string tokenFile = configDir() + "/tokens/ZGVmYXVsdA.json";  // base64url("default")
  struct testCase {
    std::string name;
    EnvOverrides env;
    bool withTokenFile;
    bool lockedKeyring;
    std::string err;
    double lookupDelay = 0;
    int lookupEndedBy = 0;
  };
  const std::string again = "run `corvi logout` again\n";
  const testCase cases[] = {
      {"token file without CORVI_STORE_KEY", {{"CORVI_DISABLE_SECRET_TOOL", "1"}}, true, false,
       "fatal: profile `default` holds a stored session in a token file that cannot be read or removed without "
       "CORVI_STORE_KEY; nothing was changed\n"
       "hint: set CORVI_STORE_KEY to the key it was stored with and " + again},
      {"token file behind the keyring in use, without CORVI_STORE_KEY", {}, true, false,
       "fatal: profile `default` holds a stored session in a token file that cannot be read or removed without "
       "CORVI_STORE_KEY; nothing was changed\n"
       "hint: set CORVI_STORE_KEY to the key it was stored with and " + again},
      {"locked keyring", {}, false, true,
       "fatal: the stored session of profile `default` could not be removed from secret-tool: secret-tool clear "
       "failed\n"
       "hint: unlock the keyring and " + again},
      {"a lookup past its limit", {}, false, false,
       "fatal: secret-tool lookup timed out\n"
       "hint: unlock the keyring and " + again,
       8},
      {"a lookup ended by a signal", {}, false, false,
       "fatal: secret-tool lookup was ended by signal: terminated\n"
       "hint: unlock the keyring and " + again,
       0, SIGTERM},
  };
  server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  const std::string before = *readFile(configPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeAll(configDir() + "/tokens");
    if (c.withTokenFile) writeFile(tokenFile, "{}", 0600);
    tools.setKeyringFailing(c.lockedKeyring);
    tools.setKeyringFaults({.nextLookupDelay = c.lookupDelay, .nextLookupEndedBy = c.lookupEndedBy});
    RunResult r = run({"logout"}, std::nullopt, c.env);
    tools.setKeyringFailing(false);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(fileExists(tokenFile), c.withTokenFile);
    EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "stored-tok");
    EXPECT_EQ(*readFile(configPath()), before);
  }
}

// Under nohup a hang-up goes to the whole group, the keyring's lookup
// included, which ignores it as corvi does: it answers, and the session is
// revoked. Never "Logged out" with the session live.
TEST_F(logoutFixture, AHangUpUnderNohupEndsNeitherLogoutNorItsLookup) {
  server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  tools.setKeyringFaults({.nextLookupHangsUpGroup = true});
  RunOptions opts = options({"logout"});
  opts.args.insert(opts.args.begin(), {"-c", "trap '' HUP && exec \"$0\" \"$@\"", corviBinary()});
  opts.program = "/bin/sh";
  RunResult r = runCorvi(sandbox, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out profile default\n");
  EXPECT_THAT(bodies("/api/v1/auth/headless/logout"), ElementsAre(R"({"sessionToken":"stored-tok"})"));
  expectClearedLocally();
}

TEST_F(logoutFixture, WithoutATokenTheServerIsNotAsked) {
  RunResult r = run({"logout", "--host", "http://127.0.0.1:1", "--profile", "fresh"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out profile fresh\n");
  EXPECT_EQ(server.requestCount(), 0u);
  auto fresh = config()["profiles"]["fresh"];
  EXPECT_EQ(fresh["baseUrl"], "");
  EXPECT_EQ(fresh["tokenSha256"], sha256Hex(""));
  EXPECT_EQ(fresh.size(), 3u);
  EXPECT_EQ(config()["activeProfile"], "default");
}

// A logout that has no host fails before anything is written: a mistyped
// --config-dir is not made for the lock.
TEST_F(logoutFixture, WithoutAHostNothingIsWritten) {
  const std::string typo = sandbox.path("typo/deep/dir");
  RunResult r = run({"--config-dir", typo, "logout"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no Corvane host configured"), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(sandbox.path("typo")));
}

// ---- a keyring call never outlives its run ----


// A login at B (its store), a `profiles use` of a source at B (its store
// of `default`'s copy) or a logout at A (its clear) ended by a signal corvi
// does not hold (SIGKILL, SIGUSR1 at its default) while the keyring call
// runs, then a login at A. The call ends with the run, within its own
// 5-second bound, however long it would have taken, and so does whatever a
// wrapper in its place started in its process group, with the lock's
// descriptor or without it; where its change is made by a process that
// left the group (a session of its own), that process holds
// config.json.lock until it is done, and the login waits for it. Either way
// nothing of the cut run changes the keyring after the login: the keyring
// holds the login's token, its record names it, and whoami uses it.
TEST_F(twoHostLogin, AKeyringCallNeverChangesTheKeyringAfterItsRunEnded) {
  server.on("GET", "/api/v1/auth/permissions", jsonResponse(200, R"({"scopes":[]})"));
  const std::string pidFile = sandbox.path("cut.pid");
  enum cutRun { loginAtB, useOfB, logoutAtA };
  struct cutCase {
    std::string name;
    cutRun what;
    int signal;
    double seconds;  // how long the call takes to make its change
    StandInPrograms::ChangeBy by = StandInPrograms::ChangeBy::itself;
  };
  using by = StandInPrograms::ChangeBy;
  const cutCase cases[] = {
      {"login's store, SIGKILL", loginAtB, SIGKILL, 4},
      {"login's store, SIGUSR1", loginAtB, SIGUSR1, 4},
      {"logout's clear, SIGKILL", logoutAtA, SIGKILL, 4},
      {"logout's clear, SIGUSR1", logoutAtA, SIGUSR1, 4},
      {"use's store, SIGKILL", useOfB, SIGKILL, 4},
      {"a 30-second store, SIGKILL", loginAtB, SIGKILL, 30},
      {"login's store by a wrapper's program, SIGKILL", loginAtB, SIGKILL, 4, by::childInGroup},
      {"logout's clear by a wrapper's program, SIGUSR1", logoutAtA, SIGUSR1, 4, by::childInGroup},
      {"login's store by a wrapper's program without the lock, SIGKILL", loginAtB, SIGKILL, 4,
       by::childWithoutDescriptors},
      {"logout's clear by a wrapper's background job, SIGKILL", logoutAtA, SIGKILL, 4, by::backgroundJob},
      {"login's store by a wrapper's program in a session of its own, SIGKILL", loginAtB, SIGKILL, 3,
       by::childInOwnSession},
      {"logout's clear by a wrapper's program in a session of its own, SIGUSR1", logoutAtA, SIGUSR1, 3,
       by::childInOwnSession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loggedInOnA();
    tools.clearInvocations();
    const std::string verb = c.what == logoutAtA ? "clear" : "store";
    if (c.what == logoutAtA) {
      tools.setKeyringFaults({.nextClearDelay = c.seconds, .delayedChangeBy = c.by});
    } else {
      tools.setKeyringFaults({.nextStoreDelay = c.seconds, .delayedChangeBy = c.by});
    }
    // Only what left the call's group outlives the run, with the lock.
    const bool outlivesRun = c.by == by::childInOwnSession;
    RunOptions opts = options({"logout"});
    if (c.what == loginAtB) {
      opts = options({"login", "--email", "a@b.c", "--password-stdin", "--host", hostB.url()}, "pw");
    } else if (c.what == useOfB) {
      writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() +
                  R"(","tokenSha256":")" + sha256Hex("a-tok") + R"("},"src":{"baseUrl":")" + hostB.url() +
                  R"(","tokenSha256":")" + sha256Hex("b-tok") + R"("}}})");
      tools.putKeyringSecret({{"application", "corvi"}, {"profile", "src"}}, "b-tok");
      opts = options({"profiles", "use", "src"});
    }
    removeAll(pidFile);
    opts.args.insert(opts.args.begin(),
                     {"-c", "echo $$ >\"$1\" && shift && exec \"$@\"", "sh", pidFile, corviBinary()});
    opts.program = "/bin/sh";
    // The cut call, as the stand-in recorded it: the first of its verb.
    auto cutCall = [&]() -> std::optional<Invocation> {
      for (auto& call : tools.invocations("secret-tool")) {
        if (call.argv.at(0) == verb) return call;
      }
      return std::nullopt;
    };
    RunResult cut;
    std::thread cutRun([&] { cut = runCorvi(sandbox, opts); });
    std::optional<Invocation> call;
    EXPECT_TRUE(reachedInTime([&] { return (call = cutCall()).has_value() && call->changeBegun; }))
        << "no " << verb << " came";
    const pid_t pid = pidIn(pidFile);
    EXPECT_GT(pid, 0);
    if (call && pid > 0) ::kill(pid, c.signal);
    cutRun.join();
    if (!call || pid <= 0) continue;
    EXPECT_EQ(cut.termSignal, c.signal) << cut.err;
    // Polled, as the call's end is the kernel's, not ours; within its bound.
    const Invocation cutNow = cutCall().value();
    for (std::size_t each = 0; each < cutNow.pids.size(); ++each) {
      if (outlivesRun && each > 0) continue;
      bool gone = false;
      for (int i = 0; i < 500 && !(gone = cutNow.processEnded(each)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(gone) << cutNow.pids[each] << ": the keyring call outlived its run past its bound";
    }

    RunResult again = loginTo(server);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "Logged in to " + server.url() + " as profile default using secret-tool token storage\n");
    // Every process of the cut call has ended by now (the login waited for
    // one that held the lock): nothing of it can come later.
    const Invocation cutLater = cutCall().value();
    for (std::size_t each = 0; each < cutLater.pids.size(); ++each) {
      EXPECT_TRUE(reachedInTime([&] { return cutLater.processEnded(each); })) << cutLater.pids[each];
    }
    EXPECT_EQ(cutCall().value().changed, outlivesRun) << "a change cut short by the run's end was made";
    EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "a-new");
    EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex("a-new"));
    server.clearRequests();
    RunResult who = run({"whoami"});
    EXPECT_EQ(who.exitCode, 0) << who.err;
    EXPECT_EQ(who.out, "Profile: default\nHost: " + server.url() + "\nSession: accepted\n");
    auto asked = server.requests("GET", "/api/v1/auth/permissions");
    EXPECT_EQ(asked.size(), 1u);
    if (!asked.empty()) { EXPECT_EQ(asked[0].header("Cookie"), "corvane-token=a-new"); }
  }
}

// A wrapper in front of secret-tool whose store outlives its own end. In
// its process group (a background job, the wrapper's answer 0 given at
// once) the job is part of the call: waited for within the 5-second bound,
// so "Logged in" comes only once it has stored, and past the bound ended
// with the rest of the group, the store failed and the session revoked,
// nothing stored later. In a session of its own it is beyond the call and
// the group's end: it holds config.json.lock while it runs, so the next
// login waits for it, says what it waits for, and stores last. That one
// stores once the test lets it, a while after the login began to wait.
TEST_F(twoHostLogin, AWrappersLateStoreIsPartOfTheCallOrHoldsTheLock) {
  using by = StandInPrograms::ChangeBy;
  server.on("GET", "/api/v1/auth/permissions", jsonResponse(200, R"({"scopes":[]})"));
  const std::string gate = sandbox.path("store-gate");
  const std::string pidFile = sandbox.path("login.pid");
  struct wrapperCase {
    std::string name;
    by changeBy;
    double seconds;    // how long after the call began the store lands, or waits for its gate
    bool withinBound;  // the store lands within the call's bound
    std::string hint;  // of the failed store past the bound
  };
  const std::string noAnswerInTime =
      "hint: secret-tool gave no answer within its 5-second limit (an unlock prompt nobody answered, say); unlock "
      "the keyring and run the command again\n";
  const wrapperCase cases[] = {
      {"a background job done within the bound", by::backgroundJob, 1, true, ""},
      // The wrapper answered 0 at once, and the keyring shows the job, cut
      // at the limit, had not stored: no answer within the limit either.
      {"a background job past the bound", by::backgroundJob, 8, false, noAnswerInTime},
      // The wrapper waits for its program: no answer within the limit.
      {"a program in a session of its own past the bound", by::childInOwnSession, 0.1, false, noAnswerInTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loggedInOnA();
    tools.clearInvocations();
    const bool gated = c.changeBy == by::childInOwnSession;
    removeAll(gate);
    tools.setKeyringFaults({.nextStoreDelay = c.seconds,
                            .delayedChangeBy = c.changeBy,
                            .delayedChangeWaitsFor = gated ? gate : ""});
    auto store = [&]() -> Invocation {
      for (auto& call : tools.invocations("secret-tool")) {
        if (call.argv.at(0) == "store") return call;
      }
      return {};
    };
    RunResult atB = loginTo(hostB);
    if (c.withinBound) {
      EXPECT_EQ(atB.exitCode, 0) << atB.err;
      EXPECT_EQ(atB.out, "Logged in to " + hostB.url() + " as profile default using secret-tool token storage\n");
      EXPECT_TRUE(store().changed) << "claimed stored before the wrapper's job had stored";
      EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "b-tok");
      EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex("b-tok"));
      EXPECT_TRUE(revoked(hostB).empty());
      continue;
    }
    EXPECT_EQ(atB.exitCode, 1);
    EXPECT_EQ(atB.out, "");
    EXPECT_EQ(atB.err, "fatal: secret-tool store failed\n" + c.hint);
    EXPECT_EQ(revoked(hostB), std::vector<std::string>{R"({"sessionToken":"b-tok"})"});
    EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex("a-tok"));

    RunOptions toA = options({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw");
    removeAll(pidFile);
    removeAll(sandbox.path("stderr"));
    watchedStderr errA(sandbox.path("stderr"));
    errA.startArgs(toA, pidFile);
    RunResult atA;
    std::thread loginAtA([&] { atA = runCorvi(sandbox, toA); });
    if (gated) {
      // Once the login says what it waits for, the leftover stores and ends.
      EXPECT_TRUE(errA.waitFor("Waiting for the lock")) << "the login never said it waits for the lock";
      writeFile(gate, "");
    }
    loginAtA.join();
    atA.err = errA.text();
    EXPECT_EQ(atA.exitCode, 0) << atA.err;
    EXPECT_EQ(atA.out, "Logged in to " + server.url() + " as profile default using secret-tool token storage\n");
    const Invocation stored = store();  // the wrapper, then its program
    const std::vector<int>& pids = stored.pids;
    ASSERT_EQ(pids.size(), 2u);
    if (gated) {
      EXPECT_EQ(atA.err, "Waiting for the lock on " + configPath() + ".lock (held by process " +
                             std::to_string(pids[1]) + ", late-change)...\n");
    } else {
      EXPECT_EQ(atA.err, "");
    }
    for (std::size_t each = 0; each < pids.size(); ++each) {
      EXPECT_TRUE(reachedInTime([&] { return stored.processEnded(each); })) << pids[each];
    }
    EXPECT_EQ(store().changed, c.changeBy == by::childInOwnSession);
    EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "a-new");
    EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex("a-new"));
    RunResult who = run({"whoami"});
    EXPECT_EQ(who.out, "Profile: default\nHost: " + server.url() + "\nSession: accepted\n") << who.err;
  }
}

// A login that waits for config.json.lock says, after a second, what it
// waits for: the lock's path and the process that holds it (flock(1),
// which holds it for a command, or a program that named itself), on
// standard error, once, with no control character of the holder's name.
// Its output and its end are a login's.
TEST_F(twoHostLogin, AWaitForTheLockSaysWhatItWaitsFor) {
  const std::string lockPath = configPath() + ".lock";
  const std::string pidFile = sandbox.path("login.pid");
  struct holderCase {
    std::string name;
    std::vector<std::string> argv;
    std::string shownAs;
  };
  const holderCase cases[] = {
      {"flock", {"/usr/bin/flock", "-o", lockPath, "/bin/sleep", "30"}, "flock"},
      {"a name with a line feed and an escape",
       {"/usr/bin/python3", "-c",
        "import ctypes, fcntl, os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "ctypes.CDLL(None).prctl(15, b'two\\nlines\\x1b', 0, 0, 0)\n"  // PR_SET_NAME
        "time.sleep(30)\n",
        lockPath},
       "two\xef\xbf\xbdlines\xef\xbf\xbd"},
      // U+0085 encoded, and 0x9B alone, which an 8-bit terminal reads as CSI.
      {"a name with C1 controls",
       {"/usr/bin/python3", "-c",
        "import ctypes, fcntl, os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "ctypes.CDLL(None).prctl(15, b'c1\\xc2\\x85\\x9bx', 0, 0, 0)\n"
        "time.sleep(30)\n",
        lockPath},
       "c1\xef\xbf\xbd\xef\xbf\xbdx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loggedInOnA();
    std::vector<std::string> argv = c.argv;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t holder = -1;
    ASSERT_EQ(::posix_spawn(&holder, argv[0].c_str(), nullptr, &attr, args.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    // A try of our own that succeeds is undone at once by its close; the
    // holder names itself once it holds the lock.
    EXPECT_TRUE(reachedInTime([&] {
      const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      const auto comm = readFile("/proc/" + std::to_string(holder) + "/comm");
      return held && comm && comm->find("python") == std::string::npos;
    })) << "the holder never took the lock";

    RunOptions opts = options({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw");
    removeAll(pidFile);
    removeAll(sandbox.path("stderr"));
    watchedStderr err(sandbox.path("stderr"));
    err.startArgs(opts, pidFile);
    RunResult r;
    std::thread login([&] { r = runCorvi(sandbox, opts); });
    // Once the line is written, the holder lets go.
    EXPECT_TRUE(err.waitFor("...\n")) << "the login never said it waits for the lock";
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    login.join();
    r.err = err.text();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Logged in to " + server.url() + " as profile default using secret-tool token storage\n");
    EXPECT_EQ(r.err, "Waiting for the lock on " + lockPath + " (held by process " + std::to_string(holder) + ", " +
                         c.shownAs + ")...\n");
    EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "a-new");
  }
}

// A wrapper that runs secret-tool and then leaves an idle job in its group
// (a logger, a notifier): the job is ended with the rest of the group, at
// a store's or clear's bound, where only the keyring can tell whether the
// change landed, which it did; a lookup is over once secret-tool answered.
// So the second login stores, logout removes, and whoami answers at once.
TEST_F(twoHostLogin, AWrapperThatLeavesAnIdleJobIsJudgedByWhatTheKeyringHolds) {
  server.on("GET", "/api/v1/auth/permissions", jsonResponse(200, R"({"scopes":[]})"));
  loggedInOnA();
  tools.wrapSecretTool(R"("$REAL" "$@"
answered=$?
( sleep 8 ) &
exit $answered)");
  RunResult who = run({"whoami"});
  EXPECT_EQ(who.out, "Profile: default\nHost: " + server.url() + "\nSession: accepted\n") << who.err;

  RunResult atB = loginTo(hostB);
  EXPECT_EQ(atB.exitCode, 0) << atB.err;
  EXPECT_EQ(atB.out, "Logged in to " + hostB.url() + " as profile default using secret-tool token storage\n");
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "b-tok");
  EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex("b-tok"));
  EXPECT_TRUE(revoked(hostB).empty());

  RunResult out = run({"logout"});
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out profile default\n");
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), std::nullopt);
  EXPECT_EQ(revoked(hostB), std::vector<std::string>{R"({"sessionToken":"b-tok"})"});
}

// A wrapper that asks for an unlock password on the terminal, as a
// background job of corvi's would be stopped for (SIGTTOU at its stty,
// SIGTTIN at its read): in the foreground corvi gives it the terminal for
// the call, lookup and clear alike, and takes it back after each; in the
// background the call fails at once, saying why, and nothing changes.
// Should corvi be killed while the call has the terminal, the terminal
// goes back to corvi's group all the same (here a script's, which reads it
// once it has it).
TEST_F(twoHostLogin, AWrapperThatAsksOnTheTerminalGetsIt) {
  server.on("GET", "/api/v1/auth/permissions", jsonResponse(200, R"({"scopes":[]})"));
  loggedInOnA();
  tools.wrapSecretTool(kTerminalPromptWrapper);
  auto onTheTerminal = [&](std::vector<std::string> args, bool foreground) {
    PtyOptions opts = corviPtyOptions(sandbox, options(std::move(args)));
    opts.stdoutIsTerminal = false;
    opts.stderrIsTerminal = false;
    opts.foreground = foreground;
    return opts;
  };
  {
    PtySession whoami(onTheTerminal({"whoami"}, true));
    ASSERT_TRUE(whoami.expect("Keyring password: "));
    EXPECT_TRUE(whoami.waitForEcho(false));
    whoami.send("open\n");
    RunResult r = whoami.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Profile: default\nHost: " + server.url() + "\nSession: accepted\n");
  }
  {
    PtySession logout(onTheTerminal({"logout"}, false));
    RunResult r = logout.wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "fatal: secret-tool lookup stopped to use the terminal, which corvi cannot give it from the background\n"
              "hint: run `corvi logout` again in the foreground of the terminal\n");
    EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "a-tok");
    EXPECT_TRUE(revoked(server).empty());
  }
  {
    PtySession logout(onTheTerminal({"logout"}, true));
    for (const char* call : {"lookup", "clear"}) {
      SCOPED_TRACE(call);
      ASSERT_TRUE(logout.expect("Keyring password: "));
      logout.send("open\n");
    }
    RunResult r = logout.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Logged out profile default\n");
    EXPECT_EQ(tools.keyringSecret(kDefaultEntry), std::nullopt);
    EXPECT_EQ(revoked(server), std::vector<std::string>{R"({"sessionToken":"a-tok"})"});
  }
  {
    const std::string corviPid = sandbox.path("corvi.pid");
    // The keeper sees corvi's end as the script does: the script waits (5 s
    // at most) until the terminal is its group's again, then reads it.
    const std::string waitForTerminal =
        "i=0; while [ $i -lt 100 ]; do read -r st </proc/$$/stat; set -- $st; [ \"$8\" = $$ ] && break; "
        "/bin/sleep 0.05; i=$((i+1)); done";
    RunOptions script = options({"-c",
                                 "\"$@\"; " + waitForTerminal +
                                     "; echo after $8; read -r line </dev/tty && echo \"read $line\" || echo \"no read: $?\"",
                                 "sh", corviBinary(), "whoami"},
                                std::nullopt, {{"PID_NOTE", corviPid}});
    script.program = "/bin/sh";
    PtySession killed(corviPtyOptions(sandbox, script));
    ASSERT_TRUE(killed.expect("Keyring password: "));
    ::kill(pidIn(corviPid), SIGKILL);
    ASSERT_TRUE(killed.expect("after"));
    killed.send("back\n");
    EXPECT_TRUE(killed.expect("read back")) << "the terminal stayed with the call's ended group:\n"
                                             << killed.terminalOutput();
    killed.wait();
  }
}

// A login whose standard error is a pipe nobody reads any more, while
// another run holds config.json.lock: the line that says what it waits for
// meets the broken pipe after the server issued the session. The run ends
// as a broken pipe ends it, but only once the session is stored and named.
// The pipe is a FIFO whose buffer the test filled, so the line's write
// waits until the test, seeing it wait, lets go of the pipe, and only then
// of the lock.
TEST_F(twoHostLogin, ALoginWhoseStandardErrorLostItsReaderStoresItsSessionFirst) {
  loggedInOnA();
  const std::string lockPath = configPath() + ".lock";
  std::vector<std::string> argv = {"/usr/bin/flock", "-o", lockPath, "/bin/sleep", "60"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // In a group of its own, so that its sleep goes with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t holder = -1;
  ASSERT_EQ(::posix_spawn(&holder, argv[0].c_str(), nullptr, &attr, args.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  EXPECT_TRUE(reachedInTime([&] {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  })) << "flock never took the lock";

  const std::string pidFile = sandbox.path("login.pid");
  RunOptions opts = options({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw");
  watchedStderr err(sandbox.path("stderr"));
  err.startArgs(opts, pidFile);
  err.fill();
  RunResult r;
  std::thread login([&] { r = runCorvi(sandbox, opts); });
  // The run writes to its standard error (the write system call, 1, on
  // descriptor 2) and waits for room there.
  EXPECT_TRUE(reachedInTime([&] {
    const pid_t pid = pidIn(pidFile);
    const auto call = readFile("/proc/" + std::to_string(pid) + "/syscall");
    return pid > 0 && runsCorvi(pid) && call && call->starts_with("1 0x2 ");
  })) << "the login never wrote the line that says what it waits for";
  err.leave();
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  login.join();
  EXPECT_EQ(r.termSignal, SIGPIPE) << r.err;
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "a-new");
  EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex("a-new"));
  EXPECT_TRUE(revoked(server).empty());
}

// A wrapper hands the store to a program whose main thread ends while
// another thread stores two seconds later: that process still runs,
// though the kernel shows its leader as a zombie, so the call waits for it
// and "Logged in" comes only once the token is stored.
TEST_F(twoHostLogin, AStoreFromAThreadOfAProcessWhoseMainThreadEndedIsPartOfTheCall) {
  loggedInOnA();
  tools.wrapSecretTool(R"([ "$1" = store ] || exec "$REAL" "$@"
"$LONE_THREAD" 2 "$REAL" "$@")");
  RunResult atB = loginTo(hostB);
  EXPECT_EQ(atB.exitCode, 0) << atB.err;
  EXPECT_EQ(atB.out, "Logged in to " + hostB.url() + " as profile default using secret-tool token storage\n");
  EXPECT_EQ(tools.keyringSecret(kDefaultEntry), "b-tok") << "claimed stored before the thread had stored";
  EXPECT_EQ(config()["profiles"]["default"]["tokenSha256"], sha256Hex("b-tok"));
}

}  // namespace
}  // namespace corvi::testsupport
