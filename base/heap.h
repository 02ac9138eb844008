// Process-wide heap policy for runs that hold a large body of data in many
// buffers until they end, and what happens when memory runs out.
#pragma once

#include <cstddef>

namespace corvi::base {

// Fresh memory costs a page fault per 4 KiB page when first written, a
// large share of filling a big buffer; where the kernel grants huge pages on
// request, asking for them over the 2 MiB pages that lie wholly inside
// [data, data + size) cuts those faults by a factor of 512.
void adviseHugePages(void* data, std::size_t size);

// Grows the heap once by `bytes`, asks for huge pages over that span and
// keeps every buffer of this process in it (one arena, nothing mapped or
// trimmed apart). Each page of fresh memory costs a fault when first
// written; in huge pages that is one fault per 2 MiB instead of per 4 KiB.
// Call before the buffers exist and before the threads that fill them
// start, with what the run will hold: every later growth of the heap asks
// for `bytes` again. Where the C library or the kernel offers none of this,
// or the heap cannot grow by `bytes` (an address-space limit), the heap
// stays as it was; the run is only slower. True when the heap grew.
bool reserveBulkHeap(std::size_t bytes);

// Whether the process runs under an address-space limit (ulimit -v), where
// reservations that cost nothing elsewhere (a heap arena, a thread's stack
// and heap, a library still to load) compete for what little there is.
bool addressSpaceLimited();

// Makes a failed allocation end the process with "fatal: out of memory" on
// standard error and exit code 1, from whichever thread it happens on,
// rather than with an exception no caller is prepared for. Call once, first
// thing in main.
void exitOnAllocationFailure();

}  // namespace corvi::base
