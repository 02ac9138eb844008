// An answer's head, read line by line as libcurl passes it on, with Go's
// rules for its framing. Internal to the HTTP client; pure, so that a fuzz
// target can feed it bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/corvi/core/headers.h"

namespace corvi::core::detail {

// libcurl ends a head at any line that begins with CR or LF, and passes
// every line on, its line end included. The reader ends it at the same
// line or fails the answer there, so corvi never takes bytes for the body
// that it has not seen the head end before: a line that begins with CR is
// no blank line to Go, but a malformed one. An interim answer (1xx) starts
// a new head; a 101 is final, with no body, as Go reads one to a request
// that asked for no upgrade; as in Go, five interim answers at most. A
// head's first line must be a status line as Go reads it. Lines after the
// head (trailers) are ignored.
class headReader {
 public:
  enum class state { reading, ended, failed };

  // `toHead`: the request was HEAD (its answer's length is judged all the
  // same). Without `readsFraming` the fields are only kept (a proxy's answer
  // to CONNECT, whose body libcurl reads and drops itself).
  explicit headReader(bool toHead = false, bool readsFraming = true)
      : toHead_(toHead), readsFraming_(readsFraming) {}

  // One line as libcurl passes it, its line end included.
  state line(std::string_view raw);

  state current() const { return state_; }
  // Why the answer was refused, in Go's words ("malformed MIME header line:
  // ...", "bad Content-Length ..."); set once failed.
  const base::Error& err() const { return err_; }
  // Whether a status line was read: the answer had begun.
  bool begun() const { return begun_; }
  // Whether the next line is a head's first, its status line.
  bool awaitsStatusLine() const { return state_ == state::reading && atStatusLine_; }
  // The status line's rest ("200 OK") and its code.
  const std::string& status() const { return status_; }
  int statusCode() const { return statusCode_; }
  // The status line says HTTP/1.0 (Transfer-Encoding is ignored on it).
  bool http10() const { return http10_; }
  headerMap& header() { return header_; }
  const headerMap& header() const { return header_; }
  // Once ended: the body's declared length, -1 for none (chunked, none
  // given, or an answer that carries no body).
  std::int64_t declaredLength() const { return declaredLength_; }
  // Once ended: nothing follows the head, whatever its fields say (a 101).
  bool bodyless() const { return bodyless_; }

 private:
  state statusLine(std::string_view raw);
  state endHead();
  state fail(base::Error err);
  base::Result<std::int64_t> readFraming();

  bool toHead_;
  bool readsFraming_;
  state state_ = state::reading;
  base::Error err_;
  static constexpr int maxInterims = 5;  // Go's transport takes five 1xx answers before the final one
  bool atStatusLine_ = true;  // the next line is a head's first
  bool begun_ = false;
  int interims_ = 0;  // the 1xx answers read
  std::string status_;
  int statusCode_ = 0;
  bool http10_ = false;    // the status line says HTTP/1.0
  bool foldedTE_ = false;  // a Transfer-Encoding value went on over a folded line
  headerMap header_;
  std::string lastField_;  // the field a folded line continues
  std::int64_t declaredLength_ = -1;
  bool bodyless_ = false;
};

}  // namespace corvi::core::detail
