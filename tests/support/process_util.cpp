#include "tests/support/process_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvi::testsupport::detail {
namespace {

// Looks a bare name up in the child's PATH (as execvpe would, but with the
// environment we give the child rather than ours).
std::string resolve(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;  // exec fails and reports it
}

}  // namespace

ExecArgs::ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : argv_(argv), env_(env) {
  if (argv_.empty()) fatal("empty argv");
  path_ = resolve(argv_[0], env_);
  for (const auto& a : argv_) argvPtrs_.push_back(a.c_str());
  argvPtrs_.push_back(nullptr);
  for (const auto& e : env_) envPtrs_.push_back(e.c_str());
  envPtrs_.push_back(nullptr);
}

void fatal(const char* what) {
  std::fprintf(stderr, "test support: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void ignoreSigpipe() {
  // A child that exits before reading its stdin must not kill the test.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) fatal("pipe");
}

void execChild(const ExecArgs& exec, int in, int out, int err, const std::string& cwd) {
  // dup2 clears close-on-exec on the targets; move sources off 0..2 first.
  int fds[3] = {in, out, err};
  for (int& fd : fds) {
    if (fd >= 0 && fd <= 2) fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0) dup2(fds[i], i);
  }
  // Ignored signals survive exec; the program under test must start clean.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Sockets of the in-process server must not leak into the child.
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
    static const char msg[] = "test support: chdir failed\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  execve(exec.path(), exec.argv(), exec.envp());
  static const char msg[] = "test support: exec failed\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(127);
}

bool readSome(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    close(fd);  // end of stream; EIO is how a pty master reports it
    return false;
  }
}

void decodeStatus(int status, RunResult& result) {
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    result.termSignal = 0;
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
    result.exitCode = 128 + result.termSignal;
  }
}

}  // namespace corvi::testsupport::detail
