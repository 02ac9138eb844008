#include "sitepackage/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/heap.h"

namespace corvi::sitepackage {

namespace {

// The CPUs this process may run on (as nproc counts them): under taskset or
// a container's CPU set, more threads than that only take turns.
unsigned usableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned threadCount(unsigned requested, std::size_t jobs) {
  // Under an address-space limit every thread's stack and heap arena would
  // take from what the work itself needs: the calling thread alone.
  if (requested == 0 && base::addressSpaceLimited()) return 1;
  const std::size_t want = requested != 0 ? requested : usableCPUs();
  return static_cast<unsigned>(std::clamp<std::size_t>(want, 1, std::max<std::size_t>(jobs, 1)));
}

void forEachIndex(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  std::vector<std::thread> pool;
  // The calling thread works too, so a pool that could not start still
  // gets through every job.
  try {
    for (unsigned t = 1; t < threadCount(threads, count); ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
  for (std::thread& t : pool) t.join();
}

}  // namespace corvi::sitepackage
