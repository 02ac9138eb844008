// A streamed answer on its way to its writer: the pieces it is gathered
// into and the thread that hands them on. Internal to the HTTP client.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace corvi::core::detail {

// A body that may be large is read and handed on in larger pieces than
// curl's 16 KiB: a sixteenth of the system calls, for a buffer that costs
// little beside the body it spares holding.
constexpr long streamedBodyPiece = 256L << 10;

// One piece of a streamed body on its way to the writer: a fixed buffer
// from malloc, so that memory running short is a reason to wait for the
// writer rather than the end of the process.
class bodyPiece {
 public:
  static constexpr std::size_t capacity = streamedBodyPiece;

  bool allocate() {
    data_.reset(static_cast<char*>(std::malloc(capacity)));
    return data_ != nullptr;
  }
  bool allocated() const { return data_ != nullptr; }
  // Appends what fits; the rest of `data` is left.
  std::string_view append(std::string_view data) {
    const std::size_t n = std::min(data.size(), capacity - size_);
    std::memcpy(data_.get() + size_, data.data(), n);
    size_ += n;
    return data.substr(n);
  }
  bool full() const { return size_ == capacity; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

 private:
  struct freeBuffer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, freeBuffer> data_;
  std::size_t size_ = 0;
};

// Hands a streamed body to its writer from a thread of its own: time the
// writer is blocked (a slow reader of a pipe) does not hold the transfer up.
// What the writer has not taken yet waits in memory up to `bound` bytes, or
// as much as can be had; past it the transfer pauses until the writer takes
// a piece, and waited() says for how long, so that the time limit leaves
// that time out. curl's pieces are gathered into one per
// read from the network (flush()), so the writer wakes once per read, not
// per 16 KiB; buffers are recycled, so a writer that keeps up costs a few.
class sinkPump {
 public:
  // Null when no thread can be started (a tight ulimit, say): the caller
  // then writes directly, as to a file.
  static std::unique_ptr<sinkPump> start(base::Writer& sink, std::uint64_t bound);
  ~sinkPump() { (void)finish(); }
  sinkPump(const sinkPump&) = delete;
  sinkPump& operator=(const sinkPump&) = delete;

  // The writer's error, once it failed: the transfer ends.
  base::Error write(std::string_view data);

  // Hands what was gathered to the writer.
  base::Error flush();

  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // How long the transfer's side waited for the writer to make room.
  std::chrono::steady_clock::duration waited() const { return waited_; }

  // Waits until the writer took everything (or failed); the writer is not
  // used after this.
  base::Error finish();

 private:
  sinkPump(base::Writer& sink, std::uint64_t bound) : sink_(sink), bound_(bound) {}

  base::Error failure();

  // A recycled buffer, else a new one, else one the writer gives back;
  // false when none can be had and the writer holds none (or it failed).
  bool takeBuffer();

  // Only while the writer holds nothing, so the two never write at once.
  base::Error writeHere(std::string_view data);

  void fail(base::Error err);

  void run();

  base::Writer& sink_;
  const std::uint64_t bound_;
  bodyPiece filling_;  // the transfer's side only
  std::chrono::steady_clock::duration waited_{};  // the transfer's side only
  std::mutex mu_;
  std::condition_variable ready_;     // a piece waits, or the transfer ended
  std::condition_variable roomMade_;  // the writer took a piece or failed
  std::deque<bodyPiece> pieces_;
  std::vector<bodyPiece> spare_;
  std::uint64_t queued_ = 0;
  bool closed_ = false;
  base::Error err_;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// A regular file or a device other than a terminal has no reader that
// could keep a write waiting: it is written directly, without the thread
// and the copy a pipe or a terminal needs.
bool writesWithoutAReader(const base::Writer& w);

}  // namespace corvi::core::detail
