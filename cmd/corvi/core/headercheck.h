// The byte rules of header names and values that the HTTP client checks
// before anything is sent. Internal to the HTTP client.
#pragma once

#include <string_view>

namespace corvi::core::detail {

// httpguts.IsTokenRune over every byte: a header name or method.
bool isToken(std::string_view s);

// httpguts.ValidHeaderFieldValue: no control bytes but HTAB.
bool validHeaderValue(std::string_view v);

// textproto.TrimString.
std::string_view trimASCIISpace(std::string_view s);

}  // namespace corvi::core::detail
