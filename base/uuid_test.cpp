/*
 * Checks the UUID code against fixed inputs: the accepted and refused text forms, the variant
 * ranges, random generation and the canonical form. The parsing tests run each text through both
 * parse and isValid, so the two must agree on it. The random test goes the other way, from a fresh
 * value to text and back.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace corvi::base::uuid {
namespace {

TEST(UUID, ParseForms) {
  const char* want = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
  for (const char* in : {
           "f47ac10b-58cc-4372-a567-0e02b2c3d479",
           "F47AC10B-58CC-4372-A567-0E02B2C3D479",
           "urn:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479",
           "URN:UUID:F47AC10B-58cc-4372-a567-0e02b2c3d479",
           "{f47ac10b-58cc-4372-a567-0e02b2c3d479}",
           "f47ac10b58cc4372a5670e02b2c3d479",
       }) {
    auto u = parse(in);
    // ASSERT ends the test here on a failure, because the next line dereferences u.
    ASSERT_TRUE(u.ok()) << in << ": " << u.err().message();
    EXPECT_EQ(toString(*u), want) << in;
    EXPECT_TRUE(isValid(in));
  }
  // Byte 6 is 0x43, from "4372", so its high nibble gives version 4. Byte 8 is 0xa5, from "a567",
  // which lies in the RFC4122 range 0x80 to 0xbf.
  auto u = parse(want);
  EXPECT_EQ(u->version(), 4);
  EXPECT_EQ(u->variant(), Variant::RFC4122);
  EXPECT_EQ(variantString(u->variant()), "RFC4122");
  EXPECT_TRUE(parse("00000000-0000-0000-0000-000000000000")->isNil());
}

TEST(UUID, ParseErrors) {
  // The last case has the 45 characters of the urn form, so its length passes and only the prefix
  // fails.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid UUID length: 0"},
      {"abc", "invalid UUID length: 3"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d47", "invalid UUID length: 35"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d4791", "invalid UUID length: 37"},
      {"f47ac10bx58cc-4372-a567-0e02b2c3d479", "invalid UUID format"},
      {"g47ac10b-58cc-4372-a567-0e02b2c3d479", "invalid UUID format"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d47z", "invalid UUID format"},
      {"f47ac10b58cc4372a5670e02b2c3d47z", "invalid UUID format"},
      {"urx:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479", "invalid urn prefix: \"urx:uuid:\""},
  };
  for (const auto& [in, want] : cases) {
    auto u = parse(in);
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_EQ(u.err().message(), want);
    EXPECT_FALSE(isValid(in));
  }
}

TEST(UUID, Variants) {
  // Each variant is tested at both ends of its range of byte 8; the other bytes stay zero and must
  // not matter.
  const std::pair<unsigned, Variant> cases[] = {
      {0x00, Variant::Reserved}, {0x7f, Variant::Reserved}, {0x80, Variant::RFC4122},
      {0xbf, Variant::RFC4122},  {0xc0, Variant::Microsoft}, {0xdf, Variant::Microsoft},
      {0xe0, Variant::Future},   {0xff, Variant::Future},
  };
  for (const auto& [byte, want] : cases) {
    UUID u;
    u.bytes[8] = static_cast<std::uint8_t>(byte);
    EXPECT_EQ(u.variant(), want) << byte;
  }
}

TEST(UUID, NewRandom) {
  auto a = newRandom();
  auto b = newRandom();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->version(), 4);
  EXPECT_EQ(a->variant(), Variant::RFC4122);
  auto back = parse(a->string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *a);
}

TEST(UUIDCanonical, TrimsParsesAndRefusesNilUnlessAllowed) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(canonical(" 0F8FAD5B-D9CB-469F-A165-70867728950E\t"), id);
  EXPECT_EQ(canonical("{0f8fad5b-d9cb-469f-a165-70867728950e}"), id);
  EXPECT_EQ(canonical("0f8fad5bd9cb469fa16570867728950e"), id);
  EXPECT_EQ(canonical("nope"), std::nullopt);
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(canonical(nil), std::nullopt);
  EXPECT_EQ(canonical(nil, true), nil);
}

}  // namespace
}  // namespace corvi::base::uuid
