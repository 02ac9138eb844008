/*
 * Sends single requests to the site API under a session cookie, as JSON, as a binary transfer or
 * as a multipart image upload. Each of these refuses a bad path first, gets its cookie from
 * newSessionRequest and turns a status of 400 or above into an httpStatusError. JSON callers bring
 * their session, while the other two prepare it from the command environment. Binary transfers
 * send their request themselves because they attach a body sink to it; the others go through
 * sendSessionRequest.
 */
#include "cmd/corvi/request/exchange.h"

#include "base/crypto.h"
#include "base/dynlib.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/url.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/request/runner.h"

namespace corvi::request {

base::Result<core::httpRequest> newSessionRequest(const base::Context& ctx, std::string_view method,
                                                  std::string_view url, std::string_view cookieName,
                                                  std::string_view token, core::headerMap headers,
                                                  core::requestBody body) {
  auto req = core::newHTTPRequest(ctx, method, url, std::move(body));
  if (!req.ok()) return req.err();
  // The assignment replaces the whole map, so the cookie must be added after it; in the other
  // order the cookie would be lost.
  req->header = std::move(headers);
  if (auto err = core::addCookie(req->header, core::firstNonEmpty(cookieName, defaultSessionCookieName), token)) {
    return err;
  }
  return req;
}

base::Result<core::httpResponse> sendSessionRequest(const base::Context& ctx, const core::httpClient& client,
                                                    std::string_view method, std::string_view url,
                                                    std::string_view cookieName, std::string_view token,
                                                    core::headerMap headers, core::requestBody body,
                                                    core::progressMeter* progress) {
  auto req = newSessionRequest(ctx, method, url, cookieName, token, std::move(headers), std::move(body));
  if (!req.ok()) return req.err();
  req->progress = progress;
  auto resp = client.send(*req);
  if (!resp.ok()) return resp.err();
  // A body that broke off counts as a failure whatever the status. Callers test the status only
  // afterwards, so an interrupted 404 surfaces as the read error and not as an httpStatusError.
  if (resp->bodyErr) return resp->bodyErr;
  return resp;
}

// Does not look at whether the status is an error; callers test for 400 or above first. The body
// is used twice, decoded for its meta and kept raw.
base::Error httpStatusErrorOf(const core::httpResponse& resp) {
  return core::newHTTPStatusError(resp.statusCode, core::decodeResponseMeta(resp.body), resp.body);
}

namespace {

// apiURL of a site-relative path, dot segments refused first.
base::Result<std::string> siteRequestURL(const std::string& baseURL, std::string_view path) {
  // Checked on the path as the caller gave it, before it is joined to the base URL:
  // "/api/v1/cms/sites/../build" is refused here, so nothing is sent for it.
  if (auto err = requireNoDotSegments(path)) return err;
  return core::apiURL(baseURL, path);
}

}  // namespace

base::Result<siteJSONAnswer> sitesJSONExchange(const base::Context& ctx, core::app& a, std::string_view method,
                                               std::string_view path, const core::requestBody& body,
                                               const resourceSessionContext& session) {
  auto url = siteRequestURL(session.baseURL, path);
  if (!url.ok()) return url.err();
  core::headerMap headers{{"Accept", {"application/json"}}};
  // Presence counts, not length: an empty string is still a body and gets the header, std::nullopt
  // does not.
  if (body) headers["Content-Type"] = {"application/json"};
  auto resp = sendSessionRequest(ctx, a.httpClient, method, *url, session.cookieName, session.token,
                                 std::move(headers), body);
  if (!resp.ok()) return resp.err();
  // Only 400 and above are errors, so a 304 would come back as an answer with its body and ETag.
  if (resp->statusCode >= 400) return httpStatusErrorOf(*resp);
  return siteJSONAnswer{std::move(resp->body), resp->headerValue("ETag")};
}

namespace {

// Steps run in the order session, URL, request, send, and a failure returns at once. Until an
// answer exists the header map is empty; after that it comes back beside errors too. With a null
// sink the body is collected in the answer.
siteBinaryAnswer sendSiteBinaryRequest(const core::commandEnv& env, std::string_view method, std::string_view path,
                                       std::string_view accept, core::requestBody body, core::bodySinkFunc sink,
                                       const core::progressLabel& progress) {
  const base::Context& ctx = env.ctx;
  core::app& a = *env.a;
  auto session = prepareResourceSession(env);
  if (!session.ok()) return {"", {}, session.err()};
  auto url = siteRequestURL(session->baseURL, path);
  if (!url.ok()) return {"", {}, url.err()};
  // A blank accept, such as two spaces, falls back to the default list.
  core::headerMap headers{{"Accept", {core::firstNonEmpty(accept, defaultSiteBinaryAccept)}}};
  if (body) headers["Content-Type"] = {"application/zip"};
  auto req = newSessionRequest(ctx, method, *url, session->cookieName, session->token, std::move(headers),
                               std::move(body));
  if (!req.ok()) return {"", {}, req.err()};
  // Sink and meter have to be attached before send, which is where the transfer happens.
  req->bodySink = std::move(sink);
  core::progressScope view(a, progress);
  view.watch(*req);
  auto resp = a.httpClient.send(*req);
  view.end();
  if (!resp.ok()) return {"", {}, resp.err()};
  // Tested before the status, as in sendSessionRequest, so a broken transfer is reported as such
  // even for an error status.
  if (resp->bodyErr) return {"", std::move(resp->header), resp->bodyErr};
  if (resp->statusCode >= 400) {
    base::Error err = httpStatusErrorOf(*resp);
    return {"", std::move(resp->header), err};
  }
  return {std::move(resp->body), std::move(resp->header), base::Error()};
}

}  // namespace

siteBinaryAnswer runSiteBinaryRequestWithHeaders(const core::commandEnv& env, std::string_view method,
                                                 std::string_view path, std::string_view accept,
                                                 core::requestBody body, const core::progressLabel& progress) {
  return sendSiteBinaryRequest(env, method, path, accept, std::move(body), nullptr, progress);
}

// The sink decides, once the status is known, whether the body goes straight into the file or
// stays in memory. The flag it sets tells the code after the request which of the two happened,
// and so how to finish the save.
siteBinaryAnswer saveSiteBinaryResponse(const core::commandEnv& env, std::string_view method, std::string_view path,
                                        std::string_view accept, const std::string& savePath,
                                        base::ExistingFileMode existing, base::SpecialFileTarget special) {
  // Opened before the download is asked for: a target that can never take
  // it fails with nothing sent.
  core::saveFile file(*env.a);
  if (auto err = openSaveFile(file, savePath, existing, special)) return {"", {}, err};
  bool streamed = false;
  // Captures by reference, so the copy handed to the request still sets this function's flag and
  // writes to this file. It must not be called after this function returns.
  auto sink = [&](const core::httpResponse& head) -> base::Result<base::Writer*> {
    if (head.statusCode >= 400) return static_cast<base::Writer*>(nullptr);  // held for its error
    streamed = true;
    return static_cast<base::Writer*>(&file);
  };
  // A save shown on a terminal needs no meter beside it.
  const core::progressLabel progress{.download = file.toTerminal() ? "" : savePath, .downloadFd = file.fd()};
  siteBinaryAnswer answer = sendSiteBinaryRequest(env, method, path, accept, std::nullopt, sink, progress);
  // Leaves without commit, so the target is not replaced, and saved stays 0.
  if (answer.err) return answer;
  // The size must be taken before the body is cleared below. If the sink was not used, the answer
  // is still in memory and is written out in one go.
  answer.saved = streamed ? file.size() : static_cast<std::int64_t>(answer.body.size());
  answer.err = streamed ? file.commit() : writeSaveFile(file, answer.body);
  answer.body.clear();
  return answer;
}

namespace {

// Go's mime/multipart randomBoundary: 30 random bytes in lower-case hex.
base::Result<std::string> randomBoundary() {
  auto bytes = base::crypto::randomBytes(30);
  if (!bytes.ok()) {
    // A library that cannot be loaded keeps its own error; other failures get one fixed message.
    if (base::cannotLoadLibrary(bytes.err())) return bytes.err();
    return base::newError("multipart: cannot read random boundary");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : *bytes) {
    // High half first: the byte 0xA7 gives 10 and 7, hence "a7". Thirty bytes make 60 characters.
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

// Backslashes are doubled first. In the other order the backslash put before a quote would itself
// be doubled, and the quote would end the filename early.
std::string escapeQuotes(std::string_view s) {
  return base::replaceAll(base::replaceAll(s, "\\", "\\\\"), "\"", "\\\"");
}

}  // namespace

base::Result<multipartBody> buildImageMultipartBody(std::string_view inputFile, std::string_view content) {
  auto boundary = randomBoundary();
  if (!boundary.ok()) return boundary.err();
  std::string body = "--" + *boundary + "\r\n";
  // Only the last path component is sent, so local directory names stay out of the request; "-" is
  // kept as it is.
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + escapeQuotes(base::baseName(inputFile)) +
          "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(content);
  // The leading line break belongs to the closing delimiter and not to the file, so content ends
  // exactly where its bytes do.
  body += "\r\n--" + *boundary + "--\r\n";
  return multipartBody{std::move(boundary.value()), std::move(body)};
}

// Session and path are settled before the input is read, so a refused path does not consume
// standard input. The input is read before anything is uploaded, so a missing file sends nothing.
base::Error runSiteImageMultipartRequest(const core::commandEnv& env, std::string_view method, std::string_view path,
                                         const std::string& inputFile, std::string_view ifMatch, bool raw) {
  const base::Context& ctx = env.ctx;
  core::app& a = *env.a;
  auto session = prepareResourceSession(env);
  if (!session.ok()) return session.err();
  auto url = siteRequestURL(session->baseURL, path);
  if (!url.ok()) return url.err();
  auto content = core::readBodyFile(a, inputFile, core::maxBinaryBodyBytes);
  if (!content.ok()) return content.err();
  auto multipart = buildImageMultipartBody(inputFile, *content);
  std::string().swap(*content);  // the upload holds its bytes once, inside the multipart body
  if (!multipart.ok()) return multipart.err();

  core::headerMap headers{{"Accept", {"application/json"}}, {"Content-Type", {multipart->contentType()}}};
  std::string match = base::trimSpace(ifMatch);
  // Trimming only decides whether a value was given; the header carries the caller's text with its
  // spaces.
  if (!match.empty()) headers["If-Match"] = {std::string(ifMatch)};
  core::progressScope view(a, {.upload = uploadProgressName(inputFile)});
  auto resp = sendSessionRequest(ctx, a.httpClient, method, *url, session->cookieName, session->token,
                                 std::move(headers), std::move(multipart->body), view.meter());
  view.end();
  if (!resp.ok()) return resp.err();
  // Comes before both kinds of output, so an error answer prints nothing here, even with raw.
  if (resp->statusCode >= 400) return httpStatusErrorOf(*resp);
  if (raw) return a.out->write(resp->body);
  if (auto err = a.out->write(base::format("Status: %s\n", resp->status))) return err;
  // Trimmed for display, unlike the ETag that sitesJSONExchange returns as sent.
  std::string etag = base::trimSpace(resp->headerValue("ETag"));
  if (!etag.empty()) return a.out->write(base::format("ETag: %s\n", etag));
  return base::Error();
}

}  // namespace corvi::request
