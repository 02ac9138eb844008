// The byte rules of header names and values that the HTTP client checks
// before anything is sent, and the Cookie header that carries a session.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmd/corvi/core/headers.h"

namespace corvi::core {

// True when Go's cookie parsing finds at least one cookie in the headers.
bool hasRequestCookie(const headerMap& header);

// Adds name=value to the Cookie header (joined to an existing value with
// "; "). A name or value that is not valid in a Cookie header is refused;
// the value (a session token) never appears in the error.
base::Error addCookie(headerMap& header, std::string_view name, std::string_view value);

}  // namespace corvi::core

// Internal to the HTTP client.
namespace corvi::core::detail {

// httpguts.IsTokenRune over every byte: a header name or method.
bool isToken(std::string_view s);

// httpguts.ValidHeaderFieldValue: no control bytes but HTAB.
bool validHeaderValue(std::string_view v);

// textproto.TrimString.
std::string_view trimASCIISpace(std::string_view s);

}  // namespace corvi::core::detail
