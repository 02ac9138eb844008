// Printing any value as JSON (only for .cpp files: pulls in base/json.h).
#pragma once

#include <type_traits>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

namespace corvi::core {

// Two-space indent, sorted map keys, HTML-safe strings, one final line feed.
template <class T>
base::Error writeJSON(base::Writer& w, const T& value) {
  auto text = base::json::marshalIndent(value, "  ");
  if (!text.ok()) return text.err();
  return w.write(*text + "\n");
}

// With --json the value as JSON; otherwise what `print` writes. `print`
// returns an error or nothing.
template <class T, class Print>
base::Error writeJSONOr(base::Writer& w, bool json, const T& value, Print&& print) {
  if (json) return writeJSON(w, value);
  if constexpr (std::is_void_v<std::invoke_result_t<Print>>) {
    print();
    return base::Error();
  } else {
    return print();
  }
}

}  // namespace corvi::core
