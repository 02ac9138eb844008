// HTTP header maps as requests and answers carry them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvi::core {

// Header names in canonical form to their values, in entry order.
using headerMap = std::map<std::string, std::vector<std::string>>;

// "Name: value" lines into a map; a malformed line is refused.
base::Result<headerMap> parseHeaders(const std::vector<std::string>& entries);
std::string canonicalHeaderKey(std::string_view name);
// A byte an HTTP token (a header or cookie name, RFC 7230) may hold.
bool isTokenChar(unsigned char c);

}  // namespace corvi::core
