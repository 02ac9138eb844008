// The application context: created once per process and handed by pointer
// to every command constructor. It is the only process-wide state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/progress.h"

namespace corvi::core {

using envLookup = std::function<std::string(std::string_view name)>;

struct app {
  base::Reader* in = nullptr;  // standard input, unwrapped
  // The one buffered reader over `in` used by every line prompt; bytes it
  // read ahead are no longer seen by a reader of `in`.
  base::BufferedReader* promptReader = nullptr;
  // Standard output for everything a command writes: reports, --json and
  // server answers alike. On a terminal, control characters are replaced
  // (terminalSafeWriter); into a pipe or a file every byte passes unchanged.
  base::Writer* out = nullptr;
  // Standard output byte for byte whatever its end, for the agent protocol
  // of `mcp serve` alone: a protocol for a program, not text for a person.
  base::Writer* protocolOut = nullptr;
  // Standard error, terminal-safe as `out`; prompts go here too.
  base::Writer* errOut = nullptr;
  envLookup env;
  // The one client of the process: 30-second time-out, CSRF transport, at most 10 redirects.
  core::httpClient httpClient;
  std::function<base::Error(const base::Context&, const std::string& url)> openURL;
  std::function<base::Result<std::string>(std::string_view name)> lookupExecutable;
  std::function<base::Error(const base::Context&, const std::string& program,
                            const std::vector<std::string>& args, base::Writer* out, base::Writer* err)>
      runLocalCommand;
  std::function<std::vector<std::string>()> commandArgs;
  std::function<std::chrono::system_clock::time_point()> now;
  std::string configDir;  // set by prepare from a non-blank --config-dir
  // The words of the root's commands ("login", "sites", "help", ...): a
  // `corvi` followed by one in a hint is a command to run (runcommands.h).
  std::vector<std::string> commandWords;
  std::function<bool()> isTTY;
  std::function<bool()> outIsTTY;
  std::function<bool()> errIsTTY;
  buildStamp stamp;  // main sets the executable's; tests keep "unknown"
  // No transfer meter whatever standard error is (the agent protocol server).
  bool noProgress = false;
  // The transfer meter (transferMeter), made on the first transfer that may
  // show one, where standard error is a terminal.
  std::unique_ptr<progressMeter> meter;
  bool meterDecided = false;

  base::Result<std::string> promptLine(std::string_view label);
  base::Result<std::string> promptSecret(std::string_view label);
  // The directory the run was given, as given: a non-blank configDir, else
  // CORVI_CONFIG_DIR trimmed; empty where neither chose one.
  std::string givenConfigDir() const;
  // givenConfigDir, else the user's default configuration directory.
  base::Result<std::string> effectiveConfigDir() const;
  // Writes out what the terminal-safe streams hold back (a character cut
  // off by the end of the last write) and erases a transfer meter's line;
  // the command's output is complete.
  void flushOutput();

  app() = default;
  app(const app&) = delete;
  app& operator=(const app&) = delete;
  ~app();

  // Owns the prompt reader when newApp or promptLine had to make one.
  std::unique_ptr<base::BufferedReader> ownedPromptReader;
  // The terminal-safe streams newApp made over the given ones.
  std::unique_ptr<terminalSafeWriter> safeOut;
  std::unique_ptr<terminalSafeWriter> safeErrOut;
};

// Builds the context over the given streams; `env` none means the process
// environment. A stream that is not a file of the process is never a terminal.
// `out` becomes protocolOut; out and errOut of the app are terminal-safe
// writers over the given ones, asking outIsTTY/errIsTTY (whose answer is kept
// after the first) and the locale at each write.
std::unique_ptr<app> newApp(base::Reader& in, base::Writer& out, base::Writer& errOut, envLookup env = nullptr);

// What commands print through, as the app's streams, probes and
// environment decide.
terminalUI newOutputUI(const app& a);
terminalUI newErrorUI(const app& a);
bool terminalColorEnabled(const app* a, bool standardError);
bool localeSupportsUTF8(const app* a);

void printWebOpen(const app& a, const std::string& url);
base::Error openWebTarget(const base::Context& ctx, const app& a, const std::string& url);

// The body in the file at `path`, or all of standard input for "-"; a body
// longer than maxBytes (maxTextBodyBytes, maxBinaryBodyBytes) is refused,
// read no further than one byte past it.
base::Result<std::string> readBodyFile(app& a, const std::string& path, std::size_t maxBytes);

// Runs xdg-open found in the PATH of `env`.
base::Error openBrowserURL(const base::Context& ctx, const std::string& url, const envLookup& env);
base::Error runLocalCommand(const base::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args, base::Writer* out, base::Writer* err);

// The process environment as an envLookup.
std::string processEnv(std::string_view name);

}  // namespace corvi::core
