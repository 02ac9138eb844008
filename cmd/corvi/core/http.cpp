// The client (Go's http.Client): the redirect loop with its rules for
// methods, bodies and credentials, the time limit, and the CSRF layer. The
// exchange itself is curltransport.cpp's.
#include "cmd/corvi/core/http.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/curltransport.h"
#include "cmd/corvi/core/headercheck.h"
#include "cmd/corvi/core/hostport.h"

namespace corvi::core {

namespace {

using namespace std::chrono_literals;
using detail::defaultPort;

bool sameOrigin(const base::url::URL& a, const base::url::URL& b) {
  return a.scheme == b.scheme && base::equalFold(a.hostname(), b.hostname()) && defaultPort(a) == defaultPort(b);
}

// Go's urlErrorOp: "Get", "Post", ...
std::string urlErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method.front()) + base::toLower(method.substr(1));
}

// Go's stripPassword: a password in the URL is never printed.
std::string stripPassword(const base::url::URL& u) {
  std::string text = u.string();
  if (!u.user || !u.user->passwordSet) return text;
  base::url::Userinfo name{u.user->username, "", false};
  auto at = text.find(u.user->string() + "@");
  if (at == std::string::npos) return text;
  return text.replace(at, u.user->string().size() + 1, name.string() + ":***@");
}

base::Error urlError(std::string_view method, std::string url, base::Error cause) {
  return base::makeError<base::url::URLError>(urlErrorOp(method), std::move(url), std::move(cause));
}

base::Error defaultCheckRedirect(const httpRequest&, const std::vector<httpRequest>& via) {
  if (via.size() >= 10) return base::newError("stopped after 10 redirects");
  return base::Error();
}

bool isRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// What becomes of an answer, decided on its status and headers alone, so
// that a redirect's body is known to be unwanted before it is read.
struct hopPlan {
  enum class kind { answer, follow, fail } what = kind::answer;
  base::Error err;    // fail: the call ends with it
  httpRequest next;   // follow: the next request
  bool dropCredentials = false;
};

// Whether an answer is the answer, a redirect to follow, or the end of the
// call, from its head; `via` holds the requests so far, the one answered last.
hopPlan planHop(const checkRedirectFunc& checkRedirect, const httpRequest& original,
                const std::vector<httpRequest>& via, const httpResponse& head, bool dropCredentials) {
  hopPlan plan;
  if (!isRedirectStatus(head.statusCode)) return plan;
  const std::string location = head.headerValue("Location");
  if (location.empty()) return plan;
  const httpRequest& req = via.back();
  auto fail = [&plan](base::Error err) {
    plan.what = hopPlan::kind::fail;
    plan.err = std::move(err);
    return std::move(plan);
  };
  auto ref = base::url::parse(location);
  if (!ref.ok()) {
    return fail(urlError(original.method, stripPassword(req.url),
                         base::errorf("failed to parse Location header %q: %v", location, ref.err())));
  }

  httpRequest& next = plan.next;
  next.ctx = req.ctx;
  next.url = req.url.resolveReference(*ref);
  next.header = original.header;
  const int code = head.statusCode;
  if (code == 307 || code == 308) {
    next.method = req.method;
    next.body = req.body;
  } else {
    next.method = (req.method == "GET" || req.method == "HEAD") ? req.method : "GET";
  }
  // Credentials stay with the origin they were meant for, also if a later hop comes back.
  plan.dropCredentials = dropCredentials || !sameOrigin(original.url, next.url);
  if (plan.dropCredentials) {
    for (const char* name : {"Cookie", "Cookie2", "Authorization", "Www-Authenticate", "Proxy-Authorization",
                             "X-Corvane-Csrf"}) {
      next.header.erase(name);
    }
  }

  base::Error refused = checkRedirect ? checkRedirect(next, via) : defaultCheckRedirect(next, via);
  if (base::is(refused, errUseLastResponse())) return hopPlan{};
  if (refused) return fail(urlError(original.method, location, refused));
  // The body (a password, say) was meant for the first origin alone.
  if (next.body && !next.body->empty() && !sameOrigin(original.url, next.url)) {
    return fail(urlError(original.method, stripPassword(req.url),
                         base::errorf("refusing to follow the %d redirect to %s: it would send the request body to "
                                      "another origin",
                                      code, stripPassword(next.url))));
  }
  plan.what = hopPlan::kind::follow;
  return plan;
}

}  // namespace

base::Result<httpRequest> newHTTPRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                         requestBody body) {
  httpRequest req;
  req.ctx = ctx;
  req.method = method.empty() ? "GET" : std::string(method);
  if (!detail::isToken(req.method)) return base::errorf("net/http: invalid method %q", req.method);
  auto parsed = base::url::parse(url);
  if (!parsed.ok()) return parsed.err();
  req.url = std::move(parsed.value());
  req.body = std::move(body);
  return req;
}

std::string bodyTooLargeError::message() const {
  return "response body exceeds " + std::to_string(limit) + " bytes";
}

std::string httpResponse::headerValue(std::string_view name) const {
  auto it = header.find(canonicalHeaderKey(name));
  if (it == header.end() || it->second.empty()) return "";
  return it->second.front();
}

base::Result<httpResponse> csrfTransport::roundTrip(const httpRequest& req) {
  const bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  if (safe || !hasRequestCookie(req.header)) return base->roundTrip(req);
  httpRequest copy = req;
  copy.header[canonicalHeaderKey(csrfHeaderName)] = {"1"};
  return base->roundTrip(copy);
}

const base::Error& errUseLastResponse() {
  static const base::Error err = base::newError("net/http: use last response");
  return err;
}

base::Result<httpResponse> httpClient::send(const httpRequest& original) const {
  using clock = base::Context::clock;
  std::optional<clock::time_point> clientDeadline;
  httpRequest req = original;
  if (timeout > 0ns) {
    clientDeadline = clock::now() + timeout;
    req.ctx = original.ctx.withDeadline(*clientDeadline);
  }
  // A time-out is the client's when its limit came first. Asking our clock
  // afterwards would not do: curl keeps a held answer's limit on a clock of
  // its own, in whole milliseconds, and can fire a moment before ours says
  // the deadline is past.
  const bool clientLimitBinds =
      clientDeadline && (!original.ctx.deadline() || *clientDeadline < *original.ctx.deadline());

  // A redirect answer handed back keeps its (bounded) body in memory; only
  // the final answer's body goes to the caller's sink.
  const std::int64_t bodyBound = original.maxBodyBytes > 0 ? original.maxBodyBytes : maxBodyBytes;
  bodySinkFunc finalSink;
  if (original.bodySink) {
    finalSink = [callerSink = original.bodySink](const httpResponse& head) -> base::Result<base::Writer*> {
      if (isRedirectStatus(head.statusCode) && !head.headerValue("Location").empty()) {
        return static_cast<base::Writer*>(nullptr);
      }
      return callerSink(head);
    };
  }

  std::vector<httpRequest> via;
  bool dropCredentials = false;
  for (;;) {
    std::optional<hopPlan> plan;
    auto decide = [&](const httpResponse& head) -> hopPlan& {
      if (!plan) plan = planHop(checkRedirect, original, via, head, dropCredentials);
      return *plan;
    };
    req.bodySink = finalSink;
    req.maxBodyBytes = bodyBound;
    req.progress = original.progress;
    // A redirect followed or refused needs none of its body.
    req.bodyUnwanted = [&decide](const httpResponse& head) {
      return decide(head).what != hopPlan::kind::answer;
    };
    via.push_back(std::move(req));
    const httpRequest& current = via.back();
    auto resp = transport->roundTrip(current);
    if (!resp.ok()) {
      base::Error cause = resp.err();
      if (base::is(cause, base::errDeadlineExceeded()) && clientLimitBinds) {
        cause = base::wrapError(cause.message() + " (Client.Timeout exceeded while awaiting headers)", cause);
      }
      return urlError(original.method, stripPassword(current.url), cause);
    }
    resp->url = current.url;
    // A writer's own failure (after a slow reader outlasted the limit) is not the time-out's.
    if (resp->bodyErr && base::is(resp->bodyErr, base::errDeadlineExceeded()) && clientLimitBinds) {
      resp->bodyErr = base::wrapError(
          resp->bodyErr.message() + " (Client.Timeout or context cancellation while reading body)", resp->bodyErr);
    }
    hopPlan& decided = decide(*resp);
    if (decided.what == hopPlan::kind::answer) return resp;
    if (decided.what == hopPlan::kind::fail) return decided.err;
    // A redirect's body is dropped whatever became of it, as Go drops it: one
    // that ends early or breaks is no failure. A stall that used up the
    // exchange's time is, and it is that hop's, not the next one's.
    if (resp->bodyErr && (base::is(resp->bodyErr, base::errDeadlineExceeded()) || current.ctx.err())) {
      return urlError(original.method, stripPassword(current.url), resp->bodyErr);
    }
    dropCredentials = decided.dropCredentials;
    req = std::move(decided.next);
  }
}

httpClient httpClient::withoutRedirects() const {
  httpClient copy = *this;
  copy.checkRedirect = [](const httpRequest&, const std::vector<httpRequest>&) { return errUseLastResponse(); };
  return copy;
}

httpClient httpClient::refusingRedirects(base::Error reason) const {
  httpClient copy = *this;
  copy.checkRedirect = [reason](const httpRequest&, const std::vector<httpRequest>&) { return reason; };
  return copy;
}

httpClient httpClient::sameOriginRedirectsOnly() const {
  httpClient copy = *this;
  copy.checkRedirect = [inner = checkRedirect](const httpRequest& next, const std::vector<httpRequest>& via) {
    if (!sameOrigin(via.front().url, next.url)) return errUseLastResponse();
    return inner ? inner(next, via) : defaultCheckRedirect(next, via);
  };
  return copy;
}

httpClient newHTTPClient(envLookup env) {
  httpClient client;
  client.transport = std::make_shared<csrfTransport>(newCurlTransport(std::move(env)));
  client.timeout = 30s;
  return client;
}

}  // namespace corvi::core
