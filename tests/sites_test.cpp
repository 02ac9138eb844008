// The `sites` state documents, publish and dependency commands against the fake server.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

// Each test stages answers on the fake server, runs the built command through run(), then compares
// exit code, stdout, stderr and the recorded requests. Answers must be in place before run(),
// because the command makes its HTTP call during it. `site` is the shared prefix for both the
// staged routes and the expected paths, so it has to agree with the id s1 in the arguments. The
// request log builds up within a test: loops clear it before each run, while refusal tests read
// one total at the end that covers the runs before it.
const std::string site = "/api/v1/cms/sites/s1/";

struct sitesProcess : sitesFixture {};

// A group without a subcommand counts as a request for help: exit code 0 and usage text on stdout,
// not an error.
TEST_F(sitesProcess, GroupsWithoutSubcommandPrintHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"sites"}, {"sites", "kits"}, {"sites", "releases"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  RunResult help = run({"sites"});
  for (const char* name : {"build", "build-status", "deps", "init", "kits", "list", "package", "publish", "readiness",
                           "releases", "structure", "tessary", "validate"}) {
    // The newline and two spaces tie the name to the start of a row in the command list. The
    // trailing space makes it a whole word, so the row for "build-status" cannot satisfy the check
    // for "build".
    EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(sitesProcess, ThinCommandsSendTheirRequests) {
  // Whatever path a command asks for gets a 200, so a wrong path shows up in the comparison below
  // and not as a failed command.
  server.setFallback([](const Request&) { return jsonResponse(200, R"({"ok":true})"); });
  struct testCase {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string body;
  };
  // A blank --kit is dropped and leaves the body `{}`, the same as no option, while " shop " is
  // trimmed to "shop". A site id is escaped as one path segment, so "a b" becomes a%20b. The POST
  // commands send `{}` even when there is nothing to say.
  for (const auto& c : std::vector<testCase>{
           {{"sites", "list"}, "GET", "/api/v1/cms/sites", ""},
           {{"sites", "init", "s1"}, "POST", site + "init", "{}"},
           {{"sites", "init", "s1", "--kit", "   "}, "POST", site + "init", "{}"},
           {{"sites", "init", "s1", "--kit", " shop ", "--release"},
            "POST",
            site + "init",
            R"({"kit":"shop","release":true})"},
           {{"sites", "tessary", "s1"}, "GET", site + "tessary", ""},
           {{"sites", "structure", "s1"}, "GET", site + "structure-guide", ""},
           {{"sites", "readiness", "a b"}, "GET", "/api/v1/cms/sites/a%20b/developer-readiness", ""},
           {{"sites", "validate", "s1"}, "POST", site + "validate", "{}"},
       }) {
    // Without this, the check for exactly one request would fail from the second row on.
    server.clearRequests();
    RunResult r = run(c.args);
    ASSERT_EQ(r.exitCode, 0) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.out.find("Status: 200 OK\n"), std::string::npos) << r.out;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].body, c.body);
    // A header that was not sent compares equal to the empty string. The body `{}` is not empty,
    // so those rows do expect a content type.
    EXPECT_EQ(reqs[0].header("Content-Type"), c.body.empty() ? "" : "application/json") << c.args[1];
  }
}

TEST_F(sitesProcess, ThinCommandOutputForms) {
  const std::string body = jsonEnvelope(200, R"({"state":"ready"})");
  // The response is built by hand from `body` so that the same string can be compared with stdout:
  // --json passes the server's bytes through unchanged.
  server.on("GET", site + "tessary", Response{200, "application/json", body});
  RunResult raw = run({"sites", "tessary", "s1", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, body);

  RunResult both = run({"sites", "list", "--json", "--summary"});
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_EQ(both.err, "fatal: --json cannot be combined with --summary\n");

  RunResult extra = run({"sites", "tessary", "s1", "s2"});
  EXPECT_EQ(extra.exitCode, 1);
  // The one request is from the first run. The log was not cleared, so this also shows that the
  // conflicting flags and the surplus argument were refused before sending.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Three shapes of kit entry: an object gives name, live mark and source type joined by " | ", a
// bare string gives just its text, and an object without a name gives no line.
TEST_F(sitesProcess, KitsList) {
  server.on("GET", site + "kits",
            jsonResponse(200, R"({"kits":[{"name":"Shop","isLive":true,"sourceType":"git"},"blog",{"title":"x"}]})"));
  RunResult r = run({"sites", "kits", "list", "s1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Shop | live | git\nblog\n");
}

// A missing --release and one of blanks alone get the same refusal. `publish plan` words its own,
// and the final count of zero covers the three runs.
TEST_F(sitesProcess, PublishRefusesABlankReleaseBeforeAnyRequest) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"sites", "publish", "s1"},
                                                                {"sites", "publish", "s1", "--release", "  "}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "fatal: --release is required for publish\n"
              "hint: publish remains explicit; pass the exact release version to set live\n");
  }
  RunResult plan = run({"sites", "publish", "plan", "s1", "--release", " "});
  EXPECT_EQ(plan.exitCode, 1);
  EXPECT_EQ(plan.err, "fatal: --release is required for publish plan\nhint: pass the release version to evaluate\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

// Blanks matter to the check for an empty release but are not removed from the value: " 7 "
// reaches the server with both spaces. `publish plan` differs and trims.
TEST_F(sitesProcess, PublishSendsTheReleaseUntrimmed) {
  server.on("POST", site + "releases/publish", jsonResponse(200, R"({"version":" 7 "})"));
  RunResult r = run({"sites", "publish", "s1", "--release", " 7 "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"version":" 7 "})");
  EXPECT_NE(r.out.find("Status: 200 OK\n"), std::string::npos);
}

TEST_F(sitesProcess, PublishPlanFailsOnABlockedPlan) {
  // The raw string is split between two lines, yet forms one document. `diffSummary` has just
  // "added", so the other numbers print as 0. The string "skip" among the checks is passed over,
  // and LINKS has no message, so its line ends after the status.
  const std::string plan = jsonEnvelope(
      200, R"({"release":"7 beta","status":"blocked","diffSummary":{"added":2},)"
           R"("checks":[{"code":"SIZE","status":"fail","message":"too big"},"skip",{"code":"LINKS","status":"ok"}]})");
  server.on("GET", site + "publish-plan", Response{200, "application/json", plan});
  RunResult r = run({"sites", "publish", "plan", "s1", "--release", " 7 beta "});
  // The report still goes to stdout in full; the blocked status then adds the error and exit code
  // 1.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "release: 7 beta\nstatus: blocked\ndiff: +2 ~0 -0 unchanged 0\nSIZE: fail | too big\nLINKS: ok\n");
  EXPECT_EQ(r.err, "fatal: publish plan is blocked\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // " 7 beta " is trimmed at both ends and its inner space is form-encoded as a plus sign.
  EXPECT_EQ(reqs[0].rawQuery, "release=7+beta");

  // With --json the same blocked plan exits 0, so a script has to read the status from the
  // document.
  RunResult raw = run({"sites", "publish", "plan", "s1", "--release", "7", "--json"});
  EXPECT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, plan);

  // Staging the route again replaces its answer. The status is compared with case, so "Blocked"
  // does not fail the command.
  server.on("GET", site + "publish-plan", jsonResponse(200, R"({"status":"Blocked"})"));
  RunResult otherCase = run({"sites", "publish", "plan", "s1", "--release", "7"});
  EXPECT_EQ(otherCase.exitCode, 0) << otherCase.err;
}

TEST_F(sitesProcess, DepsAddAndRemoveBodies) {
  server.setFallback([](const Request&) { return jsonResponse(200, "{}"); });
  struct testCase {
    std::vector<std::string> args;
    std::string path;
    std::string body;
  };
  // The version starts after the last "@", and a leading "@" belongs to the name: "@scope/ui@2"
  // gives "@scope/ui" and "2". No separator means "latest", but "pkg@" sends an empty version.
  // `remove` sends the name as typed, blanks included.
  for (const auto& c : std::vector<testCase>{
           {{"sites", "deps", "add", "s1", "pkg@1.2.0"},
            site + "dependencies/add",
            R"({"name":"pkg","version":"1.2.0"})"},
           {{"sites", "deps", "add", "s1", "pkg"}, site + "dependencies/add", R"({"name":"pkg","version":"latest"})"},
           {{"sites", "deps", "add", "s1", "pkg@"}, site + "dependencies/add", R"({"name":"pkg","version":""})"},
           {{"sites", "deps", "add", "s1", "@scope/ui@2"},
            site + "dependencies/add",
            R"({"name":"@scope/ui","version":"2"})"},
           {{"sites", "deps", "remove", "s1", " pkg "}, site + "dependencies/remove", R"({"name":" pkg "})"},
           {{"sites", "deps", "status", "s1"}, site + "dependencies", ""},
       }) {
    server.clearRequests();
    RunResult r = run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Status: 200 OK\n"), std::string::npos) << r.out;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

TEST_F(sitesProcess, DepsSyncWithoutWait) {
  server.on("POST", site + "dependencies/sync", jsonResponse(200, R"({"job":{"id":"j-1","state":"queued"},"x":1})"));
  RunResult r = run({"sites", "deps", "sync", "s1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The fake server answered 200 with a body, yet the summary says 202 and 0 bytes, so those two
  // values are not taken from the response.
  EXPECT_EQ(r.out,
            "Method: POST\nURL: /api/v1/cms/sites/s1/dependencies/sync\nStatus: 202 Accepted\n"
            "Content-Type: application/json\nBytes: 0\n");
  EXPECT_EQ(server.requests()[0].body, "{}");

  RunResult json = run({"sites", "deps", "sync", "s1", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // `data` closes right after the job id: the job's "state" and the extra "x" from the answer are
  // not passed on.
  EXPECT_NE(json.out.find("\"data\": {\n    \"job\": {\n      \"id\": \"j-1\"\n    }\n  }\n}\n"), std::string::npos)
      << json.out;
}

TEST_F(sitesProcess, DepsSyncWaitReportsTheFailedJob) {
  // The slash in the id tests the escaping: the job is polled at j%2F1, while the error message
  // prints j/1.
  server.on("POST", site + "dependencies/sync", jsonResponse(202, R"({"job":{"id":"j/1"}})"));
  server.on("GET", site + "dependencies/jobs/j%2F1",
            jsonResponse(200, R"({"status":"failed","failure":{"code":"NPM_DOWN","retryable":true}})"));
  RunResult r = run({"sites", "deps", "sync", "s1", "--wait"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The server's own failure details, NPM_DOWN and retryable true, do not appear; the message
  // carries the command's own code and retryable=false.
  EXPECT_EQ(r.err,
            "fatal: dependency sync status: failed; code=SITE_DEPENDENCY_SYNC_FAILED; retryable=false; "
            "action=contact the operator with the job id; local package managers are not required; job=j/1\n");

  // The POST route still hands out j/1, so just the job's answer changes. The padded status is
  // trimmed before it is compared and printed.
  server.on("GET", site + "dependencies/jobs/j%2F1", jsonResponse(200, R"({"status":" completed "})"));
  RunResult done = run({"sites", "deps", "sync", "s1", "--wait"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "dependency sync status: completed\n");

  // An answer without a job id leaves nothing to poll, so --wait stops after the one POST.
  server.on("POST", site + "dependencies/sync", jsonResponse(202, R"({"job":{}})"));
  server.clearRequests();
  RunResult missing = run({"sites", "deps", "sync", "s1", "--wait"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "fatal: dependency sync response missing job id\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Unlike "a b", an id of "." or ".." cannot be made harmless by escaping: URL handling resolves
// dot segments, and the request would go to another path. These ids are refused before sending.
TEST_F(sitesProcess, DotSiteIDsAreRefused) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"sites", "tessary", ".."}, {"sites", "build", "."}, {"sites", "deps", "status", ".."}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args[1];
    EXPECT_NE(r.err.find("segment"), std::string::npos) << r.err;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
