#include "base/uuid.h"

#include <cstring>

#include "base/crypto.h"
#include "base/dynlib.h"
#include "base/format.h"
#include "base/text.h"

namespace corvi::base::uuid {
namespace {

int hexValue(char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  if ('A' <= c && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits as one byte (google/uuid's xtob).
bool xtob(char hi, char lo, std::uint8_t& out) {
  int h = hexValue(hi), l = hexValue(lo);
  if (h < 0 || l < 0) return false;
  out = static_cast<std::uint8_t>(h << 4 | l);
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if ('A' <= x && x <= 'Z') x = static_cast<char>(x + 32);
    if ('A' <= y && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Error invalidFormat() { return newError("invalid UUID format"); }

}  // namespace

std::string UUID::string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

Variant UUID::variant() const {
  if ((bytes[8] & 0xc0) == 0x80) return Variant::RFC4122;
  if ((bytes[8] & 0xe0) == 0xc0) return Variant::Microsoft;
  if ((bytes[8] & 0xe0) == 0xe0) return Variant::Future;
  return Variant::Reserved;
}

std::string variantString(Variant v) {
  switch (v) {
    case Variant::RFC4122: return "RFC4122";
    case Variant::Reserved: return "Reserved";
    case Variant::Microsoft: return "Microsoft";
    case Variant::Future: return "Future";
    case Variant::Invalid: break;
  }
  return "BadVariant0";
}

Result<UUID> parse(std::string_view s) {
  UUID u;
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!equalFoldASCII(s.substr(0, 9), "urn:uuid:")) {
        return newError("invalid urn prefix: " + goQuote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      // As google/uuid: the enclosing characters themselves are not checked.
      s.remove_prefix(1);
      break;
    case 32:
      for (std::size_t i = 0; i < 16; ++i) {
        if (!xtob(s[i * 2], s[i * 2 + 1], u.bytes[i])) return invalidFormat();
      }
      return u;
    default:
      return newError("invalid UUID length: " + std::to_string(s.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return invalidFormat();
  static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) {
    if (!xtob(s[kOffsets[i]], s[kOffsets[i] + 1], u.bytes[i])) return invalidFormat();
  }
  return u;
}

bool isValid(std::string_view s) { return parse(s).ok(); }

Result<UUID> newRandom() {
  UUID u;
  auto random = crypto::randomBytes(u.bytes.size());
  if (!random.ok()) return cannotLoadLibrary(random.err()) ? random.err() : newError("uuid: random source failed");
  std::memcpy(u.bytes.data(), random->data(), u.bytes.size());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

std::optional<std::string> canonical(std::string_view s, bool allowNil) {
  auto id = parse(trimSpace(s));
  if (!id.ok() || (id->isNil() && !allowNil)) return std::nullopt;
  return id->string();
}

}  // namespace corvi::base::uuid
