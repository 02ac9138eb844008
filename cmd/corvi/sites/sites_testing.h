// Shared pieces of this folder's unit tests: an application context over
// in-memory streams (the shared test app), a poll clock that moves only when
// slept on, and a status source that answers polls from a script.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/sites/poll.h"
#include "tests/support/test_app.h"

namespace corvi::sites::testing {

struct appFixture {
  testsupport::testApp t;
  core::app* a = t.a.get();
  base::StringWriter& out = t.out;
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

// Answers the polls with the given data documents; the last one repeats.
template <typename Data>
struct scriptedPolls {
  std::vector<std::string> answers;
  int polls = 0;

  std::function<base::Error(core::envelope<Data>&)> fetch() {
    return [this](core::envelope<Data>& answer) {
      const std::string& data = answers[std::min<std::size_t>(polls, answers.size() - 1)];
      ++polls;
      return base::json::unmarshal(R"({"meta":{"status":200},"data":)" + data + "}", answer);
    };
  }
};

}  // namespace corvi::sites::testing
