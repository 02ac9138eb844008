// A failed libcurl transfer in Go's words. Internal to the HTTP client.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/url.h"
#include "cmd/corvi/core/curllib.h"
#include "cmd/corvi/core/proxy.h"

namespace corvi::core {

// curl's error text in Go's style: a first capital is lower-cased unless an
// acronym or a name with a capital inside it starts the text ("Failed to
// connect", but "CONNECT tunnel failed", "OpenSSL SSL_connect").
std::string lowerFirst(std::string text);

}  // namespace corvi::core

namespace corvi::core::detail {

// libcurl's bound on the bytes of an answer's heads, interim ones included
// (MAX_HTTP_RESP_HEADER_SIZE).
constexpr std::size_t curlMaxHeadBytes = 300 * 1024;

// Go's text for an answer whose head cannot be read or taken.
base::Error connectionBroken(const std::string& cause);

// Go's text for heads past their bound, with libcurl's bound: as the
// answer's (errHeadTooLarge), and as the proxy's answer to CONNECT
// (errHeadsExceeded), which is no answer of the connection to the server.
base::Error errHeadTooLarge();
base::Error errHeadsExceeded();

struct curlFailure {
  CURL* handle;
  CURLcode code;
  std::string detail;  // curl's own text, lower-cased first letter
  const base::url::URL& url;
  const proxyRoute& proxy;  // address "" for direct
  bool beforeTunnel;  // through a proxy to an https target, the tunnel never opened
  const std::string& connectStatus;  // the proxy's answer to CONNECT ("407 Proxy Authentication Required")
  bool closedInsideTLSRecord = false;  // the connection ended inside a TLS record (or its header)
  std::string firstTLSRecordHeader;    // the peer's first 5 bytes as a TLS record's header, once read

  bool viaProxy() const { return !proxy.address.empty(); }

  // Whether the failure came from the proxy or on the way to it, before
  // the target was reached: through an http proxy to an http target the
  // proxy is the only peer; to an https one, until the tunnel opened; a
  // SOCKS proxy, until the connection through it was made.
  bool onProxyLeg() const;

  long osErrno() const;

  // As Go: through a proxy, the proxy's address is the one dialled.
  std::string dialAddress() const;

  std::string tlsVerifyText() const;

  // Go's texts for a failed exchange before any answer arrived; one on the
  // proxy's leg names the proxy, its password hidden.
  base::Error beforeAnswer() const;

  // What went wrong, in Go's words, whoever the peer was.
  base::Error failureText() const;

  // Go's texts for a body that broke off after the headers.
  base::Error duringBody() const;
};

}  // namespace corvi::core::detail
