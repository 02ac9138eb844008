// `whoami` and `scopes` against the fake server with a temporary config dir.
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"

namespace corvi::testsupport {
namespace {

// Runs the two commands and compares exit codes, exact output and the requests the fake server
// recorded. A test first registers the server's answer and, where needed, stores a profile, then
// runs the program; registering the path again changes the answer for later runs. Checks that
// nothing was sent depend on order, since the request count covers every run so far in the test.
const char* const permissionsPath = "/api/v1/auth/permissions";

// No keyring; a token unless a test takes it away.
class WhoamiProcessTest : public corviProcessTest {
 protected:
  WhoamiProcessTest() { useToken("tok"); }
  // A stored profile "shop" on the fake server with its own cookie name.
  void storeShopProfile() {
    // The profile points at the running fake server, so tests that select it need no `--host`.
    writeConfig(R"({"profiles":{"shop":{"baseUrl":")" + server.url() +
                R"(","cookieName":"shop-sid","activeTenantId":"t-shop"}}})");
  }
  // The text is spliced in as raw JSON, so it must be a valid value: an array, `[]` or `null`.
  void answerScopes(std::string scopesJSON) {
    server.on("GET", permissionsPath, jsonResponse(200, R"({"scopes":)" + scopesJSON + "}"));
  }
};

// A missing token is a normal result for plain `whoami`, but an error once scopes are asked for.
// No profile is stored, so the tenant id has nothing to be compared with and causes no mismatch.
TEST_F(WhoamiProcessTest, WithoutTokenNoRequestIsSent) {
  useToken(std::nullopt);
  auto text = run({"whoami", "--host", server.url(), "--tenant-id", "ignored"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "Profile: default\nHost: " + server.url() + "\nSession: not available\n");

  auto json = run({"whoami", "--json", "--host", server.url()});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // The tenant keys are left out altogether when no profile is found, not written as null.
  EXPECT_EQ(json.out, "{\n  \"profile\": \"default\",\n  \"host\": \"" + server.url() +
                          "\",\n  \"sessionAvailable\": false,\n  \"profileFound\": false\n}\n");

  auto scopes = run({"whoami", "--scopes", "--host", server.url()});
  EXPECT_EQ(scopes.exitCode, 1);
  EXPECT_EQ(scopes.err,
            "fatal: session token not available for scope lookup\n"
            "hint: run `corvi login`, select a configured tenant alias with `--tenant`, or set `CORVI_TOKEN` for "
            "this process\n");
  // Covers all three runs above.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(WhoamiProcessTest, AcceptedSessionWithAndWithoutScopes) {
  answerScopes(R"(["sites:write","Admin","sites:read"])");
  auto plain = run({"whoami", "--host", server.url()});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out, "Profile: default\nHost: " + server.url() + "\nSession: accepted\n");

  auto scoped = run({"whoami", "--scopes", "--host", server.url()});
  ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
  // Scopes are printed sorted, not in the server's order; uppercase comes first, so "Admin" leads.
  EXPECT_EQ(scoped.out, "Profile: default\nHost: " + server.url() +
                            "\nSession: accepted\nScopes: 3\n- Admin\n- sites:read\n- sites:write\n");

  auto reqs = server.requests("GET", permissionsPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rawQuery, "");
  // Only the run with `--scopes` asks the server to expand them.
  EXPECT_EQ(reqs[1].rawQuery, "expand=true");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.cookie("corvane-token"), "tok");
  }
}

TEST_F(WhoamiProcessTest, StoredProfileJSONAndEmptyScopes) {
  storeShopProfile();
  answerScopes("[]");
  // The alias is trimmed, so " shop " finds the profile and is shown as "shop". With `--json` the
  // scopes are not part of the output even when `--scopes` is given.
  auto json = run({"whoami", "--json", "--scopes", "--tenant", " shop "});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"profile\": \"shop\",\n  \"host\": \"" + server.url() +
                          "\",\n  \"tenantAlias\": \"shop\",\n  \"activeTenantId\": \"t-shop\",\n"
                          "  \"sessionAvailable\": true,\n  \"profileFound\": true\n}\n");
  // The profile's cookie name replaces the default one checked in the test above.
  EXPECT_EQ(server.requests().at(0).cookie("shop-sid"), "tok");

  auto text = run({"whoami", "--scopes", "--profile", "shop"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "Profile: shop\nHost: " + server.url() +
                          "\nActive tenant: t-shop\nSession: accepted\nScopes: none\n");
}

TEST_F(WhoamiProcessTest, Failures) {
  storeShopProfile();
  auto mismatch = run({"whoami", "--tenant", "shop", "--tenant-id", "t-other"});
  EXPECT_EQ(mismatch.exitCode, 1);
  EXPECT_EQ(mismatch.err, "fatal: profile active tenant mismatch: expected t-other, got t-shop\n");
  auto scopesMismatch = run({"scopes", "--tenant", "shop", "--tenant-id", "t-other"});
  EXPECT_EQ(scopesMismatch.err, mismatch.err);
  // The tenant comparison happens before the session is checked with the server. This has to stay
  // ahead of the runs below, which do send requests.
  EXPECT_EQ(server.requestCount(), 0u);

  server.on("GET", permissionsPath, jsonResponse(401, "null", "unauthorized"));
  auto rejected = run({"whoami", "--host", server.url()});
  EXPECT_EQ(rejected.exitCode, 1);
  // A rejected session prints nothing on standard output, not even the profile and host already
  // known.
  EXPECT_EQ(rejected.out, "");
  EXPECT_EQ(rejected.err,
            "fatal: whoami session was rejected\n"
            "hint: run `corvi login` for the selected profile or provide a valid `CORVI_TOKEN`\n");

  // Status 200 alone does not count as accepted: an empty body fails as JSON.
  server.on("GET", permissionsPath, Response{200, "application/json", ""});
  auto empty = run({"whoami", "--host", server.url()});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_EQ(empty.err, "fatal: unexpected end of JSON input\n");
}

// The order is by byte value, B (0x42), a (0x61), b (0x62); ignoring case would put "a:*" first. A
// tenant of blanks only is treated as not given.
TEST_F(WhoamiProcessTest, ScopesSortedAndExpansion) {
  answerScopes(R"(["b:read","B:write","a:*"])");
  auto text = run({"scopes", "--host", server.url(), "--tenant", "  "});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "Profile: default\nHost: " + server.url() + "\nScopes: 3\n- B:write\n- a:*\n- b:read\n");

  // `scopes` expands by default, so turning it off is what removes the query, as the second
  // request below shows.
  auto json = run({"scopes", "--json", "--expand=false", "--host", server.url()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"profile\": \"default\",\n  \"host\": \"" + server.url() +
                          "\",\n  \"scopes\": [\n    \"B:write\",\n    \"a:*\",\n    \"b:read\"\n  ]\n}\n");

  auto reqs = server.requests("GET", permissionsPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rawQuery, "expand=true");
  EXPECT_EQ(reqs[1].rawQuery, "");

  answerScopes("null");
  auto none = run({"scopes", "--json", "--host", server.url()});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  // A null list is passed on as null and not turned into an empty array.
  EXPECT_EQ(none.out, "{\n  \"profile\": \"default\",\n  \"host\": \"" + server.url() + "\",\n  \"scopes\": null\n}\n");
}

// The token is still set for the first run and a host is given in the second, so each failure has
// a single cause.
TEST_F(WhoamiProcessTest, ScopesWithoutHostOrToken) {
  auto noHost = run({"scopes"});
  EXPECT_EQ(noHost.exitCode, 1);
  // Finding the text at position 0 is a starts-with test; whatever hint follows is left open.
  EXPECT_EQ(noHost.err.rfind("fatal: no Corvane host configured for scope lookup\n", 0), 0u) << noHost.err;

  useToken(std::nullopt);
  auto noToken = run({"scopes", "--host", server.url()});
  EXPECT_EQ(noToken.exitCode, 1);
  EXPECT_EQ(noToken.err.rfind("fatal: session token not available for scope lookup\n", 0), 0u) << noToken.err;

  server.on("GET", permissionsPath, jsonResponse(403, "null", "forbidden", "scope_denied"));
  useToken("tok");
  auto forbidden = run({"scopes", "--host", server.url()});
  EXPECT_EQ(forbidden.exitCode, 1);
  EXPECT_EQ(forbidden.err.rfind("fatal: API request is not allowed for the selected session\n", 0), 0u)
      << forbidden.err;
}

// The section's own colours reach the terminal; scopes are the server's
// text, so a copy of one of our styles among them stays text.
TEST_F(WhoamiProcessTest, ColouredSectionOnATerminal) {
  // In the second case the JSON escape decodes to a real ESC, and only that character is replaced:
  // the rest, such as "[2m", stays as visible text. The bullet beside it keeps its working colour
  // codes.
  const struct {
    std::string scopes;   // the server's answer
    std::string bullets;  // the lines after the count
  } cases[] = {
      {R"(["b","a"])", "    \x1b[36m•\x1b[0m a\n    \x1b[36m•\x1b[0m b\n"},
      {R"(["x\u001b[2mdim\u001b[0m","y\u001b[31m"])",
       "    \x1b[36m•\x1b[0m x\uFFFD[2mdim\uFFFD[0m\n    \x1b[36m•\x1b[0m y\uFFFD[31m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scopes);
    answerScopes(c.scopes);
    PtySession session(corviPtyOptions(sandbox, options({"whoami", "--scopes", "--host", server.url()})));
    RunResult r = session.wait();
    ASSERT_EQ(r.exitCode, 0) << r.terminal;
    // A terminal turns each newline into CR LF, hence the normalizing. The whole output is
    // compared, including labels padded to 14 columns inside the dim style, so a longer label
    // would shift every line.
    EXPECT_EQ(normalizeNewlines(r.terminal),
              "\x1b[1mcorvi whoami\x1b[0m\n"
              "  \x1b[2mProfile       \x1b[0m default\n"
              "  \x1b[2mHost          \x1b[0m \x1b[36m" + server.url() + "\x1b[0m\n"
              "  \x1b[2mSession       \x1b[0m \x1b[32maccepted\x1b[0m\n"
              "  \x1b[2mScopes        \x1b[0m 2\n" + c.bullets);
  }
}

}  // namespace
}  // namespace corvi::testsupport
