// Proxy settings whose password an error must never show, shared by the
// client's own tests and the process tests of the binary.
#pragma once

#include <string>
#include <vector>

namespace corvi::testsupport {

struct proxyPasswordCase {
  std::string proxy;    // HTTP_PROXY, password "s3cret" or near it
  std::string wantErr;  // after `Get "target": `
};

// Each of the ways a request through a proxy fails before its answer, with
// `closedPort` a loopback port nobody listens on.
inline std::vector<proxyPasswordCase> proxyPasswordCases(const std::string& closedPort) {
  const std::string closed = "127.0.0.1:" + closedPort;
  // A value that does not parse is quoted with all of its user info
  // hidden; one that parses but cannot serve, with its password hidden.
  return {
      {"http://u:s3cret@127.0.0.1:99999",
       R"(invalid proxy address "http://u:xxxxx@127.0.0.1:99999": port 99999 is out of range)"},
      {"http://u:s3cret@127.0.0.1:0", R"(invalid proxy address "http://u:xxxxx@127.0.0.1:0": port 0 is out of range)"},
      {"http://u:s3cret@127.0.0.1:1:2",
       R"(invalid proxy address "http://u:xxxxx@127.0.0.1:1:2": invalid character ":" in host name)"},
      {"ftp://u:s3cret@" + closed,
       R"(invalid proxy address "ftp://u:xxxxx@)" + closed + R"(": unsupported proxy scheme "ftp")"},
      {"socks4://u:s3cret@" + closed, "proxyconnect tcp: dial tcp " + closed + ": connect: connection refused"},
      {"http://u:s3cret@[::1%",
       R"(invalid proxy address "http://xxxxx@[::1%": parse "http://xxxxx@[::1%": missing ']' in host)"},
      {"u:s3cret@bad host:1",
       R"(invalid proxy address "xxxxx@bad host:1": parse "http://xxxxx@bad host:1": invalid character " " )"
       R"(in host name)"},
      {"http://u:s3%cret@127.0.0.1:1",
       R"(invalid proxy address "http://xxxxx@127.0.0.1:1": parse "http://xxxxx@127.0.0.1:1": )"
       R"(net/url: invalid userinfo)"},
      // A '/' in the user info, "://" among others, is no URL's: refused,
      // and never read as the end of a scheme or of the authority.
      {"u:s3/cret@127.0.0.1:1",
       R"(invalid proxy address "xxxxx@127.0.0.1:1": parse "http://xxxxx@127.0.0.1:1": net/url: invalid userinfo)"},
      {"u:s3c://ret@127.0.0.1:1",
       R"(invalid proxy address "xxxxx@127.0.0.1:1": parse "http://xxxxx@127.0.0.1:1": net/url: invalid userinfo)"},
      {"http://u:s3cret/x://y@127.0.0.1:3128",
       R"(invalid proxy address "http://xxxxx@127.0.0.1:3128": parse "http://xxxxx@127.0.0.1:3128": )"
       R"(net/url: invalid userinfo)"},
  };
}

}  // namespace corvi::testsupport
