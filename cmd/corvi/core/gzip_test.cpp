// Gzip answers undone as they arrive, to memory and to a writer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "cmd/corvi/core/bodymemory.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/httptest_support.h"

namespace corvi::core {
namespace {

using namespace httptest;

// Runs every body twice, in memory and to a sink, since both ways must give the same verdict. The
// 200000 plain bytes exceed three 64 KiB output buffers, so decoding takes several pieces.
TEST(CurlTransport, ACompressedAnswerIsWholeOnlyAtItsEndMarker) {
  const std::string plain = noise(200000);
  const std::string whole = gzipped(plain);
  std::string badCheck = whole;
  // The trailer is the last 8 bytes, four of CRC-32 and then four of length, so offsets 8 and 4
  // from the end hit the first byte of each.
  badCheck[badCheck.size() - 8] ^= 0x55;  // the CRC-32 in the trailer
  std::string badLength = whole;
  badLength[badLength.size() - 4] ^= 0x01;  // the length in the trailer
  // The explicit size keeps the zero bytes, at which a C string would end. The reserved-block case
  // adds 0x07, which sets the final-block bit and block type 3; ten header bytes and this one give
  // offset 11.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  struct testCase {
    std::string name;
    std::string compressed;  // served with a Content-Length that matches it
    std::string wantErr;     // "" for a whole body
  };
  const testCase cases[] = {
      {"whole", whole, ""},
      {"two members", whole + gzipped("tail"), ""},
      {"cut in half", whole.substr(0, whole.size() / 2), "unexpected EOF"},
      {"cut in the trailer", whole.substr(0, whole.size() - 3), "unexpected EOF"},
      {"a wrong check value", badCheck, "gzip: invalid checksum"},
      {"a wrong length", badLength, "gzip: invalid checksum"},
      {"not gzip", "plain text, no gzip header", "gzip: invalid header"},
      {"junk after the member", whole + "junk at the end", "gzip: invalid header"},
      {"a reserved block type", header + "\x07\x00\x00\x00", "flate: corrupt input before offset 11"},
  };
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      const std::string name = c.name + (streamed ? ", to a sink" : ", in memory");
      rawServer server({answerOf(c.compressed, true)});
      httpClient client = newHTTPClient(noEnv());
      collectingWriter sink;
      auto req = request("GET", server.url("/x"));
      if (streamed) {
        req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
          return static_cast<base::Writer*>(&sink);
        };
      }
      auto resp = client.send(req);
      // A damaged body does not fail send() itself: the response is still returned, and the reason
      // is in bodyErr.
      ASSERT_TRUE(resp.ok()) << name << ": " << resp.err().message();
      EXPECT_EQ(resp->bodyErr.message(), c.wantErr) << name;
      // Both fields describe the compressed bytes, so they must not stay beside a decoded body.
      EXPECT_FALSE(resp->header.contains("Content-Encoding")) << name;
      EXPECT_FALSE(resp->header.contains("Content-Length")) << name;
      const std::string& got = streamed ? sink.text : resp->body;
      if (c.wantErr.empty()) {
        // Members decode one after another into a single body, so the two-member case ends in
        // "tail".
        EXPECT_TRUE(got == plain || got == plain + "tail") << name << ": " << got.size() << " bytes";
      } else if (c.name == "cut in half" && streamed) {
        // What arrived stays with the writer, as for a cut connection.
        EXPECT_GT(got.size(), 0u) << name;
        EXPECT_TRUE(plain.starts_with(got)) << name;
      }
    }
  }
}

// Fails every allocation after the first `allocationsLeft`.
std::atomic<int> allocationsLeft{0};
void* rationedAlloc(void*, unsigned items, unsigned size) {
  // fetch_sub returns the count before the subtraction: starting from 1, the first call sees 1 and
  // gets memory, the second sees 0 and gets null.
  if (allocationsLeft.fetch_sub(1) <= 0) return nullptr;
  return std::malloc(std::size_t{items} * size);
}

// zlib allocates its state when the decoder is built and its window only while inflating, so
// allowing 0 or 1 allocations reaches two different failures, each with its own text.
TEST(CurlTransport, NoMemoryToUndoGzipIsSaidSo) {
  const std::string plain = noise(200000);
  const std::string answer = answerOf(gzipped(plain), true);
  struct testCase {
    int allocations;  // zlib gets this many, then none
    std::string wantErr;
  };
  const testCase cases[] = {
      {0, "gzip: cannot start decompression: out of memory"},  // its state
      {1, "gzip: out of memory"},                               // its window, once data arrives
  };
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      rawServer server({answer});
      collectingWriter sink;
      auto req = request("GET", server.url("/x"));
      if (streamed) {
        req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
          return static_cast<base::Writer*>(&sink);
        };
      }
      // Set before the allocator is installed, so the count is right from its first call.
      allocationsLeft = c.allocations;
      setBodyAllocatorForTests(rationedAlloc);
      auto resp = newHTTPClient(noEnv()).send(req);
      // Restored before the assertions, because a failing ASSERT leaves the test and would keep
      // the rationed allocator in place for later ones.
      setBodyAllocatorForTests(nullptr);
      ASSERT_TRUE(resp.ok()) << resp.err().message();
      EXPECT_EQ(resp->bodyErr.message(), c.wantErr) << c.allocations << (streamed ? ", to a sink" : ", in memory");
      if (c.allocations == 0) {
        EXPECT_EQ(sink.text, "") << "nothing is offered before decompression starts";
      }
    }
  }
}

}  // namespace
}  // namespace corvi::core
