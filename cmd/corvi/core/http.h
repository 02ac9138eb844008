// The one HTTP client of the program (Go's http.Client over libcurl): every
// request to a server leaves through it, so the CSRF rule, the redirect
// rules, the proxy choice and the time-out hold everywhere.
//
//   auto req = newHTTPRequest(ctx, "POST", url, std::move(body));
//   req->header["Accept"] = {"application/json"};
//   if (auto err = addCookie(req->header, cookieName, token)) return err;
//   auto resp = a.httpClient.send(*req);        // follows up to 10 redirects
//   if (!resp.ok()) return resp.err();          // `Post "URL": cause`
//   if (resp->bodyErr) return resp->bodyErr;    // the body could not be read whole
//
// Bodies held in memory are bounded (after gzip is undone); a body that may
// be large is handed to a writer as it arrives (httpRequest::bodySink).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/url.h"
#include "cmd/corvi/core/headercheck.h"
#include "cmd/corvi/core/headers.h"
#include "cmd/corvi/core/loopback.h"

namespace corvi::core {

using envLookup = std::function<std::string(std::string_view name)>;

// What a body held in memory may grow to unless the client or the request
// sets another bound; past it the request fails with bodyTooLargeError.
inline constexpr std::int64_t defaultMaxBodyBytes = std::int64_t{256} << 20;

struct httpResponse;
class progressMeter;

// A request body, immutable and shared by the copies of its request (the
// redirect loop, the CSRF layer, a 307 re-send), so an upload of hundreds of
// MiB is held once. It takes the caller's buffer: bodies are moved in, and
// a copy of the text does not compile.
class requestBody {
 public:
  requestBody() = default;
  requestBody(std::nullopt_t) {}
  requestBody(std::string&& text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  requestBody(std::optional<std::string>&& text) {
    if (text) text_ = std::make_shared<const std::string>(std::move(*text));
  }
  requestBody(const char* text) : requestBody(std::string(text)) {}

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  std::string value_or(std::string_view fallback) const { return text_ ? *text_ : std::string(fallback); }

  bool operator==(const std::string& other) const { return text_ && *text_ == other; }
  bool operator==(const char* other) const { return text_ && *text_ == other; }
  bool operator==(const std::optional<std::string>& other) const { return other ? *this == *other : !text_; }
  bool operator==(std::nullopt_t) const { return !text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// Called once the final answer's status and headers are in, before its
// body: a writer takes the body as it arrives (unbounded, never held), a
// null writer keeps it in httpResponse::body, an error ends the transfer
// and becomes httpResponse::bodyErr. The writer must outlive the call. A
// pipe or terminal (any writer without a file behind it) is written from a
// thread of the transport's own, so a slow reader does not hold up the
// transfer: what it has not taken yet waits in memory, up to the body
// bound; past it the transfer pauses until the reader takes more, and the
// time paused does not count against the exchange's time limit. A regular
// file or another device is written directly. The writer is done with
// before the call returns.
using bodySinkFunc = std::function<base::Result<base::Writer*>(const httpResponse& head)>;

// Asked once an answer's status and headers are in, before its body (and
// before bodySink): true when nobody wants the body, as for a redirect that
// is followed. Such a body is read to droppedBodyBytes at most (reading
// stops at that byte) and dropped, whatever its size or encoding; the
// connection is then closed unless the body ended there. One that declares
// a length past droppedBodyBytes is not read at all.
using bodyUnwantedFunc = std::function<bool(const httpResponse& head)>;
inline constexpr std::size_t droppedBodyBytes = 2048;

struct httpRequest {
  base::Context ctx;
  std::string method;
  base::url::URL url;
  headerMap header;                 // canonical names
  requestBody body;                 // none: no body
  bodySinkFunc bodySink;            // empty: the body is held in memory
  std::int64_t maxBodyBytes = 0;    // bound of a body held in memory; 0: the client's
  bodyUnwantedFunc bodyUnwanted;    // empty: every body is wanted
  progressMeter* progress = nullptr;  // fed with the transfer's figures (progressScope); none: nothing is
};

// http.NewRequestWithContext: checks the method and parses the URL.
base::Result<httpRequest> newHTTPRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                         requestBody body = {});

struct httpResponse {
  int statusCode = 0;
  std::string status;  // the server's status line without the protocol: "200 OK"
  headerMap header;    // canonical names
  std::string body;    // read whole; decompressed when the client asked for gzip itself
  bool bodyStreamed = false;  // the body went to the request's bodySink, not into `body`
  // Set when the body broke off after the headers (as io.ReadAll's error in Go).
  base::Error bodyErr;
  base::url::URL url;  // the URL that gave this answer (the last hop)
  // How long the transfer paused for a streamed body's writer, past the
  // body bound: time that does not count against the exchange's limit.
  std::chrono::steady_clock::duration waitedForWriter{};

  // Header.Get: the first value, or "".
  std::string headerValue(std::string_view name) const;
};

// A body held in memory grew past its bound.
class bodyTooLargeError final : public base::ErrorNode {
 public:
  explicit bodyTooLargeError(std::int64_t limit) : limit(limit) {}
  std::string message() const override;

  std::int64_t limit;
};

// One exchange, no redirects followed (Go's RoundTripper).
class roundTripper {
 public:
  virtual ~roundTripper() = default;
  virtual base::Result<httpResponse> roundTrip(const httpRequest& req) = 0;
};

// Adds "X-Corvane-CSRF: 1" to unsafe requests that carry a cookie; the
// caller's request is never changed.
class csrfTransport final : public roundTripper {
 public:
  explicit csrfTransport(std::shared_ptr<roundTripper> base) : base(std::move(base)) {}
  base::Result<httpResponse> roundTrip(const httpRequest& req) override;

  std::shared_ptr<roundTripper> base;
};

inline constexpr std::string_view csrfHeaderName = "X-Corvane-CSRF";

// Decides on a redirect before it is followed: `next` is the new request,
// `via` the requests so far, oldest first. errUseLastResponse hands back the
// redirect answer itself; any other error ends the call.
using checkRedirectFunc = std::function<base::Error(const httpRequest& next, const std::vector<httpRequest>& via)>;
const base::Error& errUseLastResponse();

class httpClient {
 public:
  std::shared_ptr<roundTripper> transport;
  // The whole exchange, redirects and body included, less the time a
  // streamed body paused for its reader; 0 for none.
  std::chrono::nanoseconds timeout{0};
  checkRedirectFunc checkRedirect;      // empty: at most 10 redirects
  std::int64_t maxBodyBytes = defaultMaxBodyBytes;  // for requests that set no bound of their own

  // Client.Do. Transport failures read `Method "URL": cause` (Go's url.Error).
  // Bodies of redirects that are followed never reach the request's sink;
  // a redirect answer handed back keeps its body in memory.
  base::Result<httpResponse> send(const httpRequest& req) const;

  // A copy that follows no redirect and hands back the redirect answer.
  httpClient withoutRedirects() const;
  // A copy that fails on any redirect with `reason` in the error chain.
  httpClient refusingRedirects(base::Error reason) const;
  // A copy that follows a redirect only to the scheme, host and port of the
  // first request (so never from https to http) and hands back one that
  // would leave it: for bearer tokens and uploads meant for that origin alone.
  httpClient sameOriginRedirectsOnly() const;
};

// The shared client of the application: CSRF over curl, 30-second time-out.
httpClient newHTTPClient(envLookup env);

}  // namespace corvi::core
