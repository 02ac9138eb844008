#include "cmd/corvi/core/bodypump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace corvi::core::detail {

bool bodyPiece::allocate() {
  data_.reset(static_cast<block*>(bodyAlloc(1, sizeof(block))));
  if (data_ != nullptr) data_->size = 0;
  return data_ != nullptr;
}

void bodyPiece::list::push(bodyPiece&& piece) {
  block* b = piece.data_.release();
  b->next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = b;
  tail_ = b;
}

bodyPiece bodyPiece::list::pop() {
  bodyPiece piece;
  piece.data_.reset(head_);
  head_ = head_->next;
  if (head_ == nullptr) tail_ = nullptr;
  return piece;
}

std::unique_ptr<sinkPump> sinkPump::start(base::Writer& sink, std::uint64_t bound) {
  std::unique_ptr<sinkPump> pump(new sinkPump(sink, bound));
  try {
    pump->thread_ = std::thread([p = pump.get()] { p->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return pump;
}

base::Error sinkPump::write(std::string_view data) {
  while (!data.empty()) {
    if (failed()) return failure();
    // Not one buffer to be had and none with the writer: written here.
    if (!filling_.allocated() && !takeBuffer()) return failed() ? failure() : writeHere(data);
    data = filling_.append(data);
    if (filling_.full()) {
      if (auto err = flush()) return err;
    }
  }
  return failed() ? failure() : base::Error();
}

base::Error sinkPump::flush() {
  if (filling_.empty()) return failed() ? failure() : base::Error();
  std::unique_lock lock(mu_);
  auto room = [&] { return err_ || queued_ == 0 || queued_ + filling_.size() <= bound_; };
  if (!room()) {
    const auto from = std::chrono::steady_clock::now();
    roomMade_.wait(lock, room);
    waited_ += std::chrono::steady_clock::now() - from;
  }
  if (err_) return err_;
  queued_ += filling_.size();
  pieces_.push(std::move(filling_));
  lock.unlock();
  ready_.notify_one();
  return base::Error();
}

base::Error sinkPump::finish() {
  if (thread_.joinable()) {
    (void)flush();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  return err_;
}

base::Error sinkPump::failure() {
  std::lock_guard lock(mu_);
  return err_;
}

bool sinkPump::takeBuffer() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!spare_.empty()) {
      filling_ = spare_.pop();
      return true;
    }
    if (filling_.allocate()) return true;
    if (err_ || queued_ == 0) return false;
    const auto from = std::chrono::steady_clock::now();
    roomMade_.wait(lock);
    waited_ += std::chrono::steady_clock::now() - from;
  }
}

base::Error sinkPump::writeHere(std::string_view data) {
  base::Error err = sink_.write(data);
  if (err) fail(err);
  return err;
}

void sinkPump::fail(base::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
  failed_.store(true, std::memory_order_release);
  pieces_.clear();
  queued_ = 0;
  roomMade_.notify_all();
}

void sinkPump::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return !pieces_.empty() || closed_; });
    if (pieces_.empty()) return;
    bodyPiece piece = pieces_.pop();
    lock.unlock();
    base::Error err = sink_.write(piece.view());
    if (err) {
      fail(std::move(err));
      return;
    }
    lock.lock();
    queued_ -= piece.size();
    ++taken_;
    piece.clear();
    spare_.push(std::move(piece));
    roomMade_.notify_all();
  }
}

bool writesWithoutAReader(const base::Writer& w) {
  const int fd = w.fd();
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd) == 0);
}

}  // namespace corvi::core::detail
