#include "cmd/corvi/core/gzip.h"

#include <string>

namespace corvi::core::detail {

const base::Error& errUnexpectedEOF() {
  static const base::Error err = base::newError("unexpected EOF");
  return err;
}

gzipDecoder::gzipDecoder() {
  zs_.zalloc = allocate;
  zs_.opaque = this;
  const int rc = inflateInit2(&zs_, 16 + MAX_WBITS);
  started_ = rc == Z_OK;
  if (rc == Z_MEM_ERROR) {
    err_ = base::newError("gzip: cannot start decompression: out of memory");
  } else if (!started_) {
    err_ = base::newError("gzip: cannot start decompression: zlib error " + std::to_string(rc));
  }
  if (!started_) return;
  out_.reset(static_cast<char*>(std::malloc(outSize)));
  if (out_ == nullptr) {
    err_ = base::newError("gzip: cannot start decompression: out of memory");
    started_ = false;
    inflateEnd(&zs_);
  }
}

// zlib's window is taken on the first output, and again for nothing else;
// while decoded data waits for the writer, memory that the writer's taking
// frees is worth waiting for.
void* gzipDecoder::allocate(void* self, uInt items, uInt size) {
  auto* decoder = static_cast<gzipDecoder*>(self);
  for (;;) {
    if (void* p = bodyAlloc(items, size)) return p;
    if (decoder->writer_ == nullptr || !decoder->writer_->waitForRoom()) return nullptr;
  }
}

gzipDecoder::~gzipDecoder() {
  if (started_) inflateEnd(&zs_);
}

base::Error gzipDecoder::corrupt(int rc) const {
  std::string_view msg = zs_.msg != nullptr ? zs_.msg : "";
  if (msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "unknown header flags set" || msg == "header crc mismatch") {
    return base::newError("gzip: invalid header");
  }
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return base::newError("gzip: invalid checksum");
  }
  if (rc == Z_MEM_ERROR) return base::newError("gzip: out of memory");
  return base::newError("flate: corrupt input before offset " + std::to_string(consumed_));
}

}  // namespace corvi::core::detail
