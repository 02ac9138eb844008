// A few independent jobs over an index range, on a handful of threads.
#pragma once

#include <cstddef>
#include <functional>

namespace corvi::sitepackage {

// How many threads to use for `jobs` jobs: `requested`, or one per CPU the
// process may use when it is 0, never more than there are jobs, at least one.
unsigned threadCount(unsigned requested, std::size_t jobs);

// Calls job(i) for every i below count, on up to `threads` threads (the
// calling one included; 0: one per usable CPU). Jobs must not throw.
void forEachIndex(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job);

}  // namespace corvi::sitepackage
