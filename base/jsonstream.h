// Reading one JSON value from the front of a stream, as Go's json.Decoder
// does: what follows the value is never looked at.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace corvi::base::json {

// The bytes up to the end of the first value (white space before it
// included). Blank text gives "EOF", a value cut short "unexpected EOF",
// any other syntax error Go's text.
Result<std::size_t> firstValueLength(std::string_view text);

// json.NewDecoder(r).Decode(&out) over `text`; `read`, when given, takes
// firstValueLength's count once the value is whole.
template <class T>
Error unmarshalFirst(std::string_view text, T& out, DecodeOptions options = {}, std::size_t* read = nullptr) {
  auto n = firstValueLength(text);
  if (!n.ok()) return n.err();
  if (read != nullptr) *read = *n;
  // Finding its end checked the value's syntax.
  return detail::decodeChecked(text.substr(0, *n), out, options);
}

}  // namespace corvi::base::json
