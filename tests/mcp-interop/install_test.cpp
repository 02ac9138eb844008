// install.cmake against npm registries on 127.0.0.1 that the real npm
// cannot use: one that refuses connections and one whose certificate npm
// does not trust are out of reach (said, with npm's reason, then skipped);
// one that npm trusts but that fails otherwise still fails the install.
// Every other address goes to a proxy nobody listens on, so a request that
// strayed fails here rather than leave the machine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/ports.h"
#include "tests/support/run_corvi.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {
namespace {

enum class registryKind { refused, untrusted, trustedWithoutPackages };

struct installCase {
  const char* name;
  registryKind kind;
  // What the note and the SKIPPED line say after the registry's URL; empty
  // where the install must fail instead.
  const char* outOfReach;
};

class interopInstall : public ::testing::TestWithParam<installCase> {};

TEST_P(interopInstall, OnlyARegistryOutOfReachSkips) {
  // Configured without node or npm: every row is still listed, and says why it did not run.
  if (*CORVI_INTEROP_SKIP != '\0') GTEST_SKIP() << CORVI_INTEROP_SKIP;
  const installCase& c = GetParam();
  const std::string closed = closedLoopbackPort();
  ASSERT_FALSE(closed.empty());
  std::optional<FakeServer> server;
  std::string registry = "http://127.0.0.1:" + closed + "/";
  if (c.kind != registryKind::refused) {
    server.emplace(FakeServer::Scheme::Https);
    registry = server->url("/");
  }
  Sandbox sandbox;
  const std::string work = sandbox.path("client");
  std::vector<std::string> env = {
      "PATH=" CORVI_NODE_DIR ":/usr/bin:/bin",
      "HOME=" + sandbox.home(),
      "npm_config_cache=" + sandbox.path("npm-cache"),
      "npm_config_userconfig=" + sandbox.path("npmrc"),
      "npm_config_registry=" + registry,
      "npm_config_fetch_retries=0",
      "npm_config_update_notifier=false",
      "npm_config_proxy=http://127.0.0.1:" + closed,
      "npm_config_https_proxy=http://127.0.0.1:" + closed,
      "npm_config_noproxy=127.0.0.1",
  };
  if (c.kind == registryKind::trustedWithoutPackages) env.push_back("npm_config_cafile=" + server->caCertPath());
  ProcessSpec spec{.argv = {CORVI_CMAKE, "-DSRC=" CORVI_INTEROP_DIR, "-DWORK=" + work, "-DNPM=" CORVI_NPM, "-P",
                            CORVI_INTEROP_DIR "/install.cmake"},
                   .env = env,
                   .timeout = std::chrono::seconds(120)};
  RunResult r = runProgram(spec);
  const std::optional<std::string> note = readFile(work + "/npm-unreachable.txt");

  if (*c.outOfReach == '\0') {
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("npm ci failed"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(note, std::nullopt);
    EXPECT_FALSE(server->requests("GET", "/-/ping").empty()) << "the registry was never asked";
    return;
  }
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string said = "the npm registry " + registry + " ";
  EXPECT_EQ(note, said + "could not be " + c.outOfReach + " at install time\n");
  std::string skipped = "SKIPPED: " + said + "cannot be " + c.outOfReach + "; the MCP client library";
  EXPECT_NE((r.out + r.err).find(skipped), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fileExists(work + "/node_modules")) << "npm ci ran";
}

INSTANTIATE_TEST_SUITE_P(
    Registries, interopInstall,
    ::testing::Values(installCase{"Refused", registryKind::refused, "reached (ECONNREFUSED)"},
                      installCase{"OfAnAuthorityNotTrusted", registryKind::untrusted,
                                  "trusted (UNABLE_TO_VERIFY_LEAF_SIGNATURE: unable to verify the first certificate)"},
                      installCase{"TrustedWithoutThePackages", registryKind::trustedWithoutPackages, ""}),
    [](const ::testing::TestParamInfo<installCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvi::testsupport
