// `readiness list/summary/wait` against the fake server: filters, the
// verdict exit codes and the wait loop.
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

const std::string readinessPath = "/api/v1/system/readiness";

// The entries are deliberately untidy. They are out of order, one domain and one status carry
// spaces and capitals, and the auth check names a different domain of its own. Only smtp sets a
// stale flag, so the other two checks show what a missing flag means.
const std::string readinessRegistry = R"({"domains":[
  {"domain":"mail","checks":[{"check_key":"smtp","type":"probe","status":"pending","stale":true},
                             {"check_key":"dns","type":"probe","status":"ok","last_check":"2026-12-01T00:00:00Z"}]},
  {"domain":" auth ","checks":[{"domain":"other","check_key":"db","type":"sql","status":" OK ",
                               "metadata":{"latencyMs":12},"action_url":"/ops/db"}]}]})";

// Builds a registry holding the single check auth.db. The status is spliced in unescaped, so it
// must not contain quotes or backslashes.
std::string oneCheck(const std::string& status, bool stale) {
  return R"({"domains":[{"domain":"auth","checks":[{"check_key":"db","status":")" + status + R"(","stale":)" +
         (stale ? "true" : "false") + "}]}]}";
}

struct readinessProcess : corviProcessTest {
  // GoogleTest constructs a new fixture for each test, so every test starts with this host and
  // token and may replace either one without affecting the others.
  readinessProcess() {
    useServerHost();
    useToken("tok-sys");
  }
};

TEST_F(readinessProcess, ListPrintsSortedChecksAndSendsTheSessionCookie) {
  server.on("GET", readinessPath, jsonResponse(200, readinessRegistry));
  // The spaces around the tenant alias are intended: the output below must show it trimmed.
  RunResult r = run({"--tenant", " system ", "readiness", "list"});
  EXPECT_EQ(r.exitCode, 1) << r.err;  // a pending check
  EXPECT_EQ(r.err, "");
  // Checks are sorted by domain and then by key, so auth.db comes first although the registry
  // lists it last. It is labelled with the enclosing group's domain, not the "other" written
  // inside the check, and a check with no stale flag prints as fresh.
  EXPECT_EQ(r.out,
            "System readiness\n"
            "  Profile        system\n"
            "  Tenant alias   system\n"
            "  Summary        total=3 ok=2 pending=1 warning=0 error=0 stale=1\n"
            "auth.db  ok  fresh  action=/ops/db\n"
            "mail.dns  ok  fresh  last=2026-12-01T00:00:00Z\n"
            "mail.smtp  pending  stale\n");
  auto reqs = server.requests();
  // This must be an ASSERT, because the lines below index the first request and would read past an
  // empty vector.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-sys");
}

TEST_F(readinessProcess, FiltersSelectTheChecksThatCount) {
  server.on("GET", readinessPath, jsonResponse(200, readinessRegistry));
  struct testCase {
    std::vector<std::string> filters;
    std::string counts;
    int exitCode;
  };
  // Matching ignores case and surrounding spaces, and repeated or comma-separated statuses are
  // merged: Warning plus ok,pending selects all 3 checks. Counts and exit code come from the
  // selection alone, so `--status ok` gives 0 although the full registry gives 1. Selecting
  // nothing gives 1, not success.
  for (const auto& c : std::vector<testCase>{
           {{"--domain", " AUTH "}, "total=1 ok=1 pending=0 warning=0 error=0 stale=0", 0},
           {{"--status", "ok"}, "total=2 ok=2 pending=0 warning=0 error=0 stale=0", 0},
           {{"--status", "Warning", "--status", "ok,pending"}, "total=3 ok=2 pending=1 warning=0 error=0 stale=1", 1},
           {{"--domain", "mail", "--check", "SMTP"}, "total=1 ok=0 pending=1 warning=0 error=0 stale=1", 1},
           {{"--check", "nothing"}, "total=0 ok=0 pending=0 warning=0 error=0 stale=0", 1},
       }) {
    std::vector<std::string> args{"readiness", "summary"};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    RunResult r = run(args);
    // The first filter value labels a failing case, so each case needs at least one flag followed
    // by its value.
    EXPECT_EQ(r.exitCode, c.exitCode) << c.filters[1];
    EXPECT_EQ(r.out, "System readiness summary\n  Checks         " + c.counts + "\n") << c.filters[1];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(readinessProcess, EachVerdictHasItsExitCode) {
  struct testCase {
    std::string data;
    int exitCode;
  };
  // Staleness alone does not spoil an ok verdict here, and an empty registry counts as not ready.
  // In the last case the status "degraded" gives 3 even though the check beside it is an error,
  // which alone would give 2.
  for (
      const auto& c : std::vector<testCase>{
          {oneCheck("ok", true), 0},
          {oneCheck("warning", false), 1},
          {R"({"domains":[]})", 1},
          {oneCheck("error", false), 2},
          {R"({"domains":[{"domain":"a","checks":[{"check_key":"x","status":"error"},{"check_key":"y","status":"degraded"}]}]})",
           3},
      }) {
    // Each pass registers the same route again and relies on the new reply replacing the previous
    // one.
    server.on("GET", readinessPath, jsonResponse(200, c.data));
    for (const char* sub : {"list", "summary"}) {
      RunResult r = run({"readiness", sub});
      EXPECT_EQ(r.exitCode, c.exitCode) << sub << " " << c.data;
      EXPECT_EQ(r.err, "") << sub;
    }
  }
  // A 200 reply with an empty body is read as a registry without checks, so the run ends with 1
  // and not with the decode failure's 3.
  server.on("GET", readinessPath, Response{200, "application/json", ""});
  RunResult empty = run({"readiness", "list"});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_NE(empty.out.find("total=0 ok=0 pending=0 warning=0 error=0 stale=0\n  No readiness checks matched.\n"),
            std::string::npos)
      << empty.out;
}

TEST_F(readinessProcess, JSONIsTheWholeView) {
  server.on("GET", readinessPath, jsonResponse(200, readinessRegistry));
  // With `--json` even `summary` prints the checks, not just the counts.
  RunResult r = run({"readiness", "summary", "--json", "--domain", "auth"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The comparison is exact, so key order and indentation are part of the contract. The check has
  // no last_check and the key is left out, while stale is written as false although the input
  // omits it. Metadata passes through as a nested object.
  EXPECT_EQ(r.out, "{\n  \"profile\": \"default\",\n  \"host\": \"" + server.url() +
                       "\",\n  \"summary\": {\n    \"total\": 1,\n    \"ok\": 1,\n    \"pending\": 0,\n"
                       "    \"warning\": 0,\n    \"error\": 0,\n    \"stale\": 0\n  },\n  \"checks\": [\n    {\n"
                       "      \"domain\": \"auth\",\n      \"check_key\": \"db\",\n      \"type\": \"sql\",\n"
                       "      \"status\": \"ok\",\n      \"metadata\": {\n        \"latencyMs\": 12\n      },\n"
                       "      \"action_url\": \"/ops/db\",\n      \"stale\": false\n    }\n  ]\n}\n");
  RunResult none = run({"readiness", "list", "--json", "--check", "nothing"});
  EXPECT_EQ(none.exitCode, 1);
  // An empty selection must be written as an empty array, not null, so that consumers can iterate
  // over it without a special case.
  EXPECT_NE(none.out.find("\"checks\": []\n"), std::string::npos) << none.out;
  EXPECT_EQ(none.out.find("unknown"), std::string::npos);
}

TEST_F(readinessProcess, FailedRequestsExitThree) {
  struct testCase {
    Response answer;
    std::string err;
  };
  // 403 and 404 have messages of their own, while the 500 page is reported through the decode
  // error for its first character. The last body is 16777216 spaces plus "{}", 16777218 bytes in
  // all. It is valid JSON, so only its size can make it fail.
  for (const auto& c : std::vector<testCase>{
           {jsonResponse(403, "null", "forbidden"),
            "fatal: system readiness requires a system-tenant operator session\n"
            "hint: use a profile that is logged in to the system tenant, for example `corvi --tenant system "
            "readiness summary`\n"},
           {jsonResponse(404, "null", "not found"),
            "fatal: system readiness endpoint is not available on this Corvane server\n"
            "hint: system readiness is available only on Corvane server builds that expose "
            "`/api/v1/system/readiness`\n"
            "hint: verify that the selected `--host` and `--tenant` point to the expected Corvane server\n"
            "hint: the server may be older than this corvi command; deploy a server build that exposes the "
            "endpoint\n"},
           {Response{500, "text/html", "<html>down</html>"},
            "fatal: readiness contract decode failed: invalid character '<' looking for beginning of value\n"},
           {Response{200, "application/json", std::string(16 << 20, ' ') + "{}"},
            "fatal: Get \"" + server.url(readinessPath) + "\": response body exceeds 16777216 bytes\n"},
       }) {
    server.on("GET", readinessPath, c.answer);
    RunResult r = run({"readiness", "list"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(readinessProcess, SessionChecks) {
  server.on("GET", readinessPath, jsonResponse(200, oneCheck("ok", false)));
  // Without a stored profile --tenant-id is not checked.
  RunResult loose = run({"--tenant-id", "t-other", "readiness", "list"});
  EXPECT_EQ(loose.exitCode, 0) << loose.err;

  // The profile points at the same fake server but sets its own cookie name and active tenant,
  // which the runs below depend on.
  writeConfig(R"({"activeProfile":"system","profiles":{"system":{"baseUrl":")" + server.url() +
              R"(","cookieName":"sid","activeTenantId":"t-sys"}}})");
  RunResult stored = run({"--tenant", "system", "readiness", "summary", "--json"});
  EXPECT_EQ(stored.exitCode, 0) << stored.err;
  EXPECT_NE(stored.out.find("\"tenantAlias\": \"system\",\n  \"activeTenantId\": \"t-sys\",\n"), std::string::npos);
  // The earlier run without a profile also left a request on record, so the last one is examined.
  // The cookie name comes from the profile, the value from the fixture's token.
  EXPECT_EQ(server.requests().back().cookie("sid"), "tok-sys");

  // Clearing here lets the final count of zero cover both the tenant mismatch and the missing
  // token: each must fail before anything is sent.
  server.clearRequests();
  RunResult mismatch = run({"--tenant", "system", "--tenant-id", "t-other", "readiness", "list"});
  EXPECT_EQ(mismatch.exitCode, 3);
  EXPECT_EQ(mismatch.err, "fatal: profile active tenant mismatch: expected t-other, got t-sys\n");

  useToken(std::nullopt);
  RunResult noToken = run({"readiness", "list"});
  EXPECT_EQ(noToken.exitCode, 3);
  EXPECT_EQ(noToken.err,
            "fatal: session token not available for readiness\n"
            "hint: run `corvi login`, select the system tenant alias with `--tenant system`, or set `CORVI_TOKEN` "
            "for this process\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(readinessProcess, WaitFlagChecksExitThreeBeforeAnyRequest) {
  struct testCase {
    std::vector<std::string> flags;
    std::string err;
  };
  const std::string needBoth =
      "fatal: `readiness wait` requires `--domain` and `--check`\n"
      "hint: wait observes one explicit system-readiness check instead of the whole registry\n";
  // The second case also has a zero timeout, yet expects the message about the missing flags. This
  // pins two rules: a blank domain counts as missing, and the selectors are checked before the
  // durations.
  for (const auto& c : std::vector<testCase>{
           {{"--domain", "auth"}, needBoth},
           {{"--domain", " ", "--check", "db", "--timeout", "0s"}, needBoth},
           {{"--domain", "auth", "--check", "db", "--timeout", "0s"}, "fatal: `--timeout` must be greater than zero\n"},
           {{"--domain", "auth", "--check", "db", "--interval", "-1s"},
            "fatal: `--interval` must be greater than zero\n"},
       }) {
    std::vector<std::string> args{"readiness", "wait"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(readinessProcess, WaitTimesOutOnAStaleCheck) {
  // `list` exits 0 for this same reply, but `wait` also demands freshness, so a check that stays
  // stale runs into the timeout.
  server.on("GET", readinessPath, jsonResponse(200, oneCheck("ok", true)));
  RunResult r =
      run({"readiness", "wait", "--domain", "auth", "--check", "db", "--timeout", "2s", "--interval", "200ms"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "System readiness wait timed out\n  auth.db status=ok stale=true\n");
  // Polled every 200 ms and once more at the deadline (the exact schedule is
  // a unit test's); the window is wide enough for a loaded machine.
  EXPECT_GE(server.requestCount(), 2u);
  // Two seconds hold ten intervals of 200 ms, so with a poll at the start and one at the deadline
  // there are 11 requests, one below this limit.
  EXPECT_LE(server.requestCount(), 12u);

  // A check that the registry does not contain is no usage error: the wait ends with 1 and an
  // empty list.
  RunResult unmatched =
      run({"readiness", "wait", "--domain", "auth", "--check", "nothing", "--timeout", "100ms", "--json"});
  EXPECT_EQ(unmatched.exitCode, 1);
  EXPECT_NE(unmatched.out.find("\"checks\": []"), std::string::npos) << unmatched.out;
}

TEST_F(readinessProcess, WaitEndsWhenTheCheckIsFresh) {
  // The first reply is neither ok nor fresh and the second is both, so exactly two requests show
  // that the wait polled again and then stopped at once.
  server.onSequence("GET", readinessPath,
                    {jsonResponse(200, oneCheck("pending", true)), jsonResponse(200, oneCheck("ok", false))});
  RunResult r = run({"readiness", "wait", "--domain", "auth", "--check", "db", "--interval", "100ms"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "System readiness summary\n  Checks         total=1 ok=1 pending=0 warning=0 error=0 stale=0\n");
  EXPECT_EQ(server.requestCount(), 2u);

  // A fresh error also ends the wait. Exit code 2 is the error verdict, which tells it apart from
  // a timeout's 1.
  server.on("GET", readinessPath, jsonResponse(200, oneCheck("error", false)));
  RunResult failed = run({"readiness", "wait", "--domain", "auth", "--check", "db"});
  EXPECT_EQ(failed.exitCode, 2);
  EXPECT_EQ(failed.err, "");
}

}  // namespace
}  // namespace corvi::testsupport
