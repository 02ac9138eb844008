// The developer-workspace process tests: a stored profile whose base URL is
// the fake server (the local --host of `dev start` and `preview link` takes
// the name from the global flag), a token from the environment, and the
// stand-in browser opener and sshfs on PATH.
#pragma once

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {

struct sitesDevFixture : corviProcessTest {
  sitesDevFixture() {
    writeConfig(R"({"profiles":{"default":{"baseUrl":")" + server.url() + R"(","activeTenantId":"t-1"}}})");
    useToken("tok-1");
    tools.addXdgOpen();
    tools.addSshfs();
  }
};

}  // namespace corvi::testsupport
