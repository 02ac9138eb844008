// Memory for an answer on its way in: taken with malloc, never with new,
// whose failure ends the process (base::exitOnAllocationFailure), so that
// memory running short is an error of the answer, or, while a writer holds
// data, a reason to wait for it. Internal to the HTTP client.
#pragma once

#include <cstddef>

namespace corvi::core {

// For tests: the allocator of what an answer takes on its way in (zlib's
// state and window when it undoes gzip, the pieces a streamed body waits in
// for its writer), so that its failure can be made to happen; null
// restores malloc.
// What it returns is released with free().
using bodyAllocFunc = void* (*)(void* opaque, unsigned items, unsigned size);
void setBodyAllocatorForTests(bodyAllocFunc alloc);

}  // namespace corvi::core

namespace corvi::core::detail {

// malloc(items * size), or the tests' allocator (setBodyAllocatorForTests);
// released with free().
void* bodyAlloc(std::size_t items, std::size_t size);

}  // namespace corvi::core::detail
