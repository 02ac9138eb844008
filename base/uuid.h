// UUIDs as google/uuid reads and writes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvi::base::uuid {

enum class Variant { Invalid, RFC4122, Reserved, Microsoft, Future };

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  std::string string() const;
  // The version nibble (4 for a random UUID).
  int version() const { return bytes[6] >> 4; }
  Variant variant() const;
  bool isNil() const { return bytes == std::array<std::uint8_t, 16>{}; }

  friend bool operator==(const UUID&, const UUID&) = default;
};

// uuid.Parse: the 36-character form, with a "urn:uuid:" prefix (any case),
// inside braces, or as 32 hex digits. Errors: "invalid UUID length: N",
// "invalid UUID format", `invalid urn prefix: "..."`.
Result<UUID> parse(std::string_view s);
// A UUID as someone typed it: trimmed, parsed and in canonical lower-case
// form; nullopt when it does not parse, or is nil and `allowNil` is false.
std::optional<std::string> canonical(std::string_view s, bool allowNil = false);
// True when parse accepts s.
bool isValid(std::string_view s);
// A version 4 UUID from the system's cryptographic random source.
Result<UUID> newRandom();

inline std::string toString(const UUID& u) { return u.string(); }
// Variant.String: "RFC4122", "Reserved", "Microsoft", "Future".
std::string variantString(Variant v);

}  // namespace corvi::base::uuid
