// The assessment tools as an agent host meets them: one `corvi mcp serve`
// session, no profile, no token and no server behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/mcp_session.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using json = nlohmann::json;

// Scripts a whole stdin session up front, runs the program once, and matches each reply to its
// call by id rather than by position in the output. Three calls are expected to succeed and two to
// be refused, each refusal with its own error text. A second run prints the runbook on the command
// line, as the reference for the last reply.
struct mcpAssessmentTest : corviProcessTest {
  // The replies by id.
  std::map<int, json> assessmentReplies(const std::string& out) {
    std::map<int, json> byID;
    std::istringstream lines(out);
    // Every output line must be a complete JSON message: json::parse throws on stray text, which
    // fails the test.
    for (std::string line; std::getline(lines, line);) {
      auto reply = json::parse(line);
      // A repeated id overwrites the earlier reply, so duplicates show up as a short count in the
      // caller's size check.
      byID[reply["id"].get<int>()] = reply;
    }
    return byID;
  }
};


TEST_F(mcpAssessmentTest, ClassifiesLocallyOverTheProtocol) {
  std::string session =
      mcpHandshake(1) +
      mcpToolCall(2, "corvane_deployment_assess",
                     R"({"operation":"update","live":true,"ready":false,"pointOfNoReturnReached":true,"transitionClass":"forward_only","loginHttpStatus":401})") +
      mcpToolCall(3, "corvane_deployment_assess", R"({"operation":"update","live":false,"ready":true})") +
      mcpToolCall(4, "corvane_deployment_assess", R"({"operation":"update","live":true})") +
      mcpToolCall(5, "corvane_emergency_release_assess",
                     R"({"phase":"rollback","exactDigestsVerified":true,"signatureVerified":true,"attestationVerified":true,"runtimeOnly":true,"deploymentPlanReady":true,"canaryPassed":true,"externalApprovalGranted":false,"primaryReadbackPassed":false,"stateChanged":false,"rollbackAllowed":true})") +
      mcpToolCall(6, "corvane_emergency_release_skill", "{}");
  // No host, profile or token: the classifiers need none.
  auto r = run({"mcp", "serve"}, session);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto got = assessmentReplies(r.out);
  // The handshake's reply plus five tool calls. This stops the test early because indexing the map
  // with an absent id would insert a null value.
  ASSERT_EQ(got.size(), 6u) << r.out;

  const json& forward = got[2]["result"];
  EXPECT_EQ(forward["isError"], false);
  EXPECT_EQ(forward["structuredContent"]["classification"], "forward_recovery_required");
  EXPECT_EQ(forward["structuredContent"]["versionAction"], "provider_forward_fix_only");
  EXPECT_EQ(forward["structuredContent"]["nextSteps"].size(), 3u);
  // Compared as parsed JSON, so key order and spacing in the text copy do not matter.
  EXPECT_EQ(json::parse(forward["content"][0]["text"].get<std::string>()), forward["structuredContent"]);

  // A plain classifier error stays generic; a missing property fails in the schema.
  EXPECT_EQ(got[3]["result"]["isError"], true);
  // Call 3 supplies both live and ready, and the classifier turns down false with true; call 4
  // leaves ready out.
  EXPECT_EQ(json::parse(got[3]["result"]["content"][0]["text"].get<std::string>()),
            json({{"error", "tool execution failed"}}));
  EXPECT_EQ(json::parse(got[4]["result"]["content"][0]["text"].get<std::string>()),
            json({{"error", "arguments do not match inputSchema"}}));

  const json& rollback = got[5]["result"]["structuredContent"];
  // Eligible although external approval and primary readback are both false in the call.
  EXPECT_EQ(rollback["classification"], "binary_switch_eligible");
  EXPECT_EQ(rollback["activation"], "not_applicable");
  EXPECT_EQ(rollback["recoveryMode"], "exact_source_binary_switch");

  auto runbook = run({"skills", "show", "emergency-release"});
  ASSERT_EQ(runbook.exitCode, 0) << runbook.err;
  EXPECT_EQ(got[6]["result"]["content"][0]["text"], runbook.out);
  // Checked last so that it covers both runs.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace corvi::testsupport
