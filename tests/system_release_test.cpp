// `system product-release status` against the fake server: the request
// summary and raw answer of the session mode, the status text of the token
// mode, and the watch's ends.
#include <gtest/gtest.h>

#include "cmd/corvi/system/system_testing.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport::systemrelease {
namespace {

// Both modes read the same path, so the tests tell them apart by the credentials on the request
// and by the form of the output.
const std::string statusPath = "/api/v1/system/product-release/status";

std::string statusAnswer(std::string_view data) { return jsonEnvelope(200, data); }

// A stored system profile with its own cookie name; the token comes from the environment.
struct releaseProcess : corviProcessTest {
  // The cookie name `sys-session`, checked in the tests below, comes from the shared profile
  // config, while its value is the token set here.
  releaseProcess() {
    writeConfig(corvi::system::testing::systemProfileConfig(server.url()));
    useToken("tok-sys");
    leadingArgs = {"--tenant", "system"};
  }
};

TEST_F(releaseProcess, SessionModePrintsTheSummaryOrTheRawAnswer) {
  const std::string answer = statusAnswer(R"({"status":"running","steps":[{"component":"a","status":"applying"}]})");
  server.on("GET", statusPath, Response{200, "application/json", answer});

  auto summary = run({"system", "product-release", "status"});
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  // Session mode prints a generic request summary, so the HTTP status line must be there and the
  // release status text must not.
  EXPECT_NE(summary.out.find("Status: 200 OK\n"), std::string::npos) << summary.out;
  EXPECT_EQ(summary.out.find("product release status:"), std::string::npos) << "no status text in this mode";

  auto json = run({"system", "product-release", "status", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, answer);
  // The record is not cleared between the two runs, so the loop checks the credentials of both the
  // summary and the `--json` request.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.cookie("sys-session"), "tok-sys");
    EXPECT_EQ(r.header("Authorization"), "");
  }
}

TEST_F(releaseProcess, TokenModeReadsStandardInputAndNoStoredSession) {
  // These three lines undo the constructor's setup: no environment token, no stored profile, and a
  // bare host in place of the tenant option. Standard input is then the one source of a
  // credential.
  useToken(std::nullopt);
  writeConfig("{}");
  leadingArgs = {"--host", server.url()};
  // The outer `errorCode` is set to `hidden` to show that the text output leaves it out, while the
  // step's own code is printed.
  const std::string answer = statusAnswer(
      R"({"status":"blocked","phase":"apply","retryCount":1,"errorCode":"hidden","runtimeVersion":"2.4.0",
          "steps":[{"component":"workflow-runtime","status":"failed","attempts":2,"errorCode":"product_release_component_verify_failed","ownerArea":"workflow"}]})");
  server.on("GET", statusPath, Response{200, "application/json", answer});

  auto text = run({"system", "product-release", "status", "--token-stdin", "--tenant-id", "other"}, "sys-api-token\n");
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // Absent fields keep their labels with nothing after them: no next attempt gives `next attempt:
  // `, and a runtime version without its second part gives `runtime=2.4.0@`.
  EXPECT_EQ(text.out,
            "product release status: blocked\nphase: apply\nretries: 1\nnext attempt: \n"
            "identity: mode= runtime=2.4.0@ product-release=@\n"
            "step: workflow-runtime status=failed attempts=2 error=product_release_component_verify_failed "
            "reason=The component could not be verified after an operation. action=Check workflow tessaries and "
            "definitions; install the corrected build, then restart Corvane. Do not repair the database directly. "
            "owner=workflow\n");

  auto json = run({"system", "product-release", "status", "--token-stdin", "--json"}, "sys-api-token");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // Token mode adds a line end after the raw answer, unlike session mode, whose output equals the
  // answer exactly.
  EXPECT_EQ(json.out, answer + "\n");
  for (const auto& r : server.requests()) {
    // The first run's token ended in a newline and the second's did not; both must give the same
    // header.
    EXPECT_EQ(r.header("Authorization"), "Bearer sys-api-token");
    EXPECT_FALSE(r.hasHeader("Cookie"));
    EXPECT_EQ(r.header("Accept"), "application/json");
  }

  // Two tokens are refused before any request.
  server.clearRequests();
  auto two = run({"system", "product-release", "status", "--token-stdin"}, "tok-a tok-b\n");
  EXPECT_EQ(two.exitCode, 1);
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err, "fatal: system API token from stdin must contain exactly one token\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(releaseProcess, WatchEndsOnFailedWithExitOne) {
  // The second answer differs from the first only in `blockerCount`, which the text does not show.
  // Three polls therefore print two blocks: one for `running`, one for `failed`.
  server.onSequence("GET", statusPath,
                    {jsonResponse(200, R"({"status":"running","phase":"apply"})"),
                     jsonResponse(200, R"({"status":"running","phase":"apply","blockerCount":3})"),
                     jsonResponse(200, R"({"status":"failed","phase":"apply","errorCode":"component_failed"})")});
  auto r = run({"system", "product-release", "status", "--watch", "--interval", "10ms"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "product release status: running\nphase: apply\nretries: 0\nnext attempt: \n"
            "product release status: failed\nphase: apply\nretries: 0\nnext attempt: \n");
  // The code in brackets is the `errorCode` of the last answer, which the printed block itself
  // does not contain.
  EXPECT_EQ(r.err, "fatal: product release status: failed (component_failed)\n");
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(releaseProcess, WatchTimesOut) {
  // `retry_wait` does not end the watch, so with this fixed answer the timeout is the way out.
  server.on("GET", statusPath, jsonResponse(200, R"({"status":"retry_wait"})"));
  auto r = run({"system", "product-release", "status", "--watch", "--json", "--timeout", "300ms", "--interval",
                "50ms"});
  EXPECT_EQ(r.exitCode, 1);
  // In JSON mode nothing is printed on a timeout, although at least one valid answer has arrived
  // by then.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fatal: product release status watch timed out\n");
  EXPECT_GE(server.requestCount(), 1u) << "the deadline is looked at only after a poll";
}

}  // namespace
}  // namespace corvi::testsupport::systemrelease
