#include "base/jobcontrol.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/childfork.h"

namespace corvi::base {

namespace {

void closeJobFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---- the processes of a group, read from /proc ----
//
// Only system calls and stack buffers: the keeper runs this after a fork
// of ours, as any child before exec.

// "/proc/PID[/task/TID]/stat" and the like, built in place.
class procPath {
 public:
  procPath& add(const char* text) {
    while (*text != '\0' && len_ + 1 < sizeof text_) text_[len_++] = *text++;
    text_[len_] = '\0';
    return *this;
  }
  procPath& add(long n) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0 && count < 23);
    while (count > 0 && len_ + 1 < sizeof text_) text_[len_++] = digits[--count];
    text_[len_] = '\0';
    return *this;
  }
  const char* str() const { return text_; }

 private:
  char text_[96] = {};
  std::size_t len_ = 0;
};

// The number a /proc entry names, or -1 for one that names no process.
pid_t entryPid(const char* name) {
  if (*name == '\0') return -1;
  long pid = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || pid > 100000000) return -1;
    pid = pid * 10 + (*c - '0');
  }
  return static_cast<pid_t>(pid);
}

// Calls `each(name)` for every entry of the directory `path` until it
// returns false.
template <typename Each>
void forEachEntry(const char* path, Each&& each) {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  struct entry {
    ino64_t ino;
    off64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const entry*>(buf + at);
      at += e->reclen;
      if (!each(static_cast<const char*>(e->name))) {
        ::close(dir);
        return;
      }
    }
  }
  ::close(dir);
}

bool hasEnded(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The state letter and process group of a /proc stat file ("PID (COMM)
// STATE PPID PGRP ...", where COMM may hold anything, up to the last ')');
// false when it cannot be read.
bool readStat(const char* path, char& state, long& pgrp) {
  char stat[1024];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  const char* end = std::strrchr(stat, ')');
  if (end == nullptr || end[1] != ' ' || end[2] == '\0') return false;
  state = end[2];
  // PPID, then PGRP.
  const char* field = end + 3;
  for (int skip = 0; skip < 2; ++skip) {
    while (*field == ' ') ++field;
    if (skip == 1) break;
    while (*field != ' ' && *field != '\0') ++field;
  }
  bool negative = *field == '-';
  if (negative) ++field;
  long value = 0;
  bool any = false;
  for (; *field >= '0' && *field <= '9'; ++field, any = true) value = value * 10 + (*field - '0');
  pgrp = negative ? -value : value;
  return any;
}

// Whether a thread of process `pid`, but `skipped`, is in a state for
// which `matches(state)` holds; one whose stat cannot be read is in none.
template <typename Matches>
bool anyThread(pid_t pid, pid_t skipped, Matches&& matches) {
  procPath tasks;
  tasks.add("/proc/").add(pid).add("/task");
  bool found = false;
  forEachEntry(tasks.str(), [&](const char* name) {
    const pid_t tid = entryPid(name);
    if (tid <= 0 || tid == skipped) return true;
    procPath stat;
    stat.add(tasks.str()).add("/").add(tid).add("/stat");
    char state = 0;
    long pgrp = 0;
    found = readStat(stat.str(), state, pgrp) && matches(state);
    return !found;
  });
  return found;
}

// Whether a thread of process `pid` other than its leader still runs: a
// leader that exited alone (pthread_exit, the exit system call) shows as a
// zombie while the rest of the process goes on.
bool otherThreadRuns(pid_t pid) {
  return anyThread(pid, pid, [](char state) { return !hasEnded(state); });
}

// Whether process `pid` is in group `pgid` and still runs: a zombie has
// ended, as it can no longer act, unless another of its threads goes on.
bool runsInGroup(pid_t pid, pid_t pgid) {
  procPath stat;
  stat.add("/proc/").add(pid).add("/stat");
  char state = 0;
  long pgrp = 0;
  if (!readStat(stat.str(), state, pgrp) || pgrp != pgid) return false;
  return !hasEnded(state) || otherThreadRuns(pid);
}

// Whether every thread of process `pid` has stopped (a job-control or
// tracing stop) or ended: one that a Ctrl-Z has woken but that has not yet
// stopped may still be inside a read of the terminal, and would take what
// is typed next, whoever it is typed for.
bool hasStopped(pid_t pid) {
  return !anyThread(pid, 0, [](char state) { return state != 'T' && state != 't' && !hasEnded(state); });
}

// Calls `each(pid)` for every process of group `pgid` that still runs but
// `self` and what stays behind. Each process's group is asked of the
// kernel first (getpgid, a fraction of a microsecond), the stat read (some
// 20 µs) only of the group's own.
template <typename Each>
void forEachLiveMember(pid_t pgid, pid_t self, const std::function<bool(int)>& staysBehind, Each&& each) {
  forEachEntry("/proc", [&](const char* name) {
    const pid_t pid = entryPid(name);
    if (pid <= 0 || pid == self || ::getpgid(pid) != pgid || !runsInGroup(pid, pgid)) return true;
    if (staysBehind && staysBehind(pid)) return true;
    each(pid);
    return true;
  });
}

std::vector<pid_t> liveMembers(pid_t pgid, pid_t self, const std::function<bool(int)>& staysBehind) {
  std::vector<pid_t> members;
  forEachLiveMember(pgid, self, staysBehind, [&](pid_t pid) { members.push_back(pid); });
  return members;
}

long monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Waits until each pidfd shows its process ended, or the clock passes
// `until`; closes them.
void awaitEnds(int* pidFds, int& count, long until) {
  while (count > 0) {
    pollfd watched[64];
    for (int i = 0; i < count; ++i) watched[i] = {pidFds[i], POLLIN, 0};
    const long left = until - monotonicMs();
    if (left <= 0) break;
    if (::poll(watched, static_cast<nfds_t>(count), static_cast<int>(left)) < 0 && errno != EINTR) break;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (watched[i].revents != 0) {
        ::close(pidFds[i]);
      } else {
        pidFds[kept++] = pidFds[i];
      }
    }
    count = kept;
  }
  for (int i = 0; i < count; ++i) ::close(pidFds[i]);
  count = 0;
}

// Sends SIGKILL to every process of group `pgid` that runs, but `self` and
// what stays behind, and waits until each has ended (two seconds at most,
// for one the kernel holds), again until a look at the group finds none
// (one may fork meanwhile). A pid is signalled through a pidfd opened
// before its group is checked again, so a number another process took
// meanwhile is never signalled. True when any was sent it.
bool endGroup(pid_t pgid, pid_t self, const std::function<bool(int)>& staysBehind) {
  bool sent = false;
  const long until = monotonicMs() + 2000;
  for (bool found = true; found && monotonicMs() < until;) {
    found = false;
    int pidFds[64];
    int count = 0;
    forEachLiveMember(pgid, self, staysBehind, [&](pid_t pid) {
      found = sent = true;
      const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidFd < 0) {
        if (errno == ENOSYS) (void)::kill(pid, SIGKILL);
        return;
      }
      if (::getpgid(pid) != pgid || ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) != 0) {
        ::close(pidFd);
        return;
      }
      pidFds[count++] = pidFd;
      if (count == 64) awaitEnds(pidFds, count, until);
    });
    awaitEnds(pidFds, count, until);
    if (found) {
      // Without pidfds, a moment for the kernel to end them.
      const timespec pause{0, 2000000};
      ::nanosleep(&pause, nullptr);
    }
  }
  return sent;
}

// ---- the keeper ----

// What we tell the keeper: the terminal's modes to put back should we end
// while the job has the terminal, or that it may go.
struct keeperMessage {
  char kind;  // 'G' (given, with these modes), 'T' (taken back) or 'R' (released)
  termios modes;
};
static_assert(sizeof(keeperMessage) <= PIPE_BUF, "a message is one write");

// The signals the kernel or the terminal sends the job's group that are
// ours to act on: the stops for the terminal's use, and the terminal's
// interrupts.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTTIN, SIGTTOU, SIGTSTP, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// The keeper of a job's process group, in the child of a fork: it leads
// the group, holds no descriptor of ours but the read end of `release` and
// the write end of `notes` (its standard streams on /dev/null, so it keeps
// no pipe of anyone's open) and no signal reaches it but SIGKILL (it was
// forked with all of them blocked, and keeps them so). Each watched signal
// sent to the group stays pending for it, and it passes each on through
// `notes`. A release from us lets it go; the end of the pipe without one
// means we ended first: it ends every other process of the group, waits
// for their end, then, where its group still has the terminal, puts back
// the modes we gave it with and gives it to our group `owner`.
[[noreturn]] void keepGroup(int release, int devNull, int notes, pid_t owner) {
  (void)::setpgid(0, 0);
  for (int target = 0; target < 3; ++target) (void)::dup2(devNull, target);
  detail::closeAllBut(release, notes);
  const sigset_t watched = watchedSignals();
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  // Every signal the group got before a release is passed on before it.
  auto passOn = [&] {
    signalfd_siginfo info{};
    while (signals >= 0 && ::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const auto sig = static_cast<unsigned char>(info.ssi_signo);
      (void)::write(notes, &sig, 1);
    }
  };
  keeperMessage last{};
  bool haveModes = false;
  // Opened when the job is given the terminal, so that at our end the modes
  // go back at the first moment: a shell whose job we are takes the
  // terminal back, and keeps the modes it finds, once it sees us end.
  int tty = -1;
  for (;;) {
    pollfd ready[2] = {{release, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(ready, signals >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    passOn();
    if (ready[0].revents == 0) continue;
    keeperMessage message{};
    const ssize_t n = ::read(release, &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == 'R') {
      passOn();
      ::_exit(0);
    }
    haveModes = message.kind == 'G';
    if (haveModes) last = message;
    if (haveModes && tty < 0) tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  // We ended first. The modes go back at once, before whoever waited for
  // us (a shell) reads the terminal again; the terminal itself only once
  // nothing of the group can read what is typed, and the modes again, as
  // the group may have changed them meanwhile. A shell that took the
  // terminal back first (a loaded machine) keeps the modes it finds: they
  // go back all the same while they are a line's (canonical input), as
  // the group left them, but not once a line editor has put the terminal
  // in a mode of its own.
  auto groupHasTerminal = [tty] { return tty >= 0 && ::tcgetpgrp(tty) == ::getpgrp(); };
  termios now{};
  if (haveModes && (groupHasTerminal() || (::tcgetattr(tty, &now) == 0 && (now.c_lflag & ICANON) != 0))) {
    (void)::tcsetattr(tty, TCSANOW, &last.modes);
  }
  (void)endGroup(::getpgrp(), ::getpid(), {});
  if (groupHasTerminal()) {
    if (haveModes) (void)::tcsetattr(tty, TCSANOW, &last.modes);
    (void)::tcsetpgrp(tty, owner);
  }
  ::_exit(0);
}

// Whether `sig` would act on us (now or, held back, later): not ignored.
bool actsOnUs(int sig) {
  struct sigaction current{};
  if (::sigaction(sig, nullptr, &current) != 0) return true;
  return (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_IGN;
}

// Runs `change` of the terminal's settings with SIGTTOU blocked: from the
// background, tcsetpgrp and tcsetattr would otherwise stop us.
template <typename Change>
void withoutStopping(Change&& change) {
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  change();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

int foregroundJob::start(int devNull) {
  int p[2], n[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  if (::pipe2(n, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return e;
  }
  const pid_t owner = ::getpgrp();
  int forkErrno = 0;
  keeper_ = detail::forkHoldingSignals([&] { keepGroup(p[0], devNull, n[1], owner); }, forkErrno);
  ::close(p[0]);
  ::close(n[1]);
  if (keeper_ < 0) {
    ::close(p[1]);
    ::close(n[0]);
    return forkErrno;
  }
  // Either of us may come first; the group must exist before the job's
  // first process joins it.
  (void)::setpgid(keeper_, keeper_);
  release_ = p[1];
  notes_ = n[0];
  return 0;
}

void foregroundJob::onNotes() {
  unsigned char signals[64];
  for (;;) {
    const ssize_t n = ::read(notes_, signals, sizeof signals);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n && refused_ == 0 && interrupted_ == 0; ++i) {
      const int sig = signals[i];
      if (sig == SIGTTIN || sig == SIGTTOU) {
        if (giveTerminal()) {
          // What stopped tries again, now in the foreground.
          (void)::kill(-keeper_, SIGCONT);
        } else {
          refused_ = sig;
          (void)end();
        }
        continue;
      }
      // Ours only while the job has the terminal: then the terminal sent
      // it to the job instead of us.
      if (!given_) continue;
      if (!actsOnUs(sig)) {
        (void)::kill(-owner_, sig);
      } else if (sig == SIGTSTP) {
        stopPending_ = true;
        stopWhenStopped();
      } else {
        interrupted_ = sig;
        (void)end();
      }
    }
  }
}

bool foregroundJob::giveTerminal() {
  if (given_) return true;
  if (tty_ < 0) tty_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty_ < 0) return false;
  owner_ = ::getpgrp();
  // A terminal the user gave another job is not ours to give.
  if (::tcgetpgrp(tty_) != owner_ || ::tcgetattr(tty_, &ours_) != 0) return false;
  const keeperMessage given{'G', ours_};
  if (::write(release_, &given, sizeof given) != static_cast<ssize_t>(sizeof given)) return false;
  withoutStopping([&] {
    if (haveJobModes_) (void)::tcsetattr(tty_, TCSANOW, &jobs_);
    given_ = ::tcsetpgrp(tty_, keeper_) == 0;
    if (!given_ && haveJobModes_) (void)::tcsetattr(tty_, TCSANOW, &ours_);
  });
  return given_;
}

void foregroundJob::takeTerminalBack(bool keepJobModes) {
  if (!given_) return;
  given_ = false;
  withoutStopping([&] {
    // Where another took it meanwhile (a shell whose job we are), it is theirs.
    if (::tcgetpgrp(tty_) != keeper_) return;
    if (keepJobModes) haveJobModes_ = ::tcgetattr(tty_, &jobs_) == 0;
    (void)::tcsetattr(tty_, TCSANOW, &ours_);
    (void)::tcsetpgrp(tty_, owner_);
  });
  // The keeper has nothing to put back should we end from now on.
  const keeperMessage taken{'T', {}};
  (void)::write(release_, &taken, sizeof taken);
}

void foregroundJob::stopWhenStopped() {
  if (!stopPending_) return;
  // A member seen running is looked at alone until it has stopped or left;
  // the whole group only then, so one forked meanwhile is seen too.
  std::erase_if(stillRunning_, [this](pid_t pid) { return !runsInGroup(pid, keeper_) || hasStopped(pid); });
  if (!stillRunning_.empty()) return;
  bool live = false;
  forEachLiveMember(keeper_, keeper_, staysBehind_, [&](pid_t pid) {
    live = true;
    if (!hasStopped(pid)) stillRunning_.push_back(pid);
  });
  if (!stillRunning_.empty()) return;
  stopPending_ = false;
  // A job that ended, was ended or no longer has the terminal has nothing to stop.
  if (live && given_ && interrupted_ == 0 && refused_ == 0) stopWithTheJob();
}

// A Ctrl-Z reached the job, which has the terminal, and all of it has
// stopped: it stops our job as the terminal would have, once the terminal
// and its modes are ours again, and the job goes on with them once we are
// continued. Where we were continued in the background, the job stops
// again for the terminal, and is refused.
void foregroundJob::stopWithTheJob() {
  takeTerminalBack(true);
  (void)::kill(-owner_, SIGTSTP);
  (void)giveTerminal();
  (void)::kill(-keeper_, SIGCONT);
}

bool foregroundJob::end() {
  if (keeper_ <= 0) return false;
  stopPending_ = false;
  stillRunning_.clear();
  for (auto& member : watched_) closeJobFd(member.second);
  watched_.clear();
  scanned_ = false;
  return endGroup(keeper_, keeper_, staysBehind_);
}

bool foregroundJob::empty() {
  const bool left = std::any_of(watched_.begin(), watched_.end(),
                                [this](const auto& m) { return !runsInGroup(m.first, keeper_); });
  if (!scanned_ || !allWatched_ || left) {
    std::vector<std::pair<pid_t, int>> next;
    scanned_ = true;
    allWatched_ = true;
    for (pid_t pid : liveMembers(keeper_, keeper_, staysBehind_)) {
      auto known = std::find_if(watched_.begin(), watched_.end(), [pid](const auto& m) { return m.first == pid; });
      const int fd = known != watched_.end() ? std::exchange(known->second, -1)
                                             : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) {
        allWatched_ = false;
        continue;
      }
      next.emplace_back(pid, fd);
    }
    for (auto& member : watched_) closeJobFd(member.second);
    watched_ = std::move(next);
  }
  return watched_.empty() && allWatched_;
}

void foregroundJob::watch(std::vector<pollfd>& pfds) const {
  for (const auto& member : watched_) pfds.push_back({member.second, POLLIN, 0});
}

std::chrono::milliseconds foregroundJob::nextCheck() {
  if (!allWatched_) return std::chrono::milliseconds(10);
  const auto wait = check_;
  check_ = std::min(check_ * 2, std::chrono::milliseconds(100));
  return wait;
}

void foregroundJob::finish() {
  if (keeper_ <= 0) return;
  // Nothing of the job may read what is typed once the terminal is ours.
  (void)end();
  const bool hadTerminal = given_;
  takeTerminalBack(false);
  const keeperMessage released{'R', {}};
  while (::write(release_, &released, sizeof released) < 0 && errno == EINTR) {
  }
  closeJobFd(release_);
  while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
  }
  keeper_ = -1;
  // The keeper passed on every signal the group got before it went: a
  // terminal's signal that came as the job ended is ours all the same.
  if (hadTerminal) {
    unsigned char signals[64];
    ssize_t n;
    while ((n = ::read(notes_, signals, sizeof signals)) > 0 || (n < 0 && errno == EINTR)) {
      for (ssize_t i = 0; i < n; ++i) {
        const int sig = signals[i];
        if (sig != SIGTTIN && sig != SIGTTOU && sig != interrupted_) (void)::kill(-owner_, sig);
      }
    }
  }
  closeJobFd(notes_);
  closeJobFd(tty_);
  // As the terminal would have sent it to our group.
  if (interrupted_ != 0) (void)::kill(-owner_, interrupted_);
}

}  // namespace corvi::base
