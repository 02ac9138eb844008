/*
 * Derives contexts by copying the parent and tightening its deadline, so a parent is never
 * changed. Timeouts and wall-clock instants are both turned into steady-clock deadlines.
 */
#include "base/context.h"

namespace corvi::base {

const Error& errDeadlineExceeded() {
  static const Error err = newError("context deadline exceeded");
  return err;
}

Context Context::withDeadline(clock::time_point deadline) const {
  Context child = *this;
  // A parent due in 10s keeps that deadline when asked for 1h, but takes 1s.
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

Context Context::withTimeout(std::chrono::nanoseconds timeout) const {
  return withDeadline(clock::now() + timeout);
}

Context Context::withWallDeadline(std::chrono::system_clock::time_point deadline) const {
  // The two clocks have unrelated epochs, so only the time left carries over.
  auto left = deadline - std::chrono::system_clock::now();
  return withDeadline(clock::now() + std::chrono::duration_cast<clock::duration>(left));
}

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - clock::now();
  if (left < clock::duration::zero()) left = clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

Error Context::err() const {
  // Reaching the exact instant already counts as expired.
  if (deadline_ && clock::now() >= *deadline_) return errDeadlineExceeded();
  return Error();
}

}  // namespace corvi::base
