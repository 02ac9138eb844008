// Printing any value as JSON (only for .cpp files: pulls in base/json.h).
#pragma once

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

}  // namespace corvi::core
