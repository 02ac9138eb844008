#include "base/heap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/tempfiles.h"
#include "tests/support/sanitizer.h"

namespace corvi::base {
namespace {

// The address space this process has mapped, in bytes.
std::size_t mappedBytes() {
  unsigned long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct bulkHeapCase {
  std::string name;
  std::size_t headroom;  // address space left beside what is mapped; 0: no limit
  std::size_t reserve;
  bool grows;
};

// Ends the process: 0 when the reservation did what the case expects and
// 16 MiB in buffers the heap serves (each below the mapping threshold)
// can still be had after it.
[[noreturn]] void reserveThenAllocate(const bulkHeapCase& c) {
  if (c.headroom != 0) {
    const rlimit limit{mappedBytes() + c.headroom, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  }
  if (reserveBulkHeap(c.reserve) != c.grows) std::_Exit(4);
  // The first buffer after a reservation begins on its first huge page:
  // the heap below it was touched before the reservation was advised.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (void* first = std::malloc(1 << 20); c.grows && (reinterpret_cast<std::uintptr_t>(first) & (kHuge - 1)) >= 4096) {
    std::_Exit(6);
  }
  std::vector<void*> buffers;
  buffers.reserve(256);
  for (int i = 0; i < 256; ++i) {
    buffers.push_back(std::malloc(64 << 10));
    if (buffers.back() == nullptr) std::_Exit(5);
  }
  std::_Exit(0);
}

// Each case in a child of its own: the heap settings and the limit are the
// whole process's.
TEST(BulkHeap, ReservesWhatFitsAndOtherwiseLeavesTheHeapAsItWas) {
  if (testsupport::kSanitizer) GTEST_SKIP() << "the sanitizer replaces the heap";
  const bulkHeapCase cases[] = {
      {"fits", 0, std::size_t{64} << 20, true},
      {"past the limit", std::size_t{64} << 20, std::size_t{1} << 30, false},
  };
  for (const auto& c : cases) EXPECT_EXIT(reserveThenAllocate(c), ::testing::ExitedWithCode(0), "") << c.name;
}

// Ends the process the way threads that run out of memory together do:
// each calls the handler a failed allocation calls, all at once.
[[noreturn]] void failAllocationsOnThreads(int count) {
  exitOnAllocationFailure();
  const std::new_handler onFailure = std::get_new_handler();
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      waiting.fetch_add(1);
      while (!go.load()) {
      }
      onFailure();
    });
  }
  while (waiting.load() < count) {
  }
  go.store(true);
  for (auto& t : threads) t.join();
  std::_Exit(9);  // not reached: the handler ends the process
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The first failure prints the line and ends the process; the others
// print nothing. Several rounds: which threads race is up to the scheduler.
TEST(AllocationFailure, ThreadsFailingTogetherPrintOneLine) {
  const auto oneLine = ::testing::Truly(
      [](const std::string& err) { return occurrences(err, "fatal: out of memory\n") == 1; });
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(failAllocationsOnThreads(8), ::testing::ExitedWithCode(1), oneLine) << "round " << round;
  }
}

[[noreturn]] void runOutOfMemoryOnAnotherThread(const std::string& pendingPath, const std::string& scratchPath) {
  exitOnAllocationFailure();
  pendingTempFile pending;
  if (int fd = pending.create(pendingPath, O_WRONLY | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  std::atomic<bool> started{false};
  // The failure comes while this thread keeps registering and releasing
  // another save's temp file.
  std::thread failing([&] {
    while (!started.load()) std::this_thread::yield();
    if constexpr (testsupport::kSanitizer) {
      // A sanitizer's allocator ends the process itself, without the handler.
      std::get_new_handler()();
    } else {
      void* p = ::operator new(std::size_t{1} << 62);
      asm volatile("" : : "g"(p) : "memory");
    }
  });
  // The scratch file exists after the first round, so later rounds claim
  // a slot and free it again without creating anything.
  for (;;) {
    pendingTempFile scratch;
    if (int fd = scratch.create(scratchPath, O_WRONLY | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    started.store(true);
  }
}

// Whichever thread it happens on, a failed allocation ends the process with
// the fatal line alone, and the temp files of saves in progress go with it.
TEST(OutOfMemory, EndsTheProcessFromAnyThreadAndRemovesPendingTempFiles) {
  const std::string dir = ::testing::TempDir();
  const std::string pendingPath = dir + "corvi-heap-test-pending-" + std::to_string(::getpid());
  const std::string scratchPath = dir + "corvi-heap-test-scratch-" + std::to_string(::getpid());
  for (const std::string& path : {pendingPath, scratchPath}) ::unlink(path.c_str());
  EXPECT_EXIT(runOutOfMemoryOnAnotherThread(pendingPath, scratchPath), ::testing::ExitedWithCode(1),
              "^fatal: out of memory\n$");
  EXPECT_NE(::access(pendingPath.c_str(), F_OK), 0);
  ::unlink(pendingPath.c_str());
  ::unlink(scratchPath.c_str());
}

}  // namespace
}  // namespace corvi::base
