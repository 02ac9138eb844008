// Go's strconv number and bool parsing with its error texts
// (`strconv.ParseInt: parsing "x": invalid syntax`).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvi::base {

// strconv.ParseInt(s, 0, bits): a base prefix ("0x", "0o", "0b", or a bare
// leading "0" for octal) picks the base; underscores may separate digits.
Result<std::int64_t> parseInt(std::string_view s, int bits = 64);
// strconv.ParseUint(s, 0, bits).
Result<std::uint64_t> parseUint(std::string_view s, int bits = 64);
// strconv.ParseFloat(s, 64): decimal and hexadecimal (with a 'p' exponent)
// forms, "inf", "infinity" and "nan" in any case; an underflow is no error.
Result<double> parseFloat(std::string_view s);
// strconv.ParseBool.
Result<bool> parseBool(std::string_view s);

}  // namespace corvi::base
