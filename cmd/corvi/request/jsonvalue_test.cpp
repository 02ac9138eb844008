/*
 * Checks that the member readers return a value only for the matching JSON type, and fall back for
 * other types, missing keys and a document that is not an object.
 */
#include "cmd/corvi/request/jsonvalue.h"

#include <gtest/gtest.h>

namespace corvi::request {
namespace {

TEST(JSONValues, OnlyTheMatchingJSONType) {
  auto doc = base::json::parse(
                 R"({"s":"text","n":3,"f":2.5,"b":true,"z":null,"o":{},"a":[],"big":18446744073709551615})")
                 .value();
  EXPECT_EQ(stringMember(doc, "s"), "text");
  for (const char* key : {"n", "b", "z", "o", "a", "missing"}) EXPECT_EQ(stringMember(doc, key), "") << key;
  EXPECT_EQ(numberMember(doc, "n"), 3.0);
  EXPECT_EQ(numberMember(doc, "f"), 2.5);
  // 2^64 - 1 has no exact double; both sides round to 2^64, so they compare equal.
  EXPECT_EQ(numberMember(doc, "big"), 18446744073709551615.0);
  for (const char* key : {"s", "b", "z", "missing"}) EXPECT_EQ(numberMember(doc, key), 0.0) << key;
  EXPECT_TRUE(boolMember(doc, "b"));
  for (const char* key : {"s", "n", "z", "missing"}) EXPECT_FALSE(boolMember(doc, key)) << key;
  EXPECT_EQ(stringMember(base::json::Value("x"), "s"), "");  // not an object
}

}  // namespace
}  // namespace corvi::request
