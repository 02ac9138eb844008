/*
 * Runs the number and bool parsers over tables of texts, each row giving the value or the failure
 * reason expected. The helper why checks the common start of an error message and returns just the
 * reason, which keeps the tables short. Narrower bit sizes and bools are checked against full
 * messages instead.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/format.h"

namespace corvi::base {
namespace {

// The error text a failed parse gives, or "" when it succeeds.
template <class T>
std::string why(const Result<T>& r, std::string_view fn, std::string_view text) {
  // Success gives the same "" as a valid row's err, so one comparison covers both kinds of row.
  if (r.ok()) return "";
  const std::string prefix = "strconv." + std::string(fn) + ": parsing " + goQuote(text) + ": ";
  const std::string message = r.err().message();
  // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  return message.substr(prefix.size());
}

// The limits are tried at the last value that fits and one beyond, on both sides of zero. "08" is
// invalid because the leading zero makes it octal, which has no digit 8.
TEST(Strconv, ParseIntBaseZero) {
  struct {
    std::string text;
    std::int64_t want;
    std::string err;  // empty when valid
  } cases[] = {
      {"0x10", 16, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"0X1f", 31, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"08", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"0b2", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {"", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"1.5", 0, "invalid syntax"},
      {"v", 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> got = parseInt(c.text);
    EXPECT_EQ(why(got, "ParseInt", c.text), c.err) << c.text;
    // A failed result has no value to compare, so want is ignored in the error rows.
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.want) << c.text;
    }
  }
}

// 2147483648 and 129 fit their widths as unsigned magnitudes, so these two errors come from
// parseInt's own signed check.
TEST(Strconv, ParseIntHonoursTheBitSize) {
  EXPECT_EQ(parseInt("2147483647", 32).value(), INT32_MAX);
  EXPECT_EQ(parseInt("-2147483648", 32).value(), INT32_MIN);
  EXPECT_EQ(parseInt("2147483648", 32).err().message(),
            "strconv.ParseInt: parsing \"2147483648\": value out of range");
  EXPECT_EQ(parseInt("-129", 8).err().message(),
            "strconv.ParseInt: parsing \"-129\": value out of range");
}

// Both signs are invalid syntax here, even "+1". 18446744073709551616 is one past the maximum and
// is caught when adding its last digit wraps. "0b_" has a prefix but ends in an underscore.
TEST(Strconv, ParseUintBaseZero) {
  struct {
    std::string text;
    std::uint64_t want;
    std::string err;
  } cases[] = {
      {"18446744073709551615", UINT64_MAX, ""},
      {"0xFFFF_FFFF_FFFF_FFFF", UINT64_MAX, ""},
      {"0o777", 0777, ""},
      {"18446744073709551616", 0, "value out of range"},
      {"-1", 0, "invalid syntax"},
      {"+1", 0, "invalid syntax"},
      {"0b_", 0, "invalid syntax"},
      {"", 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<std::uint64_t> got = parseUint(c.text);
    EXPECT_EQ(why(got, "ParseUint", c.text), c.err) << c.text;
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.want) << c.text;
    }
  }
  // 25 * 10 + 6 is 256, one over the 8-bit limit of 255.
  EXPECT_EQ(parseUint("256", 8).err().message(),
            "strconv.ParseUint: parsing \"256\": value out of range");
}

// The finite values wanted are exact in binary, so plain equality is enough. "0X1.8P1" is 1.5 * 2,
// or 3, and "0x1p-2" is a quarter; "0x1" fails for want of an exponent.
TEST(Strconv, ParseFloat) {
  struct {
    std::string text;
    double want;
    std::string err;
  } cases[] = {
      {"1.5e3", 1500, ""},
      {"-.5", -0.5, ""},
      {"1.", 1, ""},
      {"1_000.5", 1000.5, ""},
      {"0x1p-2", 0.25, ""},
      {"0X1.8P1", 3, ""},
      {"+Inf", INFINITY, ""},
      {"-infinity", -INFINITY, ""},
      {"1e-400", 0, ""},  // an underflow is no error
      {"1e400", 0, "value out of range"},
      {"0x1", 0, "invalid syntax"},
      {"1e", 0, "invalid syntax"},
      {"1e+", 0, "invalid syntax"},
      {"1e_1", 0, "invalid syntax"},
      {"1..2", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"+nan", 0, "invalid syntax"},
      {".", 0, "invalid syntax"},
      {"", 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<double> got = parseFloat(c.text);
    EXPECT_EQ(why(got, "ParseFloat", c.text), c.err) << c.text;
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.want) << c.text;
    }
  }
  // Kept out of the table because NaN is not equal to itself and would fail the comparison there.
  Result<double> nan = parseFloat("NaN");
  // Stops the test on failure, before the value is read.
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan.value()));
}

TEST(Strconv, ParseBool) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(parseBool(yes).value()) << yes;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(parseBool(no).value()) << no;
  }
  // The accepted words are a fixed list, and "yes" is not among them.
  EXPECT_EQ(parseBool("yes").err().message(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace corvi::base
