// Loopback ports for tests that need a connection refused.
#pragma once

#include <string>

namespace corvi::testsupport {

// A port on 127.0.0.1 that was free a moment ago and that nobody listens
// on; "" when none could be had.
std::string closedLoopbackPort();

}  // namespace corvi::testsupport
