#include "cmd/corvi/core/bodymemory.h"

#include <atomic>
#include <cstdlib>


namespace corvi::core {

namespace {

std::atomic<bodyAllocFunc> bodyAllocatorForTests{nullptr};

}  // namespace

void setBodyAllocatorForTests(bodyAllocFunc alloc) { bodyAllocatorForTests.store(alloc); }

void* detail::bodyAlloc(std::size_t items, std::size_t size) {
  if (auto alloc = bodyAllocatorForTests.load(std::memory_order_relaxed)) {
    return alloc(nullptr, static_cast<unsigned>(items), static_cast<unsigned>(size));
  }
  return std::malloc(items * size);
}

}  // namespace corvi::core
