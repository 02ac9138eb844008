#include "base/heap.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/tempfiles.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace corvi::base {

void adviseHugePages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const auto begin = (start + kHuge - 1) & ~(kHuge - 1);
  const auto end = (start + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

#ifdef __GLIBC__
namespace {
// The stretch of the heap below its first huge page (reserveBulkHeap).
void* heldBelowHugePages = nullptr;
}  // namespace
#endif

bool reserveBulkHeap(std::size_t bytes) {
#ifdef __GLIBC__
  // Buffers up to the largest threshold the library takes come from the
  // heap rather than mappings of their own, and memory freed there stays
  // for the next buffer.
  constexpr int kLargestMmapThreshold = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargestMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(2 * bytes, INT32_MAX)));
  mallopt(M_TOP_PAD, static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX)));
  auto* before = static_cast<char*>(::sbrk(0));
  // An allocation past the current top grows the heap by the pad.
  // (An allocation freed unused may be left out by the compiler: the
  // pointer is made to escape.)
  constexpr std::size_t kProbeBytes = 1 << 20;
  void* probe = std::malloc(kProbeBytes);
  // Where it was, for the stretch below the huge pages, taken as the
  // pointer escapes.
  std::uintptr_t probeAt = 0;
  asm volatile("" : "=r"(probeAt) : "0"(probe) : "memory");
  std::free(probe);
  auto* after = static_cast<char*>(::sbrk(0));
  if (before == reinterpret_cast<char*>(-1) || after <= before) {
    // With the pad in place every later growth would ask for all of it and
    // fail the same way: back to the library's defaults (128 KiB each).
    constexpr int kDefault = 128 << 10;
    mallopt(M_TOP_PAD, kDefault);
    mallopt(M_TRIM_THRESHOLD, kDefault);
    mallopt(M_MMAP_THRESHOLD, kDefault);
    return false;
  }
  // Every thread allocates from the heap just grown.
  mallopt(M_ARENA_MAX, 1);
  adviseHugePages(before, static_cast<std::size_t>(after - before));
  // The probe was carved where the heap's free space began, and the
  // header written past its end, before the advice, put small pages into
  // the 2 MiB stretch around it. What is allocated next (the run's first
  // buffers) would lie there: the heap up to the first 2 MiB boundary past
  // that header is held, never written, so that it begins on huge pages.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kChunkHeader = 2 * sizeof(std::size_t);
  const std::uintptr_t boundary = (probeAt + kProbeBytes + kChunkHeader + kHuge - 1) & ~(kHuge - 1);
  if (boundary < reinterpret_cast<std::uintptr_t>(after)) {
    heldBelowHugePages = std::malloc(boundary - probeAt - kChunkHeader);
    asm volatile("" : : "g"(heldBelowHugePages) : "memory");
  }
  return true;
#else
  (void)bytes;
  return false;
#endif
}

namespace {

// Set by the first thread whose allocation failed; zero-initialised, so
// it costs nothing at start-up.
constinit std::atomic<bool> endingForMemory{false};

[[noreturn]] void outOfMemory() {
  // Threads that fail together print one line: the first ends the process,
  // the others wait for that end (pause(2) returns only for a handled
  // signal, and the process is on its way out then too).
  if (endingForMemory.exchange(true)) {
    for (;;) ::pause();
  }
  // An interrupted save leaves no temp file behind here either, and the
  // line starts where no transfer meter is left.
  eraseDrawnLine();
  removePendingTempFiles();
  // A fixed text and write(2): nothing here may allocate.
  static constexpr char kMessage[] = "fatal: out of memory\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(1);
}

}  // namespace

void exitOnAllocationFailure() { std::set_new_handler(outOfMemory); }

bool addressSpaceLimited() {
  struct rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace corvi::base
