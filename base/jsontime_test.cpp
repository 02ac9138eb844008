/*
 * Checks the offset-keeping time through a JSON record, from decoding to both printed forms, and
 * that differing offsets can name one instant. The second test carries a single record through
 * successive decodes, so the order of its steps matters.
 */
#include "base/jsontime.h"

#include <gtest/gtest.h>

namespace corvi::base {
namespace {

struct stamped {
  OffsetTime At;
};
CORVI_JSON_RECORD(stamped, CORVI_JSON_FIELD(At, "at"))

TEST(OffsetTime, KeepsTheOffsetItWasWrittenWith) {
  struct timeCase {
    std::string in, seconds, nano;
  };
  // `seconds` is the whole-second form; `nano` is what marshalling must give, so ".250" comes back
  // as ".25".
  const timeCase cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00.250+02:00", "2026-03-01T10:00:00+02:00", "2026-03-01T10:00:00.25+02:00"},
      {"2026-03-01T00:30:00-05:30", "2026-03-01T00:30:00-05:30", "2026-03-01T00:30:00-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    stamped s;
    ASSERT_FALSE(json::unmarshal(R"({"at":")" + c.in + R"("})", s));
    EXPECT_EQ(s.At.formatRFC3339(), c.seconds);
    EXPECT_EQ(json::marshal(s).value(), R"({"at":")" + c.nano + R"("})");
  }
  // Same instant, another offset.
  EXPECT_EQ(parseOffsetTime("2026-03-01T12:00:00+02:00")->instant, parseOffsetTime("2026-03-01T10:00:00Z")->instant);
}

TEST(OffsetTime, ZeroNullAndErrors) {
  // Starts at the zero time. The successful decode must come before the null one, or there would
  // be no earlier value for null to preserve.
  stamped s;
  EXPECT_EQ(json::marshal(s).value(), R"({"at":"0001-01-01T00:00:00Z"})");
  ASSERT_FALSE(json::unmarshal(R"({"at":"2026-03-01T10:00:00Z"})", s));
  ASSERT_FALSE(json::unmarshal(R"({"at":null})", s));
  EXPECT_EQ(s.At.formatRFC3339(), "2026-03-01T10:00:00Z") << "null leaves the value";
  // An Error is true when set: a number fails on its first character, "yesterday" only in the
  // parser.
  EXPECT_TRUE(json::unmarshal(R"({"at":5})", s));
  EXPECT_TRUE(json::unmarshal(R"({"at":"yesterday"})", s));
}

}  // namespace
}  // namespace corvi::base
