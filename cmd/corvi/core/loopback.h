// Whether a host is this machine's own, judged by the address that is
// dialled: requests to it are never proxied, and plain http to it is taken.
#pragma once

#include <string_view>

namespace corvi::core {

// "localhost" (any case), or an address in 127.0.0.0/8 or ::1 in any
// spelling the resolver takes: "127.0.0.1", "127.1", "2130706433",
// "0x7f000001", "0177.0.0.1", "::1", "::ffff:127.0.0.1". A host name as
// URL::hostname gives it.
bool isLoopbackHost(std::string_view hostname);

}  // namespace corvi::core
