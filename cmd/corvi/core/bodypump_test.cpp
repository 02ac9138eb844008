// Streamed answers handed to a writer: in pieces, past the body bound,
// and with the time a slow writer takes left out of the time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cmd/corvi/core/bodymemory.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/httptest_support.h"
#include "cmd/corvi/core/output.h"

// The threads on which operator new fails, for the tests below: in the
// program, new failing ends the process (base::exitOnAllocationFailure),
// so nothing a held answer passes on its way may allocate with it. Every
// other test of this binary allocates as usual.
static std::atomic<std::thread::id> newFailsOn{};
static std::atomic<std::thread::id> newAlsoFailsOn{};

void* operator new(std::size_t size) {
  const std::thread::id self = std::this_thread::get_id();
  if (newFailsOn.load(std::memory_order_relaxed) == self || newAlsoFailsOn.load(std::memory_order_relaxed) == self) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvi::core {
namespace {

using namespace std::chrono_literals;
using namespace httptest;

TEST(CurlTransport, ASinkTakesTheFinalBodyAsItArrives) {
  const std::string big(300000, 'z');
  struct testCase {
    std::string name;
    std::vector<std::string> answers;  // served one per connection
    std::size_t failAfter;             // of the sink
    bool refuse;                       // the chooser fails
    bool wantStreamed;
    std::string wantSunk;
    std::string wantBody;
    std::string wantBodyErr;
  };
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 13\r\n"
                               "Connection: close\r\n\r\nredirect body";
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing";
  const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const testCase cases[] = {
      {"past the memory bound, gzip undone, after a redirect", {redirect, answerOf(gzipped(big), true)},
       std::string::npos, false, true, big, "", ""},
      {"an answer the chooser keeps in memory", {notFound}, std::string::npos, false, false, "", "missing", ""},
      {"an empty body", {empty}, std::string::npos, false, true, "", "", ""},
      {"a sink that fails", {answerOf(big, false)}, 100000, false, true, "", "", "disk full"},
      {"a chooser that fails", {answerOf(big, false)}, std::string::npos, true, false, "", "", "cannot open"},
  };
  for (const auto& c : cases) {
    rawServer server(c.answers);
    httpClient client = newHTTPClient(noEnv());
    client.maxBodyBytes = 1024;
    collectingWriter sink;
    sink.failAfter = c.failAfter;
    std::vector<int> offered;
    auto req = request("GET", server.url("/start"));
    req.bodySink = [&](const httpResponse& head) -> base::Result<base::Writer*> {
      offered.push_back(head.statusCode);
      if (c.refuse) return base::newError("cannot open");
      if (head.statusCode >= 400) return static_cast<base::Writer*>(nullptr);
      return static_cast<base::Writer*>(&sink);
    };
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.err().message();
    EXPECT_EQ(offered.size(), 1u) << c.name << ": the redirect's body is not offered";
    EXPECT_EQ(resp->bodyStreamed, c.wantStreamed) << c.name;
    EXPECT_EQ(resp->body, c.wantBody) << c.name;
    EXPECT_EQ(resp->bodyErr.message(), c.wantBodyErr) << c.name;
    if (c.wantBodyErr.empty()) {
      EXPECT_EQ(sink.text.size(), c.wantSunk.size()) << c.name;
      EXPECT_EQ(sink.text == c.wantSunk, true) << c.name;
    }
    if (!c.wantSunk.empty()) {
      EXPECT_GT(sink.writes, 1u) << c.name << ": handed over in pieces as it arrived";
    }
  }
}

// Sleeps on its first `pauses` writes; records what it is given.
struct slowWriter final : base::Writer {
  std::chrono::milliseconds pause;
  int pauses;
  std::string text;
  explicit slowWriter(std::chrono::milliseconds pause, int pauses = 1) : pause(pause), pauses(pauses) {}
  base::Error write(std::string_view data) override {
    if (pauses > 0) {
      --pauses;
      std::this_thread::sleep_for(pause);
    }
    text.append(data);
    return base::Error();
  }
};

TEST(CurlTransport, AWriterThatTakesItsTimeDoesNotCountAgainstTheTimeLimit) {
  const std::string big = noise(std::size_t{4} << 20);
  for (bool gzip : {false, true}) {
    rawServer server({answerOf(gzip ? gzipped(big) : big, gzip)});
    httpClient client = newHTTPClient(noEnv());
    client.timeout = 1s;
    slowWriter sink(1500ms);
    auto req = request("GET", server.url("/big"));
    req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
      return static_cast<base::Writer*>(&sink);
    };
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << resp.err().message();
    EXPECT_FALSE(resp->bodyErr) << "gzip " << gzip << ": " << resp->bodyErr.message();
    EXPECT_EQ(sink.text.size(), big.size()) << "gzip " << gzip;
    EXPECT_TRUE(sink.text == big) << "gzip " << gzip;
  }
}

// Past the body bound the transfer pauses for the writer; the time paused
// is not the exchange's, so an answer that a reader slower than the limit
// takes still arrives whole.
TEST(CurlTransport, TimePausedPastTheBoundDoesNotCountAgainstTheTimeLimit) {
  const std::string big = noise(std::size_t{4} << 20);
  struct testCase {
    std::string name;
    bool gzip;
    std::chrono::milliseconds pause;
    int pauses;
  };
  const testCase cases[] = {
      {"one pause longer than the limit", false, 1500ms, 1},
      {"pauses that outlast the limit together, gzip", true, 450ms, 3},
  };
  for (const auto& c : cases) {
    rawServer server({answerOf(c.gzip ? gzipped(big) : big, c.gzip)});
    httpClient client = newHTTPClient(noEnv());
    client.timeout = 1s;
    slowWriter sink(c.pause, c.pauses);
    auto req = request("GET", server.url("/big"));
    req.maxBodyBytes = std::int64_t{512} << 10;
    req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
      return static_cast<base::Writer*>(&sink);
    };
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.err().message();
    EXPECT_FALSE(resp->bodyErr) << c.name << ": " << resp->bodyErr.message();
    EXPECT_EQ(sink.text.size(), big.size()) << c.name;
    EXPECT_TRUE(sink.text == big) << c.name;
    EXPECT_GT(resp->waitedForWriter, std::chrono::steady_clock::duration(client.timeout))
        << c.name << ": the transfer never waited past the bound";
  }
}

// A streamed answer keeps a limit of its own; a server that stalls still
// meets it, and about on time.
TEST(CurlTransport, AStreamedAnswerFromAServerThatStallsTimesOut) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
  struct testCase {
    std::string name;
    std::string answer;  // then the connection stays open, silent
    bool byClient;       // the client's limit, else the context's
    std::chrono::milliseconds writerPause;
    std::string wantErr;      // of the send
    std::string wantBodyErr;  // of the answer
  };
  const testCase cases[] = {
      {"before the headers", "", true, 0ms,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", ""},
      {"during the body", head + "partial", true, 0ms, "",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"during the body, the context's deadline", head + "partial", false, 0ms, "", "context deadline exceeded"},
      {"after a pause for the writer", head + noise(std::size_t{2} << 20), true, 400ms, "",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  const auto limit = 300ms;
  for (const auto& c : cases) {
    rawServer server({c.answer}, true);
    httpClient client = newHTTPClient(noEnv());
    slowWriter sink(c.writerPause);
    auto req = request("GET", server.url("/x"));
    req.maxBodyBytes = std::int64_t{512} << 10;
    req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
      return static_cast<base::Writer*>(&sink);
    };
    // The clock starts before either limit does (the context's here, the
    // client's in send), so a wait the machine's load puts between the two
    // never makes the transfer seem to end early.
    const auto start = std::chrono::steady_clock::now();
    if (c.byClient) {
      client.timeout = limit;
    } else {
      req.ctx = base::Context::background().withTimeout(limit);
    }
    auto resp = client.send(req);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(resp.ok()) << c.name;
      EXPECT_EQ(resp.err().message(), "Get \"" + server.url("/x") + "\": " + c.wantErr) << c.name;
    } else {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.err().message();
      EXPECT_EQ(resp->bodyErr.message(), c.wantBodyErr) << c.name;
      EXPECT_TRUE(base::is(resp->bodyErr, base::errDeadlineExceeded())) << c.name;
    }
    EXPECT_GE(took, limit) << c.name;
    // Slack for a loaded machine; a transfer that outlived its limit would
    // wait for the whole silent body.
    EXPECT_LT(took, limit + c.writerPause + 2s) << c.name;
  }
}

TEST(CurlTransport, AWriterThatFailsEndsTheTransfer) {
  // Part of the body, then the connection stays open without a word: only
  // the writer's failure can end the transfer before the time limit.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
  rawServer server({head + std::string(100000, 'x')}, true);
  httpClient client = newHTTPClient(noEnv());
  client.timeout = 20s;
  collectingWriter sink;
  sink.failAfter = 0;
  auto req = request("GET", server.url("/x"));
  req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
    return static_cast<base::Writer*>(&sink);
  };
  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(resp->bodyErr.message(), "disk full") << "not ended by the time limit";
}

// Allocations through the test hook: the first `allocationsBeforeShort`
// are had, then none until memory comes back.
std::atomic<int> allocationsBeforeShort{0};
std::atomic<bool> memoryBack{true};
std::atomic<int> allocationsRefused{0};
void* shortAlloc(void*, unsigned items, unsigned size) {
  if (!memoryBack.load() && allocationsBeforeShort.fetch_sub(1) <= 0) {
    ++allocationsRefused;
    return nullptr;
  }
  return std::malloc(std::size_t{items} * size);
}

// Holds its first write until released; records what it is given, and
// the thread it was given it on.
struct gatedWriter final : base::Writer {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  std::thread::id thread;
  std::string text;
  base::Error write(std::string_view data) override {
    std::unique_lock lock(mu);
    entered = true;
    thread = std::this_thread::get_id();
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    text.append(data);
    return base::Error();
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

// Memory that runs short while the writer holds data is waited for, as the
// body bound is: the answer arrives whole once the writer takes its share.
TEST(CurlTransport, MemoryShortWhileAWriterHoldsDataIsWaitedFor) {
  const std::string plain = noise(std::size_t{4} << 20);
  rawServer server({answerOf(gzipped(plain), true)});
  gatedWriter sink;
  auto req = request("GET", server.url("/x"));
  req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
    return static_cast<base::Writer*>(&sink);
  };
  allocationsRefused = 0;
  // zlib's state and window, and the first piece, which the writer holds:
  // the next piece the transfer asks for is not to be had.
  allocationsBeforeShort = 3;
  memoryBack = false;
  setBodyAllocatorForTests(shortAlloc);
  // Memory comes back only after the transfer asked for some in vain and
  // the writer took its piece.
  std::thread shortage([&] {
    sink.waitEntered();
    for (int i = 0; i < 10000 && allocationsRefused < 1; ++i) std::this_thread::sleep_for(1ms);
    sink.release();
    memoryBack = true;
  });
  auto resp = newHTTPClient(noEnv()).send(req);
  shortage.join();
  setBodyAllocatorForTests(nullptr);
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_FALSE(resp->bodyErr) << resp->bodyErr.message();
  EXPECT_GE(allocationsRefused.load(), 1) << "memory never ran short while the writer held data";
  EXPECT_EQ(sink.text.size(), plain.size());
  EXPECT_TRUE(sink.text == plain);
}

// Memory short for new on the transfer's thread while the writer holds an
// answer: the queue of what is held, the pieces and the decoder take none
// of it, so the transfer goes on (up to what malloc gives) instead of the
// program ending. Tens of MiB arrive while the writer is held, far more
// pieces than any container's first allocation covers. On its way to a
// terminal new fails on the writer's thread too, to the end: what is made
// safe for the terminal passes through a buffer the stream already has.
TEST(CurlTransport, AHeldAnswerNeedsNoNewOnItsWay) {
  std::string plain;
  for (int i = 0; plain.size() < (std::size_t{32} << 20); ++i) {
    plain += "{\"id\":" + std::to_string(i) + ",\"note\":\"a row of a long answer, caf\u00e9 \x1b[2J\xc2\x9b\"},\n";
  }
  const std::string shown = terminalSafeText(plain, true);
  for (bool terminal : {false, true}) {
    rawServer server({answerOf(gzipped(plain), true)});
    gatedWriter sink;
    sink.text.reserve(std::max(plain.size(), shown.size()));  // so that recording it takes none
    terminalSafeWriter onTerminal(sink, [] { return true; }, [] { return true; });
    auto req = request("GET", server.url("/x"));
    req.bodySink = [&](const httpResponse&) -> base::Result<base::Writer*> {
      return terminal ? static_cast<base::Writer*>(&onTerminal) : static_cast<base::Writer*>(&sink);
    };
    const std::thread::id transfer = std::this_thread::get_id();
    std::thread shortage([&] {
      sink.waitEntered();
      if (terminal) newAlsoFailsOn = sink.thread;  // until the answer is through
      newFailsOn = transfer;
      std::this_thread::sleep_for(500ms);  // what arrives meanwhile is held
      newFailsOn = std::thread::id();
      sink.release();
    });
    auto resp = newHTTPClient(noEnv()).send(req);
    newAlsoFailsOn = std::thread::id();
    shortage.join();
    ASSERT_TRUE(resp.ok()) << resp.err().message();
    EXPECT_FALSE(resp->bodyErr) << resp->bodyErr.message();
    ASSERT_FALSE(onTerminal.flush());
    const std::string& want = terminal ? shown : plain;
    EXPECT_EQ(sink.text.size(), want.size()) << "terminal " << terminal;
    EXPECT_TRUE(sink.text == want) << "terminal " << terminal;
  }
}

}  // namespace
}  // namespace corvi::core
