#include "cmd/corvi/sites/preview.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/session/sitesession.h"
#include "cmd/corvi/session/tenant.h"
#include "cmd/corvi/sites/sitepath.h"

namespace corvi::sites {

namespace {

// Go's zero time.Time.
constexpr std::string_view zeroTimeText = "0001-01-01T00:00:00Z";

// The offset of an RFC 3339 text already known to parse: "Z" or "±hh:mm".
int rfc3339OffsetSeconds(std::string_view text) {
  if (text.size() < 6 || text.back() == 'Z' || text.back() == 'z') return 0;
  std::string_view zone = text.substr(text.size() - 6);
  if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return 0;
  int seconds = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 + ((zone[4] - '0') * 10 + (zone[5] - '0')) * 60;
  return zone[0] == '-' ? -seconds : seconds;
}

}  // namespace

std::string sitePreviewTime::text() const {
  if (!instant) return std::string(zeroTimeText);
  if (offsetSeconds == 0) return base::formatRFC3339Nano(*instant);
  // The wall clock of the original offset, then that offset instead of "Z".
  base::Time local{instant->unixSeconds + offsetSeconds, instant->nanos};
  std::string text = base::formatRFC3339Nano(local);
  text.pop_back();
  int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  return text + base::format("%s%02d:%02d", offsetSeconds < 0 ? "-" : "+", minutes / 60, minutes % 60);
}

std::string normalizeSitePreviewPath(std::string_view path) {
  std::string trimmed = base::trimSpace(path);
  if (trimmed.empty() || base::hasPrefix(trimmed, "http://") || base::hasPrefix(trimmed, "https://")) return "/";
  if (base::hasPrefix(trimmed, "/")) return trimmed;
  return "/" + trimmed;
}

base::Error validateAnonymousPreviewTarget(std::string_view path,
                                           const std::vector<siteTessaryPreviewTarget>& targets) {
  if (targets.empty()) {
    return base::newError("anonymous preview links require at least one public target from the site tessary");
  }
  const std::string wanted = normalizeSitePreviewPath(path);
  for (const auto& target : targets) {
    if (normalizeSitePreviewPath(target.Path) == wanted) return base::Error();
  }
  return base::errorf(
      "anonymous preview path %q is not a public site target; choose one of the tessary "
      "previewHandoff.publicTargets paths",
      wanted);
}

std::string sitePreviewLinkBody(const sitePreviewLinkOptions& options) {
  base::json::Value body{{"mode", core::firstNonEmpty(options.mode, "dev")},
                         {"consumer", core::firstNonEmpty(options.consumer, "authenticated")},
                         {"redirectPath", core::firstNonEmpty(options.redirectPath, "/")},
                         {"reviewWindow", core::firstNonEmpty(options.reviewWindow, "7d")}};
  std::string host = base::trimSpace(options.host);
  if (!host.empty()) body["host"] = host;
  return base::json::encode(body);
}

base::Result<siteTessaryPreviewResponse> fetchSitePreviewTargets(const core::commandEnv& env,
                                                                 const std::string& siteID) {
  auto sess = session::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  core::envelope<siteTessaryPreviewResponse> answer;
  if (auto err = session::sitesJSON(env.ctx, *env.a, "GET", session::sitePath(siteID, "tessary"), std::nullopt, *sess,
                                    answer)) {
    return err;
  }
  return std::move(answer.Data);
}

base::Result<sitePreviewLinkResponse> requestSitePreviewLink(const core::commandEnv& env, const std::string& siteID,
                                                             const sitePreviewLinkOptions& options) {
  const std::string body = sitePreviewLinkBody(options);
  auto sess = session::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  std::string redirectPath = base::trimSpace(options.redirectPath);
  if (base::trimSpace(options.consumer) == "anonymous") {
    core::envelope<siteTessaryPreviewResponse> tessary;
    if (auto err = session::sitesJSON(env.ctx, *env.a, "GET", session::sitePath(siteID, "tessary"), std::nullopt, *sess,
                                      tessary)) {
      return err;
    }
    const auto& targets = tessary.Data.PreviewHandoff.PublicTargets;
    if (auto err = validateAnonymousPreviewTarget(redirectPath.empty() ? "/" : redirectPath,
                                                  targets ? *targets : std::vector<siteTessaryPreviewTarget>{})) {
      return err;
    }
  }
  core::envelope<sitePreviewLinkResponse> answer;
  if (auto err = session::sitesJSON(env.ctx, *env.a, "POST", session::sitePath(siteID, "preview-handoff"), body, *sess,
                                    answer)) {
    return err;
  }
  return std::move(answer.Data);
}

}  // namespace corvi::sites

namespace corvi::base::json::detail {

Error Codec<sites::sitePreviewTime>::decode(Reader& r, sites::sitePreviewTime& out, DecodeContext&) {
  const char c = r.peek();
  if (c == 'n') {
    r.null();  // null leaves the time as it was, as Go does
    return Error();
  }
  if (c != '"') {
    r.skip();
    return newError("Time.UnmarshalJSON: input is not a JSON string");
  }
  std::string text = r.string();
  auto parsed = parseRFC3339Time(text);
  if (!parsed.ok()) return parsed.err();
  out.instant = *parsed;
  out.offsetSeconds = sites::rfc3339OffsetSeconds(text);
  return Error();
}

}  // namespace corvi::base::json::detail
