// The `discovery` command and the TLS hints of the public discovery reads,
// against the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// Checks what `discovery` prints as text and as JSON, how it fails, and how `--web` hands the
// address to a browser opener instead of fetching it. The plain fixture covers these, while the
// TLS one shows how `discovery`, `login` and `logout` each explain a certificate they cannot
// verify. Both serve this body, which names the API major `v2`. The zero request counts hold only
// because they are taken before a run that fetches, or in a test that has none.
const char* const kDiscoveryBody =
    R"({"meta":{"status":200},"data":{"apiMajor":"v2","serverVersion":"9.1.0","builtAt":"2030-01-02T03:04:05Z",)"
    R"("capabilities":["auth.headless.login","openapi.privacy"]}})";

struct Discovery : corviProcessTest {};

// The server on TLS with a certificate made for the test: trusted only when
// a run is pointed at its CA.
struct DiscoveryTLS : corviProcessTest {
  // The server belongs to the base class, so its scheme has to be chosen through the base
  // constructor. Trust is not set up here; a run gets it from `server.tlsEnv()`.
  DiscoveryTLS() : corviProcessTest(FakeServer::Scheme::Https) {}
};

TEST_F(Discovery, TextAndRawJSON) {
  // The body already has its `meta` and `data` wrapper and is sent exactly as written, so the JSON
  // run can be compared byte for byte.
  server.on("GET", "/api/v1/meta/discovery", Response{200, "application/json", kDiscoveryBody});
  // A server on another API major is shown as it is.
  RunResult text = run({"discovery", "--host", server.url("/ignored/path")});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The host is printed with the path it was given, yet the request goes to the fixed discovery
  // path: the log below finds both runs there.
  EXPECT_EQ(text.out, "Corvane discovery\nHost: " + server.url("/ignored/path") +
                          "\nAPI: v2\nVersion: 9.1.0\nBuilt: 2030-01-02T03:04:05Z\n"
                          "Capabilities:\n- auth.headless.login\n- openapi.privacy\n");
  EXPECT_EQ(text.err, "");

  RunResult json = run({"discovery", "--json", "--host", server.url()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // `--json` passes the body through without indenting it or reordering its keys, and adds one
  // newline.
  EXPECT_EQ(json.out, kDiscoveryBody + std::string("\n"));

  auto reqs = server.requests("GET", "/api/v1/meta/discovery");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("Cookie"));
}

TEST_F(Discovery, FailuresAndWeb) {
  tools.addXdgOpen();

  // --web wins over --json and fetches nothing.
  RunResult web = run({"discovery", "--web", "--json", "--host", server.url()});
  ASSERT_EQ(web.exitCode, 0) << web.err;
  ASSERT_EQ(tools.invocations("xdg-open").size(), 1u);
  // The recorded arguments leave out the program name, so the address must be the only one.
  EXPECT_EQ(tools.invocations("xdg-open")[0].argv,
            std::vector<std::string>{server.url("/api/v1/meta/discovery")});
  EXPECT_EQ(server.requestCount(), 0u);

  // Whitespace alone counts as an empty answer. A well-formed answer with empty `meta` and `data`
  // is refused even with `--json`, so nothing half-checked reaches standard output. The 503 case
  // shows that the status is reported when there is no body to explain it.
  struct {
    const char* name;
    Response answer;
    const char* err;
  } cases[] = {
      {"blank", Response{200, "application/json", " \n"}, "fatal: empty discovery response\n"},
      {"no metadata", Response{200, "application/json", R"({"meta":{},"data":{}})"},
       "fatal: discovery response missing public metadata\n"},
      {"status", Response{503, "application/json", ""},
       "fatal: API request request did not complete\nhint: server returned HTTP status 503\n"},
  };
  for (const auto& c : cases) {
    // Replaces the answer of the case before.
    server.on("GET", "/api/v1/meta/discovery", c.answer);
    RunResult r = run({"discovery", "--json", "--host", server.url()});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// Run where xdg-open lies in the working directory: an unset or empty PATH
// searches no directory at all; an empty entry among others is the working
// directory, where xdg-open is found but not run.
TEST_F(Discovery, WebWithoutAPathDoesNotSearchTheWorkingDirectory) {
  tools.addXdgOpen();
  // Puts the opener in the runs' working directory, where only a search of that directory can find
  // it.
  workDir = tools.binDir();
  const std::string notFound = "fatal: open browser: exec: \"xdg-open\": executable file not found in $PATH\n";
  const std::string dot =
      "fatal: open browser: exec: \"xdg-open\": cannot run executable found relative to current directory\n";
  // `:` splits into two empty entries, and `/nonexistent:` into a directory without the opener and
  // one empty entry; both lead to the working directory. An empty string has no entries at all, so
  // it behaves like an unset PATH. The two messages tell apart an opener that was not found from
  // one that was found and refused.
  struct {
    std::optional<std::string> path;  // nullopt: unset
    std::string err;
  } cases[] = {
      {std::nullopt, notFound}, {"", notFound}, {"/nonexistent", notFound}, {":", dot}, {"/nonexistent:", dot},
  };
  for (const auto& c : cases) {
    const std::string label = c.path ? "PATH=\"" + *c.path + "\"" : "PATH unset";
    RunResult r = run({"discovery", "--web", "--host", server.url()}, std::nullopt, {{"PATH", c.path}});
    EXPECT_EQ(r.exitCode, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  // The message alone would not prove that the opener stayed unused, so its log is checked after
  // all the cases.
  EXPECT_TRUE(tools.invocations("xdg-open").empty());
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DiscoveryTLS, TrustedAndUntrustedTLS) {
  server.on("GET", "/api/v1/meta/discovery", Response{200, "application/json", kDiscoveryBody});
  EnvOverrides trusted;
  // Copied pair by pair because the server's settings and the overrides of a run are different
  // types.
  for (const auto& [k, v] : server.tlsEnv()) trusted[k] = v;

  // Shows that the server answers properly once its CA is trusted, so the failures below come from
  // trust alone.
  RunResult ok = run({"discovery", "--host", server.url()}, std::nullopt, trusted);
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_THAT(ok.out, ::testing::HasSubstr("Version: 9.1.0\n"));

  // The same command without the CA settings. Only the prefix and the word `certificate` are
  // fixed; the rest of the wording is left open.
  RunResult plain = run({"discovery", "--host", server.url()});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_THAT(plain.err, ::testing::StartsWith("fatal: "));
  EXPECT_THAT(plain.err, ::testing::HasSubstr("certificate"));

  // The login mode choice and the capability check explain the failure.
  RunResult mode = run({"login", "--host", server.url()}, std::nullopt, {{"CORVI_STORE_KEY", "k"}});
  EXPECT_EQ(mode.exitCode, 1);
  EXPECT_EQ(mode.err,
            "fatal: could not determine the default Corvane login mode\n"
            "hint: the failure looks like TLS certificate validation; trust the issuing CA locally or set "
            "`SSL_CERT_FILE` to the local CA certificate\n"
            "hint: `corvi` checks `/api/v1/meta/discovery` before selecting the default login mode\n"
            "hint: verify that the configured Corvane host is reachable\n");

  // `--local` settles the mode, so this run gets as far as asking whether the server supports
  // headless login. It fails on the same read but explains it with other hints.
  RunResult capability = run({"login", "--local", "--email", "a@b.c", "--password-stdin", "--host", server.url()},
                               "pw", {{"CORVI_STORE_KEY", "k"}});
  EXPECT_EQ(capability.exitCode, 1);
  EXPECT_EQ(capability.err,
            "fatal: cannot determine whether this Corvane server supports headless login\n"
            "hint: the failure looks like TLS certificate validation; trust the issuing CA locally or set "
            "`SSL_CERT_FILE` to the local CA certificate\n"
            "hint: for setup-generated self-signed TLS, the generated `corvane.crt` is the local trust anchor; never "
            "use the private key\n"
            "hint: `corvi` checks `/api/v1/meta/discovery` before using optional server features\n"
            "hint: older Corvane servers may not provide public discovery or this capability yet\n"
            "hint: upgrade the server or use a saved artifact when the command supports `--file`\n");
  // Only the trusted run reached the server; no maintenance probe after a TLS failure.
  EXPECT_TRUE(server.requests("GET", "/health/product-release").empty());

  // The session to end comes from `CORVI_TOKEN`, so nothing has to be stored first.
  RunResult logout = run({"logout", "--host", server.url()}, std::nullopt, {{"CORVI_TOKEN", "tok"}});
  EXPECT_EQ(logout.exitCode, 1);
  // Compared only up to `transport error: `, since what follows is the text of the underlying
  // failure. The hints before it must keep this order.
  EXPECT_THAT(logout.err, ::testing::StartsWith(
                              "fatal: could not read Corvane entrypoint discovery\n"
                              "hint: the failure looks like TLS certificate validation; trust the issuing CA "
                              "locally or set `SSL_CERT_FILE` to the local CA certificate\n"
                              "hint: for setup-generated self-signed TLS, use the generated `corvane.crt` as the "
                              "local trust anchor; never use the private key\n"
                              "hint: run `corvi --host <tessary-url> discovery` to test public discovery "
                              "separately\n"
                              "hint: verify that the host URL is reachable from this machine\n"
                              "hint: transport error: "));
}

}  // namespace
}  // namespace corvi::testsupport
