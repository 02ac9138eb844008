// Process-wide heap policy for runs that hold a large body of data in many
// buffers until they end.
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
// start. Where the C library or the kernel offers none of this, it does
// nothing; the run is only slower.
void reserveBulkHeap(std::size_t bytes);

}  // namespace corvi::base
