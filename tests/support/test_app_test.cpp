// The stub transport of the in-process harness.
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

}  // namespace
}  // namespace corvi::testsupport
