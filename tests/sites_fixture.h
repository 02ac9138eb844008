// The `sites` process tests: the real binary against the fake server, with a
// token from the environment and no keyring.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/run_corvi.h"

namespace corvi::testsupport {

struct sitesFixture : ::testing::Test {
  FakeServer server;
  Sandbox sandbox;

  RunResult run(std::vector<std::string> args) {
    args.insert(args.end(), {"--host", server.url()});
    RunOptions options{.args = std::move(args)};
    options.env["CORVI_TOKEN"] = "tok-1";
    options.env["CORVI_DISABLE_SECRET_TOOL"] = "1";
    return runCorvi(sandbox, options);
  }
};

}  // namespace corvi::testsupport
