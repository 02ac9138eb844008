/*
 * Works on path names purely as text. cleanPath makes one pass, building its output element by
 * element and backing up on "..". Joining and dirName end in it, whereas baseName and pathInDir
 * leave dots and inner slashes as written.
 */
#include "base/path.h"

namespace corvi::base {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  // `r` reads the input; `dotdot` is the length of output that ".." may not remove: the root
  // slash, or leading ".." elements. For "../..", the first sets it to 2, so the second is
  // appended and it becomes 5.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator that led to the removed element.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator goes before an element, never after, so no trailing slash is left; a lone
      // root slash already serves as one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPaths(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    // Doubled slashes are harmless here: "a/" and "/b/" make "a///b/", cleaned to "a/b".
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  return any ? cleanPath(joined) : std::string();
}

std::string joinPath(std::string_view a, std::string_view b) {
  return joinPaths({std::string(a), std::string(b)});
}

// Cuts after the last slash before cleaning, so "abc/" gives "abc" and a name without a slash
// gives ".".
std::string dirName(std::string_view path) {
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return cleanPath(path.substr(0, i));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // Only slashes were there, as empty input returned earlier.
  if (path.empty()) return "/";
  return std::string(path);
}

bool isAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string pathInDir(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string joined(dir);
  if (joined.back() != '/') joined.push_back('/');
  return joined.append(name);
}

}  // namespace corvi::base
