#include "tests/support/pty_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/process_util.h"

namespace corvi::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

}  // namespace

PtyOptions corviPtyOptions(const Sandbox& sandbox, const RunOptions& options) {
  RunOptions withTerm = options;
  // A terminal session without TERM would be an odd terminal.
  if (!withTerm.env.count("TERM")) withTerm.env["TERM"] = "xterm-256color";
  ProcessSpec spec = corviProcessSpec(sandbox, withTerm);
  PtyOptions pty;
  pty.argv = std::move(spec.argv);
  pty.env = std::move(spec.env);
  pty.stdinData = options.stdinData;
  pty.cwd = std::move(spec.cwd);
  return pty;
}

PtySession::PtySession(const PtyOptions& options) {
  detail::ignoreSigpipe();
  detail::ExecArgs exec(options.argv, options.env);
  winsize ws{};
  ws.ws_row = options.rows;
  ws.ws_col = options.cols;
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) detail::fatal("openpty");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  bool feedStdin = !options.stdinIsTerminal && options.stdinData.has_value();
  if (feedStdin) detail::makePipe(inPipe);
  if (!options.stdoutIsTerminal && options.stdoutPath.empty()) detail::makePipe(outPipe);
  if (!options.stderrIsTerminal) detail::makePipe(errPipe);

  pid_ = fork();
  if (pid_ < 0) detail::fatal("fork");
  if (pid_ == 0) {
    setsid();  // a new session whose controlling terminal is the pty
    ioctl(slave, TIOCSCTTY, 0);
    // A holder, gone with the program, stands in for the shell a terminal
    // has: it keeps the terminal's foreground where the program is to run
    // in the background (a process of no use but its group), and keeps the
    // terminal open where none of the program's streams is it, as the
    // master side would otherwise hang it up at once.
    const bool noStreamOnIt = !options.stdinIsTerminal && !options.stdoutIsTerminal && !options.stderrIsTerminal;
    if (!options.foreground || noStreamOnIt) {
      const pid_t job = getpid();
      const pid_t holder = fork();
      if (holder == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != job) _exit(0);
        if (noStreamOnIt) {
          const int kept = fcntl(slave, F_DUPFD, 3);
          close_range(0, static_cast<unsigned>(kept) - 1, 0);
          close_range(static_cast<unsigned>(kept) + 1, ~0U, 0);
        } else {
          close_range(0, ~0U, 0);
        }
        for (;;) pause();
      }
      setpgid(holder, holder);
      if (!options.foreground) tcsetpgrp(slave, holder);
    }
    signal(SIGINT, options.ignoreInterrupt ? SIG_IGN : SIG_DFL);
    int in = options.stdinIsTerminal ? slave : feedStdin ? inPipe[0] : open("/dev/null", O_RDONLY);
    int out = !options.stdoutPath.empty() ? open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
              : options.stdoutIsTerminal  ? slave
                                          : outPipe[1];
    int err = options.stderrIsTerminal ? slave : errPipe[1];
    detail::execChild(exec, in, out, err, options.cwd);
  }
  close(slave);  // else the master never sees the end of the terminal
  if (!options.stdoutIsTerminal && options.stdoutPath.empty()) {
    close(outPipe[1]);
    outPipe_ = outPipe[0];
  }
  if (!options.stderrIsTerminal) {
    close(errPipe[1]);
    errPipe_ = errPipe[0];
  }
  if (feedStdin) {
    close(inPipe[0]);
    // Test inputs are small; a child that stops reading just gets EPIPE.
    const std::string& data = *options.stdinData;
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(inPipe[1], data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(inPipe[1]);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession() {
  if (pid_ > 0 && !exited_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  for (int fd : {master_, outPipe_, errPipe_})
    if (fd >= 0) close(fd);
}

void PtySession::reap(bool block) {
  if (exited_ || pid_ <= 0) return;
  if (waitpid(pid_, &status_, block ? 0 : WNOHANG) == pid_) {
    exited_ = true;
    exitSeen_ = Clock::now();
  }
}

bool PtySession::pump(milliseconds wait) {
  reap(false);
  bool streamsOpen = master_ >= 0 || outPipe_ >= 0 || errPipe_ >= 0;
  // Descendants may hold the terminal after the child ended; stop waiting on them soon.
  if (exited_ && (!streamsOpen || Clock::now() - *exitSeen_ > std::chrono::seconds(2))) {
    return false;
  }
  pollfd fds[3];
  int n = 0;
  for (int fd : {master_, outPipe_, errPipe_})
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  auto tick = std::min(wait, milliseconds(20));  // also notice the child's exit
  int rc = poll(fds, static_cast<nfds_t>(n), static_cast<int>(tick.count()));
  if (rc < 0 && errno != EINTR) detail::fatal("poll");
  for (int i = 0; rc > 0 && i < n; ++i) {
    if (fds[i].revents == 0) continue;
    int fd = fds[i].fd;
    if (fd == master_) {
      if (!detail::readSome(master_, terminal_)) master_ = -1;
    } else if (fd == outPipe_) {
      if (!detail::readSome(outPipe_, out_)) outPipe_ = -1;
    } else if (fd == errPipe_) {
      if (!detail::readSome(errPipe_, err_)) errPipe_ = -1;
    }
  }
  return true;
}

bool PtySession::expect(std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto pos = terminal_.find(text, matchedUpTo_);
    if (pos != std::string::npos) {
      matchedUpTo_ = pos + text.size();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    if (!pump(remaining(deadline))) {
      pos = terminal_.find(text, matchedUpTo_);
      if (pos == std::string::npos) return false;
      matchedUpTo_ = pos + text.size();
      return true;
    }
  }
}

void PtySession::send(std::string_view text) {
  if (master_ < 0) return;
  std::size_t done = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (done < text.size() && Clock::now() < deadline) {
    ssize_t n = write(master_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pump(milliseconds(10));  // the program may need us to read before it reads
      if (master_ < 0) return;
    } else {
      return;
    }
  }
}

void PtySession::sendEof() {
  termios t{};
  char eof = 4;  // Ctrl-D, unless the program changed it
  if (master_ >= 0 && tcgetattr(master_, &t) == 0 && t.c_cc[VEOF] != 0) eof = static_cast<char>(t.c_cc[VEOF]);
  send(std::string_view(&eof, 1));
}

bool PtySession::waitForEcho(bool enabled, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    termios t{};
    // On Linux the master reports the terminal's (slave side) settings.
    if (master_ >= 0 && tcgetattr(master_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == enabled) return true;
    if (Clock::now() >= deadline) return false;
    if (!pump(remaining(deadline))) return false;
  }
}

pid_t PtySession::foregroundGroup() const { return master_ >= 0 ? tcgetpgrp(master_) : -1; }

bool PtySession::echoes() const {
  termios t{};
  return master_ >= 0 && tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

RunResult PtySession::wait(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  RunResult result;
  while (Clock::now() < deadline && pump(remaining(deadline))) {
  }
  reap(false);
  if (!exited_) {
    result.timedOut = true;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    reap(true);
    for (int i = 0; i < 5 && pump(milliseconds(0)); ++i) {
    }
  }
  detail::decodeStatus(status_, result);
  result.out = out_;
  result.err = err_;
  result.terminal = terminal_;
  return result;
}

}  // namespace corvi::testsupport
