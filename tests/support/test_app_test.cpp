// The stub transport and the command root of the in-process harness.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/test_app.h"

namespace corvi::testsupport {
namespace {

core::httpRequest requestFor(std::string method, std::string path) {
  core::httpRequest req;
  req.method = std::move(method);
  req.url.path = std::move(path);
  return req;
}

TEST(StubTransport, AnAnswerNoRequestUsedFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        stubTransport stub;
        stub.on("GET", "/a", stubResponse(200));
        stub.on("POST", "/b", stubResponse(201));
        ASSERT_TRUE(stub.roundTrip(requestFor("GET", "/a")).ok());
      },
      "stub answer for POST /b registered but never requested");
  // A later route for the same request hides the earlier one, which then goes unused.
  EXPECT_NONFATAL_FAILURE(
      {
        stubTransport stub;
        stub.on("GET", "/a", stubResponse(200));
        stub.on("GET", "/a", stubResponse(500));
        ASSERT_EQ(stub.roundTrip(requestFor("GET", "/a"))->statusCode, 500);
      },
      "stub answer for GET /a registered but never requested");
}

TEST(StubTransport, UsedOptionalAndFallbackAnswersPass) {
  stubTransport stub;
  stub.on("*", "/any", stubResponse(200));
  stub.onSequence("GET", "/seq", {stubResponse(202), stubResponse(200)});
  stub.on("GET", "/shared", stubResponse(200)).optional();
  stub.setFallback(stubResponse(503));
  EXPECT_EQ(stub.roundTrip(requestFor("DELETE", "/any"))->statusCode, 200);
  EXPECT_EQ(stub.roundTrip(requestFor("GET", "/seq"))->statusCode, 202);
  EXPECT_EQ(stub.roundTrip(requestFor("GET", "/elsewhere"))->statusCode, 503);
}

// A test that runs a line without registering the groups it needs learns
// so, instead of reading only "unknown command".
TEST(TestAppRun, WithoutGroupsFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        testApp t;
        (void)t.run({"version"});
      },
      "testApp::run without command groups");
}

// Registered groups, also a stand-in parent, are reached by their words with
// the global flags of the line; nothing else is on the root.
TEST(TestAppRun, RunsTheRegisteredGroupsOnly) {
  testApp t;
  std::vector<std::string> seen;
  auto leaf = [&seen](const core::commandEnv& env) {
    auto cmd = std::make_unique<core::command>("leaf", "");
    cmd->run = [&seen, env](core::command&, const std::vector<std::string>& args) {
      seen.push_back(env.root->host + " " + (args.empty() ? "" : args.at(0)));
      return base::Error();
    };
    return cmd;
  };
  t.groups = {groupOf("outer", {leaf})};
  ASSERT_FALSE(t.run({"outer", "leaf", "x", "--host", "https://h.test"}));
  EXPECT_EQ(seen, std::vector<std::string>{"https://h.test x"});
  EXPECT_TRUE(t.run({"version"}));
}

}  // namespace
}  // namespace corvi::testsupport
