#include "base/tempfiles.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace corvi::base {

namespace {

// A signal handler may only read what is written before a slot is marked
// ready, so slots are fixed storage with an atomic state each.
enum slotState : int { freeSlot, claimedSlot, readySlot };

struct tempSlot {
  std::atomic<int> state{freeSlot};
  char path[PATH_MAX];
};

// Saves run one or a few at a time; a full table only loses the clean-up.
constexpr int kSlots = 16;
tempSlot slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM};

void onTerminatingSignal(int sig) {
  const int savedErrno = errno;
  removePendingTempFiles();
  // End as the signal would have: default disposition, then the signal
  // again, delivered once this handler returns.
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
    // An ignored signal (a background job) or a handler of someone else's stays.
    if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) continue;
    struct sigaction act{};
    act.sa_handler = onTerminatingSignal;
    sigemptyset(&act.sa_mask);
    for (int other : kSignals) sigaddset(&act.sa_mask, other);
    act.sa_flags = SA_RESTART;
    ::sigaction(sig, &act, nullptr);
  }
}

}  // namespace

pendingTempFile::pendingTempFile(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return;
  static std::once_flag installed;
  std::call_once(installed, installHandlers);
  for (int i = 0; i < kSlots; ++i) {
    int expected = freeSlot;
    if (!slots[i].state.compare_exchange_strong(expected, claimedSlot)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].state.store(readySlot, std::memory_order_release);
    slot_ = i;
    return;
  }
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
  slots[slot_].state.store(freeSlot, std::memory_order_release);
  slot_ = -1;
}

void removePendingTempFiles() noexcept {
  for (auto& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == readySlot) ::unlink(slot.path);
  }
}

}  // namespace corvi::base
