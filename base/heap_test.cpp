#include "base/heap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer replaces the heap";
  const bulkHeapCase cases[] = {
      {"fits", 0, std::size_t{64} << 20, true},
      {"past the limit", std::size_t{64} << 20, std::size_t{1} << 30, false},
  };
  for (const auto& c : cases) EXPECT_EXIT(reserveThenAllocate(c), ::testing::ExitedWithCode(0), "") << c.name;
}

}  // namespace
}  // namespace corvi::base
