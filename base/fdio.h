// Helpers shared by the file-system modules: a guard that closes, open and
// write that retry what a signal interrupted, random digits for new names.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace corvi::base {

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  FdGuard() : fd_(-1) {}
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { reset(); }
  FdGuard(FdGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FdGuard& operator=(FdGuard&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

inline int openAtRetry(int dirFd, const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(dirFd, path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

inline int openRetry(const char* path, int flags, mode_t mode = 0) { return openAtRetry(AT_FDCWD, path, flags, mode); }

// Writes everything; returns 0 or an errno. A descriptor written in place
// may be another program's non-blocking one: a full one is waited for.
inline int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
        (void)::poll(&ready, 1, -1);
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A random 32-bit number in digits: what makes temporary names unique.
inline std::string randomDigits() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(static_cast<std::uint32_t>(rng()));
}

}  // namespace corvi::base
