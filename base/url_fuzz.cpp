// libFuzzer entry: arbitrary bytes as a URL, a query and escaped text, with
// every accessor run on what parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.h"

namespace {

void exercise(const corvi::base::url::URL& u) {
  (void)u.string();
  (void)u.redacted();
  (void)u.hostname();
  (void)u.port();
  (void)u.requestURI();
  (void)u.query();
  (void)u.resolveReference(u);
  (void)u.joinPath({"a", "../b/"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace url = corvi::base::url;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto u = url::parse(raw); u.ok()) {
    exercise(*u);
    if (auto base = url::parse("https://user:pw@example.com:8443/a/b/c?x=1#f"); base.ok()) {
      exercise(base->resolveReference(*u));
    }
  }
  if (auto u = url::parseRequestURI(raw); u.ok()) exercise(*u);
  (void)url::parseQuery(raw);
  (void)url::pathUnescape(raw);
  (void)url::queryUnescape(raw);
  (void)url::pathEscape(raw);
  (void)url::queryEscape(raw);
  return 0;
}
