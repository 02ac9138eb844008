/*
 * Pins the type rule of the JSON readers, the rounding of whole numbers and the layout of the
 * diagnostic check lines. The readers are called directly on a parsed answer and the appender
 * through the shared printer table, so no app or request is involved.
 */
#include "cmd/corvi/catalog/report.h"

#include <gtest/gtest.h>

#include "cmd/corvi/catalog/report_testing.h"

namespace corvi::catalog {
namespace {

using testing::parsedPIMAnswer;

TEST(PIMValueRule, ReadsOnlyTheTypeAsked) {
  auto data = parsedPIMAnswer(
      R"({"text":"x","number":3,"float":2.5,"flag":true,"null":null,"list":[1],"object":{"a":"b"},"numText":"7"})");
  EXPECT_EQ(pimText(data, "text"), "x");
  // Wrong types and a missing key must all give the same empty text, so a caller cannot tell the
  // number 3 from an absent member.
  for (const char* key : {"number", "flag", "null", "list", "object", "absent"}) {
    EXPECT_EQ(pimText(data, key), "") << key;
  }
  EXPECT_EQ(pimNumber(data, "number"), 3);
  EXPECT_EQ(pimNumber(data, "float"), 2.5);
  EXPECT_EQ(pimNumber(data, "numText"), 0) << "numbers are never read from text";
  EXPECT_TRUE(pimFlag(data, "flag"));
  EXPECT_FALSE(pimFlag(data, "text"));
  EXPECT_NE(pimObject(data, "object"), nullptr);
  EXPECT_EQ(pimObject(data, "list"), nullptr);
  EXPECT_NE(pimList(data, "list"), nullptr);
  EXPECT_EQ(pimList(data, "object"), nullptr);
  EXPECT_EQ(pimText(parsedPIMAnswer(R"(["text"])"), "0"), "") << "a list is no object";
}

TEST(PIMValueRule, WholeNumbersRoundHalvesToEven) {
  struct wholeCase {
    double value;
    std::string want;
  };
  // The pair 2.5 and 3.5 tells the rounding modes apart: rounding halves up would give 3 and 4,
  // not 2 and 4. 1e21 is beyond a 64-bit integer.
  for (const auto& c : std::vector<wholeCase>{
           {3, "3"}, {2.5, "2"}, {3.5, "4"}, {-0.4, "-0"}, {1e21, "1000000000000000000000"}, {0, "0"}}) {
    EXPECT_EQ(pimWhole(c.value), c.want) << c.value;
  }
}

TEST(PIMDiagnosticChecks, Table) {
  // The reason column appears only when set, as the media line shows. Among the odd elements the
  // plain text is skipped, while {"reasonKey":"r"} keeps its empty key and status columns.
  testing::expectPIMPrinterCases({
      {"two checks", appendPIMDiagnosticChecks,
       R"({"status":"blocked","primaryReasonKey":"no_route","checks":[
           {"key":"route","status":"fail","reasonKey":"no_route"},{"key":"media","status":"pass"}]})",
       "status: blocked\nreason: no_route\nroute | fail | no_route\nmedia | pass\n"},
      {"a number status, checks not a list", appendPIMDiagnosticChecks, R"({"status":7,"checks":{"key":"x"}})",
       "status: \n"},
      {"odd elements", appendPIMDiagnosticChecks, R"({"status":"ok","checks":["text",{"reasonKey":"r"},{}]})",
       "status: ok\n |  | r\n | \n"},
      {"empty answer", appendPIMDiagnosticChecks, "null", "status: \n"},
  });
}

}  // namespace
}  // namespace corvi::catalog
