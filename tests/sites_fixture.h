// The `sites` process tests: every run against the fake server with a token
// from the environment and no keyring.
#pragma once

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {

struct sitesFixture : corviProcessTest {
  sitesFixture() {
    useServerHost();
    useToken("tok-1");
  }
};

}  // namespace corvi::testsupport
