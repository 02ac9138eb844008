/*
 * Pins the exact output of the formatting, error-wrapping and quoting functions with tables of
 * inputs and expected texts. Most format rows go to vformat with an explicit argument list, so a
 * row can also hold wrong, missing or surplus arguments; the variadic templates are reached
 * through the float and error-wrapping tests. The checks are EXPECTs, so one bad row does not hide
 * the rows after it. The tests share no state and can run in any order.
 */
#include "base/format.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace corvi::base {
namespace {

// The C++ type of each element in args picks its FmtArg kind, and the markers for bad verbs show
// that kind: 5 prints as int, 5u as uint, 1.5 as float64. Changing a literal's type therefore
// changes the expected text.
struct Case {
  std::string format;
  std::vector<FmtArg> args;
  std::string want;
};

void checkAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(vformat(c.format, c.args), c.want) << "format " << c.format;
  }
}

// Width and precision count runes, not bytes: "é" is two bytes but gets four blanks under %5s, and
// %.2s keeps the three bytes of "hé". Precision cuts before width pads, so %-4.1s turns "xyz" into
// "x" and three blanks.
TEST(Format, StringsAndWidths) {
  // In the hex rows the width covers the whole hex text: "hi" gives four digits, so %6x adds two
  // blanks. A backquote in the text makes %#q fall back to double quotes, since a raw Go literal
  // cannot hold one.
  checkAll({
      {"plain", {}, "plain"},
      {"%s and %v", {"a", std::string("b")}, "a and b"},
      {"%5s|%-5s|", {"ab", "ab"}, "   ab|ab   |"},
      {"%5s|", {"é"}, "    é|"},  // width counts runes
      {"%.2s", {"héllo"}, "hé"},
      {"%-4.1s|", {"xyz"}, "x   |"},
      {"%05s", {"ab"}, "000ab"},
      {"%q", {"hi\"x"}, "\"hi\\\"x\""},
      {"%+q", {"é"}, "\"\\u00e9\""},
      {"%#q", {"ab"}, "`ab`"},
      {"%#q", {"a`b"}, "\"a`b\""},
      {"%#v", {"a"}, "\"a\""},
      {"%x", {"hi"}, "6869"},
      {"%X", {"\xff"}, "FF"},
      {"% x", {"hi"}, "68 69"},
      {"%#x", {"hi"}, "0x6869"},
      {"%# x", {"hi"}, "0x68 0x69"},
      {"%6x|%-6x|", {"hi", "hi"}, "  6869|6869  |"},
      {"%4x|", {""}, "    |"},
      {"%%", {}, "%"},
      {"%d%%", {5}, "5%"},
  });
}

// The sign counts towards a zero-padded width (-42 under %05d is "-0042"), but the 0x prefix does
// not: %#08x prints eight digits after it. A '-' flag cancels '0'.
TEST(Format, Integers) {
  // Zero with precision 0 has no digits at all, so %3.0d leaves three blanks. A '*' takes its
  // width from the argument before the value: 5 then 42 gives "   42". The surrogate 0xD800 is no
  // valid rune, so %c prints the three bytes of U+FFFD.
  checkAll({
      {"%d", {42}, "42"},
      {"%v", {-7}, "-7"},
      {"%05d", {42}, "00042"},
      {"%05d", {-42}, "-0042"},
      {"%+d|% d", {5, 5}, "+5| 5"},
      {"%-8d|", {7}, "7       |"},
      {"%-08d|", {7}, "7       |"},
      {"%x|%X|%#x", {255, 255, 255}, "ff|FF|0xff"},
      {"%x", {-255}, "-ff"},
      {"%#08x", {255}, "0x000000ff"},
      {"%o|%#o|%O|%b", {8, 8, 8, 5}, "10|010|0o10|101"},
      {"%.3d|%6.3d", {7, 7}, "007|   007"},
      {"%.0d|%3.0d|", {0, 0}, "|   |"},
      {"%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {"%c|%c", {65, 0x1F600}, "A|\xF0\x9F\x98\x80"},
      {"%c", {0xD800}, "\xEF\xBF\xBD"},
      {"%q|%q", {65, 10}, "'A'|'\\n'"},
      {"%U|%#U", {0x1F600, 0x41}, "U+1F600|U+0041 'A'"},
      {"%*d|%-*d|", {5, 42, 3, 1}, "   42|1  |"},
      {"%t|%v|%6t|", {true, false, true}, "true|false|  true|"},
  });
}

TEST(Format, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities are padded with blanks even under the '0' flag, as zeros before "Inf" would read as
  // digits. The float rows at the end need FmtArg's float32 mark: without it 0.1f would show the
  // extra digits of its widened double.
  checkAll({
      {"%f", {3.14159}, "3.141590"},
      {"%.2f", {2.675}, "2.67"},  // binary value is below the half
      {"%.0f|%.0f", {2.5, 3.5}, "2|4"},
      {"%08.3f", {3.14159}, "0003.142"},
      {"%010.2f", {-3.5}, "-000003.50"},
      {"%+.1e", {12345.0}, "+1.2e+04"},
      {"%e|%E", {1234.5678, 1234.5678}, "1.234568e+03|1.234568E+03"},
      {"%.3e", {0.0}, "0.000e+00"},
      {"%g|%.3g|%.3g|%.3g", {1234.5678, 1234.5678, 100.0, 1000.0}, "1234.5678|1.23e+03|100|1e+03"},
      {"%g|%G", {1e-7, 1e-7}, "1e-07|1E-07"},
      {"%8.3g|", {0.0001234}, "0.000123|"},
      {"%.3g", {0.0}, "0"},
      {"%#g|%#.3g|%#.0f", {1.0, 2.0, 3.0}, "1.00000|2.00|3."},
      {"%6.2v|", {3.14159}, "   3.1|"},
      {"%v|%v|%v", {inf, -inf, std::nan("")}, "+Inf|-Inf|NaN"},
      {"%5.1f|%05v|%+f|% f", {-inf, inf, std::nan(""), std::nan("")}, " -Inf| +Inf|+NaN| NaN"},
      {"%+v|%+f", {1.5, 1.5}, "1.5|+1.500000"},
      {"%.3g|%.3g|%.3g", {30.0, 0.5, 1e-9}, "30|0.5|1e-09"},
      {"%-9.1f|%-7.1f%%|%.1fms", {12.25, 3.0, 0.05}, "12.2     |3.0    %|0.1ms"},
      {"%v", {0.1f}, "0.1"},
      {"%v", {16777216.0f}, "1.6777216e+07"},
  });
}

// The shortest form turns to an exponent from 1e6 upwards and below 0.0001: 123456 stays plain,
// 1234567 becomes 1.234567e+06 and 0.00001 becomes 1e-05. Negative zero keeps its sign.
TEST(Format, FloatV) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {1234567.0, "1.234567e+06"}, {1e6, "1e+06"},       {100000.0, "100000"},
      {123456.0, "123456"},        {0.0001, "0.0001"},   {0.00001, "1e-05"},
      {1.5, "1.5"},                {3.0, "3"},           {0.0, "0"},
      {-0.0, "-0"},                {1e21, "1e+21"},      {1e20, "1e+20"},
      {123456789.0, "1.23456789e+08"}, {0.1, "0.1"},     {1.0 / 3, "0.3333333333333333"},
      {-2.5e-300, "-2.5e-300"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloatV(c.in), c.want) << c.in;
    // The same value through FmtArg and %v must give the same text as the direct call.
    EXPECT_EQ(format("%v", c.in), c.want) << c.in;
  }
}

TEST(Format, FormatFloat) {
  EXPECT_EQ(formatFloat(1.5, 'f', -1), "1.5");
  EXPECT_EQ(formatFloat(1e21, 'f', -1), "1000000000000000000000");
  EXPECT_EQ(formatFloat(1234.5, 'e', -1), "1.2345e+03");
  // The float is widened to double before the call, so at 64 bits its rounding error shows; the
  // next check rounds to 32 bits, where "0.1" is enough to read the value back.
  EXPECT_EQ(formatFloat(0.1f, 'g', -1, 64), "0.10000000149011612");
  EXPECT_EQ(formatFloat(0.1, 'g', -1, 32), "0.1");
  // bitSize matters with a fixed precision too: the value is rounded to 32 bits first, and the ten
  // decimals then show that rounding.
  EXPECT_EQ(formatFloat(0.1, 'f', 10, 32), "0.1000000015");
  EXPECT_EQ(formatFloat(2.0, 'E', 2), "2.00E+00");
  EXPECT_EQ(formatFloat(-1e-7, 'G', 3), "-1E-07");
}

// A list applies the verb to each element, so width and bad-verb markers appear once per element.
// Under %5d the width moves inside the marker, around the value. A string given for '*' is used up
// by BADWIDTH, and the 1 after it prints with no width.
TEST(Format, ListsAndBadVerbs) {
  std::vector<std::string> list{"a", "b c"};
  checkAll({
      {"%v", {list}, "[a b c]"},
      {"%q", {list}, "[\"a\" \"b c\"]"},
      {"%3s", {list}, "[  a b c]"},
      {"%#v", {list}, "[]string{\"a\", \"b c\"}"},
      {"%v", {std::vector<std::string>{}}, "[]"},
      {"%d", {list}, "[%!d(string=a) %!d(string=b c)]"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%5d", {"x"}, "%!d(string=    x)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%s", {5u}, "%!s(uint=5)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%d %s", {1}, "1 %!s(MISSING)"},
      {"%d", {1, "x", 2}, "1%!(EXTRA string=x, int=2)"},
      {"x", {Error()}, "x%!(EXTRA <nil>)"},
      {"%", {}, "%!(NOVERB)"},
      {"%*d", {"w", 1}, "%!(BADWIDTH)1"},
      {"%w", {"s"}, "%!w(string=s)"},
  });
}

// Without errorf, %w only prints the message. An empty Error is "<nil>" under %v but a bad-verb
// marker under %s and %w.
TEST(Format, Errors) {
  Error boom = newError("boom");
  checkAll({
      {"%v|%s|%q", {boom, boom, boom}, "boom|boom|\"boom\""},
      {"%6v|", {boom}, "  boom|"},
      {"%w", {boom}, "boom"},
      {"%d", {boom}, "%!d(error=boom)"},
      {"%v", {Error()}, "<nil>"},
      {"%s", {Error()}, "%!s(<nil>)"},
      {"%w", {Error()}, "%!w(<nil>)"},
  });
}

TEST(Errorf, WrapsTheFirstWrappedError) {
  Error base = newError("base");
  Error other = newError("other");

  Error e = errorf("ctx %d: %w", 3, base);
  EXPECT_EQ(e.message(), "ctx 3: base");
  EXPECT_TRUE(is(e, base));
  // is() has to follow two links here, from outer through e to base.
  Error outer = errorf("outer: %w", e);
  EXPECT_EQ(outer.message(), "outer: ctx 3: base");
  EXPECT_TRUE(is(outer, base));

  Error two = errorf("%w and %w", base, other);
  EXPECT_EQ(two.message(), "base and other");
  EXPECT_TRUE(is(two, base));

  // %v copies only the text, so the result has no cause even though its message equals that of
  // base.
  Error plain = errorf("%v", base);
  EXPECT_EQ(plain.message(), "base");
  EXPECT_FALSE(is(plain, base));
  EXPECT_EQ(plain.unwrap(), nullptr);

  // An empty Error is no cause: the marker goes into the message and unwrap() stays null.
  Error nilCause = errorf("x: %w", Error());
  EXPECT_EQ(nilCause.message(), "x: %!w(<nil>)");
  EXPECT_EQ(nilCause.unwrap(), nullptr);

  // A %w without an error does not wrap; the earlier %v does not count.
  Error notErr = errorf("%v %w %w", base, "s", other);
  EXPECT_EQ(notErr.message(), "base %!w(string=s) other");
  EXPECT_FALSE(is(notErr, base));
  EXPECT_TRUE(is(notErr, other));
}

// Nothing can be escaped inside single quotes, so a quote in the word closes them, adds the quote
// in double quotes and opens them again. An empty word needs '' or the shell would drop it, and
// "é" is quoted because its bytes lie outside the plain set.
TEST(ShellQuote, Table) {
  struct testCase {
    std::string word;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {"", "''"},
           {"auto_cache,reconnect", "auto_cache,reconnect"},
           {"t1@corvane.test:/", "t1@corvane.test:/"},
           {"/home/dev/mnt/my sites", "'/home/dev/mnt/my sites'"},
           {"it's", "'it'\"'\"'s'"},
           {"~/mnt", "'~/mnt'"},
           {"$(rm -rf x)", "'$(rm -rf x)'"},
           {"café", "'café'"},
       }) {
    EXPECT_EQ(shellQuote(c.word), c.want) << c.word;
  }
}

TEST(GoQuote, Table) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xff" "b", R"("a\xffb")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvi::base
