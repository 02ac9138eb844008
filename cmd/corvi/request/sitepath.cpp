/*
 * Builds the API path of a site and rejects paths whose dot segments would change the endpoint
 * when resolved.
 */
#include "cmd/corvi/request/sitepath.h"

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"

namespace corvi::request {

std::string sitePath(std::string_view siteID, std::string_view suffix) {
  std::size_t start = suffix.find_first_not_of('/');
  // A suffix that is empty or all slashes gives npos, and `substr(npos)` would throw.
  std::string_view rest = start == std::string_view::npos ? std::string_view() : suffix.substr(start);
  return "/api/v1/cms/sites/" + base::url::pathEscape(siteID) + "/" + std::string(rest);
}

base::Error requireNoDotSegments(std::string_view path) {
  // Dots in a query or fragment are not path segments, so they are cut off first.
  std::string_view pathPart = path.substr(0, path.find_first_of("?#"));
  for (const auto& segment : base::split(pathPart, "/")) {
    if (segment == "." || segment == "..") {
      return base::errorf("request path %q has a %q segment, which would leave the resource it names", pathPart,
                          segment);
    }
  }
  return base::Error();
}

}  // namespace corvi::request
