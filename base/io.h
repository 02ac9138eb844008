// Byte streams as the program uses them (Go's io.Reader and io.Writer):
// commands write to an injected Writer so tests can capture output, and
// terminal probes look at the file descriptor behind a stream, if any.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvi::base {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error write(std::string_view data) = 0;
  // One of the program's own terminal style sequences, sent apart from data
  // so that a stream which makes data safe for a terminal can tell the two
  // apart; a plain stream writes its bytes.
  virtual Error writeStyle(std::string_view sequence) { return write(sequence); }
  // The descriptor behind this stream, or -1 when it is not a file of the process.
  virtual int fd() const { return -1; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; 0 bytes and no error means end of input.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  virtual int fd() const { return -1; }
};

// The name errors give a descriptor, as Go names its standard files:
// "/dev/stdin", "/dev/stdout", "/dev/stderr", else "/dev/fd/N".
std::string descriptorName(int fd);

// SIGPIPE as Go has it: only a write to standard output or error (an
// FdWriter on descriptor 1 or 2) whose reader left ends the process by the
// signal; any other write to a pipe whose reader left (a save into a FIFO,
// or into its own duplicate of /dev/stdout) fails with EPIPE, "broken
// pipe". A handler that does nothing takes the signal, so programs we start
// get the default back at exec. A process started with SIGPIPE ignored
// keeps it ignored, and its writes to standard output fail with EPIPE too.
// Once, first thing in main.
void takeBrokenPipeSignal();

// A stream over a file descriptor that it does not own. Errors name the
// descriptor as the OS call would ("write /dev/stdout: file too large").
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// In-memory streams, for tests and for building bodies.
class StringWriter final : public Writer {
 public:
  Error write(std::string_view data) override {
    text_.append(data);
    return Error();
  }
  const std::string& str() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Discards everything written (io.Discard).
class DiscardWriter final : public Writer {
 public:
  Error write(std::string_view) override { return Error(); }
};

// A reader with a buffer in front (bufio.Reader); bytes read ahead stay in
// the buffer and are not seen by other readers of the underlying stream.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& under, std::size_t size = 4096);
  Result<std::size_t> read(char* buf, std::size_t n) override;
  // Reads up to and including the next line feed. At the end of input the
  // text read so far is returned with endOfInput set and no error.
  struct Line {
    std::string text;
    bool endOfInput = false;
  };
  Result<Line> readLine();
  std::size_t bufferSize() const { return size_; }
  int fd() const override { return under_.fd(); }

 private:
  Error fill();

  Reader& under_;
  std::size_t size_;
  std::string buf_;
  std::size_t start_ = 0;
};

// Reads a stream to its end.
Result<std::string> readAll(Reader& r);
// Reads to the end, but at most `limit` bytes (io.ReadAll of an
// io.LimitReader): what follows the limit is left unread.
Result<std::string> readAtMost(Reader& r, std::size_t limit);

}  // namespace corvi::base
