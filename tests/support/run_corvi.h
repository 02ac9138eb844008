// Running the built corvi (or any program) as a child process with an
// environment built from scratch, stdin data, a timeout and captured output.
//
//   Sandbox sandbox;                                   // temp HOME, XDG dirs
//   RunOptions opts{.args = {"whoami", "--host", server.url()}};
//   opts.env["CORVI_CONFIG_DIR"] = sandbox.path("cfg");  // else the sandbox's default one
//   opts.env["PATH"] = tools.path();
//   RunResult r = runCorvi(sandbox, opts);
//   EXPECT_EQ(r.exitCode, 0) << r.err;
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvi::testsupport {

struct RunResult {
  int exitCode = -1;     // exit status; 128+N when ended by signal N
  int termSignal = 0;    // the signal that ended it, 0 when it exited
  bool timedOut = false; // killed because the timeout passed
  std::string out;       // captured stdout (empty when it was the terminal)
  std::string err;       // captured stderr (empty when it was the terminal)
  std::string terminal;  // what the pseudo-terminal showed (pty runs only)
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// A per-test home for corvi under one temp dir: never the real HOME.
class Sandbox {
 public:
  Sandbox();
  const std::string& root() const { return dir_.path(); }
  std::string path(std::string_view rel) const { return dir_ / rel; }
  std::string home() const;              // root/home
  std::string xdgConfigHome() const;     // root/home/.config
  std::string defaultConfigDir() const;  // xdgConfigHome()/corvi
  // What every run starts from: HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR,
  // TMPDIR (all under root), PATH=root/bin (empty), LANG=C.UTF-8. Nothing
  // else, in particular no TERM, NO_COLOR, DBUS_* or CORVI_*.
  std::map<std::string, std::string> baseEnv() const;

 private:
  TempDir dir_;
};

struct RunOptions {
  std::vector<std::string> args{};        // after the program name
  EnvOverrides env{};                     // applied on top of Sandbox::baseEnv()
  std::optional<std::string> stdinData{};  // nullopt: stdin is /dev/null
  std::chrono::milliseconds timeout{30000};
  std::string cwd{};                       // empty: the sandbox root
  std::string program{};                  // empty: the corvi binary
  std::optional<std::size_t> addressSpaceLimit{};  // see ProcessSpec
};

// Absolute path of the built corvi.
std::string corviBinary();
// A program of the machine (a shell, tmux) in the tests' own PATH; "" when
// it is not installed.
std::string findOnPath(const std::string& name);
RunResult runCorvi(const Sandbox& sandbox, const RunOptions& options);
// With a throwaway sandbox (for runs that need no state).
RunResult runCorvi(const RunOptions& options);

// The generic layer under runCorvi.
struct ProcessSpec {
  std::vector<std::string> argv{};        // argv[0]: a path, or a name looked up in env's PATH
  std::vector<std::string> env{};         // "NAME=value", exactly this environment
  std::optional<std::string> stdinData{};  // nullopt: /dev/null
  std::chrono::milliseconds timeout{30000};
  std::string cwd{};                      // empty: inherited
  // RLIMIT_AS of the child in bytes, as `ulimit -v` sets it; a limited
  // child also dumps no core.
  std::optional<std::size_t> addressSpaceLimit{};
};
RunResult runProgram(const ProcessSpec& spec);

// "NAME=value" entries of base with the overrides applied, sorted by name.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& base,
                                  const EnvOverrides& overrides);
// The ProcessSpec runCorvi runs (for callers that want to adjust it).
ProcessSpec corviProcessSpec(const Sandbox& sandbox, const RunOptions& options);

// "\r\n" → "\n", for comparing terminal text.
std::string normalizeNewlines(std::string_view text);

}  // namespace corvi::testsupport
