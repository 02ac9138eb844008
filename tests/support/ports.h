// Loopback ports: one nobody listens on, for a connection refused, and
// listening sockets for the tests' own servers.
#pragma once

#include <string>

namespace corvi::testsupport {

// A port on 127.0.0.1 that refuses connections for as long as the process
// runs, the same one at every call; "" when none could be had.
std::string closedLoopbackPort();

// A socket listening on 127.0.0.1 on a free port, which it sets; -1 (and
// port 0) when none could be had.
int listenOnLoopback(int& port);

}  // namespace corvi::testsupport
