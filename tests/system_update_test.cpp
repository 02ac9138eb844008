// `system update doctor` against two fake servers, the running source and
// the isolated target preflight: the verdict codes, their output and the
// credential rules.
#include <gtest/gtest.h>

#include <chrono>

#include "base/gotime.h"
#include "base/json.h"
#include "cmd/corvi/system/system_testing.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport::systemupdate {
namespace {

using namespace std::chrono_literals;

// The inherited `server` plays the source and answers this path, while the separate `target`
// answers the preflight path below.
const std::string statusPath = "/api/v1/system/product-release/status";
const std::string preflightPath = "/api/v1/system/update/preflight";
// Both the preflight answer and the flag that doctor() passes are built from this value, so they
// agree unless a test adds another --target-digest.
const std::string digest = "sha256:" + std::string(57, 'b');

// Release, manifest, contract version and schema baseline repeat in the "source" block of
// preflightData(). Change them in both places, or the two servers describe different sources.
std::string sourceData() {
  return R"({"status":"succeeded","releaseVersion":"2.4.0","manifestDigest":"m-src","contractVersion":2,
             "schemaBaseline":41})";
}

// Builds the target's answer. `status` and `ready` are set independently, so a caller can also
// produce evidence that contradicts itself, such as "blocked" with ready=true. The timestamps are
// taken around the current time, from one minute ago to ten minutes ahead, which keeps the
// evidence unexpired whenever the suite runs. Two calls can therefore return different text.
std::string preflightData(std::string_view status, bool ready, std::string_view tenant = "system") {
  const auto now = std::chrono::system_clock::now();
  return std::string(R"({"apiVersion":"update.corvane/v1","status":")") + std::string(status) +
         R"(","ready":)" + (ready ? "true" : "false") + R"(,"updateMode":"rolling",
    "source":{"release":"2.4.0","manifestDigest":"m-src","contractVersion":2,"schemaBaseline":41},
    "target":{"release":"2.5.0","artifactDigest":")" + digest + R"(","schemaBaseline":42},
    "schemaTransitions":[],"nodes":[{"lifecycle":"ready"}],"activeWork":[],
    "checks":[{"code":"orphans","status":"warn","affectedCount":2}],
    "actions":[{"code":"drain","reasonKey":"r","actionKey":"a","ownerArea":"ops","blocking":false}],
    "evidence":{"digest":")" + std::string(64, 'e') + R"(","generatedAt":")" + base::formatRFC3339(now - 1min) +
         R"(","expiresAt":")" + base::formatRFC3339(now + 10min) + R"("},
    "productRelease":{"status":"succeeded","coverage":{"complete":true,"expected":3,"evaluated":3,"failed":0},
      "components":[],"operationCount":0,"blockerCount":0},
    "tenant":")" + std::string(tenant) + R"("})";
}

// Runs the command with a system profile that points at the source server. The source always
// answers successfully here, so a test only has to register what the target says.
struct updateProcess : corviProcessTest {
  updateProcess() {
    writeConfig(corvi::system::testing::systemProfileConfig(server.url()));
    useToken("tok-sys");
    leadingArgs = {"--tenant", "system"};
    server.on("GET", statusPath, jsonResponse(200, sourceData()));
  }
  FakeServer target;

  // Pads the digest with spaces, so each run through this helper also needs the flag value to be
  // trimmed. The extra arguments go last, which lets a test repeat a flag and override the value
  // given here.
  RunResult doctor(std::vector<std::string> extra = {}, std::optional<std::string> stdinData = std::nullopt) {
    std::vector<std::string> args = {"system", "update", "doctor", "--target-url", target.url(),
                                     "--target-digest", " " + digest + " "};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, stdinData);
  }
};

// Exit codes 0, 1 and 2 carry the verdicts ready, action required and blocked. Code 3 means the
// evidence itself cannot be used: "blocked" alone gives 2, but "blocked" together with ready=true
// gives 3.
TEST_F(updateProcess, VerdictCodesFollowTheTargetAndTheEvidence) {
  struct testCase {
    std::string name;
    std::string data;
    int exitCode;
    std::string err;
  };
  for (const auto& c : std::vector<testCase>{
           {"ready", preflightData("ready", true), 0, ""},
           {"action required", preflightData("action_required", false), 1, ""},
           {"blocked", preflightData("blocked", false), 2, ""},
           {"inconsistent", preflightData("blocked", true), 3,
            "fatal: target preflight returned inconsistent readiness evidence\n"},
           {"foreign tenant", preflightData("ready", true, "acme"), 3,
            "fatal: target preflight evidence is not bound to the system tenant\n"},
       }) {
    // Registering the route again replaces the answer of the previous case.
    target.on("GET", preflightPath, jsonResponse(200, c.data));
    auto r = doctor();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    // rfind with position 0 can only match at the start, so this is a prefix test. It covers the
    // two code 3 cases as well: there the report is still printed before the fatal error.
    EXPECT_EQ(r.out.rfind("update preflight: ", 0), 0u) << c.name << ": the report comes first";
  }
  // Kept in a variable because the expected text below needs the expiresAt of exactly this answer.
  // A second preflightData() call could carry a later time.
  const std::string readyData = preflightData("ready", true);
  target.on("GET", preflightPath, jsonResponse(200, readyData));
  auto ready = doctor();
  // The counts are array lengths: one entry in "nodes" gives nodes: 1, and the empty "activeWork"
  // and "schemaTransitions" give 0. The 3/3 comes from the evaluated and expected numbers of the
  // coverage block.
  EXPECT_EQ(ready.out,
            "update preflight: ready\nmode: rolling\nsource: 2.4.0 baseline=41 manifest=m-src\n"
            "target: 2.5.0 baseline=42 artifact=" + digest + "\n"
            "schema transitions: 0\nnodes: 1 active-work: 0\nevidence: " + std::string(64, 'e') + " expires=" +
            base::json::parse(readyData).value()["evidence"]["expiresAt"].get<std::string>() +
            "\nproduct release: succeeded coverage=3/3 failed=0 blockers=0\n"
            "check: orphans status=warn affected=2\n"
            "action: drain blocking=false reason=r next=a owner=ops\n");

  // The digest must match what the target reports.
  auto mismatch = doctor({"--target-digest", "sha256:" + std::string(57, 'c')});
  // The later flag wins over the one from doctor(). The target still reports ready, yet a foreign
  // artifact digest ends with the same code as a blocked update.
  EXPECT_EQ(mismatch.exitCode, 2);
  EXPECT_EQ(mismatch.err, "fatal: target preflight artifact digest does not match --target-digest\n");

  // Every poll asks the source first, then the target, with the session cookie.
  auto sourceRequests = server.requests("GET", statusPath);
  auto targetRequests = target.requests("GET", preflightPath);
  // back() on an empty vector is undefined, so the test has to stop here if nothing arrived.
  ASSERT_FALSE(targetRequests.empty());
  // Seven doctor runs have been made by now, five in the loop and two after it. Only the totals
  // are compared.
  EXPECT_EQ(sourceRequests.size(), targetRequests.size());
  EXPECT_EQ(targetRequests.back().cookie("sys-session"), "tok-sys");
  EXPECT_EQ(targetRequests.back().header("Accept"), "application/json");
}

// With --json the verdict still decides the exit code, so a script gets 1 here along with a
// complete document on stdout.
TEST_F(updateProcess, JSONHoldsBothSides) {
  target.on("GET", preflightPath, jsonResponse(200, preflightData("action_required", false)));
  auto r = doctor({"--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  auto json = base::json::parse(r.out);
  // A failed parse must end the test, because the next lines dereference the result.
  ASSERT_TRUE(json.ok()) << r.out;
  EXPECT_EQ((*json)["sourceServer"]["releaseVersion"], "2.4.0");
  EXPECT_EQ((*json)["targetPreflight"]["status"], "action_required");
}

// Code 3 with empty stdout tells these failures apart from unusable evidence, which also exits
// with 3 but prints its report first.
TEST_F(updateProcess, FailedRequestsAndRefusedTargetsExitWithThreeAndNoReport) {
  target.on("GET", preflightPath, jsonResponse(503, "null", "unavailable", "PREFLIGHT_BUSY"));
  auto busy = doctor();
  EXPECT_EQ(busy.exitCode, 3);
  EXPECT_EQ(busy.out, "");
  EXPECT_NE(busy.err.find("request did not complete"), std::string::npos) << busy.err;

  // Drops what the busy run sent to the source, so that the zero count below speaks for the next
  // run alone.
  server.clearRequests();
  // Calls run() directly, since doctor() would pass the fake target's own URL instead of this
  // plain http one.
  auto plain = run({"system", "update", "doctor", "--target-url", "http://target.example:8080", "--target-digest",
                    digest});
  EXPECT_EQ(plain.exitCode, 3);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err,
            "fatal: --target-url must use https unless it names a loopback host\n"
            "hint: the update doctor sends the source server's credential to the target\n");
  EXPECT_EQ(server.requestCount(), 0u) << "refused before any request";

  auto missing = run({"system", "update", "doctor", "--target-url", target.url()});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(missing.err, "fatal: update doctor requires --target-url and --target-digest\n");
}

// The session token is removed first, so the token read from standard input is the only credential
// left. Its trailing newline must not reach the header.
TEST_F(updateProcess, TokenModeSendsTheBearerTokenToBothServers) {
  useToken(std::nullopt);
  target.on("GET", preflightPath, jsonResponse(200, preflightData("ready", true)));
  auto r = doctor({"--token-stdin"}, "sys-api-token\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto source = server.requests("GET", statusPath);
  auto preflight = target.requests("GET", preflightPath);
  // Both sizes are asserted before the vectors are indexed in the loop.
  ASSERT_EQ(source.size(), 1u);
  ASSERT_EQ(preflight.size(), 1u);
  for (const auto& req : {source[0], preflight[0]}) {
    EXPECT_EQ(req.header("Authorization"), "Bearer sys-api-token");
    // A bearer token replaces the session cookie; the two are not sent together.
    EXPECT_FALSE(req.hasHeader("Cookie"));
  }
}

// Adds a second target that speaks HTTPS. The source stays the one set up by the base fixture.
struct updateProcessTLS : updateProcess {
  updateProcessTLS() : secureTarget(FakeServer::Scheme::Https) {}
  FakeServer secureTarget;
};

TEST_F(updateProcessTLS, AnHTTPSTargetIsReadWithTheSystemTrust) {
  secureTarget.on("GET", preflightPath, jsonResponse(200, preflightData("ready", true)));
  EnvOverrides tls;
  // The server's TLS settings reach only the command started below, as environment overrides.
  for (const auto& [k, v] : secureTarget.tlsEnv()) tls[k] = v;
  auto r = run({"system", "update", "doctor", "--target-url", "https://localhost:" + std::to_string(secureTarget.port()),
                "--target-digest", digest},
               std::nullopt, tls);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(secureTarget.requestCount(), 1u);
}

}  // namespace
}  // namespace corvi::testsupport::systemupdate
