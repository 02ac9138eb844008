/*
 * Tests the staff-time helpers from the outside, mostly as tables of input and expected text. The
 * first tests call pure functions for query building, response decoding, operation choice,
 * validation and punch names. The last one runs the whole target resolution against a stubbed
 * transport, so it also shows which checks come before the first request.
 */
#include "cmd/corvi/backoffice/stafftime.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::backoffice {
namespace {

TEST(StaffTimeAppendQuery, Table) {
  struct testCase {
    std::string url;
    std::map<std::string, std::string> query;
    std::string want;
  };
  // The rows cover trimming, dropping and replacing. In the third, `from=old` gives way to `new`,
  // `x%20y` is decoded and written again as `x+y`, and the names come out as a, from, z. In the
  // fourth a blank value leaves the existing `from=kept` alone.
  for (const auto& c : std::vector<testCase>{
           {"https://h.test/s", {{"from", " 2026-01-01 "}, {"to", ""}}, "https://h.test/s?from=2026-01-01"},
           {"https://h.test/s", {{"from", "  "}}, "https://h.test/s"},
           {"https://h.test/s?z=1&from=old&a=x%20y", {{"from", "new"}}, "https://h.test/s?a=x+y&from=new&z=1"},
           {"https://h.test/s?from=kept", {{"from", ""}}, "https://h.test/s?from=kept"},
           {"https://h.test/s", {{"relationType", "a&b=c/d"}}, "https://h.test/s?relationType=a%26b%3Dc%2Fd"},
       }) {
    auto got = appendQuery(c.url, c.query);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.err().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(StaffTimeDecode, EnvelopeOrBareDocument) {
  struct testCase {
    std::string body;
    std::string apiMajor;
    std::size_t operations;
  };
  // A `data` member that is null does not count as an envelope, so the top-level `apiMajor` is
  // used. Operations holding just an id decode too: checking them is a later step.
  for (const auto& c : std::vector<testCase>{
           {R"({"apiMajor":"v1","operations":[{"id":"a"}]})", "v1", 1},
           {R"( {"meta":{},"data":{"apiMajor":"v1","operations":[{"id":"a"},{"id":"b"}]}} )", "v1", 2},
           {R"({"data":{"operations":[]}})", "", 0},  // an envelope with a list is taken as it is
           {R"({"data":null,"apiMajor":"v2"})", "v2", 0},
           {R"({"meta":"not a record","apiMajor":"v1"})", "v1", 0},
       }) {
    auto got = decodeStaffTimeOperationsResponse(c.body);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.err().message();
    EXPECT_EQ(got->APIMajor, c.apiMajor) << c.body;
    EXPECT_EQ(got->Operations.size(), c.operations) << c.body;
  }
  // A top-level array is neither an envelope nor a bare document.
  EXPECT_FALSE(decodeStaffTimeOperationsResponse("[1]").ok());
}

TEST(StaffTimeRequireOperation, PicksTheFirstAndChecksTheMethod) {
  // Two entries share an id and differ in method, which shows that the id alone picks the entry.
  std::vector<staffTimeOperationView> ops{
      {"staff-time.self.punch", "operation", " post ", "/first", "", false, false, false},
      {"staff-time.self.punch", "operation", "GET", "/second", "", false, false, false},
  };
  auto got = requireStaffTimeOperation("v1", ops, "staff-time.self.punch", "POST");
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(got->Href, "/first");
  EXPECT_EQ(got->Method, "POST");

  // The GET entry is not tried as a second choice. The message quotes the method as it was
  // declared, blanks included.
  auto wrong = requireStaffTimeOperation("v1", ops, "staff-time.self.punch", "GET");
  EXPECT_EQ(wrong.err().message(), "Staff-Time operation `staff-time.self.punch` declared invalid method \" post \"");
  EXPECT_FALSE(requireStaffTimeOperation("v1", ops, "Staff-Time.self.punch", "POST").ok()) << "ids match exactly";
}

TEST(StaffTimeValidateOperation, ChecksInOrder) {
  struct testCase {
    staffTimeOperationView op;
    std::string err;
  };
  // The first row is wrong in all four fields and reports the id. Each later row repairs one more
  // field, which pins the order id, kind, method, href.
  for (const auto& c : std::vector<testCase>{
           {{" ", "link", "BAD", "", "", false, false, false}, "Staff-Time operation discovery returned an operation without an id"},
           {{"x", " link ", "BAD", "", "", false, false, false}, "Staff-Time operation `x` returned unsupported kind \" link \""},
           {{"x", " operation ", "HEAD", "", "", false, false, false}, "Staff-Time operation `x` declared unsupported method \"HEAD\""},
           {{"x", "operation", "patch", " ", "", false, false, false}, "Staff-Time operation `x` did not declare an href"},
           {{"x", "operation", " delete ", "/d", "", false, false, false}, ""},
       }) {
    base::Error err = validateStaffTimeOperation(c.op);
    // An empty expected text stands for an operation that passes.
    EXPECT_EQ(err ? err.message() : "", c.err);
  }
}

TEST(StaffTimePunchEvent, Table) {
  // An empty `want` marks a refusal. A blank inside the name is not turned into an underscore.
  for (const auto& [arg, want] : std::vector<std::pair<std::string, std::string>>{
           {"clock-in", "clock_in"}, {" Clock-In ", "clock_in"}, {"CLOCK_OUT", "clock_out"},
           {"break-start", "break_start"}, {"break_end", "break_end"}, {"clock in", ""}, {"lunch", ""}, {"", ""}}) {
    auto got = normalizePunchEvent(arg);
    EXPECT_EQ(got.ok() ? *got : "", want) << arg;
  }
}

TEST(StaffTimeTarget, FillsPlaceholdersAndStaysOnTheHost) {
  testsupport::testApp t;
  t.env["CORVI_TOKEN"] = "tok";
  t.root.host = "https://corvane.test";
  t.transport->on("GET", "/api/v1/staff/time/operations",
                  testsupport::stubResponse(200, R"({"apiMajor":"v1","operations":[
                    {"id":"a","kind":"operation","method":"POST","href":"absences/{absenceId}/x/{absenceId}"},
                    {"id":"b","kind":"operation","method":"GET","href":"https://elsewhere.test/x"}]})"));
  auto env = t.commandEnv("approve");
  // The value is trimmed, then escaped, so its slash cannot add a path segment. Both occurrences
  // of the placeholder are filled.
  auto got = resolveStaffTimeOperationTargetWithParams(env, "a", "POST", {{"absenceId", " 1/2;3? "}});
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(got->url, "https://corvane.test/absences/1%2F2%3B3%3F/x/1%2F2%3B3%3F");
  EXPECT_EQ(got->method, "POST");

  auto away = resolveStaffTimeOperationTarget(env, "b", "GET");
  EXPECT_EQ(away.err().message(), "api target must stay on configured host");

  // Drops the requests recorded so far, so that the final check sees just the refused calls.
  t.transport->clearRequests();
  for (const char* bad : {"", " . ", ".."}) {
    EXPECT_FALSE(resolveStaffTimeOperationTargetWithParams(env, "a", "POST", {{"absenceId", bad}}).ok()) << bad;
  }
  EXPECT_TRUE(t.transport->requests().empty()) << "refused before the operation list is read";
}

}  // namespace
}  // namespace corvi::backoffice
