/*
 * Builds and sends the request for a preview handoff link, and holds an anonymous link to the
 * site's public targets. sitePreviewLinkBody fills in defaults and sitePreviewLinkCall puts the
 * body in a POST; requestSitePreviewLink sends it, but for an anonymous consumer first reads the
 * tessary document in the same session and validates the redirect path. fetchSitePreviewTargets
 * reads that document alone, and previewTargetsFromTessaryAnswer extracts the same target records
 * from untyped JSON.
 */
#include "cmd/corvi/sites/preview.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/request/sitepath.h"
#include "cmd/corvi/sites/calls.h"

namespace corvi::sites {

std::string normalizeSitePreviewPath(std::string_view path) {
  std::string trimmed = base::trimSpace(path);
  // The whole URL collapses to "/", its path included, so a full URL matches only a target whose
  // own path normalises to "/".
  if (trimmed.empty() || base::hasPrefix(trimmed, "http://") || base::hasPrefix(trimmed, "https://")) return "/";
  if (base::hasPrefix(trimmed, "/")) return trimmed;
  return "/" + trimmed;
}

base::Error validateAnonymousPreviewTarget(std::string_view path,
                                           const std::vector<siteTessaryPreviewTarget>& targets) {
  if (targets.empty()) {
    return base::newError("anonymous preview links require at least one public target from the site tessary");
  }
  // Normalising both sides lets "about" match a target "/about". Nothing else is evened out:
  // "/about/" and "/about" stay different.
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
  // These four keys are present in every body; empty options give "dev", "authenticated", "/" and
  // "7d". The host has no default, so it is added below only when not blank.
  base::json::Value body{{"mode", core::firstNonEmpty(options.mode, "dev")},
                         {"consumer", core::firstNonEmpty(options.consumer, "authenticated")},
                         {"redirectPath", core::firstNonEmpty(options.redirectPath, "/")},
                         {"reviewWindow", core::firstNonEmpty(options.reviewWindow, "7d")}};
  std::string host = base::trimSpace(options.host);
  if (!host.empty()) body["host"] = host;
  return base::json::encode(body);
}

base::Result<request::apiCall> sitePreviewLinkCall(std::string_view siteID, const sitePreviewLinkOptions& options) {
  return request::siteCall("POST", siteID, "preview-handoff", sitePreviewLinkBody(options));
}

bool previewLinkNeedsPublicTarget(const sitePreviewLinkOptions& options) {
  // A blank consumer gives false, in line with the "authenticated" default of the body.
  return base::trimSpace(options.consumer) == "anonymous";
}

namespace {

// A member's plain text, as the targets were always read.
std::string previewTargetText(const base::json::Value& object, const char* key) {
  auto it = object.find(key);
  // A target without a path thus gets "<nil>", which normalises to "/<nil>" and does not count as
  // the root path.
  if (it == object.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return base::formatFloatV(it->get<double>());
  return base::json::encode(*it);
}

}  // namespace

std::vector<siteTessaryPreviewTarget> previewTargetsFromTessaryAnswer(const base::json::Value& answer) {
  std::vector<siteTessaryPreviewTarget> targets;
  // Each level is tested for its type before the next lookup. A wrong shape ends in an empty list,
  // which validateAnonymousPreviewTarget refuses.
  if (!answer.is_object()) return targets;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return targets;
  auto handoff = data->find("previewHandoff");
  if (handoff == data->end() || !handoff->is_object()) return targets;
  auto list = handoff->find("publicTargets");
  if (list == handoff->end() || !list->is_array()) return targets;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    targets.push_back({previewTargetText(item, "translationKey"), previewTargetText(item, "locale"),
                       previewTargetText(item, "title"), previewTargetText(item, "path")});
  }
  return targets;
}

base::Result<siteTessaryPreviewResponse> fetchSitePreviewTargets(const core::commandEnv& env,
                                                                 const std::string& siteID) {
  auto call = siteStateCall(siteID, siteDocument::tessary);
  if (!call.ok()) return call.err();
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  core::envelope<siteTessaryPreviewResponse> answer;
  if (auto err = request::sitesJSON(env, call, *sess, answer)) return err;
  return std::move(answer.Data);
}

base::Result<sitePreviewLinkResponse> requestSitePreviewLink(const core::commandEnv& env, const std::string& siteID,
                                                             const sitePreviewLinkOptions& options) {
  // Built before the session, so a call that cannot be formed fails without preparing one.
  auto call = sitePreviewLinkCall(siteID, options);
  if (!call.ok()) return call.err();
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sess.err();
  std::string redirectPath = base::trimSpace(options.redirectPath);
  if (previewLinkNeedsPublicTarget(options)) {
    core::envelope<siteTessaryPreviewResponse> tessary;
    // A failed read or a refused path returns from this block, before the POST that asks for the
    // link.
    if (auto err = request::sitesJSON(env, siteStateCall(siteID, siteDocument::tessary), *sess, tessary)) return err;
    const auto& targets = tessary.Data.PreviewHandoff.PublicTargets;
    // A blank redirect path is checked as "/", the default the body uses. An unset target list is
    // passed as an empty one and so is refused.
    if (auto err = validateAnonymousPreviewTarget(redirectPath.empty() ? "/" : redirectPath,
                                                  targets ? *targets : std::vector<siteTessaryPreviewTarget>{})) {
      return err;
    }
  }
  core::envelope<sitePreviewLinkResponse> answer;
  if (auto err = request::sitesJSON(env, call, *sess, answer)) return err;
  return std::move(answer.Data);
}

}  // namespace corvi::sites
