// `schema drift` against the fake server: the three output forms, the
// verdict exit codes and the exit-3 failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;

// Runs the `schema drift` command as a process against a fake server and checks its output, exit
// code and the request it sent. The fixture stores one profile and a token; each test then
// registers an answer for the drift path before it runs the command, and reads the server's
// recorded requests afterwards. A verdict the server gives ends in exit code 0, 1 or 2 with
// nothing on stderr, while a run that yields no verdict ends in 3 with a "fatal:" line.
constexpr const char* kDriftPath = "/api/v1/system/schema/drift";

// A stored system profile with its own cookie name.
struct schemaTest : corviProcessTest {
  // The tenant id stored here is what the `--tenant-id other` case later disagrees with, and the
  // custom cookie name shows that the profile's setting is the one used.
  schemaTest() {
    writeConfig(R"({"activeProfile":"system","profiles":{"system":{"baseUrl":")" + server.url() +
                R"(","cookieName":"sys-cookie","activeTenantId":"sys"}}})");
    leadingArgs = {"--profile", "system"};
    useToken("tok-sys");
  }
  // The status is pasted in as raw JSON, so callers bring their own quotes and can also pass
  // `null`. Counts and finding stay the same for every status: an "ok" answer still carries one
  // error and must exit 0, which ties the exit code to the status and not to the counts.
  void report(const std::string& status) {
    server.on("GET", kDriftPath,
              jsonResponse(200, R"({"status":)" + status + R"(,"summary":{"checkedTables":12,"findings":1,)" +
                                    R"("errors":1,"warnings":0},"findings":[{"code":"column.type","severity":"error",)" +
                                    R"("table":"orders","column":"total","expected":"numeric","actual":"text"}]})"));
  }
};

TEST_F(schemaTest, FormsAndVerdictCodes) {
  struct testCase {
    std::string status;  // as JSON
    int code;
  };
  // Case and surrounding blanks do not matter to the verdict: "OK" gives 0 and " error " gives 2.
  // An empty or null status counts as ok, and a word such as "degraded" gives 1 like "warning".
  for (const auto& c : std::vector<testCase>{
           {R"("ok")", 0}, {R"("OK")", 0}, {R"("")", 0}, {"null", 0}, {R"(" error ")", 2}, {R"("warning")", 1},
           {R"("degraded")", 1}}) {
    report(c.status);
    auto text = run({"schema", "drift"});
    auto summary = run({"schema", "drift", "--summary"});
    // With both flags given, `--json` decides the form: the findings are still printed in full.
    auto json = run({"schema", "drift", "--summary", "--json"});
    for (const auto* r : {&text, &summary, &json}) {
      EXPECT_EQ(r->exitCode, c.code) << c.status;
      EXPECT_EQ(r->err, "") << c.status << ": a verdict prints no error line";
    }
    EXPECT_THAT(text.out, HasSubstr("  ERROR orders.total column.type\n    expected=numeric actual=text\n"));
    EXPECT_THAT(json.out, HasSubstr("\"findings\": [\n    {\n      \"code\": \"column.type\",\n"));
    // The padded status tells the two text forms apart: the summary line prints it as received,
    // blanks included, while the full report trims it to `status=error`.
    if (c.status == R"(" error ")") {
      EXPECT_EQ(summary.out, "status= error  checkedTables=12 findings=1 errors=1 warnings=0\n");
      EXPECT_EQ(text.out.substr(0, text.out.find("\n\n")),
                "Schema drift\n  Summary        status=error checkedTables=12 findings=1 errors=1 warnings=0");
    }
  }
  auto req = server.requests().back();
  EXPECT_EQ(req.cookie("sys-cookie"), "tok-sys");
  EXPECT_EQ(req.header("Accept"), "application/json");
}

TEST_F(schemaTest, EmptyAnswerAndNullFindings) {
  // An empty body with status 200 is read as an answer with zero values, not as a decode failure.
  // The full report then shows the empty status as ok, the summary leaves it blank, and the JSON
  // form keeps findings as `null` instead of an empty list.
  server.on("GET", kDriftPath, Response{200, "application/json", ""});
  auto text = run({"schema", "drift"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out,
            "Schema drift OK\n  Summary        status=ok checkedTables=0 findings=0 errors=0 warnings=0\n"
            "  No schema drift findings.\n");
  auto summary = run({"schema", "drift", "--summary"});
  EXPECT_EQ(summary.out, "status= checkedTables=0 findings=0 errors=0 warnings=0\n");
  auto json = run({"schema", "drift", "--json", "--table", " orders "});
  EXPECT_EQ(json.out,
            "{\n  \"status\": \"\",\n  \"summary\": {\n    \"checkedTables\": 0,\n    \"findings\": 0,\n"
            "    \"errors\": 0,\n    \"warnings\": 0\n  },\n  \"findings\": null\n}\n");
  // The blanks around " orders " are gone before the value reaches the query.
  EXPECT_EQ(server.requests().back().target, std::string(kDriftPath) + "?table=orders");
}

TEST_F(schemaTest, FailuresExitWithThree) {
  struct testCase {
    Response answer;
    std::vector<std::string> extra;
    std::string err;
  };
  for (const auto& c : std::vector<testCase>{
           {Response{502, "text/html", "<html>bad gateway</html>"}, {},
            "fatal: schema drift contract decode failed: invalid character '<' looking for beginning of value\n"},
           {jsonResponse(401), {},
            "fatal: schema drift session was rejected\nhint: run `corvi login` for the system tenant or provide a "
            "valid `CORVI_TOKEN`\n"},
           {jsonResponse(403), {},
            "fatal: schema drift requires a system-tenant operator session\nhint: use a profile that is logged in to "
            "the system tenant, for example `corvi --tenant system schema drift`\n"},
           {jsonResponse(404), {},
            "fatal: schema drift endpoint is not available on this Corvane server\nhint: schema drift is available "
            "only on Corvane server builds that expose `/api/v1/system/schema/drift`\n"},
           {jsonResponse(500, "null", "boom", "db_down"), {},
            "fatal: schema drift request did not complete\nhint: server returned HTTP status 500\nhint: server error "
            "code: db_down\n"},
           {jsonResponse(200, R"({"status":"ok"})"), {"--tenant-id", "other"},
            "fatal: profile active tenant mismatch: expected other, got sys\n"},
       }) {
    // Registering the same path again replaces the previous case's answer.
    server.on("GET", kDriftPath, c.answer);
    std::vector<std::string> args = {"schema", "drift"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 3) << c.err;
    EXPECT_EQ(r.out, "");
    // Only the start of stderr is compared, so a case fixes the leading lines and leaves any later
    // text unchecked.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }

  // This has to follow the loop, whose cases expect errors that come after a token was found.
  useToken(std::nullopt);
  auto noToken = run({"schema", "drift"});
  EXPECT_EQ(noToken.exitCode, 3);
  EXPECT_EQ(noToken.err,
            "fatal: session token not available for schema drift\nhint: run `corvi login`, select the system tenant "
            "alias with `--tenant system`, or set `CORVI_TOKEN` for this process\n");
}

TEST_F(schemaTest, HostRunUsesTheDefaultCookieAndNoTenantCheck) {
  server.on("GET", kDriftPath, jsonResponse(200, R"({"status":"ok"})"));
  // Replaces the fixture's arguments. The profile "nobody" is not in the stored config and
  // "ignored" differs from its tenant, yet the run succeeds because `--host` names the server
  // directly; the token then travels under the default cookie name.
  leadingArgs = {"--profile", "nobody", "--host", server.url(), "--tenant-id", "ignored"};
  auto r = run({"schema", "drift", "--summary"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(server.requests().back().cookie("corvane-token"), "tok-sys");
}

}  // namespace
}  // namespace corvi::testsupport
