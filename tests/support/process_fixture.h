// The fixture of process tests: the built corvi in a sandbox with stand-in
// programs and a fake server, run with a hermetic environment.
//
//   struct whoamiTest : corviProcessTest {};
//   TEST_F(whoamiTest, X) {
//     useToken("tok");
//     auto r = run({"whoami", "--host", server.url()});
//     EXPECT_EQ(r.exitCode, 0) << r.err;
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/run_corvi.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {

class corviProcessTest : public ::testing::Test {
 protected:
  // Every run: config in the sandbox's default directory (the run names
  // none, as a user's plain `corvi` does), only the stand-ins on PATH, no
  // keyring.
  corviProcessTest() : corviProcessTest(FakeServer::Scheme::Http) {}
  // The fake server over `scheme` (Https: a certificate made for the test).
  explicit corviProcessTest(FakeServer::Scheme scheme);

  RunResult run(std::vector<std::string> args, std::optional<std::string> stdinData = std::nullopt,
                const EnvOverrides& extra = {});
  // The options run() would use, for the pty runner and other callers.
  RunOptions options(std::vector<std::string> args, std::optional<std::string> stdinData = std::nullopt,
                     const EnvOverrides& extra = {}) const;

  // The stand-in keyring instead of none.
  void useKeyring();
  // CORVI_TOKEN for every later run (nullopt: none).
  void useToken(std::optional<std::string> token);
  // Puts `--host <fake server>` before every later command line.
  void useServerHost();

  std::string configDir() const { return sandbox.defaultConfigDir(); }
  std::string configPath() const { return configDir() + "/config.json"; }
  void writeConfig(const std::string& json) const;
  std::optional<std::string> readConfig() const { return readFile(configPath()); }

  Sandbox sandbox;
  StandInPrograms tools;
  FakeServer server;
  EnvOverrides env;                     // applied to every run
  std::vector<std::string> leadingArgs;  // put before every command line
  std::string workDir;                   // every run's working directory; empty: the sandbox root
  std::chrono::milliseconds timeout{30000};  // a run that takes longer is killed (RunResult::timedOut)
  std::optional<std::size_t> addressSpaceLimit;  // RLIMIT_AS of every run, in bytes; none: inherited
};

}  // namespace corvi::testsupport
