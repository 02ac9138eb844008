// Shared pieces of this folder's unit tests: an application context over
// in-memory streams and a poll clock that moves only when slept on.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/sites/poll.h"

namespace corvi::sites::testing {

struct appFixture {
  base::StringReader in{""};
  base::StringWriter out, errOut;
  std::unique_ptr<core::app> a = core::newApp(in, out, errOut, [](std::string_view) { return std::string(); });
};

struct fakeClock {
  std::chrono::steady_clock::time_point at{};
  std::vector<base::Duration> sleeps;

  sitePollClock clock() {
    return {[this] { return at; },
            [this](base::Duration d) {
              sleeps.push_back(d);
              at += d;
            }};
  }
};

}  // namespace corvi::sites::testing
