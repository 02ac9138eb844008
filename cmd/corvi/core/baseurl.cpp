#include "cmd/corvi/core/baseurl.h"

#include "base/text.h"
#include "base/url.h"

namespace corvi::core {

const base::Error& errHostRequired() {
  static const base::Error err = base::newError("host required; pass --host or login first");
  return err;
}

base::Result<std::string> normalizeBaseURL(std::string_view raw) {
  std::string trimmed = base::trimSpace(raw);
  if (trimmed.empty()) return errHostRequired();
  auto parsed = base::url::parse(trimmed);
  if (!parsed.ok()) return parsed.err();
  base::url::URL u = std::move(parsed.value());
  if (u.scheme != "http" && u.scheme != "https") return base::newError("host must use http or https");
  if (u.host.empty()) return base::newError("host must include a hostname");
  // The base URL is stored in config.json and printed back as it is, so a
  // password in it would sit there in the clear.
  if (u.user && u.user->passwordSet) {
    return base::newError("host must not include a password");
  }
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  u.rawQuery.clear();
  u.forceQuery = false;
  u.fragment.clear();
  u.rawFragment.clear();
  return u.string();
}

base::Result<std::string> endpointURL(std::string_view base, std::string_view ref) {
  if (base::hasPrefix(ref, "http://") || base::hasPrefix(ref, "https://")) return std::string(ref);
  auto baseURL = base::url::parse(base);
  if (!baseURL.ok()) return baseURL.err();
  auto refURL = base::url::parse(ref);
  if (!refURL.ok()) return refURL.err();
  return baseURL->resolveReference(*refURL).string();
}

base::Result<std::string> apiURL(std::string_view base, std::string_view ref) {
  auto target = endpointURL(base, ref);
  if (!target.ok()) return target.err();
  auto baseURL = base::url::parse(base);
  if (!baseURL.ok()) return baseURL.err();
  auto targetURL = base::url::parse(*target);
  if (!targetURL.ok()) return targetURL.err();
  if (targetURL->scheme != baseURL->scheme || targetURL->host != baseURL->host) {
    return base::newError("api target must stay on configured host");
  }
  return target;
}

}  // namespace corvi::core
