// Requests to the tenant API with a resolved tenant session, without the
// envelope client: JSON with its entity tag, raw file bytes and the multipart
// image upload. Most command families stand on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/progress.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/call.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/request/sitepath.h"

namespace corvi::request {

// A request carrying the session cookie (blank name: "corvane-token"); a
// cookie name or token that cannot travel in a Cookie header is refused.
base::Result<core::httpRequest> newSessionRequest(const base::Context& ctx, std::string_view method,
                                                  std::string_view url, std::string_view cookieName,
                                                  std::string_view token, core::headerMap headers,
                                                  core::requestBody body = {});

// One request with the session cookie (blank name: "corvane-token") through
// `client`, sent once; the answer is read whole. Any status is handed back.
// A meter (core::progressScope) is fed with its transfer.
base::Result<core::httpResponse> sendSessionRequest(const base::Context& ctx, const core::httpClient& client,
                                                    std::string_view method, std::string_view url,
                                                    std::string_view cookieName, std::string_view token,
                                                    core::headerMap headers, core::requestBody body = {},
                                                    core::progressMeter* progress = nullptr);

// The httpStatusError of an answer with status 400 or above.
base::Error httpStatusErrorOf(const core::httpResponse& resp);

// The JSON exchange under sitesJSONWithETag, before decoding: the answer
// body and ETag of a status below 400.
struct siteJSONAnswer {
  std::string body;
  std::string etag;
};
base::Result<siteJSONAnswer> sitesJSONExchange(const base::Context& ctx, core::app& a, std::string_view method,
                                               std::string_view path, const core::requestBody& body,
                                               const resourceSessionContext& session);

// A non-blank answer is decoded into `target` (untouched otherwise, and on
// any failure); the result is the answer's ETag header as sent.
template <class T>
base::Result<std::string> sitesJSONWithETag(const base::Context& ctx, core::app& a, std::string_view method,
                                            std::string_view path, const core::requestBody& body,
                                            const resourceSessionContext& session, T& target) {
  auto answer = sitesJSONExchange(ctx, a, method, path, body, session);
  if (!answer.ok()) return answer.err();
  if (!base::trimSpace(answer->body).empty()) {
    if (auto err = base::json::unmarshal(answer->body, target)) return err;
  }
  return answer->etag;
}

template <class T>
base::Error sitesJSON(const base::Context& ctx, core::app& a, std::string_view method, std::string_view path,
                      const core::requestBody& body, const resourceSessionContext& session, T& target) {
  return sitesJSONWithETag(ctx, a, method, path, body, session, target).err();
}

// A family's call sent by a command in the tenant session; a refused call
// sends nothing.
template <class T>
base::Error sitesJSON(const core::commandEnv& env, const base::Result<apiCall>& call,
                      const resourceSessionContext& session, T& target) {
  if (!call.ok()) return call.err();
  return sitesJSON(env.ctx, *env.a, call->method, call->path, call->body, session, target);
}

// A file or archive transfer. The headers come back also beside a read
// failure and an httpStatusError.
struct siteBinaryAnswer {
  std::string body;
  core::headerMap header;
  base::Error err;
  std::int64_t saved = 0;  // bytes written by saveSiteBinaryResponse
};
inline constexpr std::string_view defaultSiteBinaryAccept = "application/octet-stream, image/*, application/json";
// `progress` names the files for the transfer meter: the body's, the
// answer's when the caller saves it.
siteBinaryAnswer runSiteBinaryRequestWithHeaders(const core::commandEnv& env, std::string_view method,
                                                 std::string_view path, std::string_view accept,
                                                 core::requestBody body, const core::progressLabel& progress = {});
// The same request for a download: a successful answer streams into the
// file at `savePath` (openSaveFile's rules, `existing` included, opened
// before the request) and takes its place only once it arrived whole, so a
// broken transfer leaves an earlier file as it was. The answer's `body`
// stays empty unless it is an error's.
siteBinaryAnswer saveSiteBinaryResponse(const core::commandEnv& env, std::string_view method, std::string_view path,
                                        std::string_view accept, const std::string& savePath,
                                        base::ExistingFileMode existing,
                                        base::SpecialFileTarget special = base::SpecialFileTarget::WriteInto);

// Uploads one file ("-": standard input) as the multipart part "file".
// With `raw` the answer body is copied to standard output, else its status
// line and ETag are printed.
base::Error runSiteImageMultipartRequest(const core::commandEnv& env, std::string_view method, std::string_view path,
                                         const std::string& inputFile, std::string_view ifMatch, bool raw);

// The multipart/form-data body of the image upload: one part named "file".
struct multipartBody {
  std::string boundary;
  std::string body;
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
};
base::Result<multipartBody> buildImageMultipartBody(std::string_view inputFile, std::string_view content);
}  // namespace corvi::request
