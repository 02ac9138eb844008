/*
 * Checks the text helpers against fixed inputs and expected results, largely in tables whose loops
 * print the input when a case fails. Non-ASCII text is written as byte escapes, which keeps the
 * expected bytes independent of the source file's encoding. The tests share no state and can run
 * in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace corvi::base {
namespace {

using Strings = std::vector<std::string>;

// The size is checked beside the rune because errors and a real U+FFFD give the same rune: EF BF
// BD must report 3, broken input 1 and empty input 0.
TEST(Text, DecodeRune) {
  struct {
    std::string in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},     // a real U+FFFD is valid
      {"\xE2\x82", kRuneError, 1},     // truncated
      {"\xC0\xAF", kRuneError, 1},     // overlong
      {"\xE0\x80\xAF", kRuneError, 1}, // overlong
      {"\xED\xA0\x80", kRuneError, 1}, // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\x80", kRuneError, 1},
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    auto d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
  // Offset 1 is the lead byte of the euro sign, which shows that decoding is relative to pos.
  EXPECT_EQ(decodeRune("a\xE2\x82\xAC", 1).rune, 0x20ACu);

  auto last = decodeLastRune("a\xE2\x82\xAC");
  EXPECT_EQ(last.rune, 0x20ACu);
  EXPECT_EQ(last.size, 3u);
  // Without a lead byte the two continuation bytes form no rune, so the answer must be the last
  // byte alone and not the 'a' before them.
  last = decodeLastRune("a\x82\xAC");
  EXPECT_EQ(last.rune, kRuneError);
  EXPECT_EQ(last.size, 1u);
}

TEST(Text, ValidityAndCounting) {
  EXPECT_TRUE(isValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  // This overlong form of U+0000 and the surrogate below have the right bit pattern for a sequence
  // but are still refused.
  EXPECT_FALSE(isValidUTF8("\xC0\x80"));
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));
  EXPECT_EQ(runeCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(runeCount("\xFF\xFE"), 2u);
  // The literal is split so that b and c are not read as more hex digits of the escapes. FF FE is
  // one run and gives one question mark; the FF after b is a second run.
  EXPECT_EQ(toValidUTF8("a\xFF\xFE" "b\xFF" "c", "?"), "a?b?c");
  EXPECT_EQ(toValidUTF8("\xC3\xA9", "?"), "\xC3\xA9");
  // A surrogate has no valid encoding and turns into U+FFFD, while U+10FFFF is the highest value
  // that is kept.
  EXPECT_EQ(encodeRune(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(encodeRune(0x10FFFF), "\xF4\x8F\xBF\xBF");
}

TEST(Text, TrimSpace) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},  // ideographic space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not White_Space
      {"\v\f\rx\xFF ", "x\xFF"},
      {"   ", ""},
  };
  // In the row with FF the invalid byte stops the trim from the right and must come back
  // unchanged, because trimming cuts bytes and does not re-encode.
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(toUpper("h\xC3\xA9llo world"), "H\xC3\x89LLO WORLD");
  EXPECT_EQ(toUpper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");  // no simple upper form
  EXPECT_EQ(toUpper("\xC7\x86"), "\xC7\x84");                   // dž -> DŽ
  // The last sigma also becomes σ and not the word-final ς, since the mapping sees one rune at a
  // time.
  EXPECT_EQ(toLower("\xC3\x80\xC3\x89 \xCE\xA3\xCE\x91\xCE\xA3"), "\xC3\xA0\xC3\xA9 \xCF\x83\xCE\xB1\xCF\x83");
  EXPECT_EQ(toLower("\xC4\xB0"), "i");
  EXPECT_EQ(toLower("MiXeD-09"), "mixed-09");
  EXPECT_EQ(toLower("A\xFF"), "a\xEF\xBF\xBD");  // invalid bytes become U+FFFD

  // The rows cover pairs of different byte length, a pair that meets in upper case alone, and a
  // text that is a prefix of the other. ß does not match SS because runes are compared one to one.
  struct {
    std::string a, b;
    bool want;
  } folds[] = {
      {"Go", "GO", true},
      {"k", "\xE2\x84\xAA", true},             // Kelvin sign
      {"\xCF\x83", "\xCF\x82", true},           // σ ς
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
      {"stra\xC3\x9F" "e", "STRASSE", false},
      {"abc", "abcd", false},
      {"a", "b", false},
  };
  for (const auto& f : folds) EXPECT_EQ(equalFold(f.a, f.b), f.want) << f.a << " " << f.b;
}

TEST(Text, Split) {
  // The two rows with empty text differ by separator: a comma gives one empty part, an empty
  // separator gives no parts.
  struct {
    std::string s, sep;
    int n;
    Strings want;
  } cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"a,b,c", ",", 0, {}},
      {"", ",", -1, {""}},
      {",", ",", -1, {"", ""}},
      {"a::b", "::", -1, {"a", "b"}},
      {"h\xC3\xA9y", "", -1, {"h", "\xC3\xA9", "y"}},
      {"abc", "", 2, {"a", "bc"}},
      {"", "", -1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitN(c.s, c.sep, c.n), c.want) << c.s << " n=" << c.n;
  EXPECT_EQ(split("a b", " "), (Strings{"a", "b"}));

  // The no-break space C2 A0 is white space here, so together with the plain space before it it
  // forms a single gap.
  EXPECT_EQ(fields(" a \xC2\xA0" "b\t\nc "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(fields("  "), Strings{});
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");

  auto c = cut("k=v=w", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "k");
  EXPECT_EQ(c.after, "v=w");
  c = cut("kv", "=");
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.before, "kv");
}

TEST(Text, TrimAndReplace) {
  EXPECT_EQ(trim("xxhixx", "x"), "hi");
  // The cutset holds ¡, which takes two bytes, and '!'. Both leading ¡ must go as whole runes
  // while the other end stays as it is.
  EXPECT_EQ(trimLeft("\xC2\xA1\xC2\xA1hi!!", "\xC2\xA1!"), "hi!!");
  EXPECT_EQ(trimRight("\xC2\xA1\xC2\xA1hi!!", "\xC2\xA1!"), "\xC2\xA1\xC2\xA1hi");
  EXPECT_EQ(trim("aaa", "a"), "");
  EXPECT_EQ(trim("abc", ""), "abc");
  EXPECT_EQ(trimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(trimPrefix("x", "prefix-"), "x");
  EXPECT_EQ(trimSuffix("a.json", ".json"), "a");
  EXPECT_EQ(trimOneLineEnd("tok\r\n"), "tok");
  // One line end is removed per call, so the first newline stays.
  EXPECT_EQ(trimOneLineEnd("tok\n\n"), "tok\n");
  EXPECT_EQ(trimOneLineEnd("tok\r"), "tok\r");
  EXPECT_EQ(trimOneLineEnd("tok\n\r\n"), "tok\n");
  EXPECT_EQ(trimFunc("123abc456", isDigit), "abc");

  EXPECT_EQ(replaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(replaceAll("a.b.c", ".", ""), "abc");
  EXPECT_EQ(replaceAll("h\xC3\xA9", "", "-"), "-h-\xC3\xA9-");
  EXPECT_EQ(repeat("ab", 3), "ababab");
  EXPECT_EQ(repeat("ab", 0), "");

  EXPECT_TRUE(hasPrefix("abc", ""));
  EXPECT_FALSE(hasSuffix("c", "abc"));
  EXPECT_EQ(index("chicken", "ken"), 4);
  EXPECT_EQ(index("chicken", "dmr"), -1);
  EXPECT_EQ(lastIndex("go gopher", "go"), 3);
  EXPECT_EQ(count("cheese", "e"), 3u);
  // Four runes have five positions around them, and an empty sub matches at each.
  EXPECT_EQ(count("five", ""), 5u);
  EXPECT_TRUE(containsAny("failure", "ui"));
  EXPECT_FALSE(containsAny("", ""));
}

TEST(Text, Classes) {
  EXPECT_TRUE(isPrint(' '));
  // U+00A0 is in a separator category, so it is white space but not printable.
  EXPECT_FALSE(isPrint(0xA0));
  EXPECT_TRUE(isPrint(0xE9));
  EXPECT_FALSE(isPrint(0x378));  // unassigned
  EXPECT_TRUE(isSpace(0x2029));
  // The zero width space is a format character and in no separator category.
  EXPECT_FALSE(isSpace(0x200B));
  EXPECT_TRUE(isLetter(0x4E2D));
  EXPECT_TRUE(isDigit(0x0663));  // Arabic-Indic three
}

}  // namespace
}  // namespace corvi::base
