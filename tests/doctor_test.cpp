// `doctor` against no server, and against the fake server with good and bad answers.
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs `doctor` and compares its report, first with nothing configured and then against a server
// that refuses or accepts the session. A problem that a check finds becomes a line with its own
// status, and the run still exits with 0; a configuration that cannot be read ends it with 1 and
// no report. With a host and a token, the session is tried first and discovery is read after it,
// and the compatibility result is drawn from the discovery answer.
struct doctorProcess : corviProcessTest {
  // May be called again within a test: the new answer takes the place of the old one.
  void serveDiscovery(const std::string& data) {
    server.on("GET", "/api/v1/meta/discovery", jsonResponse(200, data));
  }
};

// Failed checks still give exit code 0 and leave standard error empty, so a script has to read the
// statuses.
TEST_F(doctorProcess, OfflineWithoutProfileHostOrToken) {
  RunResult text = run({"doctor"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out,
            "corvi doctor\n"
            "Profile: default\n"
            "profile: warn (not configured)\n"
            "host: fail (not configured)\n"
            "tokenstore: warn (persistent store unavailable)\n"
            "session: fail (not available)\n"
            "tenant guard: warn (no tenant metadata)\n"
            "discovery: fail (host missing)\n");

  // The spaces around the alias are trimmed, and the result serves as both profile and tenant
  // alias. With no host, the JSON has neither a `host` nor a `compatibility` key.
  RunResult json = run({"--tenant", " ops ", "doctor", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"profile\": \"ops\",\n"
            "  \"tenantAlias\": \"ops\",\n"
            "  \"checks\": [\n"
            "    {\n      \"name\": \"profile\",\n      \"status\": \"warn\",\n      \"detail\": \"not configured\"\n    },\n"
            "    {\n      \"name\": \"host\",\n      \"status\": \"fail\",\n      \"detail\": \"not configured\"\n    },\n"
            "    {\n      \"name\": \"tokenstore\",\n      \"status\": \"warn\",\n"
            "      \"detail\": \"persistent store unavailable\"\n    },\n"
            "    {\n      \"name\": \"session\",\n      \"status\": \"fail\",\n      \"detail\": \"not available\"\n    },\n"
            "    {\n      \"name\": \"tenant guard\",\n      \"status\": \"warn\",\n"
            "      \"detail\": \"no tenant metadata\"\n    },\n"
            "    {\n      \"name\": \"discovery\",\n      \"status\": \"fail\",\n      \"detail\": \"host missing\"\n    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(doctorProcess, RejectedSessionAndUnsupportedAPIMajorAreChecksNotFailures) {
  useToken("tok-1");
  // Registered once for all cases: `clearRequests` empties the log but keeps the answers.
  server.on("GET", "/api/v1/auth/permissions", jsonResponse(401, "null", "unauthorized"));
  struct testCase {
    std::string discovery;
    std::string compatibility;  // the report's lines from "CLI version" on
  };
  // The server version is trimmed, so ` 9.0.0 ` prints as `9.0.0`. The API major is compared with
  // its case, which makes `V1` unsupported although `v1` is accepted. Without an API major the
  // `API:` line disappears and the reason changes.
  for (const auto& c : std::vector<testCase>{
           {R"({"apiMajor":"v2","serverVersion":" 9.0.0 "})",
            "CLI version: 8.8.0\nServer version: 9.0.0\nAPI: v2\nCompatibility: fail (unsupported apiMajor v2)\n"},
           {R"({"apiMajor":"V1","serverVersion":"8.8.0"})",
            "CLI version: 8.8.0\nServer version: 8.8.0\nAPI: V1\nCompatibility: fail (unsupported apiMajor V1)\n"},
           {R"({"serverVersion":"8.8.0","capabilities":["x"]})",
            "CLI version: 8.8.0\nServer version: 8.8.0\nCompatibility: fail (missing apiMajor)\n"},
       }) {
    // Needed for the count of two below, which is meant for one case at a time.
    server.clearRequests();
    serveDiscovery(c.discovery);
    RunResult r = run({"--host", server.url(), "doctor"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // `Compatibility: ` is 15 characters long, so this keeps what follows it, such as `fail
    // (unsupported apiMajor v2)` with its newline. The report ends with the same text under a
    // lower-case label.
    const std::string status = c.compatibility.substr(c.compatibility.find("Compatibility: ") + 15);
    EXPECT_EQ(r.out, "corvi doctor\nProfile: default\nHost: " + server.url() + "\n" + c.compatibility +
                         "profile: warn (not configured)\n"
                         "host: ok (configured)\n"
                         "tokenstore: warn (persistent store unavailable)\n"
                         "tenant guard: warn (no tenant metadata)\n"
                         "session: fail (server rejected session)\n"
                         "discovery: ok (reachable)\n"
                         "compatibility: " + status);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The refused session does not stop the run: discovery is still read afterwards, and without
    // the token, as it is a public endpoint.
    EXPECT_EQ(reqs[0].target, "/api/v1/auth/permissions");
    EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
    EXPECT_EQ(reqs[1].target, "/api/v1/meta/discovery");
    EXPECT_FALSE(reqs[1].hasHeader("Cookie"));
  }
}

TEST_F(doctorProcess, StoredProfileWithKeyringTokenAndMatchingVersion) {
  useKeyring();
  // The stored address ends in a slash, which the report's host must not show.
  writeConfig(R"({"profiles":{"ops":{"baseUrl":")" + server.url() +
              R"(/","cookieName":"sid","activeTenantId":"t-1"}}})");
  tools.putKeyringSecret({{"application", "corvi"}, {"profile", "ops"}}, "kr-tok");
  server.on("GET", "/api/v1/auth/permissions", jsonResponse(200, R"({"scopes":["a"]})"));
  // The leading `v` of the server version is kept in the report and does not spoil the `ok`
  // status.
  serveDiscovery(R"({"apiMajor":"v1","serverVersion":"v8.8.0","builtAt":"2026-01-01T00:00:00Z"})");
  // The tenant id equals the stored active one, which gives the tenant guard its `matched`.
  RunResult r = run({"--tenant", "ops", "--tenant-id", "t-1", "doctor", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"host\": \"" + server.url() + "\",\n  \"tenantAlias\": \"ops\",\n"
                       "  \"activeTenantId\": \"t-1\",\n"
                       "  \"compatibility\": {\n    \"cliVersion\": \"8.8.0\",\n    \"serverVersion\": \"v8.8.0\",\n"
                       "    \"apiMajor\": \"v1\",\n    \"status\": \"ok\",\n    \"detail\": \"api v1 supported\"\n  },"),
            std::string::npos)
      << r.out;
  for (const char* check : {"\"detail\": \"persistent store available\"", "\"detail\": \"matched\"",
                            "\"detail\": \"server accepted session\""}) {
    EXPECT_NE(r.out.find(check), std::string::npos) << check;
  }
  // The first request is the session check, the one that carries a cookie. `at` throws if nothing
  // was sent, which fails the test cleanly.
  EXPECT_EQ(server.requests().at(0).cookie("sid"), "kr-tok");
}

TEST_F(doctorProcess, UnreadableConfigurationIsTheOnlyFailure) {
  writeConfig("{not json");
  RunResult r = run({"doctor"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(r.err.rfind("fatal: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace corvi::testsupport
