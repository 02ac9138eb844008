// Slash-separated path names: Go's path.Clean, Join, Dir and Base, which on
// Unix are also filepath's. Pure text; nothing touches the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvi::base {

std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
// Non-empty elements joined by '/' and cleaned; "" when all are empty.
std::string joinPaths(const std::vector<std::string>& elems);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
bool isAbsPath(std::string_view path);

}  // namespace corvi::base
