// Preview handoff links of a site and the rule for anonymous ones: the
// records, the checks and the request, free of command-tree types so that
// other front ends (the agent tool server) send the same request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/jsontime.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/call.h"

namespace corvi::sites {

// The preview request settings; blank values take their defaults.
struct sitePreviewLinkOptions {
  std::string mode{};
  std::string consumer{};
  std::string host{};
  std::string redirectPath{};
  std::string reviewWindow{};
};

struct sitePreviewLinkResponse {
  std::string URL{};
  base::OffsetTime ExpiresAt{};  // as the server wrote it, offset kept
  std::string Consumer{};
  std::string Mode{};
  std::string TargetHost{};
  std::string ReviewWindow{};
};

struct siteTessaryPreviewTarget {
  std::string TranslationKey{};
  std::string Locale{};
  std::string Title{};
  std::string Path{};
};

struct siteTessaryPreviewHandoff {
  std::optional<std::vector<siteTessaryPreviewTarget>> PublicTargets{};  // absent: null
};

// The part of a site's tessary document that preview links read.
struct siteTessaryPreviewResponse {
  siteTessaryPreviewHandoff PreviewHandoff{};
};

// The comparable form of a site-local path: trimmed, absolute URLs and
// blanks as "/", a leading "/" added when missing.
std::string normalizeSitePreviewPath(std::string_view path);

// Nil when `path` may open an anonymous link: it must equal (after
// normalising both) the path of one public target of the site.
base::Error validateAnonymousPreviewTarget(std::string_view path, const std::vector<siteTessaryPreviewTarget>& targets);

// The preview-handoff body: keys sorted, blanks replaced by the defaults,
// "host" only when given.
std::string sitePreviewLinkBody(const sitePreviewLinkOptions& options);

// The preview-handoff request with sitePreviewLinkBody.
base::Result<request::apiCall> sitePreviewLinkCall(std::string_view siteID, const sitePreviewLinkOptions& options);

// An anonymous link (the consumer, trimmed, is exactly "anonymous") is
// requested only after its path was found among the site's public targets,
// read from the tessary document first.
bool previewLinkNeedsPublicTarget(const sitePreviewLinkOptions& options);

// The public targets of a decoded tessary answer as the agent tools read
// them: under data.previewHandoff.publicTargets, each member as plain text
// (numbers and flags as their usual text, absent or null as "<nil>"); any
// other shape gives none.
std::vector<siteTessaryPreviewTarget> previewTargetsFromTessaryAnswer(const base::json::Value& answer);

// The site's public preview targets from its tessary document.
base::Result<siteTessaryPreviewResponse> fetchSitePreviewTargets(const core::commandEnv& env,
                                                                 const std::string& siteID);

// Requests a preview handoff link in the tenant session; an anonymous one
// only after its path was found among the site's public targets.
base::Result<sitePreviewLinkResponse> requestSitePreviewLink(const core::commandEnv& env, const std::string& siteID,
                                                             const sitePreviewLinkOptions& options);

}  // namespace corvi::sites

namespace corvi::sites {

CORVI_JSON_RECORD(sitePreviewLinkResponse, CORVI_JSON_FIELD(URL, "url"), CORVI_JSON_FIELD(ExpiresAt, "expiresAt"),
                  CORVI_JSON_FIELD(Consumer, "consumer"), CORVI_JSON_FIELD(Mode, "mode"),
                  CORVI_JSON_FIELD(TargetHost, "targetHost"), CORVI_JSON_FIELD(ReviewWindow, "reviewWindow"))
CORVI_JSON_RECORD(siteTessaryPreviewTarget, CORVI_JSON_FIELD(TranslationKey, "translationKey"),
                  CORVI_JSON_FIELD(Locale, "locale"), CORVI_JSON_FIELD(Title, "title"), CORVI_JSON_FIELD(Path, "path"))
CORVI_JSON_RECORD(siteTessaryPreviewHandoff, CORVI_JSON_FIELD(PublicTargets, "publicTargets"))
CORVI_JSON_RECORD(siteTessaryPreviewResponse, CORVI_JSON_FIELD(PreviewHandoff, "previewHandoff"))

}  // namespace corvi::sites
