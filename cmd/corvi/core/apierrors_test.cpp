/*
 * Checks how a failed request becomes the text and exit code a user sees. One table fixes message
 * and hints for each kind of status; the next test follows errors through the two wrappers and
 * shows which are replaced and which are kept. The last two cover the inputs of that mapping: the
 * status error's own text and the reading of meta from a response body.
 */
#include "cmd/corvi/core/apierrors.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "cmd/corvi/core/errorlines.h"
#include "cmd/corvi/core/errors.h"

namespace corvi::core {
namespace {

TEST(APIStatusCLIError, MessagesAndHintsByStatus) {
  struct testCase {
    int status;
    std::string errorCode;
    // Cases name only the texts they replace; the rest stay empty and so take their defaults.
    apiErrorHints hints;
    std::string message;
    std::vector<std::string> hintTexts;
  };
  // Shared by both 404 cases, where these two hints come last and in this order, with or without a
  // hint from the family.
  const std::string verify = "verify that the selected `--host` and `--tenant` point to the expected Corvane server";
  const std::string older =
      "the server may be older than this corvi command; deploy a server build that exposes the endpoint";
  std::vector<testCase> cases = {
      {401, "", {}, "API request session was rejected",
       {"run `corvi login` for the selected profile or provide a valid `CORVI_TOKEN`"}},
      {401, "", {.subject = " Sites list ", .unauthorizedHint = " log in again "}, "Sites list session was rejected", {"log in again"}},
      {403, "", {}, "API request is not allowed for the selected session",
       {"use a profile with the required permissions for this operation"}},
      {403, "", {.subject = "x", .forbiddenMessage = "keep %s as is", .forbiddenHint = "ask an admin"}, "keep %s as is", {"ask an admin"}},
      {404, "", {}, "API request endpoint is not available on this Corvane server", {verify, older}},
      {404, "", {.subject = "Build", .notFoundHint = "check the site id"},
       "Build endpoint is not available on this Corvane server", {"check the site id", verify, older}},
      {500, "", {}, "API request request did not complete", {"server returned HTTP status 500"}},
      {409, "conflict_x", {}, "API request request did not complete",
       {"server returned HTTP status 409", "server error code: conflict_x"}},
      {0, "", {}, "API request request did not complete", {"server returned HTTP status 0"}},
  };
  for (const auto& c : cases) {
    responseMeta meta;
    meta.ErrorCode = c.errorCode;
    // The error code reaches the mapping through meta, so the 409 case gets a second hint while
    // the 500 case, whose code is empty, has just the status.
    httpStatusError err(c.status, meta, "");
    auto [message, hints] = apiStatusCLIError(err, c.hints);
    EXPECT_EQ(message, c.message) << c.status;
    EXPECT_EQ(hints, c.hintTexts) << c.status;
  }
}

TEST(APIStatusCLIError, WrappersKeepOrReplaceTheChain) {
  base::Error plain = base::newError("timeout");
  // Without an HTTP status in the chain the very same error comes back, not a copy with new text.
  EXPECT_EQ(apiStatusCLIErrorFromError(plain, {}), plain);

  base::Error mapped = apiStatusCLIErrorFromError(base::errorf("x: %w", newHTTPStatusError(401, {}, "")), {});
  ASSERT_NE(base::as<cliError>(mapped), nullptr);
  // The status error is gone from the chain, so code further up can no longer ask for the status
  // after the mapping.
  EXPECT_EQ(base::as<httpStatusError>(mapped), nullptr);

  base::Error coded = apiRequestError(plain, {});
  // The exit code is 3 even for an error that never was an HTTP answer, and adding it leaves the
  // printed text as it was.
  EXPECT_EQ(exitCodeForError(coded), 3);
  EXPECT_EQ(formatCLIError(coded), "fatal: timeout");

  // A cliError made earlier keeps its message and hint; only the exit code is added.
  base::Error own = apiRequestError(newCLIError("own", {"hint"}), {});
  EXPECT_EQ(exitCodeForError(own), 3);
  EXPECT_EQ(formatCLIError(own), "fatal: own\nhint: hint");
}

TEST(HTTPStatusError, Text) {
  // Status 0 has no number worth showing, so the text leaves it out.
  EXPECT_EQ(newHTTPStatusError(0, {}, "").message(), "api request failed");
  EXPECT_EQ(newHTTPStatusError(503, {}, "").message(), "api request returned HTTP 503");
}

TEST(DecodeResponseMeta, LenientOnAnythingButAnEnvelope) {
  // None of these bodies raises an error; they give an empty meta. In the last one the envelope is
  // well formed, but its status is a string, and the result is 0 rather than 500.
  for (const char* body : {"", "  \n", "not json", "[1,2]", R"({"meta":{"status":"500"}})"}) {
    responseMeta meta = decodeResponseMeta(body);
    EXPECT_EQ(meta.Status, 0) << body;
    EXPECT_TRUE(meta.ErrorCode.empty()) << body;
  }
  responseMeta meta = decodeResponseMeta(
      R"({"meta":{"status":422,"errorCode":"invalid","validationErrors":{"name":{"code":"required"}}},"data":[]})");
  EXPECT_EQ(meta.Status, 422);
  EXPECT_EQ(meta.ErrorCode, "invalid");
  // Checked first because the map is optional and is dereferenced in the next line.
  ASSERT_TRUE(meta.ValidationErrors);
  EXPECT_EQ(meta.ValidationErrors->at("name").Code, "required");
}

}  // namespace
}  // namespace corvi::core
