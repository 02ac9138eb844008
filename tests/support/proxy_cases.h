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
  return {
      {"http://u:s3cret@127.0.0.1:99999",
       R"(invalid proxy address "http://u:xxxxx@127.0.0.1:99999": port 99999 is out of range)"},
      {"ftp://u:s3cret@127.0.0.1:" + closedPort,
       R"(invalid proxy address "ftp://u:xxxxx@127.0.0.1:)" + closedPort + R"(": unsupported proxy scheme "ftp")"},
      {"socks4://u:s3cret@127.0.0.1:" + closedPort,
       "proxyconnect tcp: dial tcp 127.0.0.1:" + closedPort + ": connect: connection refused"},
      {"http://u:s3cret@[::1%",
       R"(invalid proxy address "http://u:xxxxx@[::1%": )"
       R"(parse "http://u:xxxxx@[::1%": missing ']' in host)"},
      {"u:s3cret@bad host:1",
       R"(invalid proxy address "u:xxxxx@bad host:1": parse "http://u:xxxxx@bad host:1": invalid character " " )"
       R"(in host name)"},
      {"http://u:s3%cret@127.0.0.1:1",
       R"(invalid proxy address "http://u:xxxxx@127.0.0.1:1": )"
       R"(parse "http://u:xxxxx@127.0.0.1:1": net/url: invalid userinfo)"},
      {"u:s3/cret@127.0.0.1:1",  // the '/' ends the authority, so the parser quotes the password's end
       R"(invalid proxy address "u:xxxxx@127.0.0.1:1": parse "http://u:xxxxx@127.0.0.1:1": net/url: invalid userinfo)"},
  };
}

}  // namespace corvi::testsupport
