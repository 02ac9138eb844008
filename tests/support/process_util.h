// Internal pieces shared by the pipe and pty runners.
#pragma once

#include <string>
#include <vector>

#include "tests/support/run_corvi.h"

namespace corvi::testsupport::detail {

// argv/envp as exec wants them, built before fork (the child may only
// make async-signal-safe calls).
class ExecArgs {
 public:
  ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  const char* path() const { return path_.c_str(); }
  char* const* argv() const { return const_cast<char* const*>(argvPtrs_.data()); }
  char* const* envp() const { return const_cast<char* const*>(envPtrs_.data()); }

 private:
  std::string path_;
  std::vector<std::string> argv_, env_;
  std::vector<const char*> argvPtrs_, envPtrs_;
};

[[noreturn]] void fatal(const char* what);
void ignoreSigpipe();
void makePipe(int fds[2]);  // close-on-exec
// In the child: wires fds 0/1/2, resets signals, closes the rest, execs.
[[noreturn]] void execChild(const ExecArgs& exec, int in, int out, int err, const std::string& cwd);
// Reads what is there into `into`; false (and the fd closed) at end of stream.
bool readSome(int fd, std::string& into);
void decodeStatus(int status, RunResult& result);

}  // namespace corvi::testsupport::detail
