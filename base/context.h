// A request-scoped deadline, as Go's context.Context is used here: the
// program never cancels a command, so a context only carries a deadline.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"

namespace corvi::base {

// The sentinel a context reports once its deadline has passed.
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using clock = std::chrono::steady_clock;

  // No deadline.
  static Context background() { return Context(); }

  // A child whose deadline is the earlier of the parent's and now+timeout.
  Context withTimeout(std::chrono::nanoseconds timeout) const;
  Context withDeadline(clock::time_point deadline) const;
  // The same for a wall-clock instant (a server-given expiry).
  Context withWallDeadline(std::chrono::system_clock::time_point deadline) const;

  std::optional<clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline (zero once past), none without one.
  std::optional<std::chrono::nanoseconds> remaining() const;
  // errDeadlineExceeded once the deadline has passed, else no error.
  Error err() const;

 private:
  std::optional<clock::time_point> deadline_;
};

}  // namespace corvi::base
