/*
 * Sets up and tears down the zlib state that feed() drives, and turns zlib's failures into Go's
 * error texts.
 */
#include "cmd/corvi/core/gzip.h"

#include <string>

namespace corvi::core::detail {

const base::Error& errUnexpectedEOF() {
  static const base::Error err = base::newError("unexpected EOF");
  return err;
}

gzipDecoder::gzipDecoder() {
  zs_.zalloc = allocate;
  // Adding 16 makes zlib accept a gzip wrapper only, so other data fails at the header.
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
    // Cleared so that feed() refuses input and the destructor does not end the zlib state a second
    // time.
    started_ = false;
    inflateEnd(&zs_);
  }
}

gzipDecoder::~gzipDecoder() {
  if (started_) inflateEnd(&zs_);
}

// zlib reports these cases with one code, so its message text tells them apart; the strings must
// match zlib's exactly.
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
  // consumed_ runs on across members, whereas inflateReset sets total_in back to zero.
  return base::newError("flate: corrupt input before offset " + std::to_string(consumed_));
}

}  // namespace corvi::core::detail
