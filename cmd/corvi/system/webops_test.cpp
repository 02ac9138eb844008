/*
 * Runs the wait loop against a stub transport and a hand-driven clock, so long waits finish
 * without real sleeping. The fixture's now and sleep functions share that clock, and the recorded
 * requests and pauses show how often the loop went round. The last test drives the readiness
 * command through the command line instead.
 */
#include "cmd/corvi/system/webops.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/system/domains.h"
#include "tests/support/test_app.h"

namespace corvi::system {
namespace {

using namespace std::chrono_literals;
using testsupport::stubResponse;

// The stub routes by the decoded path; the id travels as one escaped segment.
const std::string readinessPath = "/api/v1/cms/sites/s/1/operations-readiness";

// The text is pasted in as raw JSON, so a caller may pass an object or a bare null as the data.
core::httpResponse readiness(std::string_view dataJSON) {
  return stubResponse(200, R"({"meta":{"status":200},"data":)" + std::string(dataJSON) + "}");
}

// A wait on a clock that the pauses move, and each reading by a millisecond
// (a request takes time).
struct webWaitTest : ::testing::Test {
  testsupport::testApp t;
  std::chrono::system_clock::time_point clock{};
  // The pauses asked for, in order; a single wait has one fewer than its requests.
  std::vector<base::Duration> pauses;

  webWaitTest() {
    t.env["CORVI_TOKEN"] = "tok-1";
    t.root.host = "https://corvane.test";
    // The tick matters for the strict deadline comparison: with a zero timeout the start reads 0
    // ms and the check a later time, so one poll is enough. A clock at rest would allow another
    // poll.
    t.a->now = [this] {
      auto reading = clock;
      clock += 1ms;
      return reading;
    };
  }

  base::Error wait(base::Duration timeout, bool json = false) {
    webWaitOptions o;
    // Assigns just the commandEnv base of the options; the wait's own fields keep their defaults
    // until set below.
    static_cast<core::commandEnv&>(o) = t.commandEnv("wait");
    o.siteID = "s/1";
    o.timeout = timeout;
    o.interval = 5s;
    o.json = json;
    o.sleep = [this](base::Duration d) {
      pauses.push_back(d);
      clock += d;
    };
    return runWebWait(o);
  }
};

TEST_F(webWaitTest, ReadyOnlyWhenTheTrimmedStatusIsExactlyReady) {
  // "Ready" fails on case and "pending" on the word; the third answer matches once its white space
  // is trimmed.
  t.transport->onSequence("GET", readinessPath,
                          {readiness(R"({"status":"Ready"})"), readiness(R"({"status":"pending"})"),
                           readiness(R"({"status":" ready\n"})")});
  base::Error err = wait(1min);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(t.out.str(), "operations readiness: ready\n");
  EXPECT_EQ(t.transport->requests().size(), 3u);
  // The slash in the id must travel as %2F, or it would split into two path segments.
  EXPECT_EQ(t.transport->last().url.requestURI(), "/api/v1/cms/sites/s%2F1/operations-readiness");
  EXPECT_EQ(pauses, (std::vector<base::Duration>{5s, 5s}));
}

TEST_F(webWaitTest, TimesOutNamingTheLastStatus) {
  struct testCase {
    base::Duration timeout;
    std::string answer;
    std::size_t requests;
    std::string message;
  };
  // With 12s, the checks fall a little after 0s, 5s, 10s and 15s, so the fourth request is the
  // last. With 5s, the second check is already a few milliseconds past the deadline.
  const testCase cases[] = {
      {0s, R"({"status":"pending \"x\""})", 1, R"(operations readiness wait timed out with status "pending \"x\"")"},
      {-1s, R"({"status":"Ready"})", 1, R"(operations readiness wait timed out with status "Ready")"},
      {12s, R"({"status":""})", 4, R"(operations readiness wait timed out with status "unknown")"},
      {5s, "null", 2, R"(operations readiness wait timed out with status "unknown")"},
  };
  for (const auto& c : cases) {
    // Requests and output are cleared so that each case counts its own; the clock runs on, which
    // is fine because the deadline is relative to the start.
    t.transport->clearRequests();
    t.transport->on("GET", readinessPath, readiness(c.answer));
    t.out.clear();
    base::Error err = wait(c.timeout);
    ASSERT_TRUE(err) << c.answer;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(core::exitCodeForError(err), 1);
    EXPECT_EQ(t.transport->requests().size(), c.requests) << c.answer;
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST_F(webWaitTest, AFailedRequestEndsTheWaitAtOnce) {
  // The timeout of an hour shows that the error, not the deadline, ends the wait.
  t.transport->on("GET", readinessPath, stubResponse(404, R"({"meta":{"status":404}})"));
  base::Error err = wait(1h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "api request returned HTTP 404");
  EXPECT_EQ(t.transport->requests().size(), 1u);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(webWaitTest, JSONPrintsTheWholeEnvelopeOnceReady) {
  t.transport->onSequence("GET", readinessPath,
                          {readiness(R"({"status":"pending"})"), readiness(R"({"status":" ready ","extra":1})")});
  base::Error err = wait(1min, true);
  ASSERT_FALSE(err) << err.message();
  // The view holds just the status, so "extra" is dropped, and the status is printed untrimmed.
  // Envelope fields absent from the answer appear with empty values.
  EXPECT_EQ(t.out.str(), R"({
  "meta": {
    "status": 200,
    "message": "",
    "errorCode": "",
    "validationErrors": null
  },
  "data": {
    "status": " ready "
  }
}
)");
}

TEST(WebReadiness, SummaryByDefaultRawWithJSON) {
  // No flag and --summary must act alike; --json passes the answer through unformatted, unlike the
  // JSON of the wait.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--summary"}, {"--json"}}) {
    testsupport::testApp t;
    t.groups = {newWebCommand};
    t.env["CORVI_TOKEN"] = "tok-1";
    t.transport->on("GET", "/api/v1/cms/sites/s-1/operations-readiness", readiness(R"({"status":"ready"})"));
    std::vector<std::string> args = {"--host", "https://corvane.test", "web", "readiness", "s-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    base::Error err = t.run(args);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(t.transport->requests().size(), 1u);
    if (!extra.empty() && extra[0] == "--json") {
      EXPECT_EQ(t.out.str(), R"({"meta":{"status":200},"data":{"status":"ready"}})");
    } else {
      EXPECT_NE(t.out.str().find("GET"), std::string::npos) << "the request summary";
      EXPECT_EQ(t.out.str().find("\"ready\""), std::string::npos);
    }
  }

  // The clash of flags must be refused before a request is sent.
  testsupport::testApp t;
  t.groups = {newWebCommand};
  base::Error err = t.run({"--host", "https://corvane.test", "web", "readiness", "s-1", "--json", "--summary"});
  EXPECT_EQ(err.message(), "--json cannot be combined with --summary");
  EXPECT_TRUE(t.transport->requests().empty());
}

}  // namespace
}  // namespace corvi::system
