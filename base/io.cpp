/*
 * Moves bytes between the program and descriptors or in-memory text, and decides what a write to a
 * pipe without a reader does. Errors come back as values, and a read of 0 bytes stands for end of
 * input, which is what stops readAll, readAtMost and readLine. BufferedReader keeps its unread
 * bytes from start_ to the end of buf_ and turns to the stream beneath only once they are used up.
 */
#include "base/io.h"

#include <algorithm>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/oserror.h"
#include "base/tempfiles.h"

namespace corvi::base {

namespace {

// Stays false where SIGPIPE was already ignored or handled; endByBrokenPipe then returns and the
// write reports EPIPE.
std::atomic<bool> standardStreamsEndBySignal{false};

void onBrokenPipe(int) {}

// A write to standard output or error whose reader left: the end that
// SIGPIPE's default gives, after what a save had in progress is removed.
void endByBrokenPipe() {
  if (!standardStreamsEndBySignal.load(std::memory_order_relaxed)) return;
  // Steps that must end together (a login's store and save, or its
  // revocation) end first, as with a held signal.
  if (heldSignals::endAtRelease(endByBrokenPipe)) return;
  eraseDrawnLine();
  removePendingTempFiles();
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // While SIGPIPE is blocked, raise would only leave it pending and the process would go on.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
  ::raise(SIGPIPE);
}

}  // namespace

void takeBrokenPipeSignal() {
  struct sigaction old{};
  if (::sigaction(SIGPIPE, nullptr, &old) != 0) return;
  if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) return;
  struct sigaction act{};
  act.sa_handler = onBrokenPipe;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  if (::sigaction(SIGPIPE, &act, nullptr) == 0) standardStreamsEndBySignal.store(true, std::memory_order_relaxed);
}

std::string descriptorName(int fd) {
  switch (fd) {
    case 0: return "/dev/stdin";
    case 1: return "/dev/stdout";
    case 2: return "/dev/stderr";
    default: return "/dev/fd/" + std::to_string(fd);
  }
}

Error FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before endByBrokenPipe, whose calls may change errno; when that returns, the error is
      // still reported.
      const int e = errno;
      if (e == EPIPE && (fd_ == 1 || fd_ == 2)) endByBrokenPipe();
      return pathError("write", descriptorName(fd_), e);
    }
    // A write may take only part: of 10 bytes with 4 taken, the other 6 go in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return pathError("read", descriptorName(fd_), errno);
  }
}

Result<std::size_t> StringReader::read(char* buf, std::size_t n) {
  // pos_ never passes the size of the text, so the difference cannot wrap; at the end it is 0.
  std::size_t take = std::min(n, text_.size() - pos_);
  std::memcpy(buf, text_.data() + pos_, take);
  pos_ += take;
  return take;
}

BufferedReader::BufferedReader(Reader& under, std::size_t size) : under_(under), size_(size) {}

Error BufferedReader::fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  // Both callers empty the buffer before they call, so this asks for size_ bytes.
  std::string chunk(size_ - std::min(size_, buf_.size()), '\0');
  if (chunk.empty()) return Error();
  auto got = under_.read(chunk.data(), chunk.size());
  if (!got.ok()) return got.err();
  buf_.append(chunk.data(), *got);
  return Error();
}

Result<std::size_t> BufferedReader::read(char* buf, std::size_t n) {
  if (start_ >= buf_.size()) {
    buf_.clear();
    start_ = 0;
    // With nothing buffered, a request at least as large as the buffer skips it and saves a copy.
    if (n >= size_) return under_.read(buf, n);
    if (auto err = fill()) return err;
  }
  std::size_t take = std::min(n, buf_.size() - start_);
  std::memcpy(buf, buf_.data() + start_, take);
  start_ += take;
  return take;
}

Result<BufferedReader::Line> BufferedReader::readLine() {
  Line line;
  for (;;) {
    auto nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      line.text.append(buf_, start_, nl + 1 - start_);
      start_ = nl + 1;
      return line;
    }
    line.text.append(buf_, start_, std::string::npos);
    buf_.clear();
    start_ = 0;
    if (auto err = fill()) return err;
    // A fill that added nothing means the stream has ended; line.text holds what followed the last
    // line feed, perhaps nothing.
    if (buf_.empty()) {
      line.endOfInput = true;
      return line;
    }
  }
}

Result<std::string> readAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto got = r.read(buf, sizeof buf);
    if (!got.ok()) return got.err();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

Result<std::string> readAtMost(Reader& r, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // With a limit of 100000, a first read of 65536 bytes leaves 34464 to ask for.
    auto got = r.read(buf, std::min(sizeof buf, limit - out.size()));
    if (!got.ok()) return got.err();
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

}  // namespace corvi::base
