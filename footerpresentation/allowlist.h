// The HTML and CSS allow-lists of footer templates, checked over an HTML5
// parse of the text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvi::footerpresentation {

enum class MarkerMode {
  Plain,   // template sources: the field marker attribute is refused
  Marker,  // output of a template run: marked fields are collected
};

// Checks every element and attribute of the HTML text. In marker mode the
// result maps each marked field name to the text shown for it; in plain
// mode it is empty. Every refusal is ErrInvalidPresentation().
base::Result<std::map<std::string, std::string>> inspect(std::string_view html, MarkerMode mode);

// Whether the value of a style attribute uses only allowed properties and values.
bool safeStyle(std::string_view value);

// Whether one CSS length token is within its unit's bound.
bool boundedCSSLength(std::string_view token, bool frAllowed, bool lineHeightMode);

// Whether the source holds an opening or closing html, head or body tag.
bool matchesDocumentStructure(std::string_view source);

}  // namespace corvi::footerpresentation
