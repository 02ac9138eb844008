#include "cmd/corvi/core/loopback.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/text.h"

namespace corvi::core {

bool isLoopbackHost(std::string_view hostname) {
  if (base::equalFold(hostname, "localhost")) return true;
  if (hostname.empty() || hostname.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) != std::string_view::npos) {
    return false;
  }
  const std::string host(hostname);
  // inet_aton reads every IPv4 form a name lookup takes as an address (one
  // to four parts, each decimal, octal or hex), as curl's resolver does.
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, one, 16) == 0) return true;
  return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
}

}  // namespace corvi::core
