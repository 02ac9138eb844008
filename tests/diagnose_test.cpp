// `diagnose` for one tenant and over every stored profile, against the fake server.
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"

namespace corvi::testsupport {
namespace {

// Runs the corvi program with `diagnose` and compares what it prints, its exit code and the
// requests that reached the fake server. The fixture stores profiles in different states of
// completeness, and the tests reach them one at a time through `--tenant` or `--profile`, or
// together through `--all-tenants`. A test registers the server's answer before the run that needs
// it. The server's request log grows over the runs of one test, so a count taken at some point
// covers the runs before it. The last two tests use a pseudo-terminal to see how server text is
// shown there.
const std::string diagnosticsPath = "/api/v1/diagnostics";

// The seven counts of the `Jobs:` line all differ, so a report that mixes up two of them cannot
// match. The alias `srv` differs from the profile name `ops`, which shows where a printed alias
// came from. One check has a summary and the other an empty one, to cover both forms of a check
// line.
const std::string tenantDiagnostics = R"({"status":"warn","contract":"diag/v1","generatedAtUtc":"2026-01-01T00:00:00Z",
  "apiMajor":"v1","serverVersion":"8.8.0","tenantAlias":"srv","checks":[{"id":"mail","status":"fail","summary":"queue stuck"},
  {"id":"db","status":"ok","summary":""}],"mail":{"config":{"status":"ok","configured":true,"totalCount":2,
  "validatedCount":2,"unvalidatedCount":0},"queue":{"status":"warn","pendingCount":5,"dueNowCount":4,
  "overduePendingCount":3,"processingCount":2,"staleProcessingCount":1,"failedCount":6,"sentLast24HoursCount":70,
  "openFindingCount":0,"acknowledgedFindingCount":0,"oldestDueAgeSeconds":90,
  "recentFailureClasses":[{"errorClass":"smtp_auth","count":6}]}}})";

// These attributes have to equal the ones the program looks up, or the stored token is not found.
// Only the profile name varies.
KeyringAttributes keyringEntry(const std::string& profile) { return {{"application", "corvi"}, {"profile", profile}}; }

struct diagnoseProcess : corviProcessTest {
  // The base class is built first, so `server.url()` can already be written into the stored
  // profiles here.
  diagnoseProcess() {
    useKeyring();
    // `ops` is complete, with its own cookie name. `nohost` has an empty base URL, and `notoken`
    // has a host but gets no keyring entry below.
    writeConfig(R"({"profiles":{"ops":{"baseUrl":")" + server.url() +
                R"(","cookieName":"sid","activeTenantId":"t-1"},"nohost":{"baseUrl":""},)"
                R"("notoken":{"baseUrl":")" + server.url() + R"(","activeTenantId":"t-3"}}})");
    tools.putKeyringSecret(keyringEntry("ops"), "ops-tok");
  }
};

// Both runs read the same registered answer, once as text and once as JSON.
TEST_F(diagnoseProcess, SingleTenantTextAndJSON) {
  server.on("GET", diagnosticsPath, jsonResponse(200, tenantDiagnostics));
  RunResult text = run({"--tenant", "ops", "diagnose"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // Text output is a selection. The `db` check loses its parentheses because its summary is empty,
  // `dueNowCount` 4 becomes `due=4`, and the finding counts and the age of 90 seconds are left
  // out. The alias is the `ops` given with `--tenant`, not the `srv` of the answer.
  EXPECT_EQ(text.out,
            "corvi diagnose\n"
            "Profile: ops\n"
            "Host: " + server.url() + "\n"
            "Tenant alias: ops\n"
            "Active tenant: t-1\n"
            "Status: warn\n"
            "Contract: diag/v1\n"
            "Generated: 2026-01-01T00:00:00Z\n"
            "API: v1\n"
            "Server version: 8.8.0\n"
            "mail: fail (queue stuck)\n"
            "db: ok\n"
            "Mail:\n"
            "  Config: ok\n"
            "  Configs: total=2 validated=2 unvalidated=0\n"
            "  Queue: warn\n"
            "  Jobs: pending=5 due=4 overdue=3 processing=2 stale=1 failed=6 sent24h=70\n"
            "  Failure: smtp_auth=6\n");

  // Selected with `--profile`, so no alias is given on the command line and the report carries the
  // server's `srv`.
  RunResult json = run({"--profile", "ops", "diagnose", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // The profile, host and active tenant come from the stored configuration and are merged with the
  // server's fields. Here the counts that text drops are kept, and the empty summary stays as an
  // empty string.
  EXPECT_EQ(json.out,
            "{\n  \"profile\": \"ops\",\n  \"host\": \"" + server.url() + "\",\n  \"tenantAlias\": \"srv\",\n"
            "  \"activeTenantId\": \"t-1\",\n  \"status\": \"warn\",\n  \"contract\": \"diag/v1\",\n"
            "  \"generatedAtUtc\": \"2026-01-01T00:00:00Z\",\n  \"apiMajor\": \"v1\",\n  \"serverVersion\": \"8.8.0\",\n"
            "  \"checks\": [\n"
            "    {\n      \"id\": \"mail\",\n      \"status\": \"fail\",\n      \"summary\": \"queue stuck\"\n    },\n"
            "    {\n      \"id\": \"db\",\n      \"status\": \"ok\",\n      \"summary\": \"\"\n    }\n  ],\n"
            "  \"mail\": {\n"
            "    \"config\": {\n      \"status\": \"ok\",\n      \"configured\": true,\n      \"totalCount\": 2,\n"
            "      \"validatedCount\": 2,\n      \"unvalidatedCount\": 0\n    },\n"
            "    \"queue\": {\n      \"status\": \"warn\",\n      \"pendingCount\": 5,\n      \"dueNowCount\": 4,\n"
            "      \"overduePendingCount\": 3,\n      \"processingCount\": 2,\n      \"staleProcessingCount\": 1,\n"
            "      \"failedCount\": 6,\n      \"sentLast24HoursCount\": 70,\n      \"openFindingCount\": 0,\n"
            "      \"acknowledgedFindingCount\": 0,\n      \"oldestDueAgeSeconds\": 90,\n"
            "      \"recentFailureClasses\": [\n        {\n          \"errorClass\": \"smtp_auth\",\n"
            "          \"count\": 6\n        }\n      ]\n    }\n  }\n}\n");

  auto reqs = server.requests();
  // One request for each run: `diagnose` for a single tenant reads nothing but the diagnostics
  // endpoint.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, diagnosticsPath);
  // The cookie is named by the profile's `cookieName`, and its value is the token put in the
  // keyring.
  EXPECT_EQ(reqs[0].cookie("sid"), "ops-tok");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("X-Corvane-CSRF"));
}

// A profile that cannot be asked is skipped and does not fail the run. The totals must add up: 3
// profiles are 1 checked and 2 skipped. Skipped rows read `warn` but are not counted under
// `Warnings`, which stays 0. Rows come sorted by name, although the configuration lists `ops`
// first.
TEST_F(diagnoseProcess, AllTenantsOverStoredProfiles) {
  // A bare status is enough for a row; the other fields of the answer may be missing.
  server.on("GET", diagnosticsPath, jsonResponse(200, R"({"status":"acknowledged"})"));
  useToken("env-tok");  // counts for no profile in this mode
  RunResult text = run({"diagnose", "--all-tenants"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out,
            "corvi diagnose --all-tenants\n"
            "Profiles: 3\nChecked: 1\nOK: 0\nAcknowledged: 1\nWarnings: 0\nFailures: 0\nSkipped: 2\n"
            "nohost: warn (host not configured)\n"
            "notoken: warn (persistent session not available)\n"
            "ops: acknowledged\n");

  // Registering the same method and path again replaces the first answer, so the next run sees a
  // refused session. That turns into a `fail` row while the exit code stays 0.
  server.on("GET", diagnosticsPath, jsonResponse(401, "null", "expired"));
  // Neither `--host` nor `--profile` narrows or redirects this mode: all three profiles are still
  // listed, and `ops` is still asked at its stored host.
  RunResult json = run({"--host", "http://127.0.0.1:1", "--profile", "nohost", "diagnose", "--all-tenants", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // Keys without a value are left out: `nohost` has neither `host` nor `activeTenantId`, and
  // `ops`, which was really asked, has no `skipped`.
  EXPECT_EQ(json.out,
            "{\n  \"summary\": {\n    \"profiles\": 3,\n    \"checked\": 1,\n    \"ok\": 0,\n    \"acknowledged\": 0,\n"
            "    \"warn\": 0,\n    \"fail\": 1,\n    \"skipped\": 2\n  },\n  \"tenants\": [\n"
            "    {\n      \"profile\": \"nohost\",\n      \"tenantAlias\": \"nohost\",\n      \"status\": \"warn\",\n"
            "      \"skipped\": true,\n      \"detail\": \"host not configured\"\n    },\n"
            "    {\n      \"profile\": \"notoken\",\n      \"host\": \"" + server.url() + "\",\n"
            "      \"tenantAlias\": \"notoken\",\n      \"activeTenantId\": \"t-3\",\n      \"status\": \"warn\",\n"
            "      \"skipped\": true,\n      \"detail\": \"persistent session not available\"\n    },\n"
            "    {\n      \"profile\": \"ops\",\n      \"host\": \"" + server.url() + "\",\n"
            "      \"tenantAlias\": \"ops\",\n      \"activeTenantId\": \"t-1\",\n      \"status\": \"fail\",\n"
            "      \"detail\": \"session rejected\"\n    }\n  ]\n}\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The whole header is compared, so `env-tok` would show up here under any cookie name.
  for (const auto& req : reqs) EXPECT_EQ(req.header("Cookie"), "sid=ops-tok");
}

TEST_F(diagnoseProcess, RefusedSelectorsAndSessionErrors) {
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  // One text serves both selectors, with and without `--json`.
  const std::string combined =
      "fatal: `diagnose --all-tenants` cannot be combined with `--tenant` or `--tenant-id`\n"
      "hint: run `corvi --tenant <alias> diagnose` for one tenant or omit tenant selectors for the local profile "
      "summary\n";
  // Each case stops at a different local check. In the last one the stored tenant of `ops` is t-1
  // while t-2 is asked for, so the run ends before its token is sent anywhere.
  for (const auto& c : std::vector<testCase>{
           {{"--tenant", "ops", "diagnose", "--all-tenants"}, combined},
           {{"--tenant-id", "t-1", "diagnose", "--all-tenants", "--json"}, combined},
           {{"--profile", "nohost", "diagnose"},
            "fatal: no Corvane host configured for diagnostics\n"
            "hint: pass the server URL with `corvi --host https://corvane.example.com diagnose`\n"
            "hint: or login once for profile `nohost` so corvi can reuse its host\n"},
           {{"--tenant", "notoken", "diagnose"},
            "fatal: session token not available for diagnostics\n"
            "hint: run `corvi login`, select a configured tenant alias with `--tenant`, or set `CORVI_TOKEN` for "
            "this process\n"},
           {{"--tenant", "ops", "--tenant-id", "t-2", "diagnose"},
            "fatal: profile active tenant mismatch: expected t-2, got t-1\n"},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // This has to stand before the next run, which does reach the server.
  EXPECT_EQ(server.requestCount(), 0u);

  // The message is the program's own and does not repeat the server's `forbidden` text or its
  // error code.
  server.on("GET", diagnosticsPath, jsonResponse(403, "null", "forbidden", "diagnostics_forbidden"));
  RunResult forbidden = run({"--tenant", "ops", "diagnose"});
  EXPECT_EQ(forbidden.exitCode, 1);
  EXPECT_EQ(forbidden.err,
            "fatal: API request is not allowed for the selected session\n"
            "hint: use a profile with the required permissions for this operation\n");
}

TEST_F(diagnoseProcess, ServerTextIsCleanedOnATerminalOnly) {
  // The raw string hands JSON escapes to the program, whose parser turns them into real control
  // characters: ESC, BEL, a carriage return and U+009B, the one-character form of ESC followed by
  // `[`.
  server.on("GET", diagnosticsPath,
            jsonResponse(200, R"({"status":"ok","contract":"c\u001b[2J\u001b]0;owned\u0007","checks":[)"
                              R"({"id":"db\u009b31m","status":"ok","summary":"line\rover"}]})"));
  RunResult piped = run({"--tenant", "ops", "diagnose"});
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  // Through a pipe the bytes arrive unchanged, so other programs can read exactly what the server
  // sent.
  EXPECT_NE(piped.out.find("Contract: c\x1b[2J\x1b]0;owned\x07\n"), std::string::npos) << piped.out;
  // U+009B is the two bytes C2 9B in UTF-8. The literal is split after them because a hex escape
  // would otherwise swallow the digits `31` that follow.
  EXPECT_NE(piped.out.find("db\xc2\x9b" "31m: ok (line\rover)\n"), std::string::npos) << piped.out;

  PtySession s(corviPtyOptions(sandbox, options({"--tenant", "ops", "diagnose"}, std::nullopt, {{"LANG", "C.UTF-8"}})));
  RunResult shown = s.wait();
  ASSERT_EQ(shown.exitCode, 0) << shown.terminal;
  // Each control character becomes one U+FFFD and the rest of its sequence stays as harmless
  // letters: ESC `[2J` is shown as U+FFFD `[2J`.
  EXPECT_NE(shown.terminal.find("c\uFFFD[2J\uFFFD]0;owned\uFFFD"), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("db\uFFFD31m"), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("line\uFFFDover"), std::string::npos) << shown.terminal;
  // Only the clear-screen sequence is ruled out, since the report itself writes escape sequences
  // for its styles.
  EXPECT_EQ(shown.terminal.find("\x1b[2J"), std::string::npos);
}

// A server's copy of one of our own styles stays text on a terminal, while
// the report's own colours reach it.
TEST_F(diagnoseProcess, ServerCopiesOfOurStylesStayTextOnATerminal) {
  // The answer imitates dim, reset and red, sequences of the same form as the report's own
  // styling.
  server.on("GET", diagnosticsPath,
            jsonResponse(200, R"({"status":"ok","contract":"c\u001b[2mdim","checks":[)"
                              R"({"id":"db","status":"ok","summary":"quiet\u001b[0m\u001b[31mred"}]})"));
  PtySession s(corviPtyOptions(sandbox, options({"--tenant", "ops", "diagnose"}, std::nullopt, {{"LANG", "C.UTF-8"}})));
  RunResult shown = s.wait();
  ASSERT_EQ(shown.exitCode, 0) << shown.terminal;
  const std::string& t = shown.terminal;
  EXPECT_NE(t.find("\x1b[1mcorvi diagnose\x1b[0m"), std::string::npos) << t;
  // The label is padded to 14 columns, `Contract` and six spaces, inside the dim style. The
  // terminal turns the newline into `\r\n`.
  EXPECT_NE(t.find("\x1b[2mContract      \x1b[0m c\uFFFD[2mdim\r\n"), std::string::npos) << t;
  // The summary is dim from start to end: the server's reset is plain text, so it cannot close the
  // style early.
  EXPECT_NE(t.find("  \x1b[32m✓\x1b[0m db \x1b[2mquiet\uFFFD[0m\uFFFD[31mred\x1b[0m\r\n"), std::string::npos) << t;
  // An `ok` check is drawn in green, so red in this report could only have come from the server.
  EXPECT_EQ(t.find("\x1b[31m"), std::string::npos) << t;
}

}  // namespace
}  // namespace corvi::testsupport
