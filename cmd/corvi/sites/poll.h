// The clock of the `--wait` and `--watch` loops, injected so tests can run
// a five-minute wait without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/gotime.h"

namespace corvi::sites {

struct sitePollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(base::Duration)> sleep;

  // Deadlines are tested after a poll, so a deadline equal to now has passed:
  // a time-out of zero still polls exactly once.
  bool passed(std::chrono::steady_clock::time_point deadline) const { return now() >= deadline; }

  // now + timeout, held at the clock's end for a time-out too long to add.
  std::chrono::steady_clock::time_point deadlineAfter(base::Duration timeout) const {
    auto start = now();
    auto room = std::chrono::steady_clock::time_point::max() - start;
    return timeout >= room ? std::chrono::steady_clock::time_point::max() : start + timeout;
  }
};

inline sitePollClock systemPollClock() {
  return {[] { return std::chrono::steady_clock::now(); }, [](base::Duration d) { std::this_thread::sleep_for(d); }};
}

// The fixed pause between polls of a build or dependency sync wait.
inline constexpr base::Duration sitePollInterval = std::chrono::seconds(2);

}  // namespace corvi::sites
