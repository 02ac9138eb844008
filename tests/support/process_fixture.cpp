#include "tests/support/process_fixture.h"

namespace corvi::testsupport {

corviProcessTest::corviProcessTest(FakeServer::Scheme scheme) : server(scheme) {
  env["PATH"] = tools.path();
  env["CORVI_DISABLE_SECRET_TOOL"] = "1";
}

RunOptions corviProcessTest::options(std::vector<std::string> args, std::optional<std::string> stdinData,
                                     const EnvOverrides& extra) const {
  std::vector<std::string> argv = leadingArgs;
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts{.args = std::move(argv),
                  .stdinData = std::move(stdinData),
                  .timeout = timeout,
                  .cwd = workDir,
                  .addressSpaceLimit = addressSpaceLimit};
  opts.env = env;
  for (const auto& [name, value] : extra) opts.env[name] = value;
  return opts;
}

RunResult corviProcessTest::run(std::vector<std::string> args, std::optional<std::string> stdinData,
                                const EnvOverrides& extra) {
  RunResult result = runCorvi(sandbox, options(std::move(args), std::move(stdinData), extra));
  // The server's handlers read and write the test's variables; the run's
  // end is no ordering ThreadSanitizer can see.
  server.waitForHandlers();
  return result;
}

void corviProcessTest::useKeyring() {
  tools.addSecretTool();
  env["CORVI_DISABLE_SECRET_TOOL"] = std::nullopt;
}

void corviProcessTest::useToken(std::optional<std::string> token) { env["CORVI_TOKEN"] = std::move(token); }

void corviProcessTest::useServerHost() { leadingArgs = {"--host", server.url()}; }

void corviProcessTest::writeConfig(const std::string& json) const {
  makeDirs(configDir(), 0700);
  writeFile(configPath(), json, 0600);
}

}  // namespace corvi::testsupport
