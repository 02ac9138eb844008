#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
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
  int keeperRelease = -1;
  int stopNote = -1;  // the keeper's word that the group stopped for the terminal
  ~Fds() {
    for (int* fd : {&devNull, &stdinWrite, &stdinRead, &outRead, &outWrite, &errRead, &errWrite,
                    &pidFd, &keeperRelease, &stopNote}) {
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

// The spec's environment, or ours when it sets none, without the secrets.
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

void closeRange(unsigned first, unsigned last) {
  if (first > last || ::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) (void)::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on but the two kept (-1: none).
void closeAllBut(int keptA, int keptB) {
  unsigned first = 3;
  for (int kept : {std::min(keptA, keptB), std::max(keptA, keptB)}) {
    if (kept < static_cast<int>(first)) continue;
    closeRange(first, static_cast<unsigned>(kept) - 1);
    first = static_cast<unsigned>(kept) + 1;
  }
  closeRange(first, ~0U);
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
  closeAllBut(c.report, lock);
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

// fork() with every signal held back around it, so that no handler of ours
// ever runs in the child, which runs `inChild` (never returning) with them
// still held. The child's pid, or -1 with the fork's errno in `forkErrno`.
template <typename ChildSide>
pid_t forkHoldingSignals(ChildSide&& inChild, int& forkErrno) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) inChild();
  forkErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pid;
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
  pid = forkHoldingSignals([&c] { execChild(c); }, forkErrno);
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

// The keeper of a call's process group, in the child of a fork: it leads
// the group, holds no descriptor of ours but the read end of `release` and
// the write end of `stopNote` (its standard streams on /dev/null, so it
// keeps no pipe of anyone's open) and no signal reaches it but SIGKILL (it
// was forked with all of them blocked, and keeps them so: a terminal's
// hang-up sent to the group is nothing to it). The SIGTTIN or SIGTTOU that
// the kernel sends the whole group when one of it uses the terminal from
// the background stays pending for it, and it passes each on through
// `stopNote`. A byte from us lets it go; the end of the pipe without one
// means we ended first: it gives the terminal back to our group `owner`
// where its own group has it, and ends the whole group, itself included.
// Only system calls, as in any child of ours before exec.
[[noreturn]] void keepGroup(int release, int devNull, int stopNote, pid_t owner) {
  (void)::setpgid(0, 0);
  for (int target = 0; target < 3; ++target) (void)::dup2(devNull, target);
  closeAllBut(release, stopNote);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTTIN);
  sigaddset(&stops, SIGTTOU);
  const int stopped = ::signalfd(-1, &stops, SFD_CLOEXEC);
  for (;;) {
    pollfd watched[2] = {{release, POLLIN, 0}, {stopped, POLLIN, 0}};
    if (::poll(watched, stopped >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopped >= 0 && watched[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(stopped, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const auto sig = static_cast<unsigned char>(info.ssi_signo);
        (void)::write(stopNote, &sig, 1);
      }
    }
    if (watched[0].revents == 0) continue;
    char byte;
    const ssize_t n = ::read(release, &byte, 1);
    if (n == 1) ::_exit(0);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0 && ::tcgetpgrp(tty) == ::getpgrp()) (void)::tcsetpgrp(tty, owner);
  (void)::kill(0, SIGKILL);
  ::_exit(0);
}

// Starts the keeper of a new process group (keepGroup): 0 with its pid,
// the write end of its release pipe and the read end of its stop notes
// (close-on-exec, the latter non-blocking), or an errno.
int startKeeper(int devNull, pid_t& keeper, int& release, int& stopNote) {
  int p[2], notes[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  if (::pipe2(notes, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return e;
  }
  const pid_t owner = ::getpgrp();
  int forkErrno = 0;
  keeper = forkHoldingSignals([&] { keepGroup(p[0], devNull, notes[1], owner); }, forkErrno);
  ::close(p[0]);
  ::close(notes[1]);
  if (keeper < 0) {
    ::close(p[1]);
    ::close(notes[0]);
    return forkErrno;
  }
  // Either of us may come first; the group must exist before the call's
  // child joins it.
  (void)::setpgid(keeper, keeper);
  release = p[1];
  stopNote = notes[0];
  return 0;
}

// Lets the keeper go without a kill and reaps it.
void releaseKeeper(pid_t keeper, int& release) {
  if (keeper <= 0) return;
  const char byte = 0;
  while (::write(release, &byte, 1) < 0 && errno == EINTR) {
  }
  closeFd(release);
  while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool hasEnded(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The state letter and process group of a /proc stat file ("PID (COMM)
// STATE PPID PGRP ...", where COMM may hold anything, up to the last ')');
// false when it cannot be read.
bool readStat(const std::string& path, char& state, long& pgrp) {
  char stat[1024];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  const char* close = std::strrchr(stat, ')');
  long ppid = 0;
  return close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3;
}

// Whether a thread of process `pid` other than its leader still runs: a
// leader that exited alone (pthread_exit, the exit system call) shows as a
// zombie while the rest of the process goes on.
bool otherThreadRuns(const std::string& pid) {
  const std::string tasks = "/proc/" + pid + "/task";
  auto names = readDirNames(tasks);
  if (!names.ok()) return false;
  for (const auto& tid : *names) {
    char state = 0;
    long pgrp = 0;
    if (tid != pid && readStat(tasks + "/" + tid + "/stat", state, pgrp) && !hasEnded(state)) return true;
  }
  return false;
}

// Whether process `pid` (its number as text) is in group `pgid` and still
// runs: a zombie has ended, as it can no longer act, unless another of its
// threads goes on.
bool runsInGroup(const std::string& pid, pid_t pgid) {
  char state = 0;
  long pgrp = 0;
  if (!readStat("/proc/" + pid + "/stat", state, pgrp) || pgrp != pgid) return false;
  return !hasEnded(state) || otherThreadRuns(pid);
}

// The processes of group `pgid` that still run, but for `keeper` and those
// the spec leaves behind. Each process's group is asked of the kernel
// first (getpgid, a fraction of a microsecond), the stat read (some 20 µs)
// only of the group's own.
std::vector<pid_t> liveMembers(pid_t pgid, pid_t keeper, const ProcessSpec& spec) {
  std::vector<pid_t> members;
  auto names = readDirNames("/proc");
  if (!names.ok()) return members;
  for (const auto& name : *names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == keeper || ::getpgid(pid) != pgid || !runsInGroup(name, pgid)) continue;
    if (spec.staysBehind && spec.staysBehind(pid)) continue;
    members.push_back(pid);
  }
  return members;
}

// Sends SIGKILL to every live member of the group but the keeper and what
// stays behind, again until none is left that was not sent it (one may
// fork meanwhile); a pid is signalled through a pidfd opened before its
// group is checked again, so a number another process took meanwhile is
// never signalled. True when any was sent it.
bool endGroup(pid_t pgid, pid_t keeper, const ProcessSpec& spec) {
  std::vector<pid_t> sent;
  for (int round = 0; round < 50; ++round) {
    bool fresh = false;
    for (pid_t pid : liveMembers(pgid, keeper, spec)) {
      if (std::find(sent.begin(), sent.end(), pid) != sent.end()) continue;
      fresh = true;
      sent.push_back(pid);
      const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidFd < 0) {
        if (errno == ENOSYS) (void)::kill(pid, SIGKILL);
        continue;
      }
      if (::getpgid(pid) == pgid) (void)::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
      ::close(pidFd);
    }
    if (!fresh) break;
  }
  return !sent.empty();
}

// The controlling terminal, given to a call's process group as a shell
// gives it to a foreground job, and taken back.
class terminalHandover {
 public:
  terminalHandover() = default;
  terminalHandover(const terminalHandover&) = delete;
  terminalHandover& operator=(const terminalHandover&) = delete;
  ~terminalHandover() { closeFd(tty_); }

  // Gives the terminal to group `pgid`, where we are its foreground job;
  // false where we cannot: no controlling terminal, or we are in the
  // background (a terminal the user gave another job is not ours to give).
  bool give(pid_t pgid) {
    if (given_) return true;
    if (tty_ < 0) tty_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_ < 0) return false;
    owner_ = ::getpgrp();
    if (::tcgetpgrp(tty_) != owner_ || !setForeground(pgid)) return false;
    given_ = true;
    return true;
  }
  // Takes it back where group `pgid` still has it.
  void takeBack(pid_t pgid) {
    if (given_ && ::tcgetpgrp(tty_) == pgid) (void)setForeground(owner_);
    given_ = false;
  }

 private:
  // tcsetpgrp from the background sends SIGTTOU unless the caller blocks it.
  bool setForeground(pid_t pgid) const {
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    const bool done = ::tcsetpgrp(tty_, pgid) == 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return done;
  }

  int tty_ = -1;
  pid_t owner_ = -1;
  bool given_ = false;
};

// The stop signal the keeper passed on last (SIGTTIN or SIGTTOU), or 0.
int readStopNotes(int fd) {
  unsigned char notes[64];
  int sig = 0;
  for (;;) {
    const ssize_t n = ::read(fd, notes, sizeof notes);
    if (n > 0) {
      sig = notes[n - 1];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return sig;
  }
}

// What is left of a call's group once its first process has exited, each
// member watched through a pidfd, so that the wait wakes when one ends, and
// the group scanned again (liveMembers, a look at every process) only
// then: new members are forked by members, which the scan after their
// end finds. Between scans a short check of the watched members alone, at
// 10 ms and then twice as long each time up to 100 ms, finds one that left
// the group (a session of its own). A member that could not be watched
// makes every check a scan.
class groupWatch {
 public:
  groupWatch() = default;
  groupWatch(const groupWatch&) = delete;
  groupWatch& operator=(const groupWatch&) = delete;
  ~groupWatch() {
    for (auto& member : watched_) closeFd(member.second);
  }

  // Whether nothing of group `pgid` runs any more; the group is scanned
  // again where the watch cannot vouch for its members.
  bool empty(pid_t pgid, pid_t keeper, const ProcessSpec& spec) {
    if (needsScan(pgid)) track(liveMembers(pgid, keeper, spec));
    return watched_.empty() && allWatched_;
  }
  void addTo(std::vector<pollfd>& pfds) const {
    for (const auto& member : watched_) pfds.push_back({member.second, POLLIN, 0});
  }
  // How long to wait before the next check.
  std::chrono::milliseconds nextCheck() {
    if (!allWatched_) return std::chrono::milliseconds(10);
    const auto wait = check_;
    check_ = std::min(check_ * 2, std::chrono::milliseconds(100));
    return wait;
  }

 private:
  bool needsScan(pid_t pgid) const {
    if (!scanned_ || !allWatched_) return true;
    return std::any_of(watched_.begin(), watched_.end(),
                       [pgid](const auto& m) { return !runsInGroup(std::to_string(m.first), pgid); });
  }
  void track(const std::vector<pid_t>& members) {
    std::vector<std::pair<pid_t, int>> next;
    scanned_ = true;
    allWatched_ = true;
    for (pid_t pid : members) {
      auto known = std::find_if(watched_.begin(), watched_.end(), [pid](const auto& m) { return m.first == pid; });
      const int fd = known != watched_.end() ? std::exchange(known->second, -1)
                                             : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) {
        allWatched_ = false;
        continue;
      }
      next.emplace_back(pid, fd);
    }
    for (auto& member : watched_) closeFd(member.second);
    watched_ = std::move(next);
  }

  std::vector<std::pair<pid_t, int>> watched_;
  bool scanned_ = false;
  bool allWatched_ = true;
  std::chrono::milliseconds check_{10};
};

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
  pid_t keeper = -1;
  if (spec.wholeGroup) {
    if (int e = startKeeper(fds.devNull, keeper, fds.keeperRelease, fds.stopNote)) return startErr(e);
    start.group = keeper;
  }
  pid_t pid = -1;
  if (int e = startChild(start, pid)) {
    releaseKeeper(keeper, fds.keeperRelease);
    return startErr(e);
  }
  if (keeper > 0) (void)::setpgid(pid, keeper);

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
  terminalHandover terminal;
  groupWatch group;
  std::vector<pollfd> pfds;
  pfds.reserve(8);
  // The stop for the terminal that we could not serve, which ended the group.
  int terminalStop = 0;
  // A reading call's first process exited: its status is the answer, even
  // where the deadline passed as it came.
  bool answered = false;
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
        // Nobody reads the rest of the input any more.
        closeFd(fds.stdinWrite);
      }
    }
    if (exited && keeper > 0 && spec.overWhenAnswered && !terminalStop) {
      // The answer is in, whatever the clock says: what it wrote is in the
      // pipes, and what it left in its group is no part of it.
      drainOutputs();
      (void)endGroup(keeper, keeper, spec);
      answered = true;
      break;
    }
    const bool pastDeadline = ctx.err() ? true : false;
    if (pastDeadline && keeper > 0 && !groupEnded) {
      // The keeper holds the group's number: whatever is in it is the call's.
      killed = endGroup(keeper, keeper, spec) || killed;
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
    if (exited && (pastDeadline || terminalStop)) {
      // A grandchild may hold the pipes open; take what is there and stop.
      drainOutputs();
      break;
    }
    // What the call left in its group may still act for it: the call is
    // over once that has ended too, or at the deadline.
    const bool waitingForGroup = exited && fds.outRead < 0 && fds.errRead < 0;
    if (waitingForGroup && (keeper <= 0 || group.empty(keeper, keeper, spec))) break;

    pfds.clear();
    int outIdx = -1, errIdx = -1, inIdx = -1, stopIdx = -1;
    auto add = [&pfds](int fd, short events) {
      pfds.push_back({fd, events, 0});
      return static_cast<int>(pfds.size()) - 1;
    };
    if (fds.outRead >= 0) outIdx = add(fds.outRead, POLLIN);
    if (fds.errRead >= 0) errIdx = add(fds.errRead, POLLIN);
    if (fds.stdinWrite >= 0) inIdx = add(fds.stdinWrite, POLLOUT);
    if (fds.stopNote >= 0) stopIdx = add(fds.stopNote, POLLIN);
    if (!exited && fds.pidFd >= 0) add(fds.pidFd, POLLIN);
    int timeout = pollTimeoutMs(ctx, !exited && fds.pidFd < 0);  // without a pidfd, a short tick
    if (waitingForGroup) {
      group.addTo(pfds);
      const auto check = static_cast<int>(group.nextCheck().count());
      if (timeout < 0 || check < timeout) timeout = check;
    }
    int ready = ::poll(pfds.data(), static_cast<nfds_t>(pfds.size()), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (outIdx >= 0 && pfds[outIdx].revents) outPump.drain();
    if (errIdx >= 0 && pfds[errIdx].revents) errPump.drain();
    if (stopIdx >= 0 && pfds[stopIdx].revents) {
      if (const int sig = readStopNotes(fds.stopNote); sig != 0 && !terminalStop) {
        if (terminal.give(keeper)) {
          // What stopped tries again, now in the foreground.
          (void)::kill(-keeper, SIGCONT);
        } else {
          terminalStop = sig;
          killed = endGroup(keeper, keeper, spec) || killed;
          groupEnded = true;
        }
      }
    }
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
  terminal.takeBack(keeper);
  releaseKeeper(keeper, fds.keeperRelease);

  if (reapedElsewhere) return errorf("wait: %w", errnoError(ECHILD));
  if (terminalStop) return makeError<TerminalStopError>(terminalStop);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return makeError<ExitStatusError>(status);
  if (killed && !answered) return keeper > 0 ? makeError<GroupCutError>(ctx.err()) : ctx.err();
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
