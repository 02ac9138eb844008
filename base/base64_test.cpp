/*
 * Checks the four encodings against fixed text pairs in both directions, then the decoder's
 * verdict and reported offset for good and bad input. The decode tests are tables of an input and
 * an offset, where -1 stands for accepted, and they compare the whole error message, so a change
 * of its wording or of the offset count fails them.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace corvi::base::base64 {
namespace {

TEST(Base64, EncodeAllAlphabets) {
  struct Case {
    std::string in;
    const char* std;
    const char* rawStd;
    const char* url;
    const char* rawURL;
  };
  // The lengths one to six reach each remainder modulo three twice, and fb ff yields the symbols
  // 62 and 63, where the two alphabets differ.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {std::string("\x00\x10\x83", 3), "ABCD", "ABCD", "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeStd(c.in), c.std);
    EXPECT_EQ(encodeRawStd(c.in), c.rawStd);
    EXPECT_EQ(encodeURL(c.in), c.url);
    EXPECT_EQ(encodeRawURL(c.in), c.rawURL);
    EXPECT_EQ(*decodeStd(c.std), c.in);
    EXPECT_EQ(*decodeRawStd(c.rawStd), c.in);
    EXPECT_EQ(*decodeURL(c.url), c.in);
    EXPECT_EQ(*decodeRawURL(c.rawURL), c.in);
  }
}

TEST(Base64, DecodeStdLikeGo) {
  // Input and the offset Go reports, or -1 when Go accepts it.
  const std::pair<const char*, int> cases[] = {
      {"", -1},
      {"\n", -1},
      {"YW\nJj\r\nZA==\n", -1},
      {"Zh==", -1},  // non-zero trailing bits are accepted
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"AA=A", 2},
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAAAA", 4},
      {"AAAAAA", 4},
      {"A=", 1},
      {"A==", 1},
      {"AA=", 3},
      {"AA==", -1},
      {"AAA=", -1},
      {"AAAA", -1},
      {"AAAAAA=", 7},
      {"YWJjZA=====", 8},
      {"A!\n", 1},
      {"A=\n", 1},
      {"AA=\n=", -1},
      {"AAA", 0},
      {"Zm9v YmFy", 4},
      {"Zm9v-_==", 4},
      {"Zm8=\n", -1},
  };
  for (const auto& [in, offset] : cases) {
    auto r = decodeStd(in);
    if (offset < 0) {
      EXPECT_TRUE(r.ok()) << in << ": " << r.err().message();
    } else {
      ASSERT_FALSE(r.ok()) << in;
      EXPECT_EQ(r.err().message(), "illegal base64 data at input byte " + std::to_string(offset))
          << in;
    }
  }
  // The table only checks acceptance, so the bytes are compared here: newlines inside and between
  // groups leave "abcd" whole, and the spare low bits of 'h' do not reach the 'f'.
  EXPECT_EQ(*decodeStd("YW\nJj\r\nZA==\n"), "abcd");
  EXPECT_EQ(*decodeStd("Zh=="), "f");
}

// In raw encodings '=' is a stray byte like any other, hence offset 2 for "Zg==", and a single
// left-over symbol fails at its own position, as in "Zm9vY" at 4.
TEST(Base64, DecodeRawLikeGo) {
  const std::pair<const char*, int> cases[] = {
      {"Zg", -1}, {"Zm8", -1}, {"Z", 0}, {"Zm9vY", 4}, {"Zg==", 2}, {"-_8", -1}, {"+/8", 0},
  };
  for (const auto& [in, offset] : cases) {
    auto r = decodeRawURL(in);
    if (offset < 0) {
      EXPECT_TRUE(r.ok()) << in << ": " << r.err().message();
    } else {
      ASSERT_FALSE(r.ok()) << in;
      EXPECT_EQ(r.err().message(), "illegal base64 data at input byte " + std::to_string(offset))
          << in;
    }
  }
  EXPECT_EQ(*decodeRawStd("+/8"), "\xfb\xff");
  EXPECT_FALSE(decodeRawStd("-_8").ok());
}

}  // namespace
}  // namespace corvi::base::base64
