/*
 * Drives the wait loop, the watch loop and the status text with scripted JSON answers and a fake
 * clock, so no server or real delay is involved. The script counts polls and the clock records
 * sleeps, which lets the cases pin down how often a loop asks and how long it pauses. Printed text
 * lands in the fixture's `out`, while failures are checked on the returned error, both for its
 * message and for whether it carries an exit code.
 */
#include "cmd/corvi/sites/build.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/sites/sites_testing.h"

namespace corvi::sites {
namespace {

using namespace std::chrono_literals;

// Already in canonical lower-case form, as the wait loop requires of the attempt it is given.
const std::string ours = "0b7c6f2e-1d3a-4c5b-9e8f-a1b2c3d4e5f6";
const std::string theirs = "11111111-2222-4333-8444-555555555555";

using scriptedStatus = testing::scriptedPolls<siteBuildStatusData>;

// Builds one status object by joining text, without escaping. `extra` goes in just before the
// closing brace, so it must begin with a comma, as in `,"failure":null`.
std::string status(const std::string& attempt, bool running, const std::string& lastStatus,
                   const std::string& extra = "") {
  return R"({"attemptId":")" + attempt + R"(","isRunning":)" + (running ? "true" : "false") + R"(,"lastStatus":")" +
         lastStatus + "\"" + extra + "}";
}

// Each test gets a new fixture, but cases looped over inside one test share it, so they clear
// `out` or take their own clock where that matters.
struct buildWaitTest : ::testing::Test, testing::appFixture {
  testing::fakeClock clock;
};

// The first answer is a finished failure, yet it belongs to the other attempt and must not end the
// wait. The second shows the own attempt running, and only the third supplies the error. Its
// retryable flag stays true because the staging code is one that keeps it.
TEST_F(buildWaitTest, IgnoresAnotherAttemptAndReportsTheFailureOfItsOwn) {
  scriptedStatus server{
      {status(theirs, false, "failed", R"(,"failure":{"code":"SITE_BUILD_ASSETS_FAILED"})"),
       status(ours, true, "running"),
       status(ours, false, "published_failed", R"(,"failure":{"code":"SITE_BUILD_STAGING_FAILED","retryable":true})")}};
  base::Error err = waitForSiteBuildAtInterval(*a, server.fetch(), clock.clock(), ours, 5min, 2s, false);
  EXPECT_EQ(err.message(),
            "site build failed; code=SITE_BUILD_STAGING_FAILED; retryable=true; "
            "action=restore the documented external prerequisite before starting a new build; attempt=" +
                ours);
  EXPECT_EQ(base::as<core::exitCodeError>(err), nullptr);  // a plain error for the wait
  EXPECT_EQ(server.polls, 3);
  // One pause follows the foreign answer and one the running answer; the final answer ends the
  // loop without a pause.
  EXPECT_EQ(clock.sleeps, (std::vector<base::Duration>{2s, 2s}));
  // Without JSON a failure is told through the error alone, so no status line is printed.
  EXPECT_EQ(out.str(), "");
}

TEST_F(buildWaitTest, TimeOutTexts) {
  struct testCase {
    std::string name;
    std::string answer;
    std::string attempt;
    base::Duration timeout;
    std::string want;
    int polls;
  };
  // The poll counts follow from the 2s interval and a deadline that counts as passed once reached.
  // 10s gives polls at 0, 2, 4, 6, 8 and 10, so six; 3s gives 0, 2 and 4, so three. The zero and
  // negative time-outs have passed by the first check. The case without an attempt also shows that
  // lastStatus "running" is enough when isRunning is false.
  for (const auto& c : std::vector<testCase>{
           {"other attempt until the deadline", status(theirs, false, "published"), ours, 10s,
            "build wait timed out for attempt " + ours, 6},
           {"own attempt still running", status(ours, true, "running"), ours, 10s, "build wait timed out", 6},
           {"no attempt to match", status(theirs, false, "running"), "", 3s, "build wait timed out", 3},
           {"zero time-out polls once", status(ours, true, ""), ours, 0s, "build wait timed out", 1},
           {"negative time-out polls once", status(theirs, true, ""), ours, -5s,
            "build wait timed out for attempt " + ours, 1},
       }) {
    testing::fakeClock fresh;
    // A script with a single answer repeats it for as many polls as the loop makes.
    scriptedStatus server{{c.answer}};
    base::Error err = waitForSiteBuildAtInterval(*a, server.fetch(), fresh.clock(), c.attempt, c.timeout, 2s, false);
    EXPECT_EQ(err.message(), c.want) << c.name;
    auto* exit = base::as<core::exitCodeError>(err);
    ASSERT_NE(exit, nullptr) << c.name;
    EXPECT_EQ(exit->ExitCode(), 1);
    EXPECT_FALSE(exit->silent());
    EXPECT_EQ(server.polls, c.polls) << c.name;
  }
}

TEST_F(buildWaitTest, HugeTimeOutDoesNotOverflowTheDeadline) {
  // The start must lie above zero: the largest duration added to zero still fits, but added to one
  // hour it would overflow.
  clock.at = std::chrono::steady_clock::time_point(1h);
  // The running answer forces a deadline check before the build finishes; a deadline that wrapped
  // round would look passed and end the wait there.
  scriptedStatus server{{status(ours, true, "running"), status(ours, false, "published")}};
  EXPECT_FALSE(waitForSiteBuildAtInterval(*a, server.fetch(), clock.clock(), ours, base::Duration::max(), 2s, false));
  EXPECT_EQ(out.str(), "build status: published\n");
}

TEST_F(buildWaitTest, SuccessLines) {
  struct testCase {
    std::string answer;
    std::string attempt;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {status(ours, false, "published"), ours, "build status: published\n"},
           {status(ours, false, "  "), ours, "build status: none\n"},
           {status(ours, false, " failed"), ours, "build status: failed\n"},
           // Without an attempt id the previous build's terminal status ends the wait.
           {status(theirs, false, "published"), "", "build status: published\n"},
       }) {
    // The fixture's output is shared by the cases, so text of the previous one must go first.
    out.clear();
    scriptedStatus server{{c.answer}};
    EXPECT_FALSE(waitForSiteBuildAtInterval(*a, server.fetch(), clock.clock(), c.attempt, 1min, 2s, false)) << c.answer;
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST_F(buildWaitTest, JSONPrintsTheFinalRecordThenFails) {
  // The input mixes an unknown member, a null failure and no errorCode. The expected record drops
  // the first two and prints the third as an empty string.
  scriptedStatus server{{status(ours, false, "failed", R"(,"diagnostic":"x","failure":null,"reasonKey":"k")")}};
  base::Error err = waitForSiteBuildAtInterval(*a, server.fetch(), clock.clock(), ours, 1min, 2s, true);
  EXPECT_TRUE(err);
  // Members appear in the order of the record declaration, so isRunning comes before attemptId
  // although the input has them the other way round.
  EXPECT_EQ(out.str(),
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
                "    \"errorCode\": \"\",\n"
                "    \"reasonKey\": \"k\"\n"
                "  }\n"
                "}\n");
}

TEST_F(buildWaitTest, FailedPollEndsTheWait) {
  int polls = 0;
  // The error must come back with its text unchanged after a single poll, since the loop does not
  // retry a failed fetch.
  siteBuildStatusFetch failing = [&](core::envelope<siteBuildStatusData>&) {
    ++polls;
    return base::newError("connection refused");
  };
  EXPECT_EQ(waitForSiteBuildAtInterval(*a, failing, clock.clock(), ours, 1min, 2s, false).message(),
            "connection refused");
  EXPECT_EQ(polls, 1);
}

TEST_F(buildWaitTest, WatchLoop) {
  struct testCase {
    std::string name;
    std::vector<std::string> answers;
    bool json;
    base::Duration interval;
    std::string wantErr;
    std::vector<base::Duration> wantSleeps;
  };
  for (const auto& c : std::vector<testCase>{
           {"running by lastStatus alone keeps polling",
            {status(ours, false, "running"), status(ours, false, "published")},
            false,
            500ms,
            "",
            {500ms}},
           {"zero interval means two seconds",
            {status(ours, true, ""), status(ours, false, "published")},
            false,
            0s,
            "",
            {2s}},
           {"failed build without --json",
            {status(ours, false, "failed")},
            false,
            1s,
            "site build failed; code=SITE_BUILD_INTERNAL; retryable=false; action=contact the product team with "
            "the attempt id; do not retry or publish automatically; attempt=" +
                ours,
            {}},
           {"failed build with --json succeeds", {status(ours, false, "failed")}, true, 1s, "", {}},
           {"time-out", {status(ours, true, "running")}, false, 1s, "build status watch timed out", {1s, 1s, 1s}},
       }) {
    testing::fakeClock fresh;
    scriptedStatus server{c.answers};
    // The time-out is 3s for each case. With a 1s interval, polls at 0, 1, 2 and 3 seconds leave
    // three sleeps before the time-out.
    base::Error err = watchSiteBuildStatus(*a, server.fetch(), fresh.clock(), c.json, 3s, c.interval);
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    // Both kinds of error expected here, time-out and failed build, must carry exit code 1; the
    // wait loop does so only for the time-out.
    if (err) {
      EXPECT_EQ(core::exitCodeForError(err), 1) << c.name;
      EXPECT_NE(base::as<core::exitCodeError>(err), nullptr) << c.name;
    }
    EXPECT_EQ(fresh.sleeps, c.wantSleeps) << c.name;
  }
}

TEST_F(buildWaitTest, StatusText) {
  struct testCase {
    siteBuildStatusData status;
    std::string want;
  };
  // The second case drops the unparsable attempt and the blank error code, and its ReasonKey has
  // no line in the text form. The third turns a braced upper-case id into the canonical one, and
  // clears the retryable flag because an assets failure does not keep it.
  for (const auto& c : std::vector<testCase>{
           {{.LastStatus = " "}, "build status: unknown\n"},
           {{.AttemptID = "bad", .LastStatus = "published", .ErrorCode = "  ", .ReasonKey = "r"},
            "build status: published\n"},
           {{.AttemptID = "{0B7C6F2E-1D3A-4C5B-9E8F-A1B2C3D4E5F6}",
           .LastStatus = "failed",
           .ErrorCode = " E42 ",
           .Failure = siteBuildFailureData{"SITE_BUILD_ASSETS_FAILED", true}},
            "build status: failed\nattempt: " + ours +
                "\nerror code: E42\nfailure: SITE_BUILD_ASSETS_FAILED | retryable=false | action=revalidate the "
                "affected site sources before starting a new build\n"},
       }) {
    out.clear();
    printSiteBuildStatus(*a, c.status);
    EXPECT_EQ(out.str(), c.want);
  }
}

}  // namespace
}  // namespace corvi::sites
