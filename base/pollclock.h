// The clock of a polling wait, injected so that tests of a long wait need
// not wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"

namespace corvi::base {

struct pollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(Duration)> sleep;

  // now + timeout, held at the clock's end for a time-out too long to add.
  std::chrono::steady_clock::time_point deadlineAfter(Duration timeout) const {
    auto start = now();
    auto room = std::chrono::steady_clock::time_point::max() - start;
    return timeout >= room ? std::chrono::steady_clock::time_point::max() : start + timeout;
  }

  // Waits `interval`, cut short by the context's deadline, whose error it
  // then returns: the pause of a wait that its command may end.
  Error pause(const Context& ctx, Duration interval) const {
    auto remaining = ctx.remaining();
    sleep(remaining ? std::min<Duration>(*remaining, interval) : interval);
    return ctx.err();
  }
};

inline pollClock systemPollClock() {
  return {[] { return std::chrono::steady_clock::now(); }, [](Duration d) { std::this_thread::sleep_for(d); }};
}

}  // namespace corvi::base
