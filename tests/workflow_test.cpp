// `workflow` against the fake server: the two-phase flows, local refusals
// that send nothing, the exit-3 failure mapping and the session rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"

namespace corvi::testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The canonical form of the UUID, 36 characters in lower case. The constant below is the same UUID
// in upper case with a space at each end, so a test that passes that one and expects this one
// proves the ID is both trimmed and lowered.
constexpr const char* kInstance = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kInstanceUpper = " 0F8FAD5B-D9CB-469F-A165-70867728950E ";

// A stored tenant profile with its own cookie name and a token from the environment.
struct workflowFixture : corviProcessTest {
  // The profile's base URL has to be the address of this test's own fake server, so the config is
  // assembled at run time around server.url(). Its tenant `t-1` and cookie name `ops-cookie` are
  // values that later assertions rely on.
  workflowFixture() {
    writeConfig(R"({"activeProfile":"ops","profiles":{"ops":{"baseUrl":")" + server.url() +
                R"(","cookieName":"ops-cookie","activeTenantId":"t-1"}}})");
    leadingArgs = {"--profile", "ops"};
    useToken("tok-1");
  }
  // Collects the bodies of the recorded requests for one method and path, in the order the server
  // returns them. Matching the list with ElementsAre checks number, order and content together, so
  // an extra or missing phase fails the test. Requests from earlier runs are still included unless
  // clearRequests() was called in between.
  std::vector<std::string> bodies(const std::string& method, const std::string& path) const {
    std::vector<std::string> list;
    for (const auto& r : server.requests(method, path)) list.push_back(r.body);
    return list;
  }
};

TEST_F(workflowFixture, ReconcilePreflightsAlwaysAndAppliesOnlyWithTheFlag) {
  const std::string path = "/api/v1/workflows/retention/reconcile";
  // One handler plays both phases. Searching the body for "true" is enough to tell them apart
  // because `apply` is the only member sent. The count of 4 deleted appears in the apply answer
  // only, which lets the assertions tell which answer was printed.
  server.on("POST", path, [](const Request& r) {
    bool apply = r.body.find("true") != std::string::npos;
    return jsonResponse(200, std::string(R"({"tenantId":"t-1","eligibleInstances":0,"deleted":)") +
                                 (apply ? "4" : "0") + R"(,"batches":2,"applied":)" + (apply ? "true" : "false") +
                                 R"(,"duration":1500000000,"observedAt":"2026-03-01T10:00:00.5+02:00"})");
  });

  auto preflight = run({"workflow", "retention", "reconcile"});
  ASSERT_EQ(preflight.exitCode, 0) << preflight.err;
  // The duration and observation time in the answer do not appear in the text form; they are
  // checked through --json further down.
  EXPECT_EQ(preflight.out,
            "Workflow retention reconcile: eligible=0 deleted=0 batches=2\nApply: not executed; rerun with --apply\n");
  EXPECT_THAT(bodies("POST", path), ElementsAre(R"({"apply":false})"));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Cookie"), "ops-cookie=tok-1");
  EXPECT_EQ(req.header("X-Corvane-CSRF"), "1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");

  // Zero eligible instances do not stop the apply request.
  server.clearRequests();
  // With --apply the preflight is still sent first, so two bodies are expected. The printed
  // `deleted` must be 4, the value of the second answer; a 0 would mean that the preflight's
  // answer had been shown.
  auto applied = run({"workflow", "retention", "reconcile", "--apply", "--json"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_THAT(bodies("POST", path), ElementsAre(R"({"apply":false})", R"({"apply":true})"));
  auto json = base::json::parse(applied.out).value();
  EXPECT_EQ(json["deleted"], 4);
  EXPECT_EQ(json["duration"], 1500000000);
  EXPECT_EQ(json["observedAt"], "2026-03-01T10:00:00.5+02:00") << "the server's offset is kept";
  // The raw text is searched here rather than the parsed value, because the parsed value would not
  // reveal the spacing or the position of the member in the output.
  EXPECT_NE(applied.out.find(R"("eligibleInstances": 0,)"), std::string::npos) << "one flat object";
}

TEST_F(workflowFixture, ArchiveStopsAfterAnIneligiblePreflight) {
  const std::string path = std::string("/api/v1/workflows/retention/archive/") + kInstance;
  server.on("POST", path,
            jsonResponse(200, R"({"mode":"preflight","eligible":false,"readinessCode":"legal_hold_active"})"));
  // The refusal must be identical with no flag, with --apply and with --apply --json: exit code 1,
  // nothing on stdout even in JSON mode, and a single preflight request. The log is cleared in
  // each round so that the body check sees that round alone.
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--apply"}, {"--apply", "--json"}}) {
    server.clearRequests();
    std::vector<std::string> args = {"workflow", "retention", "archive", kInstanceUpper};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fatal: workflow instance is not eligible for archive\nhint: legal_hold_active\n");
    EXPECT_THAT(bodies("POST", path), ElementsAre(R"({"apply":false})")) << "the upper-case id is sent canonical";
  }

  // Eligible: without --apply the canonical argument is printed, not the answer's form.
  server.on("POST", path, jsonResponse(200, R"({"mode":"preflight","eligible":true,"workflowInstanceId":"X"})"));
  // The answer names its instance "X" while the expected output carries kInstance, so the printed
  // ID can only come from the command line argument after it was made canonical.
  auto r = run({"workflow", "retention", "archive", kInstanceUpper});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Workflow archive preflight passed\nInstance: ") + kInstance +
                       "\nApply: not executed; rerun with --apply\n");
}

// The source is reported deleted only when the apply answer says so; a
// failed archive, or an answer without data, is shown and fails.
TEST_F(workflowFixture, ArchiveApplyReportsDeletionOnlyWhenTheServerConfirmsIt) {
  const std::string path = std::string("/api/v1/workflows/retention/archive/") + kInstance;
  // Expected on stderr in every case below that lacks `"deleted":true`, whatever the reported
  // status. The result itself still goes to stdout, so the caller gets both the answer and the
  // error.
  const std::string notDeleted =
      "fatal: workflow archive was not confirmed: the source was not deleted\n"
      "hint: the server did not answer \"deleted\": true; the workflow instance stays in place\n"
      "hint: check `corvi workflow retention profile readiness` before archiving it again\n";
  // One apply answer with the outcome it must lead to. The preflight is the same eligible answer
  // for each row, so differences between rows come from `data` and the `json` flag alone.
  struct archiveCase {
    std::string name;
    std::string data;  // the apply answer's data
    bool json;
    int exitCode;
    std::string out, err;
  };
  const std::string id = kInstance;
  // Only an explicit `"deleted":true` gives exit code 0. A missing member counts as false even
  // with status "archived", and null data also drops the Instance and Status lines but still
  // prints "Deleted: false". In the JSON row the answer has no `verifiedAt`, so the output shows
  // the zero time 0001-01-01T00:00:00Z instead of omitting the member.
  const archiveCase cases[] = {
      {"deleted", R"({"workflowInstanceId":")" + id + R"(","status":"archived","deleted":true})", false, 0,
       "Workflow archive verified and source deleted\nInstance: " + id + "\nStatus: archived\n", ""},
      {"failed", R"({"workflowInstanceId":")" + id + R"(","status":"failed","deleted":false})", false, 1,
       "Workflow archive not confirmed\nInstance: " + id + "\nStatus: failed\nDeleted: false\n", notDeleted},
      {"no data", "null", false, 1, "Workflow archive not confirmed\nDeleted: false\n", notDeleted},
      {"deleted missing", R"({"workflowInstanceId":")" + id + R"(","status":"archived"})", false, 1,
       "Workflow archive not confirmed\nInstance: " + id + "\nStatus: archived\nDeleted: false\n", notDeleted},
      {"failed as JSON", R"({"workflowInstanceId":")" + id + R"(","status":"failed","deleted":false})", true, 1,
       "{\n  \"workflowInstanceId\": \"" + id +
           "\",\n  \"status\": \"failed\",\n  \"verifiedAt\": \"0001-01-01T00:00:00Z\",\n  \"deleted\": false\n}\n",
       notDeleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server thread gets its own copy: the case table is gone before the
    // server is.
    server.on("POST", path, [data = c.data](const Request& r) {
      // Both phases post to the same path, so the body selects the answer. The comparison is
      // exact: any body other than the plain preflight receives the case's apply answer.
      if (r.body == R"({"apply":false})") return jsonResponse(200, R"({"mode":"preflight","eligible":true})");
      return jsonResponse(200, data);
    });
    // Without this the bodies of the previous case would still be in the log, and the two-element
    // match below would fail from the second case on.
    server.clearRequests();
    std::vector<std::string> args = {"workflow", "retention", "archive", kInstance, "--apply"};
    if (c.json) args.push_back("--json");
    auto r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(bodies("POST", path), ElementsAre(R"({"apply":false})", R"({"apply":true})"));
  }
}

// Bad ids never reach the configuration or the server.
TEST_F(workflowFixture, NonUUIDIdsAreRefusedBeforeAnyRequest) {
  // The arguments leave out the leading "workflow", which the loop adds. `err` is the whole of
  // stderr, so an additional hint or a configuration error would break the match.
  struct idCase {
    std::vector<std::string> args;
    std::string err;
  };
  // Other requirements are met where a row could trip over them: hold has its --reason, and cancel
  // has both --apply and --reason, so the ID is the only thing left to refuse. The empty string is
  // refused like any malformed ID. In the last row a valid UUID precedes "bad" in a comma list,
  // which shows that one bad entry rejects the whole list.
  const idCase cases[] = {
      {{"retention", "archive", "nope"}, "fatal: workflow instance ID must be a UUID\n"},
      {{"retention", "hold", "nope", "--reason", "r"}, "fatal: workflow instance ID must be a UUID\n"},
      {{"triggers", "reconcile", "1234"}, "fatal: workflow trigger ID must be a UUID\n"},
      {{"triggers", "failures", "replay", ""}, "fatal: workflow trigger materialization event ID must be a UUID\n"},
      {{"recovery", "replay", "x"},
       "fatal: workflow dead-letter ID must be a UUID\nhint: pass the ID returned by the workflow dead-letter API\n"},
      {{"recovery", "cancel", "x", "--apply", "--reason", "r"}, "fatal: workflow dead-letter ID must be a UUID\n"},
      {{"instance-upgrade", "opportunity-v1", "--instance", std::string(kInstance) + ",bad"},
       "fatal: workflow instance ID must be a UUID\n"},
  };
  // A broken config proves the refusal comes before it is read.
  writeConfig("{not json");
  for (const auto& c : cases) {
    std::vector<std::string> args = {"workflow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    // Several rows share their first word, such as "retention" or "recovery", so the second word
    // is used to label a failure.
    EXPECT_EQ(r.exitCode, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(workflowFixture, RequestFailuresExitThreeWithTheFamilyTexts) {
  // `answer` is what the server gives for `method` and `path`, and `err` is the full stderr text.
  // The exit code is not part of a row because each of these failures must give 3.
  struct failCase {
    std::vector<std::string> args;
    std::string method, path;
    Response answer;
    std::string err;
  };
  const std::string triggerPath = std::string("/api/v1/workflows/triggers/") + kInstance + "/reconcile";
  // The expected texts are matched in full, so server text such as "secret server detail" or
  // "boom" would fail the test if it leaked into the output. The error code "upgrade_locked" is
  // the part that is passed on, as a hint. The last row is a 200 answer holding HTML: a body that
  // cannot be parsed counts as a request failure too and exits with 3.
  const failCase cases[] = {
      {{"retention", "inventory"}, "GET", "/api/v1/workflows/retention/inventory",
       jsonResponse(403, "null", "secret server detail"),
       "fatal: workflow retention operation is not allowed for the selected tenant session\n"
       "hint: use a tenant profile with the required workflow retention permission\n"},
      {{"triggers", "reconcile", kInstance}, "POST", triggerPath, jsonResponse(404),
       "fatal: workflow trigger reconcile preflight endpoint is not available on this Corvane server\n"
       "hint: verify the trigger ID, topic and selected tenant alias\n"
       "hint: verify that the selected `--host` and `--tenant` point to the expected Corvane server\n"
       "hint: the server may be older than this corvi command; deploy a server build that exposes the endpoint\n"},
      {{"recovery", "replay", kInstance}, "GET", std::string("/api/v1/workflow-dead-letters/") + kInstance,
       jsonResponse(401),
       "fatal: workflow recovery preflight session was rejected\n"
       "hint: run `corvi login` for the selected tenant profile or provide a valid `CORVI_TOKEN`\n"},
      {{"instance-upgrade", "opportunity-v1"}, "POST", "/api/v1/workflows/instance-upgrades/opportunity-v1/plan",
       jsonResponse(500, "null", "boom", "upgrade_locked"),
       "fatal: Opportunity V1 instance upgrade plan request did not complete\n"
       "hint: server returned HTTP status 500\nhint: server error code: upgrade_locked\n"},
      {{"retention", "inventory"}, "GET", "/api/v1/workflows/retention/inventory",
       Response{200, "text/html", "<html>oops</html>"},
       "fatal: invalid character '<' looking for beginning of value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Registration happens inside the loop because two rows use the inventory path with different
    // answers; registering all rows up front would leave both with the same route.
    server.on(c.method, c.path, c.answer);
    std::vector<std::string> args = {"workflow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(workflowFixture, ApplyFailureAfterPreflightPrintsNothingAndExitsThree) {
  const std::string path = std::string("/api/v1/workflows/triggers/materialization-failures/") + kInstance + "/replay";
  // The two POSTs go to the same path, so the answers are given by position: the preflight
  // succeeds and the apply request gets a 409.
  server.onSequence("POST", path,
                    {jsonResponse(200, R"({"mode":"preflight","eventId":"e"})"), jsonResponse(409, "null", "", "x")});
  auto r = run({"workflow", "triggers", "failures", "replay", kInstance, "--apply"});
  EXPECT_EQ(r.exitCode, 3);
  // The preflight passed, yet its result must not reach stdout once the apply fails; otherwise a
  // script could take partial output for a finished replay.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("fatal: workflow trigger materialization replay apply request did not complete\n"));
}

TEST_F(workflowFixture, ArchiveProfileSendsTheBodyAndPrintsOnlyTheView) {
  const std::string path = "/api/v1/workflows/retention/archive-profile";
  // Whatever else the server sends, only the profile's public members are printed.
  server.on("POST", path, jsonResponse(200, R"({"id":"p-1","retentionDays":30,"active":true,
      "readinessStatus":"ready","credentialSecretId":"11111111-2222-4333-8444-555555555555",
      "credentials":{"accessKey":"AKIA-SECRET"},"lastCheckedAt":null})"));
  // These values test the edges of each flag. Zero retention days must be sent as 0 and not
  // replaced by the default of 365, `--active=false` must override the default of true, and a
  // secret ID in braces is accepted and sent without them.
  auto r = run({"workflow", "retention", "profile", "set", "--provider", "s3-compatible", "--retention-days", "0",
                "--active=false", "--config", "{\n  \"bucket\": \"a<b\",\n  \"n\": [1, 2]\n}",
                "--credential-secret-id", "{11111111-2222-4333-8444-555555555555}"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(bodies("POST", path),
              ElementsAre(R"({"active":false,"config":{"bucket":"a\u003cb","n":[1,2]},)"
                          R"("credentialSecretId":"11111111-2222-4333-8444-555555555555",)"
                          R"("provider":"s3-compatible","retentionDays":0})"));
  // The secret ID and the credentials from the answer are absent, and so is `lastCheckedAt`, which
  // was null. The retention shown is the server's 30, not the 0 that was sent.
  EXPECT_EQ(r.out, "{\n  \"id\": \"p-1\",\n  \"retentionDays\": 30,\n  \"active\": true,\n"
                   "  \"readinessStatus\": \"ready\"\n}\n");

  server.clearRequests();
  // A secret ID of blanks alone counts as not given, so the member is left out of the body. The
  // flags that were not passed appear with their defaults: active true, an empty config object and
  // 365 days.
  auto defaults = run({"workflow", "retention", "profile", "set", "--provider", "filesystem",
                       "--credential-secret-id", "   "});
  ASSERT_EQ(defaults.exitCode, 0) << defaults.err;
  EXPECT_THAT(bodies("POST", path),
              ElementsAre(R"({"active":true,"config":{},"provider":"filesystem","retentionDays":365})"));

  server.clearRequests();
  struct refusal {
    std::vector<std::string> flags;
    std::string err;
  };
  // An empty --config is an error, while leaving the flag out gives `{}` as above. The second ID
  // is a valid UUID apart from its leading space: the secret ID is not trimmed before it is
  // checked, unlike the instance ID, which is accepted with spaces around it.
  for (const auto& c : std::vector<refusal>{
           {{"--config", ""}, "fatal: workflow archive --config must be valid JSON\n"},
           {{"--credential-secret-id", " 11111111-2222-4333-8444-555555555555"},
            "fatal: workflow archive credential secret ID must be a UUID\n"}}) {
    std::vector<std::string> args = {"workflow", "retention", "profile", "set", "--provider", "filesystem"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto refused = run(args);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, c.err);
  }
  EXPECT_EQ(server.requestCount(), 0u);

  server.on("POST", path + "/readiness", jsonResponse(200, R"({"id":"p-1","readinessCode":"bucket_missing"})"));
  auto readiness = run({"workflow", "retention", "profile", "readiness"});
  ASSERT_EQ(readiness.exitCode, 0) << readiness.err;
  auto sent = server.requests("POST", path + "/readiness").at(0);
  // Readiness takes no input but still posts an empty JSON object with a JSON content type, in
  // contrast to the recovery replay, which sends no body at all.
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
}

TEST_F(workflowFixture, HoldAndCancelSendAuditedBodies) {
  const std::string holdPath = std::string("/api/v1/workflows/retention/holds/") + kInstance;
  // A null answer is enough for success, so what the command prints has to come from its own input
  // and not from the server.
  server.on("POST", holdPath, jsonResponse(200, "null"));
  // The reason is trimmed to "audit", but the correlation ID keeps its spaces, both in the body
  // and on stdout. That is why two spaces precede `c-1` in the expected line.
  auto kept = run({"workflow", "retention", "hold", kInstance, "--reason", "  audit  ", "--correlation-id", " c-1 "});
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(kept.out, "Workflow legal hold recorded\nCorrelation:  c-1 \n");
  // --release turns the same request into `"hold":false`. The blank correlation ID is replaced by
  // a generated one, which cannot be known in advance, so the test reads it from the request,
  // checks its length of 36 and then expects the same value on stdout.
  auto released = run({"workflow", "retention", "hold", kInstance, "--reason", "done", "--release",
                       "--correlation-id", "  "});
  ASSERT_EQ(released.exitCode, 0) << released.err;
  auto sent = bodies("POST", holdPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"correlationId":" c-1 ","hold":true,"reason":"audit"})");
  auto second = base::json::parse(sent[1]).value();
  EXPECT_EQ(second["hold"], false);
  std::string fresh = second["correlationId"];
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(released.out, "Workflow legal hold recorded\nCorrelation: " + fresh + "\n");

  auto noReason = run({"workflow", "retention", "hold", kInstance, "--reason", " "});
  EXPECT_EQ(noReason.err, "fatal: workflow legal hold requires --reason\n");

  const std::string cancelPath = std::string("/api/v1/workflows/retention/recovery/") + kInstance + "/cancel";
  server.on("POST", cancelPath, jsonResponse(200, "{}"));
  // A reason without --apply is refused locally. Cancel has no preflight, so the check that no
  // body arrived covers every request it could have made to this path.
  auto unconfirmed = run({"workflow", "recovery", "cancel", kInstance, "--reason", "stuck"});
  EXPECT_EQ(unconfirmed.exitCode, 1);
  EXPECT_EQ(unconfirmed.err, "fatal: workflow recovery cancel requires --apply and --reason\n");
  EXPECT_TRUE(bodies("POST", cancelPath).empty());
  // The fence is 2^53 + 1, the first whole number a double cannot hold; passing through one would
  // turn it into 9007199254740992. Finding the exact digits in the body shows that the value is
  // kept as an integer.
  auto cancelled = run({"workflow", "recovery", "cancel", kInstance, "--reason", "stuck", "--apply",
                        "--expected-fence", "9007199254740993", "--correlation-id", "op-7"});
  ASSERT_EQ(cancelled.exitCode, 0) << cancelled.err;
  EXPECT_THAT(bodies("POST", cancelPath),
              ElementsAre(R"({"correlationId":"op-7","expectedFence":9007199254740993,"reason":"stuck"})"));
  EXPECT_EQ(cancelled.out, "Workflow recovery cancel recorded\nCorrelation: op-7\n");
}

TEST_F(workflowFixture, RecoveryReplayShowsTheDeadLetterThenQueues) {
  const std::string path = std::string("/api/v1/workflow-dead-letters/") + kInstance;
  // The preflight of a replay is a plain GET of the dead letter, and only the apply step posts.
  // The versions 4 and 5 given here are not what the text form's "Transition" line shows: its
  // slots stay empty in the expected output, while the JSON form prints both versions.
  server.on("GET", path, jsonResponse(200, R"({"id":"dl-1","workflowInstanceId":"wi-1","recoveryKind":"transition",
      "status":"open","attemptCount":3,"expectedVersion":4,"targetVersion":5})"));
  server.on("POST", path + "/replay", jsonResponse(202, R"({"id":"rq-1","status":"queued"})"));

  auto preflight = run({"workflow", "recovery", "replay", kInstance});
  ASSERT_EQ(preflight.exitCode, 0) << preflight.err;
  EXPECT_EQ(preflight.out,
            "Workflow recovery preflight\nDead letter: dl-1\nInstance: wi-1\nRecovery: transition (open)\n"
            "Transition:  ( -> )\nApply: not executed; rerun with --apply to queue this recovery\n");
  EXPECT_TRUE(server.requests("POST", path + "/replay").empty());

  auto applied = run({"workflow", "recovery", "replay", kInstance, "--apply", "--json"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  auto queued = server.requests("POST", path + "/replay");
  ASSERT_EQ(queued.size(), 1u);
  // The queue request is a POST with an empty body, so it must not claim a content type either.
  EXPECT_EQ(queued[0].body, "");
  EXPECT_FALSE(queued[0].hasHeader("Content-Type"));
  // Both answers are joined in one object, the GET under `deadLetter` and the POST under `queued`.
  // The member order is the command's own: the server sent `status` before `expectedVersion`, but
  // it is printed after `targetVersion`.
  EXPECT_EQ(applied.out, R"({
  "mode": "apply",
  "applied": true,
  "deadLetter": {
    "id": "dl-1",
    "workflowInstanceId": "wi-1",
    "recoveryKind": "transition",
    "expectedVersion": 4,
    "targetVersion": 5,
    "status": "open",
    "attemptCount": 3
  },
  "queued": {
    "id": "rq-1",
    "status": "queued"
  }
}
)");
}

TEST_F(workflowFixture, TriggerReplayAndFailurePages) {
  server.on("POST", "/api/v1/workflows/triggers/replay",
            jsonResponse(200, R"({"mode":"preflight","topic":"orders","from":"2026-03-01T10:00:00.250+02:00",
                "to":"2026-03-02T10:00:00+02:00","matchingEvents":12,"scanGeneration":0})"));
  // Topic and end time are trimmed, and times are sent in UTC with their fraction kept:
  // 10:00:00.25+02:00 becomes 08:00:00.25Z. The printed window comes from the answer instead, so
  // it keeps the +02:00 offset, and there the fraction is dropped.
  auto replay = run({"workflow", "triggers", "replay", "--topic", " orders ", "--from", "2026-03-01T10:00:00.25+02:00",
                     "--to", " 2026-03-02T08:00:00Z "});
  ASSERT_EQ(replay.exitCode, 0) << replay.err;
  EXPECT_EQ(server.requests().back().body,
            R"({"apply":false,"from":"2026-03-01T08:00:00.25Z","to":"2026-03-02T08:00:00Z","topic":"orders"})");
  EXPECT_EQ(replay.out,
            "Workflow trigger replay preflight\nTopic: orders\n"
            "Window: 2026-03-01T10:00:00+02:00 - 2026-03-02T10:00:00+02:00\nMatching events: 12\n"
            "Apply: not executed; rerun with --apply to create the replay generation\n");

  // The end must be strictly later than the start, so two equal times are refused. An end that
  // cannot be parsed gives the same message.
  for (const auto& window : std::vector<std::pair<std::string, std::string>>{
           {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"}, {"2026-03-01T10:00:00Z", "soon"}}) {
    auto refused = run({"workflow", "triggers", "replay", "--topic", "t", "--from", window.first, "--to", window.second});
    EXPECT_EQ(refused.err, "fatal: workflow trigger replay --to must be RFC3339 and after --from\n");
  }
  // Both bounds are invalid here, and the error names --from, so the start is checked first.
  auto badFrom = run({"workflow", "triggers", "replay", "--topic", "t", "--from", "2026-03-01", "--to", "x"});
  EXPECT_EQ(badFrom.err, "fatal: workflow trigger replay --from must be RFC3339\n");

  const std::string list = "/api/v1/workflows/triggers/materialization-failures";
  server.on("GET", list, jsonResponse(200, R"({"failures":[{"eventId":"e-1","kind":"start","attemptCount":2,
      "replayable":true,"failedAt":"2026-03-01T10:00:00.9+01:00"}],"nextCursor":"n-2"})"));
  // The cursor contains characters with a meaning in a query string: the space is sent as `+` and
  // the `&` as `%26`, so it cannot split the parameter. A limit of 100 is the highest accepted
  // value.
  auto page = run({"workflow", "triggers", "failures", "list", "--cursor", "a b&c", "--limit", "100"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  EXPECT_EQ(server.requests("GET", list).back().rawQuery, "cursor=a+b%26c&limit=100");
  EXPECT_EQ(page.out, "e-1  start  2026-03-01T10:00:00+01:00  attempts=2  replayable=true\nNext cursor: n-2\n");

  server.on("GET", list, jsonResponse(200, R"({"nextCursor":"n-3"})"));
  // A blank cursor is left out of the query and the limit falls back to 50. The answer has no
  // `failures` member: the text form treats that as an empty page but still prints the next
  // cursor, and the JSON form prints null rather than an empty array.
  auto empty = run({"workflow", "triggers", "failures", "list", "--cursor", "  "});
  EXPECT_EQ(server.requests("GET", list).back().rawQuery, "limit=50");
  EXPECT_EQ(empty.out, "No open workflow trigger materialization failures\nNext cursor: n-3\n");
  auto emptyJSON = run({"workflow", "triggers", "failures", "list", "--json"});
  EXPECT_EQ(emptyJSON.out, "{\n  \"failures\": null,\n  \"nextCursor\": \"n-3\"\n}\n");

  server.clearRequests();
  // These are the values just outside the accepted range of 1 to 100. The log was cleared before
  // the loop, so the zero count after it covers exactly these runs.
  for (const char* limit : {"0", "101"}) {
    auto refused = run({"workflow", "triggers", "failures", "list", "--limit", limit});
    EXPECT_EQ(refused.err, "fatal: workflow trigger failure list --limit must be between 1 and 100\n");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(workflowFixture, TriggerReconcileViolationsStopEvenWithApply) {
  const std::string path = std::string("/api/v1/workflows/triggers/") + kInstance + "/reconcile";
  // Each violation becomes a hint of its own, in the server's order. The single recorded POST is
  // the preflight, which shows that --apply does not get past a violation.
  server.on("POST", path, jsonResponse(200, R"({"mode":"preflight","violations":["topic unknown","no owner"]})"));
  auto r = run({"workflow", "triggers", "reconcile", kInstance, "--apply"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "fatal: workflow trigger reconcile preflight reported violations\nhint: topic unknown\nhint: no owner\n");
  EXPECT_EQ(server.requests("POST", path).size(), 1u);
}

TEST_F(workflowFixture, UpgradePlanThenApplyWithItsDigest) {
  const std::string prefix = "/api/v1/workflows/instance-upgrades/opportunity-v1/";
  const std::string second = "11111111-2222-4333-8444-555555555555";
  server.on("POST", prefix + "plan", jsonResponse(200, R"({"mode":"plan","planDigest":"sha256:ab",
      "targets":[{"instanceId":"a"}],"blockers":null,"appliedCount":0})"));
  server.on("POST", prefix + "apply", jsonResponse(200, R"({"mode":"apply","appliedCount":0})"));

  // The summary counts array entries, so one target gives `targets=1` and null blockers give 0.
  // With no --instance the body carries an empty array, not null and not a missing member.
  auto plan = run({"workflow", "instance-upgrade", "opportunity-v1"});
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  EXPECT_EQ(plan.out, "Opportunity V1 instance upgrade: mode=plan targets=1 blockers=0 applied=0\n"
                      "Apply: not executed; rerun with --apply\n");
  EXPECT_THAT(bodies("POST", prefix + "plan"), ElementsAre(R"({"instanceIds":[]})"));

  server.clearRequests();
  // Repeated flags and comma lists are merged into one list in the order given. The first and the
  // last ID are the same UUID once canonical, and both stay in the list, so three entries are
  // expected: duplicates are not removed.
  auto applied = run({"workflow", "instance-upgrade", "opportunity-v1", "--instance", kInstanceUpper, "--instance",
                      second + "," + kInstance, "--apply"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  const std::string ids = std::string(R"(["0f8fad5b-d9cb-469f-a165-70867728950e",")") + second + R"(",")" + kInstance +
                          R"("])";
  EXPECT_THAT(bodies("POST", prefix + "plan"), ElementsAre(R"({"instanceIds":)" + ids + "}"));
  // The apply request repeats the plan's ID list and adds the digest from the plan's answer, which
  // ties it to the plan that was just computed.
  EXPECT_THAT(bodies("POST", prefix + "apply"),
              ElementsAre(R"({"instanceIds":)" + ids + R"(,"planDigest":"sha256:ab"})"));
  EXPECT_EQ(applied.out, "Opportunity V1 instance upgrade: mode=apply targets=0 blockers=0 applied=0\n");

  // A single blocker stops the command with exit code 1 before the apply request, although --apply
  // was given.
  server.on("POST", prefix + "plan", jsonResponse(200, R"({"mode":"plan","blockers":[{"code":"open_tasks"}]})"));
  server.clearRequests();
  auto blocked = run({"workflow", "instance-upgrade", "opportunity-v1", "--apply"});
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_EQ(blocked.err, "fatal: Opportunity V1 instance upgrade plan is blocked\n");
  EXPECT_TRUE(server.requests("POST", prefix + "apply").empty());
}

// Uses the bare base fixture so that, unlike the tests above, no config with a profile is written;
// host, tenant and token must then come from the command line and the environment.
struct workflowNoProfile : corviProcessTest {};

TEST_F(workflowNoProfile, WithoutAStoredProfileNoTenantCheckAndTheDefaultCookie) {
  server.on("GET", "/api/v1/workflows/retention/inventory", jsonResponse(200, R"({"legalHolds":2})"));
  // With no stored profile there is no active tenant to compare with, so `t-9` is accepted. The
  // cookie takes the default name `corvane-token`, and counters missing from the answer are
  // printed as 0.
  auto r = run({"workflow", "retention", "inventory", "--host", server.url(), "--tenant-id", "t-9"}, std::nullopt,
                 {{"CORVI_TOKEN", "env-tok"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Workflow retention inventory\nEligible instances: 0\nMissing terminal epochs: 0\n"
                   "Open dead letters: 0\nLegal holds: 2\n");
  EXPECT_EQ(server.requests().at(0).header("Cookie"), "corvane-token=env-tok");

  // The missing token is found locally, so the exit code is 1 and not the 3 that marks a failed
  // request.
  auto noToken = run({"workflow", "triggers", "failures", "list", "--host", server.url()});
  EXPECT_EQ(noToken.exitCode, 1);
  EXPECT_EQ(noToken.err,
            "fatal: session token not available for workflow recovery\n"
            "hint: run `corvi login`, select a configured tenant alias with `--tenant`, or set `CORVI_TOKEN` for "
            "this process\n");
}

TEST_F(workflowFixture, StoredProfileChecksTheExpectedTenant) {
  // The profile's active tenant is `t-1`, so expecting `t-2` is refused before anything is sent.
  // Here --tenant-id acts as a check on the profile and does not switch tenants.
  auto r = run({"workflow", "retention", "inventory", "--tenant-id", "t-2"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "fatal: profile active tenant mismatch: expected t-2, got t-1\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

// On a terminal the server's text cannot steer the screen; a pipe gets it as sent.
TEST_F(workflowFixture, ServerTextIsMadeSafeOnlyOnATerminal) {
  const std::string path = std::string("/api/v1/workflow-dead-letters/") + kInstance;
  // The JSON escapes decode to real control characters, ESC and BEL. ESC followed by `[2J` is the
  // terminal sequence that clears the screen.
  server.on("GET", path, jsonResponse(200, R"({"id":"dl\u001b[2J","actionName":"send\u0007","actionPhase":"after"})"));
  auto piped = run({"workflow", "recovery", "replay", kInstance});
  EXPECT_NE(piped.out.find("Dead letter: dl\x1b[2J\n"), std::string::npos);

  // The same command runs again on a pseudo-terminal, so the only difference from the piped run is
  // what its output is connected to.
  PtySession s(corviPtyOptions(sandbox, options({"workflow", "recovery", "replay", kInstance})));
  RunResult r = s.wait();
  ASSERT_EQ(r.exitCode, 0) << r.terminal;
  // A terminal normally turns each `\n` into `\r\n`, which would defeat the searches for lines
  // ending in `\n`.
  std::string screen = normalizeNewlines(r.terminal);
  // The bytes ef bf bd are U+FFFD in UTF-8. Only the control character is replaced, one for one,
  // so the harmless rest `[2J` remains visible as text.
  EXPECT_NE(screen.find("Dead letter: dl\xef\xbf\xbd[2J\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Action: send\xef\xbf\xbd [after]\n"), std::string::npos) << screen;
  // Covers the entire screen output, so an escape character in any other line would fail the test
  // as well.
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace corvi::testsupport
