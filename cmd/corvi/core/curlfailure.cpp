#include "cmd/corvi/core/curlfailure.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/corvi/core/gzip.h"
#include "cmd/corvi/core/hostport.h"
#include "cmd/corvi/core/http.h"

namespace corvi::core {

namespace detail {

namespace {

// The system error that libcurl's first error text names, 0 for none: its
// socket's "Recv failure: Connection reset by peer" (or "Send failure:"),
// or its TLS library's "SSL_read: ..., errno 104".
long errnoNamedIn(std::string_view text) {
  if (auto at = text.rfind(", errno "); at != std::string_view::npos) {
    long value = 0;
    for (char c : text.substr(at + 8)) {
      if (c < '0' || c > '9' || value > 100000) return 0;
      value = value * 10 + (c - '0');
    }
    return value;
  }
  for (std::string_view prefix : {"recv failure: ", "send failure: "}) {
    if (!base::hasPrefix(text, prefix)) continue;
    const std::string named = base::trimSpace(text.substr(prefix.size()));
    for (int err = 1; err < 200; ++err) {
      const char* desc = ::strerrordesc_np(err);
      if (desc != nullptr && named == desc) return err;
    }
  }
  return 0;
}

// A socket's read or write that failed, as Go's net package names it.
base::Error socketFailure(bool writing, long err) {
  return base::newError(std::string(writing ? "write: " : "read: ") + base::errnoText(static_cast<int>(err)));
}

// A connect() that found the connection reset: it had been made, and the
// peer ended it before the request went out. Go's dial is done by then,
// and it is the write of the request (or of the TLS hello) that fails.
bool resetOnceConnected(const curlFailure& f) {
  return f.code == CURLE_COULDNT_CONNECT && f.osErrno() == ECONNRESET;
}

}  // namespace

base::Error connectionBroken(const std::string& cause) {
  return base::newError("net/http: HTTP/1.x transport connection broken: " + cause);
}

base::Error errHeadsExceeded() {
  return base::newError("net/http: server response headers exceeded " + std::to_string(curlMaxHeadBytes) +
                        " bytes; aborted");
}

base::Error errHeadTooLarge() { return connectionBroken(errHeadsExceeded().message()); }

// The failure's first cause: libcurl's own errno is the last one it met,
// so after a TLS connection was reset, the send of its closing alert that
// failed (EPIPE) would hide the receive that failed first (ECONNRESET).
// Its error text keeps the first failure.
long curlFailure::osErrno() const {
  if (long first = errnoNamedIn(detail)) return first;
  long value = 0;
  curlLib->easy_getinfo(handle, CURLINFO_OS_ERRNO, &value);
  return value;
}

bool curlFailure::onProxyLeg() const {
  if (!viaProxy()) return false;
  if (proxy.socks) {
    curl_off_t connected = 0;
    curlLib->easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
    return code == CURLE_PROXY || connected == 0;
  }
  return url.scheme != "https" || beforeTunnel;
}

std::string curlFailure::dialAddress() const {
  if (viaProxy()) return proxy.address;
  char* ip = nullptr;
  long port = 0;
  curlLib->easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip);
  curlLib->easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
  if (ip == nullptr || *ip == '\0') return joinHostPort(url.hostname(), defaultPort(url));
  return joinHostPort(ip, std::to_string(port));
}

std::string curlFailure::tlsVerifyText() const {
  long result = 0;
  const bool ofProxy = onProxyLeg();
  curlLib->easy_getinfo(handle, ofProxy ? CURLINFO_PROXY_SSL_VERIFYRESULT : CURLINFO_SSL_VERIFYRESULT, &result);
  const std::string host = ofProxy ? proxy.host : url.hostname();
  switch (result) {
    case 2: case 18: case 19: case 20: case 21:  // no trusted issuer
      return "x509: certificate signed by unknown authority";
    case 9: case 10:
      return "x509: certificate has expired or is not yet valid";
    case 62:
      return "x509: certificate is not valid for " + host;
    default:
      if (base::contains(detail, "subject name") || base::contains(detail, "does not match")) {
        return "x509: certificate is not valid for " + host;
      }
      return "x509: " + detail;
  }
}

base::Error curlFailure::beforeAnswer() const {
  // A refusal of the tunnel (a 2xx would have opened it).
  if (viaProxy() && beforeTunnel && !connectStatus.empty() && connectStatus.front() != '2') {
    return base::newError("proxyconnect tcp: proxy " + proxy.name + " answered CONNECT with " + connectStatus);
  }
  base::Error cause = failureText();
  // The proxy closed before any answer to CONNECT: Go's reading of an
  // answer that never began.
  if (viaProxy() && beforeTunnel && connectStatus.empty() && code == CURLE_RECV_ERROR && osErrno() == 0) {
    cause = errUnexpectedEOF();
  }
  // A dial or a lookup names the proxy's address already.
  const bool dialFailed = code == CURLE_COULDNT_CONNECT && !resetOnceConnected(*this);
  if (!onProxyLeg() || dialFailed || code == CURLE_COULDNT_RESOLVE_PROXY) return cause;
  const std::string named = "proxyconnect tcp: proxy " + proxy.name + ": " + cause.message();
  if (base::is(cause, base::errDeadlineExceeded())) return base::wrapError(named, cause);
  return base::newError(named);
}

base::Error curlFailure::failureText() const {
  std::string proxyPrefix = viaProxy() ? "proxyconnect tcp: " : "";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::errDeadlineExceeded();
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::newError("dial tcp: lookup " + url.hostname() + ": no such host");
    case CURLE_OUT_OF_MEMORY: {
      // libcurl's code, without a text, for a header line past its limit:
      // after the request went out, that is what it means. curl holds the
      // line with its end and a closing NUL in CURL_MAX_HTTP_HEADER bytes.
      long sent = 0;
      curlLib->easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent);
      if (sent > 0) {
        return base::newError("net/http: server sent a header too large (a line past " +
                              std::to_string(CURL_MAX_HTTP_HEADER - 1) + " bytes, its line end included)");
      }
      break;
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
      // A lookup of the proxy's name is its dial's first step; curl gives
      // the same code for a proxy address it refuses to read, never dialled.
      return base::newError((base::hasPrefix(detail, "could not resolve proxy") ? proxyPrefix : "") + detail);
    case CURLE_COULDNT_CONNECT:
      // curl connects to a proxy before anything else, so a connect() the
      // system refused was the proxy's dial; without one (a proxy curl
      // cannot speak), nothing was dialled.
      if (resetOnceConnected(*this)) return socketFailure(true, ECONNRESET);
      if (long err = osErrno()) {
        return base::newError(proxyPrefix + "dial tcp " + dialAddress() + ": connect: " +
                              base::errnoText(static_cast<int>(err)));
      }
      if (viaProxy()) return base::newError(detail);
      return base::newError("dial tcp " + dialAddress() + ": " + detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return base::newError("tls: failed to verify certificate: " + tlsVerifyText());
    case CURLE_GOT_NOTHING:
      return base::newError("EOF");
    case CURLE_WEIRD_SERVER_REPLY:
      return connectionBroken("malformed HTTP response");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (long err = osErrno()) return socketFailure(code == CURLE_SEND_ERROR, err);
      // The heads of the answer, interim ones included, past libcurl's bound.
      if (base::hasPrefix(detail, "too large response headers")) return errHeadTooLarge();
      return base::newError(detail);
    default:
      break;
  }
  if (base::contains(detail, "wrong version number")) {
    // OpenSSL's word for a first record that is none; Go names an answer
    // in plain HTTP apart, by its first five bytes.
    if (firstTLSRecordHeader == "HTTP/") return base::newError("http: server gave HTTP response to HTTPS client");
    return base::newError("tls: first record does not look like a TLS handshake");
  }
  if (code == CURLE_SSL_CONNECT_ERROR) {
    // The peer ended the connection during the handshake: a read or a
    // write that failed (a reset), or a read that found the end, as Go's
    // handshake reads it.
    const bool writing = base::hasPrefix(detail, "send failure: ");
    if (long err = osErrno(); err != 0 && (writing || base::hasPrefix(detail, "recv failure: "))) {
      return socketFailure(writing, err);
    }
    if (base::contains(detail, "SSL_ERROR_SYSCALL") && osErrno() == 0) {
      return closedInsideTLSRecord ? errUnexpectedEOF() : base::newError("EOF");
    }
  }
  if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM ||
      code == CURLE_SSL_CIPHER || code == CURLE_SSL_ENGINE_NOTFOUND) {
    return base::newError("tls: " + detail);
  }
  return base::newError(detail);
}

base::Error curlFailure::duringBody() const {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::errDeadlineExceeded();
    case CURLE_PARTIAL_FILE:
      return errUnexpectedEOF();
    case CURLE_RECV_ERROR:
      if (long err = osErrno()) return socketFailure(false, err);
      // Trailers count against libcurl's bound on the heads too.
      if (base::hasPrefix(detail, "too large response headers")) return errHeadTooLarge();
      return base::newError(detail);
    default:
      return base::newError(detail);
  }
}

}  // namespace detail

std::string lowerFirst(std::string text) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (text.size() < 2 || !upper(text[0]) || !lower(text[1])) return text;
  // A name with a capital inside it ("OpenSSL") is written as it is named.
  for (std::size_t i = 1; i < text.size() && (lower(text[i]) || upper(text[i])); ++i) {
    if (upper(text[i])) return text;
  }
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace corvi::core
