// What the children of base/process and base/jobcontrol share between fork
// and exec (or their end): only system calls there, as another thread of
// ours may hold a lock of the allocator.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvi::base::detail {

inline void closeRange(unsigned first, unsigned last) {
  if (first > last || ::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) (void)::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on but the two kept (-1: none).
inline void closeAllBut(int keptA, int keptB) {
  unsigned first = 3;
  for (int kept : {std::min(keptA, keptB), std::max(keptA, keptB)}) {
    if (kept < static_cast<int>(first)) continue;
    closeRange(first, static_cast<unsigned>(kept) - 1);
    first = static_cast<unsigned>(kept) + 1;
  }
  closeRange(first, ~0U);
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

}  // namespace corvi::base::detail
