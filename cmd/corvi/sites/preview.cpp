#include "cmd/corvi/sites/preview.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/request/sitepath.h"

namespace corvi::sites {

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
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  core::envelope<siteTessaryPreviewResponse> answer;
  if (auto err = request::sitesJSON(env.ctx, *env.a, "GET", request::sitePath(siteID, "tessary"), std::nullopt, *sess,
                                    answer)) {
    return err;
  }
  return std::move(answer.Data);
}

base::Result<sitePreviewLinkResponse> requestSitePreviewLink(const core::commandEnv& env, const std::string& siteID,
                                                             const sitePreviewLinkOptions& options) {
  const std::string body = sitePreviewLinkBody(options);
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  std::string redirectPath = base::trimSpace(options.redirectPath);
  if (base::trimSpace(options.consumer) == "anonymous") {
    core::envelope<siteTessaryPreviewResponse> tessary;
    if (auto err = request::sitesJSON(env.ctx, *env.a, "GET", request::sitePath(siteID, "tessary"), std::nullopt, *sess,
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
  if (auto err = request::sitesJSON(env.ctx, *env.a, "POST", request::sitePath(siteID, "preview-handoff"), body, *sess,
                                    answer)) {
    return err;
  }
  return std::move(answer.Data);
}

}  // namespace corvi::sites
