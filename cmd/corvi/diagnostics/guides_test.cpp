/*
 * Checks the guide functions one layer at a time: path building, input reading, the request
 * template, JSON binding, the printers and last the whole check request. Tests that send requests
 * go through a testApp, whose transport serves canned answers and records what was sent, so they
 * can assert on the request as well as the result. Output, messages and JSON are compared as exact
 * strings, so a change of wording, spacing or field order fails here.
 */
#include "cmd/corvi/diagnostics/guides.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

using testsupport::hintsOf;
using testsupport::stubResponse;

// Trimming comes before the dot test, so " . " is refused like "."; "a/.." passes because its
// slash turns into %2F and the id stays one segment that is not "..".
TEST(GuidePath, EscapesOneTrimmedSegmentAndRefusesDotSegments) {
  struct testCase {
    std::string id;
    std::string suffix;
    std::string want;  // "" for a refusal
  };
  for (const auto& c : std::vector<testCase>{
           {" ops/rotate ", "", "/api/v1/operations/guides/ops%2Frotate"},
           {"a b", "dry-run", "/api/v1/operations/guides/a%20b/dry-run"},
           {"..", "", ""},
           {" . ", "check", ""},
           {"a/..", "check", "/api/v1/operations/guides/a%2F../check"},
       }) {
    auto path = guidePath(c.id, c.suffix);
    if (c.want.empty()) {
      EXPECT_FALSE(path.ok()) << c.id;
    } else {
      ASSERT_TRUE(path.ok()) << c.id << ": " << path.err().message();
      EXPECT_EQ(*path, c.want);
    }
  }
}

// The body is decoded and encoded again rather than passed through: keys come out sorted, 1.50 as
// 1.5 and 2e3 as 2000. Empty input under "-" is an error, unlike a blank path, which means no body
// at all.
TEST(ReadGuideRequest, AcceptsAnObjectOrNullOnly) {
  struct testCase {
    std::string input;
    std::string want;  // the body as sent; "-" none; "!" the input error
  };
  for (const auto& c : std::vector<testCase>{
           {R"({"b":1.50,"a":{"x":[1,2e3]}})", R"({"a":{"x":[1,2000]},"b":1.5})"},
           {" null ", "null"},
           {"[]", "!"},
           {R"("text")", "!"},
           {"42", "!"},
           {"", "!"},
           {"{} {}", "!"},
       }) {
    testsupport::testApp t(c.input);
    auto body = readGuideRequest(*t.a, "-");
    if (c.want == "!") {
      ASSERT_FALSE(body.ok()) << c.input;
      EXPECT_EQ(body.err().message(), "guide input must be a JSON object");
      EXPECT_EQ(hintsOf(body.err()),
                (std::vector<std::string>{R"(use a payload such as {"context":{"salesChannelId":"..."}})"}));
      continue;
    }
    ASSERT_TRUE(body.ok()) << c.input << ": " << body.err().message();
    ASSERT_TRUE(body->has_value());
    EXPECT_EQ(*base::json::marshal(**body), c.want);
  }
  testsupport::testApp t;
  auto none = readGuideRequest(*t.a, "  ");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto missing = readGuideRequest(*t.a, t.dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::isNotExist(missing.err()));
}

// GoogleTest builds this anew for each TEST_F, so stubs and recorded requests do not carry over.
// The blank cookie name makes the request fall back to "corvane-token".
struct guideRequestTest : ::testing::Test {
  testsupport::testApp t;
  guideSession session{"https://corvane.test", "", "tok"};
};

// doGuideRequest looks at the status before it decodes, the reverse of getDiagnosticsContract: an
// HTML page with 500 gives an httpStatusError, an HTML page with 200 a decode error.
TEST_F(guideRequestTest, ErrorStatusesWinOverUndecodableBodies) {
  struct testCase {
    int status;
    std::string body;
    int wantStatus;  // 0: not an httpStatusError
    std::string wantMessage;
  };
  for (const auto& c : std::vector<testCase>{
           {500, "<html>oops</html>", 500, "api request returned HTTP 500"},
           {404, R"({"meta":{"status":404,"errorCode":"NOPE"}})", 404, "api request returned HTTP 404"},
           {200, "<html>", 0, "invalid character '<' looking for beginning of value"},
           {200, R"({"data":{"id":5}})", 0,
            "json: cannot unmarshal number into Go struct field guideDetailView.data.id of type string"},
       }) {
    t.transport->on("GET", "/api/v1/operations/guides/g1", stubResponse(c.status, c.body));
    auto detail = doGuideRequest<guideDetailView>(base::Context::background(), *t.a, "GET",
                                                  "/api/v1/operations/guides/g1", session, std::nullopt);
    ASSERT_FALSE(detail.ok()) << c.body;
    EXPECT_EQ(detail.err().message(), c.wantMessage);
    const auto* status = base::as<core::httpStatusError>(detail.err());
    EXPECT_EQ(status ? status->StatusCode : 0, c.wantStatus) << c.body;
    if (status) {
      EXPECT_EQ(status->Body, c.body);
    }
  }
  const auto& sent = t.transport->last();
  EXPECT_EQ(testsupport::headerOf(sent.header, "Cookie"), "corvane-token=tok");
  EXPECT_EQ(testsupport::headerOf(sent.header, "Accept"), "application/json");
}

// An absolute URL given as the path must not leave the host of the base URL, since the request
// carries the session cookie. The refusal comes before sending, which the empty request list
// shows.
TEST_F(guideRequestTest, RefusesTargetsOffTheConfiguredHost) {
  auto list = doGuideRequest<std::optional<std::vector<guideSummaryView>>>(
      base::Context::background(), *t.a, "GET", "https://elsewhere.test/api", session, std::nullopt);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.err().message(), "api target must stay on configured host");
  EXPECT_TRUE(t.transport->requests().empty());
}

// Inherited summary fields sit beside the detail's own, in the order of the record. Plain fields
// are written even when empty (description), omit-empty ones vanish (the step's path), and a
// missing checks list is written as null rather than dropped.
TEST(GuideJSON, DetailEmbedsTheSummaryAndCheckKeepsNullChecks) {
  guideDetailView detail;
  ASSERT_FALSE(base::json::unmarshal(
      R"({"id":"g","title":"T","mutating":true,"tags":["x"],"contract":"c","steps":[{"id":"s","kind":"k","method":"GET"}]})",
      detail));
  EXPECT_EQ(detail.ID, "g");
  EXPECT_EQ(detail.Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(
      *base::json::marshal(detail),
      R"({"id":"g","title":"T","description":"","domain":"","version":"","mutating":true,"tags":["x"],)"
      R"("contract":"c","steps":[{"id":"s","title":"","description":"","kind":"k","method":"GET","mutating":false}]})");
  guideCheckResponseView check;
  ASSERT_FALSE(base::json::unmarshal(R"({"guide":{"id":"g"},"status":"blocked"})", check));
  EXPECT_EQ(*base::json::marshal(check),
            R"({"guide":{"id":"g","title":"","description":"","domain":"","version":"","mutating":false},)"
            R"("status":"blocked","dryRunOnly":false,"executed":false,"checks":null})");
}

TEST(GuidePrinters, TextForms) {
  testsupport::testApp t;
  // Columns are id, domain, mutating and title, split by tabs; a blank title still gets its tab,
  // so the column count holds.
  printGuideList(*t.a, std::vector<guideSummaryView>{{.ID = "g1", .Title = "Rotate", .Domain = "ops", .Mutating = true},
                                                     {.ID = "g2"}});
  EXPECT_EQ(t.out.str(), "g1\tdomain=ops\tmutating=true\tRotate\ng2\tdomain=\tmutating=false\t\n");
  t.out.clear();
  printGuideList(*t.a, std::nullopt);
  EXPECT_EQ(t.out.str(), "");

  guideDetailView bare;
  bare.ID = "g1";
  bare.Title = "Rotate";
  bare.Version = "2";
  bare.Contract = "ops.v1";
  printGuideDetail(*t.a, bare);
  EXPECT_EQ(t.out.str(), "g1\ntitle=Rotate\ndomain= version=2 mutating=false contract=ops.v1\n");
  t.out.clear();
  guideDetailView full = bare;
  full.Inputs = {{.Name = "channel", .Required = true}};
  full.Steps = {{.ID = "s1", .Kind = "read"}, {.ID = "s2", .Kind = "write", .Mutating = true}};
  printGuideDetail(*t.a, full);
  EXPECT_EQ(t.out.str(),
            "g1\ntitle=Rotate\ndomain= version=2 mutating=false contract=ops.v1\n"
            "inputs:\n  channel required=true\n"
            "steps:\n  s1 kind=read mutating=false\n  s2 kind=write mutating=true\n");
  t.out.clear();

  // A reason of blanks only is not printed, yet "r.k " is printed with its trailing space:
  // trimming serves the emptiness test alone. The text form leaves the detail key out.
  guideCheckResponseView check{
      .Guide = {.ID = "g1"},
      .Status = "failed",
      .Checks = std::vector<guideCheckView>{{.Code = "A", .Status = "ok", .ReasonKey = " "},
                                            {.Code = "B", .Status = "fail", .ReasonKey = "r.k ", .DetailKey = "d"}},
      .Steps = {{.ID = "s1", .Kind = "plan"}}};
  printGuideCheck(*t.a, check);
  EXPECT_EQ(t.out.str(),
            "guide=g1 status=failed dryRunOnly=false executed=false\n"
            "check=A status=ok\ncheck=B status=fail reason=r.k \n"
            "steps:\n  s1 kind=plan mutating=false\n");
}

TEST(GuidePrinters, ServerTextCannotDriveATerminal) {
  // The title is split into two literals because a hex escape takes every hex digit after it: \x9b
  // followed by 2 would read as \x9b2.
  const guideSummaryView guide{.ID = "g\x1b]0;owned\x07",
                               .Title =
                                   "tab\tkept \xc2\x9b"
                                   "2J \x7f \xff \xe2\x9c\x93"};
  testsupport::testApp t;
  printGuideList(*t.a, std::vector<guideSummaryView>{guide});
  EXPECT_EQ(t.out.str(), std::string("g\x1b]0;owned\x07\tdomain=\tmutating=false\t") + guide.Title + "\n");
  t.out.clear();
  // Bytes go out unchanged until the output claims to be a terminal. Then ESC, BEL, DEL, the
  // two-byte control U+009B and the stray byte 0xFF each turn into one "?", while the tab stays.
  t.a->outIsTTY = [] { return true; };
  printGuideList(*t.a, std::vector<guideSummaryView>{guide});
  // No UTF-8 locale: every character past ASCII is replaced too.
  EXPECT_EQ(t.out.str(), "g?]0;owned?\tdomain=\tmutating=false\ttab\tkept ?2J ? ? ?\n");
}

}  // namespace
}  // namespace corvi::diagnostics

namespace corvi::diagnostics {
namespace {

// The body is read only once a session is found: the command's input (a
// file or standard input) is never consumed for a request that cannot go.
TEST(RequestGuideCheck, ReadsTheBodyAfterTheSessionAndPostsIt) {
  testsupport::testApp t;
  int reads = 0;
  auto body = [&]() -> base::Result<std::optional<base::json::Value>> {
    ++reads;
    return std::optional<base::json::Value>(base::json::Value{{"context", nullptr}});
  };
  // Neither host nor token has been set yet, so the session lookup fails and the counter must stay
  // at 0.
  auto refused = requestGuideCheck(t.commandEnv(), "g1", "check", body);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(reads, 0);

  t.root.host = "https://corvane.test";
  t.env["CORVI_TOKEN"] = "tok";
  t.transport->on("POST", "/api/v1/operations/guides/g1/dry-run",
                  stubResponse(200, R"({"data":{"guide":{"id":"g1"},"status":"ok"}})"));
  // The spaces around the id must be gone from the path, or the stub for g1/dry-run would not
  // match.
  auto checked = requestGuideCheck(t.commandEnv(), " g1 ", "dry-run", body);
  ASSERT_TRUE(checked.ok()) << checked.err().message();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(checked->Status, "ok");
  EXPECT_EQ(t.transport->last().body.value_or(""), R"({"context":null})");
  EXPECT_TRUE(requestGuideCheck(t.commandEnv(), "..", "check", body).err());
  // Neither the call without a session nor the one with the id ".." reached the transport.
  EXPECT_EQ(t.transport->requests().size(), 1u);
}

}  // namespace
}  // namespace corvi::diagnostics
