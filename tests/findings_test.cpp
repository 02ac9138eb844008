// `findings list`, `acknowledge` and `reopen` against the fake server.
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// Follows the findings commands from the command line to the raw request and back to the printed
// result. The fixture sets only a token, so a run has to get its host from `--host` or a stored
// profile, and the refusal test depends on runs that have neither. Answers registered on the fake
// server drive the output, and its request log shows what corvi sent, or that it sent nothing.
const std::string findingsPath = "/api/v1/operational-findings";

struct findingsProcess : corviProcessTest {
  findingsProcess() { useToken("tok-1"); }
};

TEST_F(findingsProcess, ListSendsTheFiltersAndPrintsTheFindings) {
  const std::string data =
      R"({"generatedAtUtc":"2026-01-01T00:00:00Z","source":"mail_queue","findings":[)"
      R"({"source":"mail_queue","fingerprint":"fp-1","status":"open","code":"MAIL_STUCK","severity":"high",)"
      R"("summary":"stuck <jobs>","subjectType":"job","subjectId":"j1","occurredAtUtc":"t1","extra":1}]})";
  server.on("GET", findingsPath, jsonResponse(200, data));
  RunResult text = run({"--host", server.url(), "findings", "list"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "Operational findings\nfp-1 open high source=mail_queue code=MAIL_STUCK subject=job:j1\n");

  RunResult json = run({"--host", server.url(), "findings", "list", "--status", "open", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"generatedAtUtc\": \"2026-01-01T00:00:00Z\",\n  \"source\": \"mail_queue\",\n  \"findings\": [\n"
            "    {\n      \"source\": \"mail_queue\",\n      \"fingerprint\": \"fp-1\",\n      \"status\": \"open\",\n"
            "      \"code\": \"MAIL_STUCK\",\n      \"severity\": \"high\",\n"
            "      \"summary\": \"stuck \\u003cjobs\\u003e\",\n      \"subjectType\": \"job\",\n"
            "      \"subjectId\": \"j1\",\n      \"occurredAtUtc\": \"t1\"\n    }\n  ]\n}\n");

  // Takes the place of the first answer for the same route. With no `findings` in it the output
  // holds `null`, not an empty list, and the absent `source` is left out altogether.
  server.on("GET", findingsPath, jsonResponse(200, R"({"generatedAtUtc":"t"})"));
  // A blank option is not the same as a missing one. Here both filters are dropped and the third
  // target has no query, whereas the first run, which gives neither option, sends the defaults
  // `source=mail_queue&status=all`.
  RunResult none = run({"--host", server.url(), "findings", "list", "--source", " ", "--status", "", "--json"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "{\n  \"generatedAtUtc\": \"t\",\n  \"findings\": null\n}\n");

  auto reqs = server.requests();
  // The log is not cleared in this test, so the three runs stand in it in order, and the indexes
  // below rely on that.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, findingsPath + "?source=mail_queue&status=all");
  EXPECT_EQ(reqs[1].target, findingsPath + "?source=mail_queue&status=open");
  EXPECT_EQ(reqs[2].target, findingsPath);
  EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

TEST_F(findingsProcess, ActionsPostTheReasonToEscapedSegments) {
  // One handler serves both actions and picks the status from the end of the path. It names the
  // fingerprint `a/b c` whatever was asked, so the second case, which asks for `fp?1#x` and prints
  // `reopen: a/b c open`, shows that corvi prints the server's fingerprint and not its own
  // argument.
  server.onRegex("POST", "/api/v1/operational-findings/.*", [](const Request& req) {
    std::string status = req.path.ends_with("/reopen") ? "open" : "acknowledged";
    return jsonResponse(200, R"({"fingerprint":"a/b c","status":")" + status + R"("})");
  });
  struct testCase {
    std::vector<std::string> args;
    std::string path;
    std::string body;
    std::string out;
  };
  // Fingerprint and source are trimmed, then escaped as one path segment each: ` a/b c ` becomes
  // `a%2Fb%20c`. Left as they are, `?` and `#` would start a query or a fragment. The reason is
  // treated differently, its outer spaces being sent as typed. Without `--source` the segment is
  // `mail_queue`.
  for (const auto& c : std::vector<testCase>{
           {{"findings", "acknowledge", " a/b c ", "--reason", " known <outage> & fix "},
            findingsPath + "/mail_queue/a%2Fb%20c/acknowledge",
            R"({"reason":" known \u003coutage\u003e \u0026 fix "})", "acknowledge: a/b c acknowledged\n"},
           {{"findings", "reopen", "fp?1#x", "--source", " web/hooks ", "--reason", "regressed"},
            findingsPath + "/web%2Fhooks/fp%3F1%23x/reopen", R"({"reason":"regressed"})", "reopen: a/b c open\n"},
       }) {
    server.clearRequests();
    std::vector<std::string> args{"--host", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.path);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");
    EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
  }

  // The answer holds only a fingerprint and a status. The other strings are written empty, except
  // `subjectType` and `subjectId`, which are left out.
  RunResult json = run({"--host", server.url(), "findings", "reopen", "x", "--reason", "r", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"source\": \"\",\n  \"fingerprint\": \"a/b c\",\n  \"status\": \"open\",\n  \"code\": \"\",\n"
            "  \"severity\": \"\",\n  \"summary\": \"\",\n  \"occurredAtUtc\": \"\"\n}\n");
}

TEST_F(findingsProcess, RefusalsBeforeAnyRequest) {
  const std::string noReason = "fatal: reason is required\nhint: pass `--reason` with the operational decision\n";
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  // No case has a host, yet the first two get the reason message and the last one the argument
  // message, so both checks come before the search for a host. `findings list` takes no reason and
  // gets as far as the host message.
  for (const auto& c : std::vector<testCase>{
           {{"findings", "acknowledge", "fp", "--reason", "   "}, noReason},
           {{"findings", "reopen", "fp"}, noReason},
           {{"findings", "list"},
            "fatal: no Corvane host configured for operational findings\n"
            "hint: pass the server URL with `corvi --host https://corvane.example.com findings list`\n"
            "hint: or login once for profile `default` so corvi can reuse its host\n"},
           {{"findings", "reopen", "a", "b", "--reason", "r"}, "fatal: accepts 1 arg(s), received 2\n"},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The reason is checked before the configuration is read, so even a broken one does not matter.
  writeConfig("{broken");
  RunResult broken = run({"--host", server.url(), "findings", "reopen", "fp", "--reason", " "});
  EXPECT_EQ(broken.err, noReason);
  // Puts back a configuration that can be read, so that the next run gets past it and fails for
  // the missing token.
  writeConfig("{}");

  useToken(std::nullopt);
  RunResult noToken = run({"--host", server.url(), "findings", "list"});
  EXPECT_EQ(noToken.exitCode, 1);
  EXPECT_EQ(noToken.err,
            "fatal: session token not available for operational findings\n"
            "hint: run `corvi login`, select a configured tenant alias with `--tenant`, or set `CORVI_TOKEN` for "
            "this process\n");
  // Covers every run of this test, as the log is never cleared in it. The last two runs were given
  // the server's address, so a request from them would have been counted.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(findingsProcess, StoredProfileGuardsTheTenantAndUsesItsCookie) {
  // The host comes from `baseUrl`, as no run here passes `--host`. No active profile is named, and
  // `default` is used.
  writeConfig(R"({"profiles":{"default":{"baseUrl":")" + server.url() +
              R"(","cookieName":"sid","activeTenantId":"t-1"}}})");
  server.on("GET", findingsPath, jsonResponse(200, R"({"findings":[]})"));
  // The route is already registered, so a request sent despite the mismatch would be answered
  // normally, and the exit code and the count would show it.
  RunResult mismatch = run({"--tenant-id", "t-2", "findings", "list"});
  EXPECT_EQ(mismatch.exitCode, 1);
  EXPECT_EQ(mismatch.err, "fatal: profile active tenant mismatch: expected t-2, got t-1\n");
  EXPECT_EQ(server.requestCount(), 0u);

  RunResult ok = run({"--tenant-id", "t-1", "findings", "list"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "Operational findings\n");
  // Index 0 belongs to the successful run, because the mismatch left no request in the log.
  EXPECT_EQ(server.requests().at(0).cookie("sid"), "tok-1");
}

TEST_F(findingsProcess, ForbiddenAnswerShowsNoServerErrorCode) {
  // Neither `forbidden` nor `operational_findings_forbidden` may reach the user. The exact
  // comparison of the error output below fails if either is added to it.
  server.on("POST", findingsPath + "/mail_queue/fp/acknowledge",
            jsonResponse(403, "null", "forbidden", "operational_findings_forbidden"));
  RunResult r = run({"--host", server.url(), "findings", "acknowledge", "fp", "--reason", "r"});
  // A refused request gives 1 here, while the tests of `guides` and `domain-access` expect 3, so
  // one exit rule shared by all of them would break this.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "fatal: API request is not allowed for the selected session\n"
            "hint: use a profile with the required permissions for this operation\n");
}

}  // namespace
}  // namespace corvi::testsupport
