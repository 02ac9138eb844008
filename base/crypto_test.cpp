/*
 * Checks hashing, random bytes and sealing by their results alone. Digests from both sha256 forms
 * are compared with fixed vectors, and the array form also with libcrypto over many lengths; the
 * hex helpers turn raw digests into text so that a mismatch can be read. Sealing is checked by a
 * round trip and then by inputs that aes256gcmOpen must refuse.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/dynlib.h"

namespace corvi::base::crypto {
namespace {

// The loop variable is unsigned on purpose: a byte such as 0xba held in a signed char would shift
// to a negative index. Here it gives 'b' and then 'a'.
std::string hex(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// Each digest from a context reused for the one before it, longer or
// shorter, on this thread and another.
TEST(CryptoTest, Sha256KnownVectors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // A failed ASSERT leaves just this lambda, so the run on the second thread still takes place
  // after a failure on the first.
  const auto check = [&cases] {
    for (const Case& c : cases) {
      auto d = sha256(c.in);
      ASSERT_TRUE(d.ok()) << d.err().message();
      EXPECT_EQ(hex(*d), c.want) << c.in.size();
      std::array<unsigned char, kSHA256Size> raw;
      // This form returns an Error, which converts to true when it holds a failure, so false is
      // success.
      ASSERT_FALSE(sha256(c.in, raw));
      EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())), c.want);
    }
  };
  check();
  std::thread other(check);
  other.join();
}

using digest = std::array<unsigned char, kSHA256Size>;

std::string hex(const digest& d) { return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())); }

// libcrypto, linked into this test only, as the independent reading.
std::string libcryptoSha256(std::string_view in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The text returned on failure cannot equal 64 hex digits, so a libcrypto failure fails the
  // comparison too.
  if (EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr) != 1) return "libcrypto failed";
  return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Every length from 0 to 300 (each side of where the padding and the bit
// length spill into another block) and a few large ones, of random bytes
// read from addresses of every alignment, against libcrypto.
TEST(CryptoTest, Sha256MatchesLibcrypto) {
  // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937_64 rng(20240601);
  // Room for the largest length at the largest offset, 10 MiB + 7 + 15. The size is also a
  // multiple of 8, so the last 8-byte copy ends exactly at the end.
  std::string buf(10 * 1024 * 1024 + 104, '\0');
  for (std::size_t i = 0; i < buf.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(buf.data() + i, &r, 8);
  }
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {4095u, 65536u, 1000003u, 10u * 1024 * 1024 + 7}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    // The start moves with the length: n = 17 reads from offset 1.
    const std::string_view in(buf.data() + n % 16, n);
    digest got{};
    Error err = sha256(in, got);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(hex(got), libcryptoSha256(in)) << n;
  }
}

TEST(CryptoTest, RandomBytesHasRequestedLength) {
  auto r = randomBytes(30);
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r->size(), 30u);
  auto none = randomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(CryptoTest, GcmRoundTripAndTamper) {
  const std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = aes256gcmSeal(key, nonce, "secret token", "profile");
  ASSERT_TRUE(sealed.ok()) << sealed.err().message();
  // 12 bytes of text and the 16-byte tag make 28.
  EXPECT_EQ(sealed->size(), std::string("secret token").size() + 16);

  auto opened = aes256gcmOpen(key, nonce, *sealed, "profile");
  ASSERT_TRUE(opened.ok()) << opened.err().message();
  EXPECT_EQ(*opened, "secret token");

  std::string tampered = *sealed;
  // The tag comes last, so this flips one bit of the tag and leaves the ciphertext as it was.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  auto bad = aes256gcmOpen(key, nonce, tampered, "profile");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().message(), "cipher: message authentication failed");
  // A refused input must not be mistaken for a libcrypto that could not be opened.
  EXPECT_FALSE(cannotLoadLibrary(bad.err()));

  // The additional data is authenticated too: the right key, nonce and bytes still fail under
  // another value.
  EXPECT_FALSE(aes256gcmOpen(key, nonce, *sealed, "other").ok());
  // Five bytes cannot even hold the tag.
  auto shortInput = aes256gcmOpen(key, nonce, "short", "profile");
  ASSERT_FALSE(shortInput.ok());
  EXPECT_EQ(shortInput.err().message(), "cipher: message authentication failed");
}

}  // namespace
}  // namespace corvi::base::crypto
