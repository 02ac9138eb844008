// Undoing a gzip answer as it arrives. Internal to the HTTP client.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/corvi/core/bodymemory.h"

namespace corvi::core::detail {

// Go's io.ErrUnexpectedEOF: a body or a gzip stream cut before its end.
const base::Error& errUnexpectedEOF();

// Undoes gzip as the answer arrives (Go's gzip.Reader, members one after
// another), so the end of the transfer can tell a whole stream from one cut
// before its end marker, which curl's own decoding takes as complete.
class gzipDecoder {
 public:
  gzipDecoder();
  ~gzipDecoder();
  gzipDecoder(const gzipDecoder&) = delete;
  gzipDecoder& operator=(const gzipDecoder&) = delete;

  // Feeds compressed bytes; `out` takes each decoded piece and returns false
  // to stop. False when it stopped or the data is corrupt (err() says so).
  template <class Out>
  bool feed(std::string_view in, Out&& out) {
    if (!started_) return false;
    if (in.empty()) return true;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (memberEnded_) {
        if (zs_.avail_in == 0) return true;
        inflateReset(&zs_);  // a further member follows
        memberEnded_ = false;
      }
      inMember_ = true;
      zs_.next_out = reinterpret_cast<Bytef*>(out_.get());
      zs_.avail_out = static_cast<uInt>(outSize);
      const uLong before = zs_.total_in;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      consumed_ += zs_.total_in - before;
      const std::size_t produced = outSize - zs_.avail_out;
      if (produced > 0 && !out(std::string_view(out_.get(), produced))) return false;
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
        inMember_ = false;
        continue;
      }
      if (rc == Z_BUF_ERROR || (rc == Z_OK && zs_.avail_in == 0 && zs_.avail_out > 0)) return true;
      if (rc != Z_OK) {
        err_ = corrupt(rc);
        return false;
      }
    }
  }

  const base::Error& err() const { return err_; }
  // Once the transfer ended: a member begun and not ended is cut short.
  base::Error finish() const { return inMember_ ? errUnexpectedEOF() : base::Error(); }

 private:
  // Go's texts: a bad header, a check value that does not match, or
  // corrupt deflate data; or no memory for the window.
  base::Error corrupt(int rc) const;
  // zlib's state and window, through bodyAlloc so that tests can make it
  // fail. zlib takes them before the first output, while nothing is held
  // for a writer: there is nothing to wait for, and no answer is lost.
  static void* allocate(void*, uInt items, uInt size) { return bodyAlloc(items, size); }

  struct freeBuffer {
    void operator()(char* p) const { std::free(p); }
  };
  static constexpr std::size_t outSize = std::size_t{64} << 10;

  z_stream zs_{};
  bool started_ = false;
  bool inMember_ = false;
  bool memberEnded_ = false;
  std::uint64_t consumed_ = 0;
  base::Error err_;
  std::unique_ptr<char, freeBuffer> out_;  // decoded bytes, before they are handed on
};

}  // namespace corvi::core::detail
