// `guides list/show/check/run --dry-run` against the fake server.
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// Exercises the `guides` commands: listing and showing guides, sending a check or a dry run with
// optional JSON input, and the errors on the way. The fixture supplies a host and a token. A test
// registers answers by method and escaped path, runs corvi, then compares the output and the
// request log. One answer and one expected text serve both check and dry run, so the two must
// print alike. Leaving out `--dry-run` or the guide argument exits with 1, while failures of
// input, session or request exit with 3.
const std::string guidesPath = "/api/v1/operations/guides";

const std::string checkAnswer =
    R"({"guide":{"id":"ops/rotate","title":"Rotate"},"status":"planned","dryRunOnly":true,"executed":false,)"
    R"("checks":[{"code":"CHANNEL","status":"ok"},{"code":"KEYS","status":"blocked","reasonKey":"keys.stale",)"
    R"("detailKey":"d"}],"steps":[{"id":"s1","kind":"request","mutating":true}]})";
// Only the second check of the answer has a `reasonKey`, so `reason=` belongs on that line alone.
// The title and `detailKey` are in the answer but must stay out of this text.
const std::string checkText =
    "guide=ops/rotate status=planned dryRunOnly=true executed=false\n"
    "check=CHANNEL status=ok\ncheck=KEYS status=blocked reason=keys.stale\n"
    "steps:\n  s1 kind=request mutating=true\n";

struct guidesProcess : corviProcessTest {
  guidesProcess() {
    useServerHost();
    useToken("tok-1");
  }
};

TEST_F(guidesProcess, ListAndShow) {
  // The second guide has no `mutating` and is expected to print `mutating=false`, and its `tags`
  // must not show. Tabs separate the columns because titles may hold spaces, as `Rotate keys`
  // does.
  server.on("GET", guidesPath,
            jsonResponse(200, R"([{"id":"ops/rotate","title":"Rotate keys","domain":"ops","mutating":true},)"
                              R"({"id":"mail","title":"Mail","domain":"mail","tags":["x"]}])"));
  RunResult list = run({"guides", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out, "ops/rotate\tdomain=ops\tmutating=true\tRotate keys\nmail\tdomain=mail\tmutating=false\tMail\n");

  // A `null` in place of the list is a valid answer: it must come back as `null` with exit code 0,
  // not as `[]` or an error.
  server.on("GET", guidesPath, jsonResponse(200, "null"));
  RunResult none = run({"guides", "list", "--json"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "null\n");

  // The guide id holds a slash, so the route is registered with `%2F`. An unescaped slash would
  // make two path segments and miss this route.
  server.on(
      "GET", guidesPath + "/ops%2Frotate",
      jsonResponse(200, R"({"id":"ops/rotate","title":"Rotate keys","domain":"ops","version":"3",)"
                        R"("mutating":true,"contract":"guide.v1","guardrails":["g"],)"
                        R"("inputs":[{"name":"channel","required":true}],"steps":[{"id":"s1","kind":"check"}]})"));
  // The spaces around the id must not reach the path. In the text `guardrails` is left out, and
  // the step without `mutating` prints false.
  RunResult show = run({"guides", "show", " ops/rotate "});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  EXPECT_EQ(show.out,
            "ops/rotate\ntitle=Rotate keys\ndomain=ops version=3 mutating=true contract=guide.v1\n"
            "inputs:\n  channel required=true\nsteps:\n  s1 kind=check mutating=false\n");
  const Request sent = server.requests().back();
  EXPECT_EQ(sent.path, guidesPath + "/ops%2Frotate");
  EXPECT_EQ(sent.cookie("corvane-token"), "tok-1");
  // A read carries the session cookie but not this header, which the POST commands of the next
  // test must send.
  EXPECT_FALSE(sent.hasHeader("X-Corvane-CSRF"));
}

TEST_F(guidesProcess, CheckAndDryRunSendTheContext) {
  server.on("POST", guidesPath + "/ops%2Frotate/check", jsonResponse(200, checkAnswer));
  server.on("POST", guidesPath + "/ops%2Frotate/dry-run", jsonResponse(200, checkAnswer));
  // The keys are out of alphabetical order and the number is written `10.0`, so the body tells
  // input that was parsed and written anew from a copied file: `limit` is expected first, as `10`.
  writeFile(sandbox.path("ctx.json"), R"({"context":{"salesChannelId":"sc-1","limit":10.0}})");
  struct testCase {
    std::vector<std::string> args;
    // Fed to corvi's standard input, which `--input -` reads.
    std::optional<std::string> stdinData;
    std::string path;
    std::string body;  // "" for none
  };
  // A blank `--input` acts like none and sends no body. A JSON `null` is accepted and sent as the
  // body `null`, which is not the same as an empty one, while an array is refused in the next
  // test.
  for (const auto& c : std::vector<testCase>{
           {{"check", "ops/rotate"}, std::nullopt, "/check", ""},
           {{"check", "ops/rotate", "--input", " "}, std::nullopt, "/check", ""},
           {{"check", "ops/rotate", "--input", sandbox.path("ctx.json")},
            std::nullopt,
            "/check",
            R"({"context":{"limit":10,"salesChannelId":"sc-1"}})"},
           {{"run", "ops/rotate", "--dry-run", "--input", "-"},
            std::string(R"({"b":[true],"a":null})"),
            "/dry-run",
            R"({"a":null,"b":[true]})"},
           {{"run", "ops/rotate", "--dry-run", "--input", "-"}, std::string("null"), "/dry-run", "null"},
       }) {
    server.clearRequests();
    std::vector<std::string> args{"guides"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args, c.stdinData);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, checkText);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, guidesPath + "/ops%2Frotate" + c.path);
    EXPECT_EQ(reqs[0].body, c.body);
    // Without a body there must be no content type either, but the CSRF header is expected in both
    // cases.
    EXPECT_EQ(reqs[0].header("Content-Type"), c.body.empty() ? "" : "application/json");
    EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");
  }
  // Only a slice of the output is compared. It pins the two-space indent and the order of the keys
  // around `executed`, and leaves the rest open.
  RunResult json = run({"guides", "check", "ops/rotate", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("  \"dryRunOnly\": true,\n  \"executed\": false,\n  \"checks\": [\n"), std::string::npos)
      << json.out;
}

TEST_F(guidesProcess, RunWithoutDryRunAndBadInputs) {
  writeFile(sandbox.path("array.json"), "[1]");
  struct testCase {
    std::vector<std::string> args;
    std::string err;
    int exitCode;
  };
  // The first case names an input file that does not exist, yet the missing `--dry-run` is what
  // gets reported, with 1 instead of 3, so that check comes before the file is opened. The id `..`
  // must be refused outright: escaping leaves dots as they are, and in a URL path `..` means one
  // level up.
  for (const auto& c : std::vector<testCase>{
           {{"run", "g1", "--input", "/no/such/file"},
            "fatal: guide execution requires --dry-run\n"
            "hint: corvi does not execute guide steps or encode domain rules\n"
            "hint: use `corvi guides run <guide> --dry-run` to fetch the server-declared plan\n",
            1},
           {{"check", "g1", "--input", sandbox.path("array.json")},
            "fatal: guide input must be a JSON object\n"
            "hint: use a payload such as {\"context\":{\"salesChannelId\":\"...\"}}\n",
            3},
           {{"check", "g1", "--input", sandbox.path("missing.json")},
            "fatal: open " + sandbox.path("missing.json") + ": no such file or directory\n",
            3},
           {{"show", ".."}, "", 3},
           {{"show"}, "", 1},
       }) {
    std::vector<std::string> args{"guides"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << ": " << r.err;
    // An empty `err` stands for a message that is not compared; for such a case only the exit code
    // counts.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Host and token are set for all of these runs, so a count of 0 shows that corvi itself refused
  // them.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(guidesProcess, FailedRequestsExitThree) {
  struct testCase {
    Response answer;
    std::string err;
  };
  // The 500 answer is plain text, and neither its words nor a JSON error may show, only the
  // status. `domain-access` differs here: its 502 with an HTML body is reported as a JSON error.
  for (const auto& c : std::vector<testCase>{
           {jsonResponse(404, "null", "not found"),
            "fatal: operation guides endpoint is not available on this Corvane server\n"
            "hint: verify the guide id with `corvi guides list`\n"
            "hint: verify that the selected `--host` and `--tenant` point to the expected Corvane server\n"
            "hint: the server may be older than this corvi command; deploy a server build that exposes the "
            "endpoint\n"},
           {jsonResponse(403, "null"),
            "fatal: operation guides require tenant diagnostics read access\n"
            "hint: use a tenant profile with `tenant_diagnostics:read`\n"},
           {Response{500, "text/plain", "upstream exploded"},
            "fatal: operation guides request did not complete\nhint: server returned HTTP status 500\n"},
       }) {
    // The route is the same each time, so the new answer has to replace that of the case before.
    server.on("GET", guidesPath + "/g1", c.answer);
    RunResult r = run({"guides", "show", "g1"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(guidesProcess, SessionRules) {
  server.on("GET", guidesPath, jsonResponse(200, "[]"));
  // No profile is stored yet, so there is no active tenant to compare `t-x` with, and the command
  // succeeds.
  RunResult loose = run({"--tenant-id", "t-x", "guides", "list"});
  EXPECT_EQ(loose.exitCode, 0) << loose.err;

  // This profile has no `activeTenantId`. That alone is no error, as the next run shows; it
  // becomes one below, when `--tenant-id` asks for a certain tenant.
  writeConfig(R"({"activeProfile":"ops","profiles":{"ops":{"baseUrl":")" + server.url() + R"(","cookieName":"sid"}}})");
  RunResult noTenant = run({"--tenant", "ops", "guides", "list"});
  EXPECT_EQ(noTenant.exitCode, 0) << noTenant.err;
  EXPECT_EQ(server.requests().back().cookie("sid"), "tok-1");

  // Drops the two list requests, so that the final count covers just the two runs that must fail
  // before sending.
  server.clearRequests();
  // The run also names `/nope` as its input, but the tenant message is the one expected, so the
  // session is settled before the input is read.
  RunResult mismatch = run({"--tenant", "ops", "--tenant-id", "t-x", "guides", "check", "g1", "--input", "/nope"});
  EXPECT_EQ(mismatch.exitCode, 3);
  EXPECT_EQ(mismatch.err,
            "fatal: tenant t-x requested but profile has no active tenant metadata; login with --tenant-id\n");

  useToken(std::nullopt);
  // No tenant is asked for, so the tenant check cannot stop this run and the missing token does,
  // again ahead of the input file.
  RunResult noToken = run({"guides", "check", "g1", "--input", "/nope"});
  EXPECT_EQ(noToken.exitCode, 3);
  EXPECT_EQ(noToken.err,
            "fatal: session token not available for operation guides\n"
            "hint: run `corvi login`, select a tenant alias with `--tenant`, or set `CORVI_TOKEN` for this process\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
