#include "base/tempfiles.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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

void onTerminatingSignal(int sig) {
  const int savedErrno = errno;
  eraseDrawnLine();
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

void installHandlers() {
  for (int sig : kSignals) {
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    // An ignored signal (a background job, nohup) or a handler of someone
    // else's stays.
    if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) continue;
    struct sigaction act{};
    act.sa_handler = onTerminatingSignal;
    handledSignals(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    ::sigaction(sig, &act, nullptr);
  }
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
constinit std::atomic<int> drawnColumns{0};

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

}  // namespace

void noteDrawnLine(int fd, int columns) noexcept {
  drawnColumns.store(columns, std::memory_order_relaxed);
  drawnFd.store(fd, std::memory_order_release);
}

void eraseDrawnLine() noexcept {
  if (drawnFd.load(std::memory_order_relaxed) < 0) return;
  const int fd = drawnFd.exchange(-1, std::memory_order_acquire);
  if (fd < 0) return;
  const int savedErrno = errno;
  // Blanks rather than an escape sequence: every terminal takes them.
  static constexpr char blanks[] = "                                                                ";
  constexpr int chunk = sizeof blanks - 1;
  writeAll(fd, "\r", 1);
  for (int left = drawnColumns.load(std::memory_order_relaxed); left > 0; left -= chunk) {
    writeAll(fd, blanks, static_cast<std::size_t>(left < chunk ? left : chunk));
  }
  writeAll(fd, "\r", 1);
  errno = savedErrno;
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
}  // namespace

void heldSignals::hold() noexcept {
  if (held_) return;
  sigset_t handled;
  handledSignals(&handled);
  ::pthread_sigmask(SIG_BLOCK, &handled, &previous_);
  held_ = true;
  ++holdersActive;
}

void heldSignals::release() noexcept {
  if (!held_) return;
  held_ = false;
  --holdersActive;
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool heldSignals::active() noexcept { return holdersActive > 0; }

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
