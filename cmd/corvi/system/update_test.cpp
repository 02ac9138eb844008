/*
 * Tests the update doctor from its rules up to the whole command. The rule tests start from a pair
 * that passes and change what one rule looks at, so a failing row points to that rule. The fetch
 * tests put stub answers behind both servers and check the URLs, the credentials and the error
 * texts. The run tests add a fake poll clock, which lets a watch of many seconds finish without
 * waiting, while evidence times still come from the real clock because the runner judges them by
 * it.
 */
#include "cmd/corvi/system/update.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/gotime.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::system {
namespace {

using namespace std::chrono_literals;
using testsupport::headerOf;
using testsupport::stubResponse;

// Lower case on purpose: the runner lower-cases the flag's value and compares it exactly with what
// the target sent.
const std::string digest = "sha256:" + std::string(57, 'a');
// Exactly 64 characters from the hex range, the one form the evidence check accepts.
const std::string evidenceDigest(64, 'c');

// A pair that passes every rule: a current source and a ready target whose
// evidence runs from five minutes before `now` to five minutes after.
updateDoctorOutput readyPair(base::TimePoint now) {
  updateDoctorOutput o;
  // These four values must match the target's view of the source below, or the rules on release
  // state would fail first.
  o.Source.ReleaseVersion = "2.4.0";
  o.Source.ManifestDigest = "m-src";
  o.Source.ContractVersion = 2;
  o.Source.SchemaBaseline = 41;
  auto& t = o.Target;
  t.APIVersion = "update.corvane/v1";
  t.Status = "ready";
  t.Ready = true;
  // Filled by position: release, commit, manifest digest, artifact digest, contract version,
  // schema baseline.
  t.Source = {"2.4.0", "c1", "m-src", "", 2, 41};
  // Of these values only the artifact digest is judged. The target's own release and baseline may
  // differ from the source's, as they do in a real update.
  t.Target = {"2.5.0", "c2", "m-tgt", digest, 2, 42};
  t.Tenant = "system";
  // A window of ten minutes, inside the limit of 15, which leaves each row room to move one end.
  t.Evidence = {evidenceDigest, base::formatRFC3339Nano(now - 5min), base::formatRFC3339Nano(now + 5min)};
  return o;
}

// The number in a row's name is the place of its rule in the order of evaluation. Rows named
// "before" break two rules at once to show which of them wins.
TEST(EvaluateUpdateDoctor, OneCasePerRuleInRuleOrder) {
  // Taken once and used both for the evidence and as the judging time, so the boundary rows hold
  // exactly and don't depend on how long the test runs.
  const base::TimePoint now = std::chrono::system_clock::now();
  // The nanosecond format matters: with whole seconds, the row that expired a nanosecond ago could
  // not be told from its neighbour.
  auto at = [now](base::Duration d) { return base::formatRFC3339Nano(now + d); };
  struct testCase {
    std::string name;
    // Changes a fresh passing pair in place; an empty body leaves it passing.
    std::function<void(updateDoctorOutput&)> change;
    int code;
    std::string reason;  // empty: none
  };
  const std::string inconsistent = "target preflight returned inconsistent readiness evidence";
  const std::string different = "source server and target preflight observed different release state";
  const std::string badEvidence = "target preflight evidence is missing, expired, or invalid";
  for (const auto& c : std::vector<testCase>{
           {"ready", [](auto&) {}, 0, ""},
           {"1 contract, before a digest mismatch",
            [](auto& o) {
              // Both the version and the digest are wrong, and code 3 instead of 2 shows that the
              // contract is checked first.
              o.Target.APIVersion = "update.corvane/v2";
              o.Target.Target.ArtifactDigest = "other";
            },
            3, "target preflight returned an unsupported contract version"},
           {"2 artifact in upper case, before a foreign tenant",
            [](auto& o) {
              // The same digest in upper case still counts as a mismatch. The foreign tenant would
              // give code 3, so code 2 also proves the order.
              o.Target.Target.ArtifactDigest = "SHA256:" + std::string(57, 'A');
              o.Target.Tenant = "acme";
            },
            2, "target preflight artifact digest does not match --target-digest"},
           {"3 tenant", [](auto& o) { o.Target.Tenant = "System"; }, 3,
            "target preflight evidence is not bound to the system tenant"},
           {"4 release version", [](auto& o) { o.Target.Source.Release = "2.3.9"; }, 2, different},
           {"4 manifest digest", [](auto& o) { o.Target.Source.ManifestDigest = "m-other"; }, 2, different},
           {"5 contract without baseline",
            [](auto& o) {
              // Both sides lose the baseline, so they still agree with each other and the
              // incomplete source identity is the fault that is left.
              o.Source.SchemaBaseline = 0;
              o.Target.Source.SchemaBaseline = 0;
            },
            3, "source server returned an incomplete update identity"},
           {"5 baseline without contract", [](auto& o) { o.Source.ContractVersion = 0; }, 3,
            "source server returned an incomplete update identity"},
           {"6a legacy source projected",
            [](auto& o) {
              // The source gives neither number while the target still names 2 and 41 for it,
              // which is enough to pass.
              o.Source.ContractVersion = 0;
              o.Source.SchemaBaseline = 0;
            },
            0, ""},
           {"6a legacy source not projected",
            [](auto& o) {
              o.Source.ContractVersion = 0;
              o.Source.SchemaBaseline = 0;
              // The target keeps its contract version and lacks only the baseline: one missing
              // half is enough to fail.
              o.Target.Source.SchemaBaseline = 0;
            },
            3, "target preflight did not project the legacy source schema identity"},
           {"6b current source, other baseline", [](auto& o) { o.Target.Source.SchemaBaseline = 40; }, 2, different},
           {"6b current source, other contract", [](auto& o) { o.Target.Source.ContractVersion = 3; }, 2, different},
           {"7 evidence expiring exactly now", [&](auto& o) { o.Target.Evidence.ExpiresAt = at(0s); }, 0, ""},
           {"7 evidence expired a nanosecond ago", [&](auto& o) { o.Target.Evidence.ExpiresAt = at(-1ns); }, 3,
            badEvidence},
           {"7 window of exactly 15 minutes",
            [&](auto& o) { o.Target.Evidence = {evidenceDigest, at(-10min), at(5min)}; }, 0, ""},
           {"7 window of 15 minutes and a second",
            [&](auto& o) { o.Target.Evidence = {evidenceDigest, at(-10min - 1s), at(5min)}; }, 3, badEvidence},
           {"7 expiry equal to generation",
            [&](auto& o) { o.Target.Evidence = {evidenceDigest, at(5min), at(5min)}; }, 3, badEvidence},
           {"7 upper-case digest", [](auto& o) { o.Target.Evidence.Digest = std::string(64, 'C'); }, 3, badEvidence},
           {"7 short digest", [](auto& o) { o.Target.Evidence.Digest = std::string(62, 'c'); }, 3, badEvidence},
           {"7 missing times", [](auto& o) { o.Target.Evidence.GeneratedAt = ""; }, 3, badEvidence},
           {"7 window far too long, in offset form",
            [](auto& o) { o.Target.Evidence.GeneratedAt = "2000-01-01T01:00:00.5+01:00"; }, 3, badEvidence},
           {"8 ready but not ready", [](auto& o) { o.Target.Ready = false; }, 3, inconsistent},
           {"9 action required",
            [](auto& o) {
              // The flag has to be cleared along with the status; the next row leaves it set and
              // gets the inconsistent verdict.
              o.Target.Status = "action_required";
              o.Target.Ready = false;
            },
            1, ""},
           {"9 action required but ready", [](auto& o) { o.Target.Status = "action_required"; }, 3, inconsistent},
           {"10 blocked",
            [](auto& o) {
              // Code 2 without a reason: the target's own report explains the block.
              o.Target.Status = "blocked";
              o.Target.Ready = false;
            },
            2, ""},
           {"10 blocked but ready", [](auto& o) { o.Target.Status = "blocked"; }, 3, inconsistent},
           {"11 unknown", [](auto& o) { o.Target.Status = "Ready"; }, 3,
            "target preflight returned unknown status \"Ready\""},
       }) {
    // Built anew for each row, so that one row's change can't leak into the next.
    updateDoctorOutput o = readyPair(now);
    c.change(o);
    auto v = evaluateUpdateDoctorAt(digest, base::Time::fromTimePoint(now), o);
    EXPECT_EQ(v.code, c.code) << c.name;
    // A missing reason reads as empty here; the check below then tells a missing reason from one
    // that is present but empty.
    EXPECT_EQ(v.reason.value_or(""), c.reason) << c.name;
    EXPECT_EQ(v.reason.has_value(), !c.reason.empty()) << c.name;
  }
  // At the current time the same evidence still holds.
  EXPECT_EQ(evaluateUpdateDoctor(digest, readyPair(now)).code, 0);
}

// The refused hosts include two that merely begin like a loopback name or address, which a prefix
// comparison would let through. The accepted ones cover other 127.x addresses, IPv6, upper case
// and surrounding spaces.
TEST(RequireUpdateTargetTransport, HTTPSOrALoopbackHostOnly) {
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
           {"https://target.example:8443", true},
           {" HTTPS://target.example ", true},
           {"http://127.0.0.1:9000", true},
           {"http://127.8.0.1", true},
           {"http://localhost:9000/x", true},
           {"http://LOCALHOST", true},
           {"http://[::1]:9000", true},
           {"http://target.example", false},
           {"http://10.0.0.1", false},
           {"http://localhost.example.com", false},
           {"http://127.0.0.1.example.com", false},
           {"ftp://127.0.0.1", false},
           {"target.example", false},
           {"://bad", false},
       }) {
    // An empty error converts to false, so !err means that the URL was accepted.
    base::Error err = requireUpdateTargetTransport(url);
    EXPECT_EQ(!err, ok) << url;
  }
}

struct updateFetchTest : ::testing::Test {
  updateFetchTest() : t("sys-token\n") {}
  testsupport::testApp t;
  // The fourth value is the secret and the last the cookie's name, so requests made with this
  // session carry "sys-cookie=tok-1".
  request::resourceSessionContext cookieSession{"https://source.test", "system", "t-1", "tok-1", "sys-cookie"};
  // Has no cookie name; its fourth value goes out as the Bearer token.
  request::resourceSessionContext tokenSession{"https://source.test", "", "", "sys-token", ""};

  // The status can be changed to make the source side fail while the body stays the same. The
  // answer has no contract version or baseline, which is enough here because these tests don't
  // judge the result.
  void answerSource(int status = 200) {
    t.transport->on("GET", systemReleaseStatusPath,
                    stubResponse(status, R"({"meta":{"status":200},"data":{"status":"running","releaseVersion":"2.4.0"}})"));
  }
};

// Runs once with the cookie and once with the token, and demands identical headers on both
// requests in each round.
TEST_F(updateFetchTest, BothSidesGetTheSameCredential) {
  answerSource();
  // The text after the first JSON value is not valid JSON, so decoding the body as a whole would
  // fail.
  t.transport->on("GET", updatePreflightPath,
                  stubResponse(200, R"({"data":{"apiVersion":"update.corvane/v1","status":"ready"}} trailing {)"));
  for (bool token : {false, true}) {
    // Drops the previous round's requests, since the count and the indexes below assume just the
    // two of this round.
    t.transport->clearRequests();
    // The spaces, path and query in the target URL must all be gone from the request checked
    // below.
    auto fetched = fetchUpdateDoctor(t.commandEnv(), token, " https://target.test/some/path?q=1 ",
                                     token ? tokenSession : cookieSession);
    ASSERT_TRUE(fetched.ok()) << fetched.err().message();
    EXPECT_EQ(fetched->output.Source.ReleaseVersion, "2.4.0");
    EXPECT_EQ(fetched->output.Target.APIVersion, "update.corvane/v1") << "what follows the first value is ignored";
    auto reqs = t.transport->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The index also fixes the order: the source is asked before the target.
    EXPECT_EQ(reqs[0].url.string(), "https://source.test/api/v1/system/product-release/status");
    EXPECT_EQ(reqs[1].url.string(), "https://target.test/api/v1/system/update/preflight");
    for (const auto& r : reqs) {
      EXPECT_EQ(headerOf(r.header, "Accept"), "application/json");
      // Exactly one of the two credential headers is filled in a round, so a token is never
      // accompanied by a cookie.
      EXPECT_EQ(headerOf(r.header, "Authorization"), token ? "Bearer sys-token" : "");
      EXPECT_EQ(headerOf(r.header, "Cookie"), token ? "" : "sys-cookie=tok-1");
    }
  }
}

// A source failure carries a prefix that names it, a target HTTP error keeps the plain status
// text, and a target answer that can't be decoded says so.
TEST_F(updateFetchTest, FailuresNameTheirSide) {
  struct testCase {
    std::string name;
    int sourceStatus;
    core::httpResponse target;
    std::string message;
    // Checked through the error chain, so the source row also proves that wrapping keeps the
    // status error reachable.
    int httpStatus;  // of an httpStatusError in the chain; 0: none
  };
  // The empty body and the cut one give different texts, EOF and unexpected EOF, which tells an
  // empty answer from a broken one.
  for (const auto& c : std::vector<testCase>{
           {"source error", 401, stubResponse(200, "{}"), "read source server status: api request returned HTTP 401",
            401},
           {"target error", 200, stubResponse(503, R"({"meta":{"errorCode":"BUSY"}})"),
            "api request returned HTTP 503", 503},
           {"target not JSON", 200, stubResponse(200, "<html>"),
            "decode target preflight: invalid character '<' looking for beginning of value", 0},
           {"target empty", 200, stubResponse(200, ""), "decode target preflight: EOF", 0},
           {"target cut short", 200, stubResponse(200, R"({"data":{"status")"), "decode target preflight: unexpected EOF",
            0},
           {"target wrong type", 200, stubResponse(200, R"({"data":{"ready":"yes"}})"),
            "decode target preflight: json: cannot unmarshal string into Go struct field updateDoctorResult.data.ready "
            "of type bool",
            0},
       }) {
    // Set again for each row, because a row may need a source that fails.
    answerSource(c.sourceStatus);
    // Rows whose source fails never ask the target.
    t.transport->on("GET", updatePreflightPath, c.target).optional();
    auto fetched = fetchUpdateDoctor(t.commandEnv(), false, "https://target.test", cookieSession);
    ASSERT_FALSE(fetched.ok()) << c.name;
    EXPECT_EQ(fetched.err().message(), c.message) << c.name;
    // Null when no HTTP status error is in the chain, as in the rows where the target answered 200
    // with a body that could not be decoded.
    auto* http = base::as<core::httpStatusError>(fetched.err());
    EXPECT_EQ(http ? http->StatusCode : 0, c.httpStatus) << c.name;
  }
}

TEST_F(updateFetchTest, ATargetAnswerIsReadUpToTwoMebibytes) {
  answerSource();
  // The string value alone is as long as the limit, so the part that is kept ends inside it and
  // can't be decoded.
  std::string body = R"({"data":{"status":"ready","updateMode":")" + std::string(updatePreflightAnswerLimit, 'x');
  t.transport->on("GET", updatePreflightPath, stubResponse(200, body));
  auto fetched = fetchUpdateDoctor(t.commandEnv(), false, "https://target.test", cookieSession);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.err().message(), "decode target preflight: unexpected EOF") << "the rest is not read";

  // The complete value stands at the front and the padding pushes the junk past the limit, so the
  // cut falls in the spaces and decoding succeeds.
  body = R"({"data":{"status":"ready"}})" + std::string(updatePreflightAnswerLimit, ' ') + "junk";
  t.transport->on("GET", updatePreflightPath, stubResponse(200, body));
  fetched = fetchUpdateDoctor(t.commandEnv(), false, "https://target.test", cookieSession);
  ASSERT_TRUE(fetched.ok()) << fetched.err().message();
  // Exactly the limit, although the body is longer: the rest was dropped and not stored.
  EXPECT_EQ(fetched->raw.size(), updatePreflightAnswerLimit);
}

// One answer is printed both ways, to show that the text covers the target alone while the JSON
// has both sides.
TEST(PrintUpdateDoctor, TextFromTheTargetAndJSONOfBothSides) {
  // The four checks cover the forms of a count: given, absent, null and zero. The actions and
  // components lists are left out, while activeWork is present but empty.
  const std::string answer = R"({"data":{"apiVersion":"update.corvane/v1","status":"blocked","ready":false,
    "updateMode":"rolling","source":{"release":"2.4.0","manifestDigest":"m-src","contractVersion":2,"schemaBaseline":41},
    "target":{"release":"2.5.0","artifactDigest":"sha256:abc","schemaBaseline":42},
    "schemaTransitions":[{"sourceBaseline":41,"targetBaseline":42,"migrationId":"m42","transitionClass":"compatible_expand",
      "manifestDigest":"t1"}],
    "nodes":[{"lifecycle":"running"},{"release":"2.4.0","lifecycle":"draining"}],
    "activeWork":[],
    "checks":[{"code":"orphans","status":"warn","affectedCount":3},{"code":"silent","status":"ok"},
              {"code":"nulled","status":"ok","affectedCount":null},{"code":"zero","status":"ok","affectedCount":0}],
    "evidence":{"digest":"d1","generatedAt":"g","expiresAt":"2026-03-01T10:00:00Z"},
    "productRelease":{"status":"ready","coverage":{"complete":true,"expected":5,"evaluated":4,"failed":1},
      "operationCount":2,"blockerCount":1},
    "tenant":"system"}})";
  // Goes through the same envelope as a fetched answer, so the test also covers how missing lists
  // are decoded.
  core::envelope<updateDoctorResult> decoded;
  ASSERT_FALSE(base::json::unmarshal(answer, decoded));
  updateDoctorOutput output;
  output.Source.Status = "running";
  output.Source.Steps = {};
  output.Target = decoded.Data;

  testsupport::testApp t;
  ASSERT_FALSE(printUpdateDoctor(*t.a, answer, false, output));
  // The counts come from the lists: one transition, two nodes and no active work. "silent" and
  // "nulled" have no count and so no line, "zero" has one, and without actions there are no action
  // lines.
  EXPECT_EQ(t.out.str(),
            "update preflight: blocked\nmode: rolling\n"
            "source: 2.4.0 baseline=41 manifest=m-src\n"
            "target: 2.5.0 baseline=42 artifact=sha256:abc\n"
            "schema transitions: 1\nnodes: 2 active-work: 0\nevidence: d1 expires=2026-03-01T10:00:00Z\n"
            "product release: ready coverage=4/5 failed=1 blockers=1\n"
            "check: orphans status=warn affected=3\n"
            "check: zero status=ok affected=0\n");

  // Clears the text report, because the output is parsed below as a single JSON document.
  t.out.clear();
  ASSERT_FALSE(printUpdateDoctor(*t.a, answer, true, output));
  auto json = base::json::parse(t.out.str());
  ASSERT_TRUE(json.ok()) << t.out.str();
  // Of the source, just the status and the blocker count are left; the other fields are empty and
  // drop out.
  EXPECT_EQ((*json)["sourceServer"], base::json::parse(R"({"status":"running","blockerCount":0})").value());
  const auto& target = (*json)["targetPreflight"];
  EXPECT_TRUE(target["actions"].is_null()) << "a list the answer left out is null";
  EXPECT_TRUE(target["activeWork"].is_array() && target["activeWork"].empty()) << "an empty one stays []";
  EXPECT_TRUE(target["productRelease"]["components"].is_null());
  EXPECT_FALSE(target["checks"][1].contains("affectedCount"));
  // A null count in the answer is left out of the output, the same as one that was absent.
  EXPECT_FALSE(target["checks"][2].contains("affectedCount"));
  // Zero is a real count and must survive the rule that leaves out empty values.
  EXPECT_EQ(target["checks"][3]["affectedCount"], 0);
  // Compares the whole object, so it also shows that the empty commit and artifact digest were not
  // written.
  EXPECT_EQ(target["source"], base::json::parse(R"({"release":"2.4.0","manifestDigest":"m-src","contractVersion":2,
    "schemaBaseline":41})").value());
  EXPECT_EQ(target["target"]["schemaBaseline"], 42);
  // The answer gave the target no contract version, so its zero is left out, while the baseline of
  // 42 is written.
  EXPECT_FALSE(target["target"].contains("contractVersion"));
  EXPECT_EQ(target["nodes"][0], base::json::parse(R"({"lifecycle":"running"})").value());
  EXPECT_EQ(t.out.str().back(), '\n');
}

// The run loop with the network and the clock stubbed.
struct updateRunTest : ::testing::Test {
  updateRunTest() {
    // Gives the session a credential, so the runner gets past its preparation without a real
    // login.
    t.env["CORVI_TOKEN"] = "tok-1";
    t.root.host = "https://source.test";
    // Refusals stop before asking it.
    t.transport->on("GET", systemReleaseStatusPath,
                    stubResponse(200, R"({"data":{"status":"running","releaseVersion":"2.4.0","manifestDigest":"m-src",
                      "contractVersion":2,"schemaBaseline":41}})"))
        .optional();
  }
  testsupport::testApp t;
  // The fake time carries over from one run to the next in the same test. That does no harm, as
  // each run computes its deadline anew from the current value.
  std::chrono::steady_clock::time_point at{};
  int sleeps = 0;

  systemUpdateDoctorOptions options() {
    systemUpdateDoctorOptions o;
    // Assigns just the commandEnv part, so the doctor's own options keep their defaults until they
    // are set below.
    static_cast<core::commandEnv&>(o) = t.commandEnv("doctor");
    o.targetURL = "https://target.test";
    // Spaces and upper case prove that the runner normalises the flag; without that, these runs
    // would end in a digest mismatch.
    o.targetDigest = " " + base::toUpper(digest) + " ";
    o.watch = true;
    // With the interval of 3s, a target that stays blocked is polled at 0, 3, 6, 9 and 12 seconds.
    o.timeout = 10s;
    o.interval = 3s;
    // Both functions use the fixture's fields, so the options must not outlive the fixture.
    o.clock = {[this] { return at; },
               [this](base::Duration d) {
                 ++sleeps;
                 // Pausing is the only thing that moves the fake time, so the number of sleeps
                 // fixes when the deadline passes.
                 at += d;
               }};
    return o;
  }

  // The ready flag is fixed at false, which suits the blocked and action_required statuses used
  // here. The two lists are given as raw JSON, so a caller can also pass null.
  static core::httpResponse preflight(std::string_view status, std::string_view activeWork, std::string_view actions) {
    // Real time, not the fake clock, because the runner judges evidence by the system clock. Five
    // minutes to expiry far exceeds what the test needs.
    const auto now = std::chrono::system_clock::now();
    return stubResponse(
        200, R"({"data":{"apiVersion":"update.corvane/v1","status":")" + std::string(status) +
                 R"(","ready":false,"source":{"release":"2.4.0","manifestDigest":"m-src","contractVersion":2,
                 "schemaBaseline":41},"target":{"artifactDigest":")" + digest + R"("},"activeWork":)" +
                 std::string(activeWork) + R"(,"actions":)" + std::string(actions) + R"(,"tenant":"system",
                 "evidence":{"digest":")" + evidenceDigest + R"(","generatedAt":")" +
                 base::formatRFC3339Nano(now - 1min) + R"(","expiresAt":")" + base::formatRFC3339Nano(now + 5min) +
                 R"("}}})");
  }
};

// First a target that recovers after one wait, then three that stay blocked.
TEST_F(updateRunTest, WatchWaitsOnlyWhileActiveReleaseWorkBlocks) {
  const std::string activeAction = R"([{"code":"update_active_release_work","blocking":true}])";
  // The first poll gets the blocked report and causes a pause, the second gets action_required and
  // ends the watch.
  t.transport->onSequence("GET", updatePreflightPath,
                          {preflight("blocked", R"([{"kind":"migration","status":"running"}])", activeAction),
                           preflight("action_required", "[]", "[]")});
  base::Error err = runSystemUpdateDoctor(options());
  EXPECT_EQ(core::exitCodeForError(err), 1);
  // Silent because the printed report already explains the result; an added message would repeat
  // it.
  EXPECT_TRUE(core::isSilentExit(err));
  EXPECT_EQ(sleeps, 1);
  // The report stands at the very start of the output, so the blocked poll before it printed
  // nothing.
  EXPECT_EQ(t.out.str().rfind("update preflight: action_required\n", 0), 0u) << "one report, the last";

  // Blocked without active work ends at once; with it, the deadline ends the wait and the report is judged.
  for (const auto& [activeWork, wantSleeps] : std::vector<std::pair<std::string, int>>{{"[]", 0}, {"null", 0},
                                                                                         {R"([{"kind":"k"}])", 4}}) {
    // Only the count is reset. The fake time runs on, so the last row starts late but still gets
    // its full 10s.
    sleeps = 0;
    t.out.clear();
    // The same answer serves every poll, so the last row can only end through the deadline. The
    // action code is there in all three rows, which leaves the work list to decide.
    t.transport->on("GET", updatePreflightPath, preflight("blocked", activeWork, activeAction));
    err = runSystemUpdateDoctor(options());
    EXPECT_EQ(core::exitCodeForError(err), 2) << activeWork;
    EXPECT_TRUE(core::isSilentExit(err));
    // Four for the running work: after the pauses at 0, 3, 6 and 9 seconds from the start, the
    // poll at 12 lies past the deadline.
    EXPECT_EQ(sleeps, wantSleeps) << activeWork;
    // Five polls in the last row still give one report.
    EXPECT_EQ(base::count(t.out.str(), "update preflight: blocked\n"), 1u);
  }
}

// Each row spoils one input that is checked before a session or a request exists.
TEST_F(updateRunTest, RefusalsBeforeAnyRequestExitWithThree) {
  struct testCase {
    std::function<void(systemUpdateDoctorOptions&)> change;
    std::string message;
  };
  for (const auto& c : std::vector<testCase>{
           {[](auto& o) { o.targetURL = "  "; }, "update doctor requires --target-url and --target-digest"},
           {[](auto& o) { o.targetDigest = "\t"; }, "update doctor requires --target-url and --target-digest"},
           {[](auto& o) { o.targetURL = "http://target.example"; },
            "--target-url must use https unless it names a loopback host"},
       }) {
    // Starts from valid options, so the row's change is the only cause of the refusal.
    auto o = options();
    c.change(o);
    base::Error err = runSystemUpdateDoctor(o);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(core::exitCodeForError(err), 3);
    // No report was printed in these cases, so the message must reach the user and the exit may
    // not be silent.
    EXPECT_FALSE(core::isSilentExit(err));
  }
  // Neither server was contacted, so the credential went nowhere, not even to the source.
  EXPECT_TRUE(t.transport->requests().empty());
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace corvi::system
