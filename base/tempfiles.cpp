#include "base/tempfiles.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

namespace corvi::base {

namespace {

// The path of a slot is written only by the thread that took it from free
// and read only by the handler that took it from ready, so no handler ever
// reads a path while it is rewritten (a release racing a handler loses and
// leaves the slot to the handler, which ends the process):
//
//   free -> creating   claimed, path written, the file not created yet
//   creating -> ready  the file exists and is ours; -> free: it is not
//   ready -> free      renamed into place or removed by its writer
//   ready -> removing -> removed   by a handler
enum slotState : int { freeSlot = 0, creatingSlot, readySlot, removingSlot, removedSlot };

// Zero is a free slot: the table is constant-initialised into zeroed
// memory and costs nothing until a save uses it.
struct tempSlot {
  std::atomic<int> state;
  int dirFd;  // AT_FDCWD for a path
  // The file the exclusive open made: the name may come to name another
  // one (removed and made again, or renamed over) before a signal.
  dev_t dev;
  ino_t ino;
  char path[PATH_MAX];
};

// Saves run one or a few at a time; a full table only loses the clean-up.
constexpr int kSlots = 16;
constinit tempSlot slots[kSlots]{};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void handledSignals(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kSignals) sigaddset(set, sig);
}

// Erases the drawn line before `sig` acts (defined with the line below).
void eraseLineBeforeSignal(int sig, const siginfo_t* info) noexcept;

void onTerminatingSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  eraseLineBeforeSignal(sig, info);
  removePendingTempFiles();
  // End as the signal would have (SIGQUIT with its core dump): default
  // disposition, then the signal again, delivered once this handler returns.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = savedErrno;
}

// Installs `handler` for each of `signals` whose disposition is still the
// default one: an ignored signal (a background job, nohup) or a handler of
// someone else's stays.
template <std::size_t N>
void installWhereDefault(const int (&signals)[N], void (*handler)(int, siginfo_t*, void*), const sigset_t& mask) {
  for (int sig : signals) {
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) continue;
    struct sigaction act{};
    act.sa_sigaction = handler;
    act.sa_mask = mask;
    act.sa_flags = SA_RESTART | SA_SIGINFO;
    ::sigaction(sig, &act, nullptr);
  }
}

void installHandlers() {
  sigset_t mask;
  handledSignals(&mask);
  installWhereDefault(kSignals, onTerminatingSignal, mask);
}

int claimSlot(int dirFd, const std::string& path) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = freeSlot;
    if (!slots[i].state.compare_exchange_strong(expected, creatingSlot, std::memory_order_acquire)) continue;
    slots[i].dirFd = dirFd;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    return i;
  }
  return -1;
}

int openCreating(int dirFd, const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dirFd, path, flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Waits, for at most a second, while another thread holds `slot` in
// `busy` (for one open(2) or one unlink(2)); returns the state it ends in.
int waitWhile(tempSlot& slot, int busy) {
  int state = slot.state.load(std::memory_order_acquire);
  if (state != busy) return state;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    state = slot.state.load(std::memory_order_acquire);
    if (state != busy) return state;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsedNs = (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
    if (elapsedNs > 1'000'000'000L) return state;
  }
}

}  // namespace

namespace {

// Written by the thread that draws, read by a handler: lock-free atomics.
constinit std::atomic<int> drawnFd{-1};
// Set while a draw is between its foreground check and the end of its write.
constinit std::atomic<bool> drawing{false};

// The job-control stops of a terminal: Ctrl-Z, and a background job's
// read of it or (with `stty tostop`) write to it.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void stopSignals(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kStopSignals) sigaddset(set, sig);
}

// write(2) of all of `data`, as a handler may.
void writeAll(int fd, const char* data, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Whether the process's group is the terminal's foreground job: only then
// may a line be drawn or erased without writing over the shell's prompt
// or stopping on SIGTTOU. Async-signal-safe.
bool inForeground(int fd) noexcept {
  const pid_t group = ::tcgetpgrp(fd);
  return group >= 0 && group == ::getpgrp();
}

// A draw on another thread ends within one write: a handler waits for it,
// for at most a second, so that the erase comes after it. The drawing
// thread holds the handled signals back meanwhile, so it never waits for
// itself.
void waitForDraw() noexcept {
  if (!drawing.load(std::memory_order_acquire)) return;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (drawing.load(std::memory_order_acquire)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) > 1'000'000'000L) return;
  }
}

// The terminal of the drawn line, now no longer drawn, where the process is
// its foreground job; -1 when there is none or it is not ours to write to.
// A draw on another thread is waited for first.
int takeDrawnLine() noexcept {
  if (drawnFd.load(std::memory_order_relaxed) < 0 && !drawing.load(std::memory_order_relaxed)) return -1;
  waitForDraw();
  const int fd = drawnFd.exchange(-1, std::memory_order_acquire);
  if (fd < 0) return -1;
  const int savedErrno = errno;
  const bool ours = inForeground(fd);
  errno = savedErrno;
  return ours ? fd : -1;
}

// clearLine, `kept` (a key's echo, at most two bytes), clearToScreenEnd
// and "\r", in one write, as a handler may.
void writeErase(int fd, std::string_view kept = {}) noexcept {
  char erase[sizeof clearLine + 2 + sizeof clearToScreenEnd];
  std::size_t n = 0;
  for (std::string_view part : {std::string_view(clearLine), kept.substr(0, 2), std::string_view(clearToScreenEnd)}) {
    // An empty part may have no data at all, and memcpy takes no null pointer.
    if (part.empty()) continue;
    std::memcpy(erase + n, part.data(), part.size());
    n += part.size();
  }
  erase[n++] = '\r';
  const int savedErrno = errno;
  writeAll(fd, erase, n);
  errno = savedErrno;
}

// Ctrl-Z and the other stops: the line goes before the process stops, which
// then stops as it would have, and the handler is back once it continues;
// the next redraw draws it again where it is then the foreground job.
void onStopSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  eraseLineBeforeSignal(sig, info);
  struct sigaction ours{};
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, &ours);
  ::raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  // Delivered here: the process stops until SIGCONT.
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::sigaction(sig, &ours, nullptr);
  errno = savedErrno;
}

// The terminal's echo of the key that sent `sig` ("^C", "^Z"), which went
// over the line's first columns (the cursor waits at its start) and is not
// the line's to erase: the bytes the terminal driver echoes for it, empty
// for a signal sent by a program or a key not echoed. Written again after
// the row is cleared, it shows as the echo did, and an echo that comes
// after the erase writes the same over it.
std::string_view keyEcho(int fd, int sig, const siginfo_t* info, char (&echo)[2]) noexcept {
  if (info == nullptr || info->si_code != SI_KERNEL) return {};
  const int key = sig == SIGINT ? VINTR : sig == SIGQUIT ? VQUIT : sig == SIGTSTP ? VSUSP : -1;
  termios mode{};
  if (key < 0 || ::tcgetattr(fd, &mode) != 0 || (mode.c_lflag & ECHO) == 0) return {};
  const unsigned char c = mode.c_cc[key];
  if (c == _POSIX_VDISABLE) return {};
  // The driver's control characters: those of ASCII and of Latin-1.
  if ((c < 0x20 || (c >= 0x7f && c < 0xa0)) && c != '\t' && (mode.c_lflag & ECHOCTL) != 0) {
    echo[0] = '^';
    echo[1] = static_cast<char>(c ^ 0x40);
    return {echo, 2};
  }
  echo[0] = static_cast<char>(c);
  return {echo, 1};
}

// eraseDrawnLine, the key's echo kept.
void eraseLineBeforeSignal(int sig, const siginfo_t* info) noexcept {
  const int fd = takeDrawnLine();
  if (fd < 0) return;
  const int savedErrno = errno;
  char echo[2];
  const std::string_view kept = keyEcho(fd, sig, info, echo);
  errno = savedErrno;
  writeErase(fd, kept);
}

void installLineHandlers() {
  catchTerminatingSignals();
  sigset_t mask;
  stopSignals(&mask);
  installWhereDefault(kStopSignals, onStopSignal, mask);
}

}  // namespace

bool drawLine(int fd, std::string_view bytes) {
  static std::once_flag installed;
  std::call_once(installed, installLineHandlers);
  sigset_t held, previous;
  handledSignals(&held);
  for (int sig : kStopSignals) sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &previous);
  drawing.store(true, std::memory_order_seq_cst);
  const bool drawn = inForeground(fd);
  if (drawn) {
    drawnFd.store(fd, std::memory_order_seq_cst);
    writeAll(fd, bytes.data(), bytes.size());
  }
  drawing.store(false, std::memory_order_release);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return drawn;
}

void eraseDrawnLine() noexcept {
  const int fd = takeDrawnLine();
  if (fd >= 0) writeErase(fd);
}

void catchTerminatingSignals() {
  static std::once_flag installed;
  std::call_once(installed, installHandlers);
}

int pendingTempFile::create(const std::string& path, int flags, mode_t mode) {
  return createAt(AT_FDCWD, path, flags, mode);
}

int pendingTempFile::createAt(int dirFd, const std::string& path, int flags, mode_t mode) {
  release();
  if (path.empty() || path.size() >= PATH_MAX) return openCreating(dirFd, path.c_str(), flags, mode);
  catchTerminatingSignals();
  // The name is in the table before the file exists, so no moment leaves
  // the file unregistered; but until open(2) answers, a handler cannot tell
  // a file of ours from one that O_EXCL found taken. The handled signals
  // wait in this thread for that answer, and a handler on another thread
  // waits for the slot to leave "creating". Blocking costs two system
  // calls per save; a handler copying the path and checking it after
  // would still not know whose file it names.
  sigset_t handled, previous;
  handledSignals(&handled);
  ::pthread_sigmask(SIG_BLOCK, &handled, &previous);
  const int slot = claimSlot(dirFd, path);
  const int fd = openCreating(dirFd, path.c_str(), flags, mode);
  const int openErrno = errno;
  if (slot >= 0) {
    struct stat made{};
    // Without its identity the file could not be told from another: it
    // stays unregistered.
    const bool known = fd >= 0 && ::fstat(fd, &made) == 0;
    if (known) {
      slots[slot].dev = made.st_dev;
      slots[slot].ino = made.st_ino;
    }
    slots[slot].state.store(known ? readySlot : freeSlot, std::memory_order_release);
    if (known) slot_ = slot;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = openErrno;
  return fd;
}

pendingTempFile::pendingTempFile(pendingTempFile&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

pendingTempFile& pendingTempFile::operator=(pendingTempFile&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void pendingTempFile::release() noexcept {
  if (slot_ < 0) return;
  // Fails only when a handler has taken the slot: it stays the handler's.
  int expected = readySlot;
  slots[slot_].state.compare_exchange_strong(expected, freeSlot, std::memory_order_acq_rel);
  slot_ = -1;
}

namespace {

thread_local int holdersActive = 0;
// The signals (bits over kSignals) that the calling thread's holds have
// blocked themselves: only these end a wait (signalWaiting).
thread_local unsigned heldByHolds = 0;
// What ends the process once the calling thread's last hold is released.
thread_local void (*endAtLastRelease)() = nullptr;

// Signals we ignore on purpose, and signals we were started ignoring and
// put back to their default (one bit each, signal N at bit N-1).
constinit std::atomic<std::uint64_t> ignoredOnPurpose{0};
constinit std::atomic<std::uint64_t> startIgnoreUndone{0};

bool hasBit(std::uint64_t bits, int sig) { return sig >= 1 && sig <= 64 && ((bits >> (sig - 1)) & 1) != 0; }

void setBit(std::atomic<std::uint64_t>& bits, int sig) {
  if (sig >= 1 && sig <= 64) bits.fetch_or(std::uint64_t{1} << (sig - 1), std::memory_order_relaxed);
}

}  // namespace

bool startedIgnoring(int sig) noexcept {
  if (hasBit(startIgnoreUndone.load(std::memory_order_relaxed), sig)) return true;
  if (hasBit(ignoredOnPurpose.load(std::memory_order_relaxed), sig)) return false;
  struct sigaction current{};
  return ::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

void noteIgnoredOnPurpose(int sig) noexcept { setBit(ignoredOnPurpose, sig); }

void noteStartIgnoreUndone(int sig) noexcept { setBit(startIgnoreUndone, sig); }

void heldSignals::hold() noexcept {
  if (held_) return;
  // A signal blocked already (by an outer hold, or before we started) is
  // not this hold's. One we were started ignoring stays unblocked, so the
  // kernel drops it as it comes: blocked, it would wait, pending, to be
  // dropped at the release.
  sigset_t current, ours;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
  sigemptyset(&ours);
  unsigned bits = 0;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    const int sig = kSignals[i];
    if (sigismember(&current, sig) == 1 || startedIgnoring(sig)) continue;
    sigaddset(&ours, sig);
    bits |= 1U << i;
  }
  ::pthread_sigmask(SIG_BLOCK, &ours, &previous_);
  previousHeld_ = heldByHolds;
  heldByHolds |= bits;
  held_ = true;
  ++holdersActive;
}

void heldSignals::release() noexcept {
  if (!held_) return;
  held_ = false;
  --holdersActive;
  heldByHolds = previousHeld_;
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  if (holdersActive == 0 && endAtLastRelease != nullptr) std::exchange(endAtLastRelease, nullptr)();
}

bool heldSignals::endAtRelease(void (*end)()) noexcept {
  if (holdersActive == 0) return false;
  endAtLastRelease = end;
  return true;
}

bool heldSignals::active() noexcept { return holdersActive > 0; }

bool heldSignals::signalWaiting() noexcept {
  if (heldByHolds == 0) return false;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if ((heldByHolds & (1U << i)) != 0 && sigismember(&pending, kSignals[i]) == 1) return true;
  }
  return false;
}

void removePendingTempFiles() noexcept {
  for (auto& slot : slots) {
    int state = waitWhile(slot, creatingSlot);
    if (state == readySlot && slot.state.compare_exchange_strong(state, removingSlot, std::memory_order_acquire)) {
      // Only the file that was made: whatever took its name since is not ours.
      struct stat named{};
      if (::fstatat(slot.dirFd, slot.path, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == slot.dev &&
          named.st_ino == slot.ino) {
        ::unlinkat(slot.dirFd, slot.path, 0);
      }
      slot.state.store(removedSlot, std::memory_order_release);
      continue;
    }
    // Another signal's handler on another thread: the process ends once
    // either handler is done, so this one waits for that file to be gone.
    if (state == removingSlot) (void)waitWhile(slot, removingSlot);
  }
}

}  // namespace corvi::base
