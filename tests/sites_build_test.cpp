// `sites build`, `sites build-status` and `sites releases` against the fake server.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

// Starts site builds, waits for them and reads their state and releases, with the fake server
// giving both the start answer and the status polls. The attempt id ties the two together: a
// status that names another attempt does not end a wait, hence the two ids. Text output is a
// summary worked out by the client, while --json stays closer to the server's data. A later
// server.on for the same path replaces the earlier answer, so the steps within a test depend on
// their order.
const std::string ours = "0b7c6f2e-1d3a-4c5b-9e8f-a1b2c3d4e5f6";
const std::string theirs = "11111111-2222-4333-8444-555555555555";
const std::string buildPath = "/api/v1/cms/sites/s1/build";
const std::string statusPath = "/api/v1/cms/sites/s1/build/status";

struct sitesBuildProcess : sitesFixture {};

// Builds status data in which isRunning is false whatever lastStatus says. extra goes in unescaped
// just before the closing brace, so it must be empty or start with a comma.
std::string statusData(const std::string& attempt, const std::string& lastStatus, const std::string& extra = "") {
  return R"({"isRunning":false,"attemptId":")" + attempt + R"(","lastStatus":")" + lastStatus + "\"" + extra + "}";
}

TEST_F(sitesBuildProcess, StartPrintsTheFixedSummaryAndNormalisedAttempt) {
  server.on("POST", buildPath, jsonResponse(200, R"({"attemptId":"{0B7C6F2E-1D3A-4C5B-9E8F-A1B2C3D4E5F6}"})"));
  RunResult r = run({"sites", "build", "s1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The server answered 200 with a body, yet the summary shows 202 Accepted and 0 bytes, so those
  // lines do not follow the answer. The attempt id does, with its braces dropped and its letters
  // made lower case.
  EXPECT_EQ(r.out,
            "Method: POST\n"
            "URL: /api/v1/cms/sites/s1/build\n"
            "Status: 202 Accepted\n"
            "Content-Type: application/json\n"
            "Bytes: 0\n"
            "attempt: " +
                ours + "\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
  EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");

  // attempt-7 does not have the form of a UUID, so the text summary leaves the attempt line out,
  // while --json below prints it as sent.
  server.on("POST", buildPath, jsonResponse(202, R"({"attemptId":"attempt-7","status":"queued"})"));
  r = run({"sites", "build", "s1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("attempt:"), std::string::npos) << r.out;

  r = run({"sites", "build", "s1", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"data\": {\n    \"attemptId\": \"attempt-7\",\n    \"status\": \"queued\"\n  }"),
            std::string::npos)
      << r.out;
}

TEST_F(sitesBuildProcess, WaitIgnoresAnotherAttemptAndFailsWithItsOwn) {
  server.on("POST", buildPath, jsonResponse(202, R"({"attemptId":")" + ours + R"("})"));
  // The first poll reports a failed build of the other attempt and must not end the wait; the
  // second carries our id and does. The error therefore names the STAGING code and not the ASSETS
  // one.
  server.onSequence(
      "GET", statusPath,
      {jsonResponse(200, statusData(theirs, "failed", R"(,"failure":{"code":"SITE_BUILD_ASSETS_FAILED"})")),
       jsonResponse(200, statusData(ours, "published_failed",
                                    R"(,"failure":{"code":"SITE_BUILD_STAGING_FAILED","retryable":true})"))});
  RunResult r = run({"sites", "build", "s1", "--wait"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "fatal: site build failed; code=SITE_BUILD_STAGING_FAILED; retryable=true; action=restore the "
            "documented external prerequisite before starting a new build; attempt=" +
                ours + "\n");
  EXPECT_EQ(server.requests("GET", statusPath).size(), 2u);
}

TEST_F(sitesBuildProcess, WaitTimeOutTexts) {
  struct testCase {
    std::string startAttempt;
    std::string status;
    std::string err;
  };
  // Row one: the other attempt was published, which is no success for ours, and the message names
  // the id waited for. Row two: our attempt is still running. Row three: the start answer gave an
  // empty id. The last two get the short text.
  for (const auto& c : std::vector<testCase>{
           {ours, statusData(theirs, "published"), "fatal: build wait timed out for attempt " + ours + "\n"},
           {ours, R"({"isRunning":true,"attemptId":")" + ours + R"("})", "fatal: build wait timed out\n"},
           {"", R"({"isRunning":false,"lastStatus":"running"})", "fatal: build wait timed out\n"},
       }) {
    server.on("POST", buildPath, jsonResponse(202, R"({"attemptId":")" + c.startAttempt + R"("})"));
    server.on("GET", statusPath, jsonResponse(200, c.status));
    server.clearRequests();
    RunResult r = run({"sites", "build", "s1", "--wait", "--timeout", "0s"});
    EXPECT_EQ(r.exitCode, 1) << c.status;
    EXPECT_EQ(r.err, c.err);
    // With a timeout of 0s the status is still asked for once before the wait gives up. The
    // requests were cleared above, so the count covers this row alone.
    EXPECT_EQ(server.requests("GET", statusPath).size(), 1u);
  }
}

TEST_F(sitesBuildProcess, WaitWithJSONPrintsTheFinalStatusThenFails) {
  server.on("POST", buildPath, jsonResponse(202, R"({"attemptId":")" + ours + R"("})"));
  server.on("GET", statusPath, jsonResponse(200, statusData(ours, "failed")));
  RunResult r = run({"sites", "build", "s1", "--wait", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("\"lastStatus\": \"failed\""), std::string::npos) << r.out;
  // The status has no failure object and the JSON adds none; the INTERNAL code and retryable=false
  // in the error are what the client falls back to.
  EXPECT_EQ(r.out.find("\"failure\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("fatal: site build failed; code=SITE_BUILD_INTERNAL; retryable=false;", 0), 0u) << r.err;

  server.on("GET", statusPath, jsonResponse(200, statusData(ours, "published")));
  r = run({"sites", "build", "s1", "--wait"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "build status: published\n");
}

TEST_F(sitesBuildProcess, BuildStatusTextAndJSON) {
  server.on("GET", statusPath,
            jsonResponse(200, R"({"isRunning":false,"attemptId":")" + ours +
                                  R"(","lastStatus":"failed","errorCode":" E1 ","reasonKey":"build.failed",)"
                                  R"("diagnostic":{"trace":"x"},"failure":{"code":"SITE_BUILD_ASSETS_FAILED",)"
                                  R"("retryable":true,"detail":"d"}})"));
  RunResult text = run({"sites", "build-status", "s1"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The text form trims the spaces around E1 and prints retryable=false although the server sent
  // true, so that value is not copied from the answer.
  EXPECT_EQ(text.out,
            "build status: failed\n"
            "attempt: " +
                ours +
                "\n"
                "error code: E1\n"
                "failure: SITE_BUILD_ASSETS_FAILED | retryable=false | action=revalidate the affected site sources "
                "before starting a new build\n");

  RunResult json = run({"sites", "build-status", "s1", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // JSON keeps the spaces in the error code and the server's retryable, but drops diagnostic and
  // detail: the answer is decoded into known members and written out again, not passed through.
  EXPECT_EQ(json.out,
            "{\n"
            "  \"meta\": {\n"
            "    \"status\": 200,\n"
            "    \"message\": \"\",\n"
            "    \"errorCode\": \"\",\n"
            "    \"validationErrors\": null\n"
            "  },\n"
            "  \"data\": {\n"
            "    \"isRunning\": false,\n"
            "    \"attemptId\": \"" +
                ours +
                "\",\n"
                "    \"lastStatus\": \"failed\",\n"
                "    \"errorCode\": \" E1 \",\n"
                "    \"reasonKey\": \"build.failed\",\n"
                "    \"failure\": {\n"
                "      \"code\": \"SITE_BUILD_ASSETS_FAILED\",\n"
                "      \"retryable\": true\n"
                "    }\n"
                "  }\n"
                "}\n");

  // A member of another JSON type fails the typed decode.
  server.on("GET", statusPath, jsonResponse(200, R"({"isRunning":"no"})"));
  RunResult bad = run({"sites", "build-status", "s1"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("cannot unmarshal string"), std::string::npos) << bad.err;
}

TEST_F(sitesBuildProcess, WatchExitCodes) {
  server.on("GET", statusPath, jsonResponse(200, statusData(ours, "failed")));
  RunResult text = run({"sites", "build-status", "s1", "--watch"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.err.rfind("fatal: site build failed; code=SITE_BUILD_INTERNAL;", 0), 0u) << text.err;

  // With --json a failed build ends the watch with exit code 0 and the state in the output, unlike
  // build --wait --json above, which prints the status and still exits with 1.
  RunResult json = run({"sites", "build-status", "s1", "--watch", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("\"lastStatus\": \"failed\""), std::string::npos);

  server.on("GET", statusPath, jsonResponse(200, R"({"isRunning":true})"));
  RunResult timedOut = run({"sites", "build-status", "s1", "--watch", "--timeout", "0s"});
  EXPECT_EQ(timedOut.exitCode, 1);
  EXPECT_EQ(timedOut.err, "fatal: build status watch timed out\n");
}

TEST_F(sitesBuildProcess, ReleasesList) {
  const std::string path = "/api/v1/cms/sites/s1/releases";
  const std::string body = jsonEnvelope(200, R"({"releases":[],"availableVersions":["1","2"],"liveVersion":"2"})");
  // The envelope text is kept in body so that the --json output can be compared with it byte for
  // byte; this command does not indent it anew.
  server.on("GET", path, Response{200, "application/json", body});
  RunResult text = run({"sites", "releases", "list", "s1"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // releases is empty, so the lines come from availableVersions, and the version equal to
  // liveVersion gets the mark.
  EXPECT_EQ(text.out, "1\n2 | live\n");

  RunResult raw = run({"sites", "releases", "list", "s1", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, body);

  server.on("GET", path, jsonResponse(200, R"({"releases":null})"));
  text = run({"sites", "releases", "list", "s1"});
  EXPECT_EQ(text.out, "no releases\n");
}

}  // namespace
}  // namespace corvi::testsupport
