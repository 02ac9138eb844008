// Running a program on a pseudo-terminal, for colour and prompt tests.
// Each of stdin/stdout/stderr is either the terminal or a pipe.
//
//   Sandbox sandbox;
//   PtySession s(corviPtyOptions(sandbox, {.args = {"login", "--host", url}}));
//   ASSERT_TRUE(s.expect("Email: "));
//   s.send("a@b.c\n");
//   ASSERT_TRUE(s.expect("Password: "));
//   ASSERT_TRUE(s.waitForEcho(false));      // input is hidden now
//   s.send("secret\n");
//   RunResult r = s.wait();
//   EXPECT_EQ(r.exitCode, 0);
//   EXPECT_EQ(r.terminal.find("secret"), std::string::npos);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/run_corvi.h"

namespace corvi::testsupport {

struct PtyOptions {
  std::vector<std::string> argv{};       // argv[0]: a path, or a name looked up in env's PATH
  std::vector<std::string> env{};        // "NAME=value", exactly this environment
  bool stdinIsTerminal = true;
  bool stdoutIsTerminal = true;
  bool stderrIsTerminal = true;
  // Not empty: standard output is this file, created or truncated (mode 0600).
  std::string stdoutPath{};
  std::optional<std::string> stdinData{};  // when stdin is a pipe; nullopt: /dev/null
  std::string cwd{};
  unsigned short rows = 24;
  unsigned short cols = 80;
  // False: a job in the background, whose process group is not the one the
  // terminal serves (another group holds it, as a shell's does).
  bool foreground = true;
  // Started with SIGINT ignored, as a shell starts a script's `cmd &`;
  // otherwise SIGINT has its default action, whatever the test's is.
  bool ignoreInterrupt = false;
};

// PtyOptions for corvi in a sandbox; TERM defaults to xterm-256color.
PtyOptions corviPtyOptions(const Sandbox& sandbox, const RunOptions& options);

class PtySession {
 public:
  explicit PtySession(const PtyOptions& options);  // starts the program
  ~PtySession();  // kills the program (and its group) if still running
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Waits until `text` appears in the terminal output after the previous
  // match; false on timeout or when the program ended without showing it.
  bool expect(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Types into the terminal (only when stdin is the terminal).
  void send(std::string_view text);
  // End of input (Ctrl-D; put it at the start of a line).
  void sendEof();
  // Waits until the terminal's echo is on/off (e.g. off while a password is read).
  bool waitForEcho(bool enabled, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The terminal's foreground process group and whether it echoes what is
  // typed, now (-1 and false once the terminal is gone).
  pid_t foregroundGroup() const;
  bool echoes() const;
  // Waits for the end; on timeout kills it and sets timedOut.
  RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything shown so far (raw: "\r\n" line ends, escape sequences kept).
  const std::string& terminalOutput() const { return terminal_; }
  int pid() const { return pid_; }

 private:
  // Reads what is available, waiting at most `wait`; false once all streams ended.
  bool pump(std::chrono::milliseconds wait);
  void reap(bool block);

  int pid_ = -1;
  int master_ = -1;
  int outPipe_ = -1;
  int errPipe_ = -1;
  std::string terminal_;
  std::string out_;
  std::string err_;
  std::size_t matchedUpTo_ = 0;
  bool exited_ = false;
  int status_ = 0;
  std::optional<std::chrono::steady_clock::time_point> exitSeen_;
};

}  // namespace corvi::testsupport
