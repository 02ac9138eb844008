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

// json.NewDecoder(r).Decode(&out) over `text`.
template <class T>
Error unmarshalFirst(std::string_view text, T& out) {
  auto n = firstValueLength(text);
  if (!n.ok()) return n.err();
  return unmarshal(text.substr(0, *n), out);
}

}  // namespace corvi::base::json
