/*
 * Checks how a system token is read from stdin, how a release status is printed as text or JSON,
 * which fields make the watch print again, and how the poll loop ends. The loop tests put canned
 * answers on a stub transport and a fake clock in the options, so waits take no real time and
 * polls and pauses can be counted exactly. One fixture gives the run a session token through the
 * environment, and a derived one puts a system token on stdin instead. Both build their options
 * through the same helper, which turns watching on unless a test switches it off.
 */
#include "cmd/corvi/system/release.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/envelope.h"
#include "base/text.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::system {
namespace {

using namespace std::chrono_literals;
using testsupport::headerOf;
using testsupport::stubResponse;

const std::string host = "https://corvane.test";

// The data text is spliced in unquoted, so it must itself be valid JSON.
std::string statusBody(std::string_view data) { return R"({"meta":{"status":200},"data":)" + std::string(data) + "}"; }

// A clock that moves only when the watch sleeps.
struct fakePollClock {
  std::chrono::steady_clock::time_point at{};
  std::vector<base::Duration> sleeps;
  // Both functions capture this object, so it must stay in place and outlive the options that hold
  // the clock.
  base::pollClock clock() {
    return {[this] { return at; },
            [this](base::Duration d) {
              // The requested pause is recorded before time moves on, so tests can check the
              // length as well as the number of pauses.
              sleeps.push_back(d);
              at += d;
            }};
  }
};

TEST(ReadSystemReleaseToken, AcceptsOneTokenAndRefusesEverythingElse) {
  struct testCase {
    std::string input;
    std::string want;  // the token, or the error message
    bool ok;
  };
  // The limit counts raw input bytes, before trimming. A token of exactly the limit passes, while
  // the same token plus a newline is one byte over and is refused, although trimming would have
  // brought it back to size.
  const std::string largest(systemReleaseTokenLimit, 'k');
  // The NUL case passes its length of 5 because a plain literal would end at the NUL and shrink to
  // a valid token.
  for (const auto& c : std::vector<testCase>{
           {"tok-1\n", "tok-1", true},
           {"  \ttok-1 \r\n", "tok-1", true},
           {largest, largest, true},
           {largest + "k", "system API token from stdin is too large", false},
           {largest + "\n", "system API token from stdin is too large", false},
           {"", "system API token is required on stdin", false},
           {" \n\t", "system API token is required on stdin", false},
           {"tok-1 tok-2", "system API token from stdin must contain exactly one token", false},
           {"tok-1\ntok-2\n", "system API token from stdin must contain exactly one token", false},
           {"tok\t1", "system API token from stdin must contain exactly one token", false},
           {std::string("tok\0x", 5), "system API token from stdin must contain exactly one token", false},
       }) {
    base::StringReader in(c.input);
    auto token = readSystemReleaseToken(&in);
    // This must be an ASSERT: the lines below read either the token or the error, and only one of
    // them exists.
    ASSERT_EQ(token.ok(), c.ok) << c.input.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(*token, c.want);
    } else {
      EXPECT_EQ(token.err().message(), c.want) << c.input.substr(0, 40);
      EXPECT_TRUE(base::as<core::cliError>(token.err())) << "user-facing, without hints";
    }
  }
  // A missing reader gives the same message as empty input, so callers need no case of their own
  // for it.
  auto none = readSystemReleaseToken(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().message(), "system API token is required on stdin");
}

TEST(PrintSystemReleaseStatus, TextShowsIdentitySchemaAndTheStepsThatNeedAttention) {
  // Values starting with hidden- and the blocker count mark fields that must not reach the text
  // output. The pending step must get no row. The two product_release_component codes make fixed
  // sentences replace the server's keys, while mail_down keeps its own keys, with the blanks
  // around them trimmed.
  const std::string data = R"({
    "runtimeVersion":"2.4.0","runtimeCommit":"abc","productReleaseVersion":"2.4.1","productReleaseCommit":"def",
    "releaseMode":"automatic","releaseVersion":"hidden-rv","manifestDigest":"hidden-md","contractVersion":7,
    "status":"running","phase":"apply","blockerCount":9,"errorCode":"hidden-ec","retryCount":2,
    "nextAttemptAt":"2026-03-01T10:00:00Z","schemaBaseline":41,"minimumRuntimeBaseline":40,
    "schemaTransitionClass":"compatible_expand","schemaTransitionManifestDigest":"m1",
    "pointOfNoReturnAt":"","rollbackAfterSchemaTransition":"forbidden",
    "steps":[
      {"component":"catalog","status":"pending","attempts":0},
      {"component":"search","status":"applying","attempts":1},
      {"component":"tidewell-runtime","status":"failed","attempts":3,"errorCode":"product_release_component_apply_failed",
       "reasonKey":"server.reason","actionKey":"server.action","ownerArea":"platform"},
      {"component":"mail","status":"failed","attempts":1,"errorCode":"mail_down","reasonKey":" mail.reason ",
       "actionKey":"mail.action","ownerArea":"ops"},
      {"component":"system-artifacts","status":"verifying","attempts":1,
       "reasonKey":"keep","errorCode":"product_release_component_verification_mismatch"}]})";
  core::envelope<systemReleaseStatusData> status;
  // An error converts to true, so ASSERT_FALSE is the check for success here and below.
  ASSERT_FALSE(base::json::unmarshal(statusBody(data), status));
  testsupport::testApp t;
  // With JSON off the raw text is ignored, which is why the word raw is absent from the expected
  // output.
  ASSERT_FALSE(printSystemReleaseStatus(*t.a, "raw", false, status));
  EXPECT_EQ(t.out.str(),
            "product release status: running\nphase: apply\nretries: 2\nnext attempt: 2026-03-01T10:00:00Z\n"
            "identity: mode=automatic runtime=2.4.0@abc product-release=2.4.1@def\n"
            "schema: baseline=41 minimum-runtime=40 transition=compatible_expand manifest=m1 point-of-no-return= "
            "rollback-after=forbidden\n"
            "step: search status=applying attempts=1 error= reason= action= owner=\n"
            "step: tidewell-runtime status=failed attempts=3 error=product_release_component_apply_failed "
            "reason=The automatic release operation could not be applied. action=Check declared Tidewell sources and "
            "persisted runtime state, fix the reported contract through supported tooling, then restart Corvane. "
            "owner=platform\n"
            "step: mail status=failed attempts=1 error=mail_down reason=mail.reason action=mail.action owner=ops\n"
            "step: system-artifacts status=verifying attempts=1 error=product_release_component_verification_mismatch "
            "reason=The component still differs from the build-bound target after apply. action=Check the build's "
            "system-artifact manifest and bindings, then restart the same corrected build. owner=\n");

  // A bare status keeps the four fixed lines with empty values.
  core::envelope<systemReleaseStatusData> bare;
  ASSERT_FALSE(base::json::unmarshal(statusBody(R"({"status":"succeeded"})"), bare));
  // The app collects output across calls, so it is emptied before each new comparison.
  t.out.clear();
  ASSERT_FALSE(printSystemReleaseStatus(*t.a, "raw", false, bare));
  EXPECT_EQ(t.out.str(), "product release status: succeeded\nphase: \nretries: 0\nnext attempt: \n");

  // JSON: the raw body, a line end added only where missing.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {"{\"a\":1}", "{\"a\":1}\n"}, {"{\"a\":1}\n", "{\"a\":1}\n"}, {"", "\n"}}) {
    t.out.clear();
    // In JSON mode the parsed status plays no part: the same bare value is passed each time and
    // only the raw text decides the output.
    ASSERT_FALSE(printSystemReleaseStatus(*t.a, raw, true, bare));
    EXPECT_EQ(t.out.str(), want);
  }
}

TEST(SystemReleaseStatusSummary, ChangesOnlyWithTheWatchedFields) {
  systemReleaseStatusData base;
  base.Status = "running";
  // The values run in the order component, status, attempts, error code, reason, action and owner.
  // Only the first four show up in the expected summary.
  base.Steps = {{"catalog", "applying", 1, "", "r", "a", "o"}};
  const std::string before = systemReleaseStatusSummary(base);
  // Eleven values describe the release and four more follow for each step. Empty values keep their
  // place, so a value moving from one field to the next still changes the result.
  const std::vector<std::string> parts = {"running", "", "0", "", "", "0", "0", "", "", "", "",
                                          "catalog", "applying", "1", ""};
  // The separator needs its explicit length of 1, since a view made from the bare literal would
  // stop at the NUL and be empty.
  EXPECT_EQ(before, base::join(parts, std::string_view("\0", 1)));

  // A change in these fields alone must leave the summary equal, or the watch would print again
  // for it.
  auto unchanged = base;
  unchanged.BlockerCount = 4;
  unchanged.RuntimeVersion = "2.0";
  unchanged.Steps[0].ReasonKey = "other";
  unchanged.Steps[0].ActionKey = "other";
  unchanged.Steps[0].OwnerArea = "other";
  EXPECT_EQ(systemReleaseStatusSummary(unchanged), before);

  // Each change is made to a fresh copy, so one field that is left out of the summary cannot hide
  // behind another. Even an empty extra step counts, because it adds four more values.
  for (auto change : std::vector<std::function<void(systemReleaseStatusData&)>>{
           [](auto& d) { d.Phase = "verify"; }, [](auto& d) { d.RetryCount = 1; },
           [](auto& d) { d.NextAttemptAt = "x"; }, [](auto& d) { d.ErrorCode = "e"; },
           [](auto& d) { d.SchemaBaseline = 3; }, [](auto& d) { d.PointOfNoReturnAt = "x"; },
           [](auto& d) { d.Steps[0].Attempts = 2; }, [](auto& d) { d.Steps[0].ErrorCode = "e"; },
           [](auto& d) { d.Steps.push_back({}); }}) {
    auto changed = base;
    change(changed);
    EXPECT_NE(systemReleaseStatusSummary(changed), before);
  }
}

struct releaseRunTest : ::testing::Test {
  explicit releaseRunTest(std::string stdinText = "") : t(std::move(stdinText)) {
    // Session mode sends this value as the cookie that the first watch test checks.
    t.env["CORVI_TOKEN"] = "tok-session";
  }
  testsupport::testApp t;
  fakePollClock fake;

  systemReleaseStatusOptions options(bool json, bool tokenStdin) { return options(t, json, tokenStdin); }
  // Taking the app as a parameter lets a test run a second app against the same fake clock.
  systemReleaseStatusOptions options(testsupport::testApp& app, bool json, bool tokenStdin) {
    systemReleaseStatusOptions o;
    // The cast limits the assignment to the inherited environment part and leaves the other
    // options at their defaults.
    static_cast<core::commandEnv&>(o) = app.commandEnv("status");
    app.root.host = host;
    o.json = json;
    o.watch = true;
    o.tokenStdin = tokenStdin;
    o.clock = fake.clock();
    return o;
  }
};

TEST_F(releaseRunTest, WatchPrintsChangesOnlyAndFailsOnBlocked) {
  // The second answer differs from the first only in its blocker count, and the third ends the
  // watch. Three polls therefore give two printed blocks and two pauses.
  t.transport->onSequence("GET", systemReleaseStatusPath,
                          {stubResponse(200, statusBody(R"({"status":"running","blockerCount":1})")),
                           stubResponse(200, statusBody(R"({"status":"running","blockerCount":2})")),
                           stubResponse(200, statusBody(R"({"status":"blocked","errorCode":" schema_conflict "})"))});
  auto o = options(false, false);
  o.interval = 0s;
  o.timeout = 0s;
  base::Error err = runSystemReleaseStatus(o);
  ASSERT_TRUE(err);
  // The blanks around the error code in the answer are gone from the message.
  EXPECT_EQ(err.message(), "product release status: blocked (schema_conflict)");
  EXPECT_EQ(core::exitCodeForError(err), 1);
  EXPECT_FALSE(core::isSilentExit(err));
  EXPECT_EQ(t.out.str(),
            "product release status: running\nphase: \nretries: 0\nnext attempt: \n"
            "product release status: blocked\nphase: \nretries: 0\nnext attempt: \n")
      << "a blocker count alone does not reprint";
  EXPECT_EQ(fake.sleeps, (std::vector<base::Duration>{2s, 2s})) << "an interval of 0 means 2 seconds";
  EXPECT_EQ(headerOf(t.transport->last().header, "Cookie"), "corvane-token=tok-session");
}

TEST_F(releaseRunTest, WatchEndsAndPrintsRawBodiesInJSONMode) {
  struct testCase {
    std::string data;
    std::string error;  // empty: success
  };
  // A failed status with a blank error code falls back to the words action required, so the
  // brackets are never left empty here.
  for (const auto& c : std::vector<testCase>{
           {R"({"status":"succeeded"})", ""},
           {R"({"status":"failed","errorCode":"  "})", "product release status: failed (action required)"},
       }) {
    t.out.clear();
    // Each pass needs a running answer first, to show that an intermediate body is not printed in
    // JSON mode.
    t.transport->onSequence("GET", systemReleaseStatusPath,
                            {stubResponse(200, statusBody(R"({"status":"running"})")),
                             stubResponse(200, statusBody(c.data))});
    base::Error err = runSystemReleaseStatus(options(true, false));
    EXPECT_EQ(err ? err.message() : "", c.error);
    EXPECT_EQ(t.out.str(), statusBody(c.data) + "\n") << "only the last answer is printed";
  }
}

TEST_F(releaseRunTest, WatchTimesOutAfterAtLeastOnePoll) {
  t.transport->on("GET", systemReleaseStatusPath, stubResponse(200, statusBody(R"({"status":"running"})")));
  auto o = options(true, false);
  // The limit is tested after a poll, not before it. At 4 seconds the run is still within 5 and
  // pauses again, so one more poll happens at 6 before the watch gives up.
  o.timeout = 5s;
  o.interval = 2s;
  base::Error err = runSystemReleaseStatus(o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "product release status watch timed out");
  EXPECT_EQ(core::exitCodeForError(err), 1);
  EXPECT_EQ(t.out.str(), "") << "nothing printed on a time-out, also in JSON mode";
  EXPECT_EQ(t.transport->requests().size(), 4u) << "polls at 0, 2, 4 and 6 seconds";

  // A time-out of zero means 30 minutes.
  t.transport->clearRequests();
  // Only the record is cleared and the clock stays at 6 seconds. Four pauses therefore also show
  // that the limit runs from the start of this watch and not from the clock's zero.
  fake.sleeps.clear();
  o.timeout = 0s;
  // The poll at 30 minutes falls exactly on the limit and still pauses, because only going past
  // the limit ends the watch.
  o.interval = 10min;
  err = runSystemReleaseStatus(o);
  EXPECT_EQ(fake.sleeps.size(), 4u) << "pauses after the polls at 0, 10, 20 and 30 minutes";
}

struct releaseTokenTest : releaseRunTest {
  releaseTokenTest() : releaseRunTest("sys-token\n") {}
};

TEST_F(releaseTokenTest, TokenModeSendsABearerTokenAndComparesNoTenant) {
  t.transport->on("GET", systemReleaseStatusPath, stubResponse(200, statusBody(R"({"status":"blocked"})")));
  // This tenant appears nowhere in the answer, yet the run must succeed.
  t.root.tenantID = "some-other-tenant";
  auto o = options(false, true);
  o.watch = false;
  ASSERT_FALSE(runSystemReleaseStatus(o)) << "a blocked status is printed, not failed";
  EXPECT_EQ(t.out.str(), "product release status: blocked\nphase: \nretries: 0\nnext attempt: \n");
  const auto& req = t.transport->last();
  EXPECT_EQ(headerOf(req.header, "Authorization"), "Bearer sys-token");
  // The fixture still sets a session token in the environment, so an empty cookie shows that the
  // stdin token replaces it instead of joining it.
  EXPECT_EQ(headerOf(req.header, "Cookie"), "");
  EXPECT_EQ(headerOf(req.header, "Accept"), "application/json");
}

TEST_F(releaseTokenTest, AnHTTPErrorFailsWithoutOutputInEveryMode) {
  t.transport->on("GET", systemReleaseStatusPath,
                  stubResponse(401, R"({"meta":{"status":401,"errorCode":"AUTH"},"data":null})"));
  for (bool watch : {false, true}) {
    // Reading the token uses up stdin, so each pass needs a new app with its own input.
    testsupport::testApp fresh("sys-token\n");
    fresh.transport = t.transport;
    // The client holds a transport pointer of its own, so it has to be rewired as well for the
    // stubbed 401 to reach the new app.
    fresh.a->httpClient.transport = std::make_shared<core::csrfTransport>(t.transport);
    auto o = options(fresh, true, true);
    o.watch = watch;
    base::Error err = runSystemReleaseStatus(o);
    // The error must keep its HTTP type when watching too, so that callers can still read the
    // status code.
    auto* http = base::as<core::httpStatusError>(err);
    ASSERT_NE(http, nullptr) << watch;
    EXPECT_EQ(http->StatusCode, 401);
    EXPECT_EQ(fresh.out.str(), "");
  }
}

}  // namespace
}  // namespace corvi::system
