#include "base/sha256.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace corvi::base::crypto::detail {

#if defined(__x86_64__)

namespace {

// The intrinsics are compiled for these functions only, so the rest of the
// program runs on any x86-64 CPU.
#define CORVI_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

alignas(16) constexpr std::uint32_t kSHA256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

bool cpuHasSHAInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  if ((c & bit_SSSE3) == 0 || (c & bit_SSE4_1) == 0) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_SHA) != 0;
}

// The state lives in two registers as the instructions want it: ABEF and
// CDGH, A in the highest lane.
struct shaState {
  __m128i abef;
  __m128i cdgh;
};

// Byte order of each 32-bit word reversed: the message is big-endian.
CORVI_SHA_TARGET inline __m128i wordSwap() { return _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL); }

CORVI_SHA_TARGET inline void hashBlocks(shaState& st, const unsigned char* p, std::size_t blocks) {
  const __m128i swap = wordSwap();
  __m128i abef = st.abef, cdgh = st.cdgh;
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abefStart = abef, cdghStart = cdgh;
    // w[i % 4] holds message words 4i..4i+3, each group computed from the
    // four before it while the rounds run.
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
      __m128i msg =
          _mm_add_epi32(w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kSHA256RoundConstants + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      if (i >= 3 && i < 15) {
        __m128i& next = w[(i + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[i & 3], w[(i + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, w[i & 3]);
      }
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0e));
      if (i >= 1 && i < 13) w[(i + 3) & 3] = _mm_sha256msg1_epu32(w[(i + 3) & 3], w[i & 3]);
    }
    abef = _mm_add_epi32(abef, abefStart);
    cdgh = _mm_add_epi32(cdgh, cdghStart);
  }
  st.abef = abef;
  st.cdgh = cdgh;
}

CORVI_SHA_TARGET void hashWithInstructions(std::string_view data, std::array<unsigned char, kSHA256Size>& out) {
  // H0..H7 of the standard, laid out as ABEF and CDGH.
  shaState st{_mm_set_epi32(0x6a09e667, static_cast<int>(0xbb67ae85), 0x510e527f, static_cast<int>(0x9b05688c)),
              _mm_set_epi32(0x3c6ef372, static_cast<int>(0xa54ff53a), 0x1f83d9ab, 0x5be0cd19)};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 64;
  hashBlocks(st, p, whole);

  // The rest, the 0x80 byte and the length in bits fill one block or two.
  alignas(16) unsigned char tail[128] = {};
  const std::size_t rest = data.size() % 64;
  if (rest > 0) std::memcpy(tail, p + whole * 64, rest);
  tail[rest] = 0x80;
  const std::size_t blocks = rest < 56 ? 1 : 2;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  hashBlocks(st, tail, blocks);

  // Back to ABCD and EFGH, each word big-endian.
  const __m128i feba = _mm_shuffle_epi32(st.abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(st.cdgh, 0xb1);
  const __m128i dcba = _mm_blend_epi16(feba, dchg, 0xf0);
  const __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
  const __m128i swap = wordSwap();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_shuffle_epi8(dcba, swap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16), _mm_shuffle_epi8(hgfe, swap));
}

#undef CORVI_SHA_TARGET

}  // namespace

bool sha256WithInstructions(std::string_view data, std::array<unsigned char, kSHA256Size>& out) {
  static const bool available = cpuHasSHAInstructions();
  if (!available) return false;
  hashWithInstructions(data, out);
  return true;
}

#else

bool sha256WithInstructions(std::string_view, std::array<unsigned char, kSHA256Size>&) { return false; }

#endif

}  // namespace corvi::base::crypto::detail
