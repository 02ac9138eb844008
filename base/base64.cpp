/*
 * Turns bytes into base64 text and back for the four encodings, which differ only in the alphabet
 * and in whether '=' fills up the last group. encode() works in groups of three bytes, while
 * decode() picks the reverse map and calls decodeQuantum() once per group of four symbols. Those
 * calls share the read position, the output string and the done flag, so each goes on where the
 * last one stopped.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace corvi::base::base64 {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

bool isURL(Encoding enc) { return enc == Encoding::URL || enc == Encoding::RawURL; }
bool isPadded(Encoding enc) { return enc == Encoding::Std || enc == Encoding::URL; }

std::array<std::uint8_t, 256> makeDecodeMap(std::string_view alphabet) {
  std::array<std::uint8_t, 256> map{};
  map.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}

Error corruptInput(std::size_t offset) {
  return newError("illegal base64 data at input byte " + std::to_string(offset));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Go's decodeQuantum: decodes up to four symbols starting at si, skipping
// newlines, and appends the bytes. Returns the error, if any; `done` is set
// at the end of input or after padding.
Error decodeQuantum(std::string_view src, std::size_t& si, bool padded,
                    const std::array<std::uint8_t, 256>& map, std::string& dst, bool& done) {
  std::uint8_t dbuf[4] = {0, 0, 0, 0};
  std::size_t dlen = 4;
  Error trailing;
  for (std::size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return Error();
      }
      // One symbol carries just six bits, too few for a byte, so a lone one is refused in raw
      // input too. In "AAAAA" the second round ends with si at 5 and j at 1, giving offset 4.
      if (j == 1 || padded) return corruptInput(si - j);
      dlen = j;
      done = true;
      break;
    }
    char in = src[si++];
    std::uint8_t out = map[static_cast<unsigned char>(in)];
    if (out != kInvalid) {
      dbuf[j] = out;
      continue;
    }
    if (isNewline(in)) {
      // A newline must not use up a slot, so this undoes the loop's ++j; at j == 0 the unsigned
      // value wraps round and comes back to 0.
      --j;
      continue;
    }
    if (!padded || in != '=') return corruptInput(si - 1);
    // Padding: only after two or three symbols, and "==" after two.
    if (j < 2) return corruptInput(si - 1);
    if (j == 2) {
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si == src.size()) return corruptInput(src.size());
      if (src[si] != '=') return corruptInput(si - 1);
      ++si;
    }
    while (si < src.size() && isNewline(src[si])) ++si;
    // Input after the padding is an error, yet the decoded bytes are still appended below;
    // decode() then drops them by returning the error.
    if (si < src.size()) trailing = corruptInput(si);
    dlen = j;
    done = true;
    break;
  }
  std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                      std::uint32_t{dbuf[2]} << 6 | std::uint32_t{dbuf[3]};
  const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                         static_cast<char>(val)};
  // dlen is 2 to 4 here, so one to three bytes are added: "Zh==" gives 25 and 33, whose top eight
  // bits are 102, 'f', and the spare low bits are ignored.
  dst.append(bytes, dlen - 1);
  return trailing;
}

}  // namespace

std::string encode(Encoding enc, std::string_view data) {
  std::string_view alphabet = isURL(enc) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return std::uint32_t{static_cast<unsigned char>(data[k])}; };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 0x3f];
    out += alphabet[v >> 12 & 0x3f];
    out += alphabet[v >> 6 & 0x3f];
    out += alphabet[v & 0x3f];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The missing low bytes count as zero: fb ff makes 0xfbff00, whose sextets 62, 63 and 60 give
  // "+/8", plus one '=' if padded.
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18 & 0x3f];
  out += alphabet[v >> 12 & 0x3f];
  if (rest == 2) out += alphabet[v >> 6 & 0x3f];
  if (isPadded(enc)) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Result<std::string> decode(Encoding enc, std::string_view text) {
  static const auto stdMap = makeDecodeMap(kStdAlphabet);
  static const auto urlMap = makeDecodeMap(kURLAlphabet);
  const auto& map = isURL(enc) ? urlMap : stdMap;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  bool done = false;
  while (si < text.size() && !done) {
    if (Error err = decodeQuantum(text, si, isPadded(enc), map, out, done)) return err;
  }
  return out;
}

}  // namespace corvi::base::base64
