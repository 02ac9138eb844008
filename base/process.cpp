#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/childfork.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/jobcontrol.h"
#include "base/tempfiles.h"

extern char** environ;

namespace corvi::base {

std::string ExecError::message() const {
  return "exec: " + goQuote(name_) + ": " + cause_.message();
}

const Error& errExecNotFound() {
  static const Error err = newError("executable file not found in $PATH");
  return err;
}

const Error& errExecDot() {
  static const Error err = newError("cannot run executable found relative to current directory");
  return err;
}

namespace {

// exec's findExecutable: a regular file the caller may execute.
Error findExecutable(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return pathError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return errnoError(EISDIR);
  if (::eaccess(file.c_str(), X_OK) == 0) return Error();
  if (errno != ENOSYS && errno != EPERM) return errnoError(errno);
  if (st.st_mode & 0111) return Error();
  return errnoError(EACCES);
}

}  // namespace

Result<std::string> lookPath(std::string_view name,
                             const std::function<std::string(std::string_view)>& getenv) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error err = findExecutable(file)) return makeError<ExecError>(file, err);
    return file;
  }
  const std::string path = getenv ? getenv("PATH") : std::string();
  // An unset or empty PATH names no directory at all (filepath.SplitList);
  // only an empty entry among others stands for the working directory.
  if (path.empty()) return makeError<ExecError>(file, errExecNotFound());
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";  // Unix shell semantics
    std::string candidate = joinPath(dir, file);
    if (!findExecutable(candidate)) {
      if (!isAbsPath(candidate)) return makeError<ExecError>(file, errExecDot());
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return makeError<ExecError>(file, errExecNotFound());
}

std::string signalName(int sig) {
  // Go's names for the Linux signals.
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return "signal " + std::to_string(sig);
}

std::string ExitStatusError::message() const {
  if (WIFSIGNALED(status_)) {
    std::string text = "signal: " + signalName(WTERMSIG(status_));
    if (WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(WEXITSTATUS(status_));
}

std::optional<int> ExitStatusError::exitCode() const {
  if (!WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

std::optional<int> ExitStatusError::signal() const {
  if (WIFSIGNALED(status_)) return WTERMSIG(status_);
  return std::nullopt;
}

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptors of one run; all closed on scope exit.
struct Fds {
  int devNull = -1;
  int stdinWrite = -1, stdinRead = -1;
  int outRead = -1, outWrite = -1;
  int errRead = -1, errWrite = -1;
  int pidFd = -1;
  ~Fds() {
    for (int* fd : {&devNull, &stdinWrite, &stdinRead, &outRead, &outWrite, &errRead, &errWrite, &pidFd}) {
      closeFd(*fd);
    }
  }
};

// Blocks SIGPIPE in this thread while feeding the child's stdin, so a child
// that exits early gives EPIPE instead of ending us; a pending SIGPIPE is
// consumed before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    if (!alreadyPending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool alreadyPending_ = false;
};

int makePipe(int& readEnd, int& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  readEnd = p[0];
  writeEnd = p[1];
  return 0;
}

// One output stream of the child pumped into a writer; a writer error stops
// the writing but not the draining, so the child never blocks on us.
struct Pump {
  int* fd;
  Writer* writer;
  Error writeErr;

  // Reads what is there; false once the pipe reached its end.
  bool drain() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n > 0) {
        if (!writeErr) writeErr = writer->write(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      closeFd(*fd);
      return false;
    }
  }
};

// Secrets of ours that no child program is meant to see.
bool isWithheldVariable(std::string_view entry) {
  for (std::string_view name : {"CORVI_TOKEN", "CORVI_STORE_KEY"}) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    if (entry == name) return true;
  }
  return false;
}

// The ProcessSpec's environment, or ours when it sets none, without the secrets.
std::vector<std::string> childEnvironment(const std::vector<std::string>& specEnv) {
  std::vector<std::string> env;
  if (!specEnv.empty()) {
    env = specEnv;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  std::erase_if(env, isWithheldVariable);
  return env;
}

// What a child keeps ignored: what we were started ignoring.
sigset_t inheritedIgnored() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (startedIgnoring(sig)) sigaddset(&set, sig);
  }
  return set;
}

// Everything a child needs between fork and exec, made beforehand: the
// child may only make system calls (another thread of ours may hold a lock
// of the allocator).
struct childStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  int streams[3];   // what becomes its standard input, output and error
  pid_t group;       // the process group it joins: 0 one of its own, -1 ours
  sigset_t ignored;  // signals it starts ignoring; every other one at its default
  int report;        // where a failed start writes its errno (close-on-exec)
  bool endsWithUs;   // SIGKILL when we end
  pid_t parent;      // our pid, taken before the fork
  int sharedLock;    // a descriptor it keeps beside its streams, or -1
};

[[noreturn]] void failStart(int report, int errnum) {
  while (::write(report, &errnum, sizeof errnum) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side, in order: the signal that ends it with us (asked for
// before anything else, and given up where we ended before it was asked
// for, as it would then never come), its group, its three streams (the
// same descriptor kept, without close-on-exec), the shared lock, no other
// descriptor of ours (a library's socket that is not close-on-exec, say,
// in a child that daemonizes), its signal dispositions and an empty mask,
// the program.
[[noreturn]] void execChild(const childStart& c) {
#if defined(__linux__)
  if (c.endsWithUs) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failStart(c.report, errno);
    if (::getppid() != c.parent) ::_exit(127);
  }
#endif
  if (c.group >= 0 && ::setpgid(0, c.group) != 0) failStart(c.report, errno);
  int lock = c.sharedLock;
  // Out of the way of the standard streams.
  if (lock >= 0 && lock < 3 && (lock = ::fcntl(lock, F_DUPFD, 3)) < 0) failStart(c.report, errno);
  for (int target = 0; target < 3; ++target) {
    const int from = c.streams[target];
    const int done = from == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(from, target);
    if (done < 0) failStart(c.report, errno);
  }
  if (lock >= 0 && ::fcntl(lock, F_SETFD, 0) < 0) failStart(c.report, errno);
  detail::closeAllBut(c.report, lock);
  struct sigaction act{};
  sigemptyset(&act.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    act.sa_handler = sigismember(&c.ignored, sig) == 1 ? SIG_IGN : SIG_DFL;
    (void)::sigaction(sig, &act, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c.path, c.argv, c.envp);
  failStart(c.report, errno);
}

// Starts the child: 0 with its pid, or the errno of what failed (the
// exec's own included, as posix_spawn reports it). Every signal is held
// back around the fork: no handler of ours ever runs in the child.
int startChild(childStart c, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  c.report = report[1];
  c.parent = ::getpid();
  int forkErrno = 0;
  pid = detail::forkHoldingSignals([&c] { execChild(c); }, forkErrno);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return forkErrno;
  }
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof childErrno)) return 0;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return childErrno;
}

int pollTimeoutMs(const Context& ctx, bool needTick) {
  int timeout = needTick ? 10 : -1;
  if (auto left = ctx.remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    if (ms > INT_MAX) ms = INT_MAX;
    if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
  }
  return timeout;
}

}  // namespace

void ignoreSignal(int sig) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(sig, &ignore, &old) != 0) return;
  const bool wasIgnored = old.sa_handler == SIG_IGN && (old.sa_flags & SA_SIGINFO) == 0;
  if (!wasIgnored) noteIgnoredOnPurpose(sig);
}

void waitForOwnChildren() {
  struct sigaction old{};
  if (::sigaction(SIGCHLD, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_IGN) return;
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (::sigaction(SIGCHLD, &dfl, nullptr) == 0) noteStartIgnoreUndone(SIGCHLD);
}

Error runProcess(const Context& ctx, const ProcessSpec& spec) {
  std::string path = spec.program;
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path, [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return std::string(v ? v : "");
    });
    if (!found.ok()) return found.err();
    path = *found;
  }
  if (Error err = ctx.err()) return err;

  Fds fds;
  auto startErr = [&](int e) { return pathError("fork/exec", path, e); };
  if (!spec.stdinData || !spec.out || !spec.err || spec.wholeGroup) {
    fds.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fds.devNull < 0) return startErr(errno);
  }
  if (spec.stdinData) {
    if (int e = makePipe(fds.stdinRead, fds.stdinWrite)) return startErr(e);
  }
  Pump outPump{&fds.outRead, spec.out, Error()};
  Pump errPump{&fds.errRead, spec.err, Error()};
  int childOut = fds.devNull, childErr = fds.devNull;
  if (spec.out && spec.out->fd() >= 0) {
    childOut = spec.out->fd();
  } else if (spec.out) {
    if (int e = makePipe(fds.outRead, fds.outWrite)) return startErr(e);
    childOut = fds.outWrite;
  }
  if (spec.err && spec.err->fd() >= 0) {
    childErr = spec.err->fd();
  } else if (spec.err) {
    if (int e = makePipe(fds.errRead, fds.errWrite)) return startErr(e);
    childErr = fds.errWrite;
  }

  std::vector<std::string> argStore;
  argStore.reserve(spec.args.size() + 1);
  argStore.push_back(spec.program);
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnvironment(spec.env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with no blocked signals and default handling, as Go's
  // children do, but for what we were started ignoring: under nohup a
  // hang-up must not end it while we go on.
  childStart start{path.c_str(),
                   argv.data(),
                   envp.data(),
                   {spec.stdinData ? fds.stdinRead : fds.devNull, childOut, childErr},
                   spec.ownProcessGroup || spec.wholeGroup ? 0 : -1,
                   inheritedIgnored(),
                   -1,
                   spec.endsWithUs,
                   -1,
                   spec.sharedLock};
  // The keeper comes first: the group is there, and ends should we end,
  // before anything of the call runs.
  std::optional<foregroundJob> job;
  if (spec.wholeGroup) {
    job.emplace(spec.staysBehind);
    if (int e = job->start(fds.devNull)) return startErr(e);
    start.group = job->group();
  }
  pid_t pid = -1;
  if (int e = startChild(start, pid)) return startErr(e);
  if (job) (void)::setpgid(pid, job->group());

  // The child holds its ends now.
  closeFd(fds.stdinRead);
  closeFd(fds.outWrite);
  closeFd(fds.errWrite);
  closeFd(fds.devNull);
  for (int fd : {fds.stdinWrite, fds.outRead, fds.errRead}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  fds.pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  std::optional<SigpipeBlock> sigpipe;
  if (fds.stdinWrite >= 0) sigpipe.emplace();
  std::string_view pending = spec.stdinData ? std::string_view(*spec.stdinData) : std::string_view();
  if (fds.stdinWrite >= 0 && pending.empty()) closeFd(fds.stdinWrite);

  bool exited = false, killed = false, groupEnded = false;
  // Reaped by something else (the kernel, where SIGCHLD is ignored): it
  // has ended, with a status nobody can know.
  bool reapedElsewhere = false;
  int status = 0;
  std::vector<pollfd> pfds;
  pfds.reserve(8);
  auto drainOutputs = [&] {
    if (fds.outRead >= 0) outPump.drain();
    if (fds.errRead >= 0) errPump.drain();
  };
  for (;;) {
    if (!exited) {
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid || (got < 0 && errno == ECHILD)) {
        exited = true;
        reapedElsewhere = got < 0;
        closeFd(fds.pidFd);
        // Nobody reads the rest of the input any more, unless the call is
        // its whole group: a wrapper's job may read it after its end.
        if (!spec.wholeGroup) closeFd(fds.stdinWrite);
      }
    }
    // The terminal ended the group (a stop we could not serve, an interrupt).
    if (job && (job->refused() || job->interrupted()) && exited) {
      drainOutputs();
      break;
    }
    const bool pastDeadline = ctx.err() ? true : false;
    if (pastDeadline && job && !groupEnded) {
      // The keeper holds the group's number: whatever is in it is the call's.
      killed = job->end() || killed;
      groupEnded = true;
    }
    if (pastDeadline && !exited && !killed) {
      // Not reaped yet, so the pid, and the group it leads, are still the
      // child's; once reaped they may be another process's.
      if (spec.ownProcessGroup) {
        ::kill(-pid, SIGKILL);
      } else if (fds.pidFd < 0 ||
                 (::syscall(SYS_pidfd_send_signal, fds.pidFd, SIGKILL, nullptr, 0) != 0 && errno == ENOSYS)) {
        ::kill(pid, SIGKILL);
      }
      killed = true;
    }
    if (exited && pastDeadline) {
      // A grandchild may hold the pipes open; take what is there and stop.
      drainOutputs();
      break;
    }
    // A reading call's answer is all its output: over once that has ended.
    if (exited && spec.answerIsOutput && fds.outRead < 0) break;
    // What the call left in its group may still act for it: the call is
    // over once that has ended too, or at the deadline.
    const bool waitingForGroup = exited && !spec.answerIsOutput && fds.outRead < 0 && fds.errRead < 0;
    if (waitingForGroup && (!job || job->empty())) break;

    pfds.clear();
    int outIdx = -1, errIdx = -1, inIdx = -1, notesIdx = -1;
    auto add = [&pfds](int fd, short events) {
      pfds.push_back({fd, events, 0});
      return static_cast<int>(pfds.size()) - 1;
    };
    if (fds.outRead >= 0) outIdx = add(fds.outRead, POLLIN);
    if (fds.errRead >= 0) errIdx = add(fds.errRead, POLLIN);
    if (fds.stdinWrite >= 0) inIdx = add(fds.stdinWrite, POLLOUT);
    if (job) notesIdx = add(job->notes(), POLLIN);
    if (!exited && fds.pidFd >= 0) add(fds.pidFd, POLLIN);
    int timeout = pollTimeoutMs(ctx, !exited && fds.pidFd < 0);  // without a pidfd, a short tick
    if (waitingForGroup) {
      job->watch(pfds);
      const auto check = static_cast<int>(job->nextCheck().count());
      if (timeout < 0 || check < timeout) timeout = check;
    }
    // A Ctrl-Z waits for the job to have stopped: looked at again shortly.
    if (job && job->stopPending() && (timeout < 0 || timeout > 2)) timeout = 2;
    int ready = ::poll(pfds.data(), static_cast<nfds_t>(pfds.size()), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (job) job->stopWhenStopped();
    if (ready <= 0) continue;
    if (outIdx >= 0 && pfds[outIdx].revents) outPump.drain();
    if (errIdx >= 0 && pfds[errIdx].revents) errPump.drain();
    if (notesIdx >= 0 && pfds[notesIdx].revents) job->onNotes();
    if (inIdx >= 0 && pfds[inIdx].revents) {
      if (pfds[inIdx].revents & (POLLERR | POLLHUP)) {
        closeFd(fds.stdinWrite);
      } else {
        ssize_t w = ::write(fds.stdinWrite, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) {
          closeFd(fds.stdinWrite);
        }
      }
    }
  }
  if (!exited) {
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    reapedElsewhere = got < 0;
  }
  // What is left of the group goes before the terminal comes back to us;
  // a terminal's interrupt is passed on to our group, which may end us here.
  if (job) job->finish();

  if (reapedElsewhere) return errorf("wait: %w", errnoError(ECHILD));
  if (job && job->interrupted()) return makeError<TerminalSignalError>(job->interrupted());
  if (job && job->refused()) return makeError<TerminalStopError>(job->refused());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return makeError<ExitStatusError>(status);
  // A reading call whose first process exited has answered, even where the
  // deadline passed as its answer came, or found its output still held.
  if (killed && !spec.answerIsOutput) return job ? makeError<GroupCutError>(ctx.err()) : ctx.err();
  if (outPump.writeErr) return outPump.writeErr;
  return errPump.writeErr;
}

Result<std::string> captureOutput(const Context& ctx, const ProcessSpec& spec) {
  StringWriter out;
  ProcessSpec copy = spec;
  copy.out = &out;
  if (Error err = runProcess(ctx, copy)) return err;
  return out.str();
}

}  // namespace corvi::base
