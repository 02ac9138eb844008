// Memory for an answer on its way in: taken with malloc, never with new,
// whose failure ends the process (base::exitOnAllocationFailure), so that
// memory running short while a writer holds data is a reason to wait for
// it instead. Internal to the HTTP client.
#pragma once

#include <cstddef>

namespace corvi::core::detail {

// malloc(items * size), or the tests' allocator (setBodyAllocatorForTests);
// released with free().
void* bodyAlloc(std::size_t items, std::size_t size);

// Something that holds memory a writer has yet to take: waitForRoom()
// returns once the writer took some (true), or at once when it holds
// nothing or failed (false): then no memory is to be had by waiting.
class roomWaiter {
 public:
  virtual bool waitForRoom() = 0;

 protected:
  ~roomWaiter() = default;
};

}  // namespace corvi::core::detail
