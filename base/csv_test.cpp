/*
 * Checks readRecord and writeRecord against tables of texts and fields. The first test covers
 * accepted records and the exact error texts with their columns; the second covers when quotes are
 * written, and reads each non-empty result back to show that nothing was lost.
 */
#include "base/csv.h"

#include <gtest/gtest.h>

namespace corvi::base::csv {
namespace {

using Strings = std::vector<std::string>;

TEST(CSV, ReadsTheFirstRecord) {
  struct Case {
    std::string text;
    Strings want;
    std::string err;  // empty when the text is a valid record
  };
  // For a stray character after a closing quote the column is that of the character: in "a"b the b
  // is at index 3, so column 4.
  const Case cases[] = {
      {"p,q", {"p", "q"}, ""},
      {"\"r,s\",t", {"r,s", "t"}, ""},
      {"a,,b", {"a", "", "b"}, ""},
      {"a,", {"a", ""}, ""},
      {" a", {" a"}, ""},
      {"\"a\"\"b\"", {"a\"b"}, ""},
      {"\"\"", {""}, ""},
      {"a,b\nc,d", {"a", "b"}, ""},
      {"a\r\nb", {"a"}, ""},
      {"\n\r\na", {"a"}, ""},
      {"", {}, "EOF"},
      {"\r\n\n", {}, "EOF"},
      {"a\"b", {}, "parse error on line 1, column 2: bare \" in non-quoted field"},
      {"x,a\"b", {}, "parse error on line 1, column 4: bare \" in non-quoted field"},
      {"\"ab", {}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"\"a\"b", {}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
  };
  for (const Case& c : cases) {
    Result<Strings> got = readRecord(c.text);
    if (!c.err.empty()) {
      // Only the error is looked at here, since taking the value of a failed result aborts the
      // process.
      EXPECT_EQ(got.err().message(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.err().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CSV, WritesQuotesOnlyWhereNeededAndReadsBack) {
  struct Case {
    Strings fields;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"x"}, "x"},
      {{"a", "b"}, "a,b"},
      {{"a b", "c,d"}, "a b,\"c,d\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{" lead", "\ttab"}, "\" lead\",\"\ttab\""},
      // Any Unicode white space in front; trailing white space needs nothing.
      {{"\x0bv", "\xc2\xa0nb", "trail "}, "\"\x0bv\",\"\xc2\xa0nb\",trail "},
      {{"\\."}, "\"\\.\""},
      {{"a\nb", "c\rd"}, "\"a\nb\",\"c\rd\""},
      {{"", "z"}, ",z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeRecord(c.fields), c.want);
    // No fields are written as empty text, for which readRecord answers "EOF".
    if (c.want.empty()) continue;  // no record to read back
    Result<Strings> back = readRecord(c.want);
    // This has to stop the test before *back is taken, which would abort on a failed result.
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.err().message();
    EXPECT_EQ(*back, c.fields) << c.want;
  }
}

}  // namespace
}  // namespace corvi::base::csv
