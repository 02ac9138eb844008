// The query and search-clause texts of the sales and marketing requests.
#include "cmd/corvi/mcp/salesrequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvi::mcp {
namespace {

using base::json::Value;

// Checks how argument values become text and then a query: a zero fraction is dropped (3.0 gives
// 3), other numbers take their shortest form, and booleans, null, arrays and objects count as
// empty.
TEST(salesHelpers, QueryValuesAndLiterals) {
  struct valueCase {
    std::string args, want;
  };
  for (const auto& c : std::vector<valueCase>{
           {R"({"k":" x "})", "x"},      {R"({"k":3})", "3"},          {R"({"k":3.0})", "3"},
           {R"({"k":2.5})", "2.5"},      {R"({"k":0.00001})", "1e-05"}, {R"({"k":1e20})", "1e+20"},
           {R"({"k":-7})", "-7"},        {R"({"k":123456.5})", "123456.5"}, {R"({"k":1234567.5})", "1.2345675e+06"},
           {R"({"k":true})", ""},        {R"({"k":null})", ""},        {R"({"k":[1]})", ""},
           {R"({"k":{}})", ""},          {"{}", ""},
       }) {
    EXPECT_EQ(optionalQueryValue(Value::parse(c.args), "k"), c.want) << c.args;
  }
  EXPECT_EQ(escapeSearchLiteral(R"(a"b\c\")"), R"(a\"b\\c\\\")");
  // The absent z is dropped and the rest sorted, so c, b, a leave as a, b, c; é is escaped as its
  // two UTF-8 bytes.
  EXPECT_EQ(salesQueryPath("/p", Value::parse(R"({"b":"2 3","a":"~-_.","c":"é"})"), {"c", "b", "a", "z"}),
            "/p?a=~-_.&b=2+3&c=%C3%A9");
}

}  // namespace
}  // namespace corvi::mcp
