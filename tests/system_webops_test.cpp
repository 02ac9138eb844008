// `web readiness` and `web wait` against the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;

const std::string readinessPath = "/api/v1/cms/sites/site-1/operations-readiness";

// Stores the tenant in the profile, so the commands under test need no tenant flag.
struct webOpsFixture : corviProcessTest {
  webOpsFixture() {
    writeConfig(R"({"activeProfile":"ops","profiles":{"ops":{"baseUrl":")" + server.url() +
                R"(","activeTenantId":"t-1"}}})");
    leadingArgs = {"--profile", "ops"};
    useToken("tok-1");
  }
};

TEST_F(webOpsFixture, ReadinessPrintsTheSummaryOrTheRawAnswer) {
  const std::string body = R"({"meta":{"status":200},"data":{"status":"degraded","checks":[]}})";
  // Written out by hand rather than with jsonResponse(), because the --json run must return
  // exactly these bytes, envelope included.
  server.on("GET", readinessPath, Response{200, "application/json", body});
  auto summary = run({"web", "readiness", "site-1"});
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  EXPECT_THAT(summary.out, HasSubstr(readinessPath));
  EXPECT_THAT(summary.out, HasSubstr("200 OK"));

  auto raw = run({"web", "readiness", "site-1", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, body);
}

TEST_F(webOpsFixture, WaitSucceedsAfterPolls) {
  // The second answer has no status at all. It has to count as "not ready yet" rather than as an
  // error, so the wait goes on to the third poll and the server sees three requests.
  server.onSequence("GET", readinessPath,
                    {jsonResponse(200, R"({"status":"provisioning"})"), jsonResponse(200, R"({})"),
                     jsonResponse(200, R"({"status":"ready"})")});
  auto r = run({"web", "wait", "site-1", "--interval", "10ms", "--timeout", "1m"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "operations readiness: ready\n");
  EXPECT_EQ(server.requests("GET", readinessPath).size(), 3u);
  EXPECT_EQ(server.requests().at(0).cookie("corvane-token"), "tok-1");
}

TEST_F(webOpsFixture, WaitTimesOutWithTheLastStatus) {
  // This answer never changes, so only the 50ms deadline can end the wait. The last status seen is
  // quoted in the error, and stdout stays empty.
  server.on("GET", readinessPath, jsonResponse(200, R"({"status":"provisioning"})"));
  auto r = run({"web", "wait", "site-1", "--interval", "20ms", "--timeout", "50ms"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fatal: operations readiness wait timed out with status \"provisioning\"\n");
  // Only a lower bound is possible: on a slow machine the first request alone may use up the 50ms.
  EXPECT_GE(server.requests().size(), 1u) << "the deadline is compared only after a request";
}

}  // namespace
}  // namespace corvi::testsupport
