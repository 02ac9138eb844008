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
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/io.h"
#include "cmd/corvi/core/bodymemory.h"

namespace corvi::core::detail {

// A body that may be large is read and handed on in larger pieces than
// curl's 16 KiB: a sixth of the system calls, for a buffer that costs
// little beside the body it spares holding. curl reads the head with the
// same buffer, and holds a first read that has no line end whole before it
// looks for `HTTP/`: a piece as large as its bound on a header line would
// make one long first line "a header too large" or no status line by how
// the server split its writes. So a piece, with the four bytes of `HTTP`
// curl may hold before it, stays under that bound (CURL_MAX_HTTP_HEADER).
constexpr long streamedBodyPiece = 96L << 10;

// One piece of a streamed body on its way to the writer: a fixed block
// from malloc (bodyAlloc), so that memory running short is a reason to wait
// for the writer rather than the end of the process. The block carries its
// own link, so queueing a piece allocates nothing either.
class bodyPiece {
  struct block {
    block* next;
    std::size_t size;
    char data[streamedBodyPiece];
  };

 public:
  static constexpr std::size_t capacity = streamedBodyPiece;

  // Pieces in the order they were pushed, linked through their blocks.
  class list {
   public:
    list() = default;
    ~list() { clear(); }
    list(const list&) = delete;
    list& operator=(const list&) = delete;

    bool empty() const { return head_ == nullptr; }
    void push(bodyPiece&& piece);
    bodyPiece pop();
    void clear() {
      while (!empty()) (void)pop();
    }

   private:
    block* head_ = nullptr;
    block* tail_ = nullptr;
  };

  bool allocate();
  bool allocated() const { return data_ != nullptr; }
  // Appends what fits; the rest of `data` is left.
  std::string_view append(std::string_view data) {
    const std::size_t n = std::min(data.size(), capacity - data_->size);
    std::memcpy(data_->data + data_->size, data.data(), n);
    data_->size += n;
    return data.substr(n);
  }
  bool full() const { return data_ != nullptr && data_->size == capacity; }
  bool empty() const { return data_ == nullptr || data_->size == 0; }
  std::size_t size() const { return data_ == nullptr ? 0 : data_->size; }
  std::string_view view() const { return {data_->data, data_->size}; }
  void clear() { data_->size = 0; }

 private:
  struct freeBlock {
    void operator()(block* p) const { std::free(p); }
  };
  std::unique_ptr<block, freeBlock> data_;
};

// Hands a streamed body to its writer from a thread of its own: time the
// writer is blocked (a slow reader of a pipe) does not hold the transfer up.
// What the writer has not taken yet waits in memory up to `bound` bytes, or
// as much as can be had; past it the transfer pauses until the writer takes
// a piece, and waited() says for how long, so that the time limit leaves
// that time out. curl's pieces are gathered into one per
// read from the network (flush()), so the writer wakes once per read, not
// per 16 KiB; buffers are recycled, so a writer that keeps up costs a few.
class sinkPump final {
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
  bodyPiece::list pieces_;
  bodyPiece::list spare_;
  std::uint64_t queued_ = 0;
  std::uint64_t taken_ = 0;  // pieces the writer has written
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
