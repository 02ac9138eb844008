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
// `name` inside the directory `dir` as the kernel finds it: joined with one
// '/' and never cleaned, so "lnk/.." stays the parent of the link's target
// ("lnk/../config.json", never "config.json").
std::string pathInDir(std::string_view dir, std::string_view name);

}  // namespace corvi::base
