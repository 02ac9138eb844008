// The transport every request leaves through: libcurl, one exchange per call.
#pragma once

#include <memory>

#include "cmd/corvi/core/http.h"

namespace corvi::core {

// libcurl with Go's defaults: proxy from the environment, trusted roots
// from SSL_CERT_FILE/SSL_CERT_DIR or the system, no cookie engine, gzip
// asked for and undone only when the caller set no Accept-Encoding, and
// "User-Agent: corvi/VERSION" unless the caller set a User-Agent.
std::shared_ptr<roundTripper> newCurlTransport(envLookup env);

}  // namespace corvi::core
