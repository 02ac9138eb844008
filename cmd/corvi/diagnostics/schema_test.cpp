/*
 * Pins what scripts and users see of `schema drift`: exit codes, exact text with and without
 * color, and the request sent. The first test calls schemaDriftExit directly. The other two run
 * the whole command line in a test app whose transport answers with a stub, so session lookup, URL
 * building, decoding and printing are covered together. CORVI_TOKEN supplies the session token in
 * those runs.
 */
#include "cmd/corvi/diagnostics/schema.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

using testsupport::stubResponse;

// Padded and mixed-case statuses must behave like the plain ones, and a word the client does not
// know must give 1. A nonzero code must also be silent, since the printed report already tells the
// user what is wrong.
TEST(SchemaDrift, ExitCodeFollowsTheStatus) {
  struct testCase {
    std::string status;
    int code;  // 0: no error
  };
  for (const auto& c : std::vector<testCase>{
           {"", 0}, {"ok", 0}, {" OK ", 0}, {"error", 2}, {" Error ", 2}, {"warning", 1}, {"degraded", 1}}) {
    base::Error err = schemaDriftExit(c.status);
    if (c.code == 0) {
      EXPECT_FALSE(err) << c.status;
      continue;
    }
    // Stops the test here if there is no error, because the checks below inspect it.
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(core::exitCodeForError(err), c.code) << c.status;
    EXPECT_TRUE(core::isSilentExit(err)) << c.status;
  }
}

TEST(SchemaDrift, ReportForms) {
  // The status, one code and one expected value are padded to show that printing trims them. The
  // second finding has a column but no table and blank code and severity; the third has neither
  // target nor values. The counts say three findings but one error and one warning, and must be
  // printed as sent.
  const std::string findings = R"({"data":{"status":" warning ","summary":{"checkedTables":4,"findings":3,
      "errors":1,"warnings":1},"findings":[
      {"code":" column.missing ","severity":"error","table":"orders","column":"note","expected":" text ","actionKey":"migrate"},
      {"code":"","severity":"","column":"only","actual":"int"},
      {"code":"index.extra","severity":"Warning"}]}})";
  struct testCase {
    std::string body;
    bool color;
    std::string want;
    int code;
  };
  // The findings run twice, plain and colored, and the text must differ only in the escape codes.
  // The empty body must read as a clean report with zero counts. The last case has "OK" in
  // capitals: it gets the plain headline, yet exits with 0.
  for (const auto& c : std::vector<testCase>{
           {findings, false,
            "Schema drift\n"
            "  Summary        status=warning checkedTables=4 findings=3 errors=1 warnings=1\n"
            "\nFindings\n"
            "  ERROR orders.note column.missing\n"
            "    expected=text actual=-\n"
            "    action=migrate\n"
            "  UNKNOWN .only schema.drift\n"
            "    expected=- actual=int\n"
            "  WARNING - index.extra\n",
            1},
           {findings, true,
            "\x1b[1mSchema drift\x1b[0m\n"
            "  \x1b[2mSummary       \x1b[0m status=warning checkedTables=4 findings=3 errors=1 warnings=1\n"
            "\n\x1b[1mFindings\x1b[0m\n"
            "  \x1b[31mERROR\x1b[0m orders.note column.missing\n"
            "    expected=text actual=-\n"
            "    action=migrate\n"
            "  \x1b[2mUNKNOWN\x1b[0m .only schema.drift\n"
            "    expected=- actual=int\n"
            "  \x1b[33mWARNING\x1b[0m - index.extra\n",
            1},
           {"", false,
            "Schema drift OK\n"
            "  Summary        status=ok checkedTables=0 findings=0 errors=0 warnings=0\n"
            "  No schema drift findings.\n",
            0},
           {R"({"data":{"status":"OK","findings":[]}})", false,
            "Schema drift\n"
            "  Summary        status=OK checkedTables=0 findings=0 errors=0 warnings=0\n"
            "  No schema drift findings.\n",
            0},
       }) {
    // A new app for each case keeps output and environment from carrying over; a TERM set for the
    // colored case would otherwise reach the next one.
    testsupport::testApp t;
    t.groups = {newSchemaCommand};
    t.env["CORVI_TOKEN"] = "tok";
    if (c.color) {
      t.env["TERM"] = "xterm";
      t.a->outIsTTY = [] { return true; };
    }
    t.transport->on("GET", "/api/v1/system/schema/drift", stubResponse(200, c.body));
    base::Error err = t.run({"schema", "drift", "--host", "https://corvane.test"});
    EXPECT_EQ(t.out.str(), c.want);
    // No error counts as 0, so one column of the table covers both outcomes.
    EXPECT_EQ(err ? core::exitCodeForError(err) : 0, c.code);
  }
}

TEST(SchemaDrift, TableQueryAndCookie) {
  struct testCase {
    std::string table;
    std::string target;
  };
  // Empty and blank names must leave the query off. The other two show the encoding: a space
  // becomes "+", and "&", "=" and "/" are escaped, so the name stays one value.
  for (const auto& c : std::vector<testCase>{
           {"", "/api/v1/system/schema/drift"},
           {"   ", "/api/v1/system/schema/drift"},
           {" order items ", "/api/v1/system/schema/drift?table=order+items"},
           {"a&b=c/d", "/api/v1/system/schema/drift?table=a%26b%3Dc%2Fd"},
       }) {
    testsupport::testApp t;
    t.groups = {newSchemaCommand};
    t.env["CORVI_TOKEN"] = "tok";
    // Registered under the bare path; the query is checked on the recorded request further down.
    t.transport->on("GET", "/api/v1/system/schema/drift", stubResponse(200, R"({"data":{"status":"ok"}})"));
    base::Error err =
        t.run({"schema", "drift", "--summary", "--table", c.table, "--host", "https://corvane.test", "--tenant-id", "x"});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(t.transport->last().url.string(), "https://corvane.test" + c.target);
    EXPECT_EQ(testsupport::headerOf(t.transport->last().header, "Cookie"), "corvane-token=tok");
    EXPECT_EQ(t.out.str(), "status=ok checkedTables=0 findings=0 errors=0 warnings=0\n");
  }
}

}  // namespace
}  // namespace corvi::diagnostics
