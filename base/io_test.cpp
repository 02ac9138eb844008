/*
 * Checks the in-memory and buffered readers and the two functions that drain a stream, without
 * touching a real descriptor. Two stub readers stand beneath the code under test: one gives short
 * reads and shows how far it was consumed, the other fails. Small buffers and chunks make lines
 * straddle refills, so the tests depend on the exact sizes chosen.
 */
#include "base/io.h"

#include <gtest/gtest.h>

namespace corvi::base {
namespace {

// Hands out at most `chunk` bytes per read, and counts what it gave.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t take = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class FailingReader final : public Reader {
 public:
  explicit FailingReader(Error err) : err_(std::move(err)) {}
  // Leaves the caller's buffer untouched and fails the same way on every call.
  Result<std::size_t> read(char*, std::size_t) override { return err_; }

 private:
  Error err_;
};

TEST(Io, StringReaderAndReadAll) {
  StringReader r("hello world");
  char buf[5];
  auto got = r.read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "hello");
  auto rest = readAll(r);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, " world");
  // Reading on after the end is no error: it gives 0 bytes again.
  got = r.read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
}

TEST(Io, ReadLines) {
  struct {
    std::string input;
    std::size_t chunk;
    std::vector<std::string> lines;  // the last one is the text at end of input
  } cases[] = {
      {"a\nbb\n", 100, {"a\n", "bb\n", ""}},
      {"a\nlast", 100, {"a\n", "last"}},
      {"", 100, {""}},
      {"long line here\nx", 3, {"long line here\n", "x"}},
      {"\n\n", 1, {"\n", "\n", ""}},
  };
  for (const auto& c : cases) {
    ChunkReader under(c.input, c.chunk);
    // A buffer of 4 is shorter than most inputs: "long line here\n" is 15 bytes and arrives in
    // five reads of 3, which readLine has to join.
    BufferedReader r(under, 4);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      auto line = r.readLine();
      ASSERT_TRUE(line.ok()) << c.input;
      EXPECT_EQ(line->text, c.lines[i]) << c.input;
      // Only the last line may carry the end mark, so a text that ends in a line feed yields one
      // more, empty line.
      EXPECT_EQ(line->endOfInput, i + 1 == c.lines.size()) << c.input << " line " << i;
    }
  }
}

TEST(Io, ReadAheadStaysInTheBuffer) {
  ChunkReader under("first\nsecond\n", 100);
  BufferedReader r(under, 64);
  auto line = r.readLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->text, "first\n");
  // The buffer took everything from the stream; the rest comes from it.
  EXPECT_EQ(under.consumed(), 13u);
  // The first read inside readAll gets the 7 buffered bytes, and the next finds the stream at its
  // end.
  auto rest = readAll(r);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "second\n");
}

TEST(Io, BufferedReaderPassesErrors) {
  Error boom = newError("boom");
  FailingReader under(boom);
  BufferedReader r(under);
  auto line = r.readLine();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.err(), boom);
  // 8 bytes are fewer than the default buffer size, so this read fails in the refill, as readLine
  // did.
  char buf[8];
  auto got = r.read(buf, sizeof buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err(), boom);
}

TEST(Io, BufferedReadAfterLine) {
  StringReader under("ab\ncdef");
  // The first fill takes "ab\nc", so one byte is left over once the line is read.
  BufferedReader r(under, 4);
  auto line = r.readLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->text, "ab\n");
  char buf[2];
  auto got = r.read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "c");  // what was buffered, no refill
  auto rest = readAll(r);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "def");
}

TEST(Io, ReadAtMostStopsAtTheLimit) {
  struct {
    std::string input;
    std::size_t limit;
    std::string want;
    std::size_t consumed;  // nothing past the limit is taken from the stream
  } cases[] = {
      {"abcdef", 4, "abcd", 4},
      {"abc", 4, "abc", 3},
      {"", 4, "", 0},
      {"abc", 0, "", 0},
  };
  for (const auto& c : cases) {
    // Chunks of 3 make a limit of 4 take two reads, of 3 bytes and then 1, so the second must be
    // cut to what the limit leaves.
    ChunkReader r(c.input, 3);
    auto got = readAtMost(r, c.limit);
    ASSERT_TRUE(got.ok()) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
    EXPECT_EQ(r.consumed(), c.consumed) << c.input;
  }
  Error boom = newError("boom");
  FailingReader failing(boom);
  // The limit must be above 0 here, as with 0 the stream is not read and no error would show.
  auto got = readAtMost(failing, 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err(), boom);
}

}  // namespace
}  // namespace corvi::base
