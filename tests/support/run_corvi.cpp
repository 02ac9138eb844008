/*
 * Builds an environment and command line for corvi from scratch and runs programs as child
 * processes with captured output. corviProcessSpec() merges the sandbox's base environment with a
 * test's overrides, and both runCorvi() forms end in runProgram(). That function forks, then one
 * loop feeds stdin, drains stdout and stderr and checks for the child's end, until everything has
 * closed or a time limit passes. The exit status is decoded last, once the pipes have been
 * drained.
 */
#include "tests/support/run_corvi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "tests/support/process_util.h"

#ifndef CORVI_BINARY
#error "CORVI_BINARY must name the built corvi executable"
#endif

namespace corvi::testsupport {

Sandbox::Sandbox() : dir_("corvi-sandbox") {
  makeDirs(home(), 0700);
  makeDirs(xdgConfigHome(), 0700);
  makeDirs(path("runtime"), 0700);
  makeDirs(path("tmp"), 0700);
  makeDirs(path("bin"), 0700);
}

std::string Sandbox::home() const { return path("home"); }
std::string Sandbox::xdgConfigHome() const { return home() + "/.config"; }
std::string Sandbox::defaultConfigDir() const { return xdgConfigHome() + "/corvi"; }

std::map<std::string, std::string> Sandbox::baseEnv() const {
  return {
      {"HOME", home()},
      {"XDG_CONFIG_HOME", xdgConfigHome()},
      {"XDG_RUNTIME_DIR", path("runtime")},
      {"TMPDIR", path("tmp")},
      {"PATH", path("bin")},  // empty: no program of the machine is found
      {"LANG", "C.UTF-8"},
  };
}

std::string corviBinary() { return CORVI_BINARY; }

// Directories are tried in PATH order and the first hit wins. Empty entries, which a shell takes
// as the current directory, are skipped.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && fileExists(dir + "/" + name)) return dir + "/" + name;
  }
  return "";
}

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& base,
                                  const EnvOverrides& overrides) {
  // The map keeps one entry per name, in order: a base of A=1, B=2 with B removed and C set to 3
  // gives A=1, C=3.
  std::map<std::string, std::string> merged = base;
  for (const auto& [name, value] : overrides) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : merged) env.push_back(name + "=" + value);
  return env;
}

ProcessSpec corviProcessSpec(const Sandbox& sandbox, const RunOptions& options) {
  ProcessSpec spec;
  spec.argv.push_back(options.program.empty() ? corviBinary() : options.program);
  spec.argv.insert(spec.argv.end(), options.args.begin(), options.args.end());
  spec.env = buildEnv(sandbox.baseEnv(), options.env);
  spec.stdinData = options.stdinData;
  spec.timeout = options.timeout;
  spec.cwd = options.cwd.empty() ? sandbox.root() : options.cwd;
  spec.addressSpaceLimit = options.addressSpaceLimit;
  return spec;
}

RunResult runCorvi(const Sandbox& sandbox, const RunOptions& options) {
  return runProgram(corviProcessSpec(sandbox, options));
}

RunResult runCorvi(const RunOptions& options) {
  Sandbox sandbox;
  return runCorvi(sandbox, options);
}

RunResult runProgram(const ProcessSpec& spec) {
  using Clock = std::chrono::steady_clock;
  detail::ignoreSigpipe();
  RunResult result;
  // Prepared before the fork: the tests may run threads, and the child of a threaded process may
  // make only async-signal-safe calls until it execs.
  detail::ExecArgs exec(spec.argv, spec.env);

  int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
  if (spec.stdinData) detail::makePipe(inPipe);
  detail::makePipe(outPipe);
  detail::makePipe(errPipe);

  pid_t pid = fork();
  if (pid < 0) detail::fatal("fork");
  if (pid == 0) {
    // A group of its own lets the timeout kill the child's descendants along with it.
    setpgid(0, 0);
    if (spec.addressSpaceLimit) {
      const rlimit as{*spec.addressSpaceLimit, *spec.addressSpaceLimit};
      const rlimit core{0, 0};
      if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_CORE, &core) != 0) _exit(127);
    }
    int in = spec.stdinData ? inPipe[0] : open("/dev/null", O_RDONLY);
    detail::execChild(exec, in, outPipe[1], errPipe[1], spec.cwd);
  }
  setpgid(pid, pid);  // also here, so a kill of the group never misses
  if (spec.stdinData) close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);

  int inFd = spec.stdinData ? inPipe[1] : -1;
  std::size_t inDone = 0;
  if (inFd >= 0) {
    // A blocking write to a child that does not read would stall the loop, so that neither its
    // output nor the deadline was attended to.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    // With nothing to send, closing at once gives the child its end of input.
    if (spec.stdinData->empty()) {
      close(inFd);
      inFd = -1;
    }
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  auto deadline = Clock::now() + spec.timeout;
  std::optional<Clock::time_point> exitedAt;
  int status = 0;

  while (outFd >= 0 || errFd >= 0 || !exitedAt) {
    auto now = Clock::now();
    if (!exitedAt) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) exitedAt = now;
    }
    // Descendants may keep our pipes open after the child ended; do not wait on them long.
    if (exitedAt && now - *exitedAt > std::chrono::seconds(2)) break;
    // A child that had already ended by the deadline is not marked as timed out; only its pipes
    // were still open.
    if (now >= deadline) {
      if (!exitedAt) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        exitedAt = Clock::now();
        result.timedOut = true;
      }
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // poll cannot report the child's exit, so it wakes at least every 20 ms to let the top of the
    // loop look. With both outputs closed and no input left, n is 0 and this is just a sleep.
    int rc = poll(fds, static_cast<nfds_t>(n), 20);
    if (rc < 0 && errno != EINTR) detail::fatal("poll");
    for (int i = 0; rc > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        const std::string& data = *spec.stdinData;
        ssize_t w = write(inFd, data.data() + inDone, data.size() - inDone);
        if (w > 0) inDone += static_cast<std::size_t>(w);
        // A partial write goes on from inDone in a later round; EAGAIN and EINTR just mean trying
        // again.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inDone == data.size()) {
          close(inFd);  // all sent, or the child stopped reading
          inFd = -1;
        }
      } else if (fds[i].fd == outFd) {
        if (!detail::readSome(outFd, result.out)) outFd = -1;  // closed
      } else if (fds[i].fd == errFd) {
        if (!detail::readSome(errFd, result.err)) errFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  // Take what a killed child left in the pipes.
  for (int* fd : {&outFd, &errFd}) {
    std::string& into = fd == &outFd ? result.out : result.err;
    // A zero timeout takes what is already there without waiting for a descendant that still holds
    // the pipe.
    while (*fd >= 0) {
      pollfd p{*fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      if (!detail::readSome(*fd, into)) *fd = -1;
    }
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  if (!exitedAt) waitpid(pid, &status, 0);
  detail::decodeStatus(status, result);
  return result;
}

std::string normalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the carriage return right before a newline is dropped: "a\r\r\n" becomes "a\r\n", and a
    // lone one stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace corvi::testsupport
