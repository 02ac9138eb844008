// Loopback ports: one nobody listens on, for a connection refused, and
// listening sockets for the tests' own servers.
#pragma once

#include <string>

namespace corvi::testsupport {

// A port on 127.0.0.1 that was free a moment ago and that nobody listens
// on; "" when none could be had.
std::string closedLoopbackPort();

// A socket listening on 127.0.0.1 on a free port, which it sets; -1 (and
// port 0) when none could be had.
int listenOnLoopback(int& port);

}  // namespace corvi::testsupport
