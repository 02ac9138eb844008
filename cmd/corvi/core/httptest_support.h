// What the HTTP client's tests share: a scripted server on a raw socket
// of 127.0.0.1, request builders, answer bodies and writers that record.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cmd/corvi/core/http.h"
#include "tests/support/test_app.h"

namespace corvi::core::httptest {

using namespace std::chrono_literals;

inline httpRequest request(std::string method, std::string url, headerMap header = {},
                    std::optional<std::string> body = std::nullopt) {
  auto req = newHTTPRequest(base::Context::background(), method, url, std::move(body));
  EXPECT_TRUE(req.ok()) << req.err().message();
  req->header = std::move(header);
  return std::move(req.value());
}

// An answer that is no answer: the connection is closed once the first
// bytes of the request (of any protocol) arrived.
inline const std::string closeAtOnce = std::string("\0close", 6);

// Accepts connections one after another; each gets the next scripted
// answer (raw bytes) and is closed. An empty answer holds the connection
// open without a word until the server stops.
class rawServer {
 public:
  // With `holdAfterAnswer` each connection stays open, silent, after its
  // answer until the server stops.
  explicit rawServer(std::vector<std::string> answers, bool holdAfterAnswer = false)
      : answers_(std::move(answers)), hold_(holdAfterAnswer) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~rawServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    for (const auto& answer : answers_) {
      if (!waitReadable(listen_)) return;
      int fd = accept(listen_, nullptr, nullptr);
      std::string req;
      char buf[65536];
      if (answer == closeAtOnce) {
        if (waitReadable(fd)) (void)read(fd, buf, sizeof buf);
        close(fd);
        continue;
      }
      std::size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        if (!waitReadable(fd)) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          std::string lower = base::toLower(req.substr(0, end));
          auto cl = lower.find("content-length: ");
          want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16)));
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      for (std::string_view rest = answer; !rest.empty() && !stop_;) {
        ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (answer.empty() || hold_) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      }
      close(fd);
    }
  }

  std::vector<std::string> answers_;
  bool hold_ = false;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

inline envLookup noEnv() { return testsupport::envOf({}); }

// Gzip with the system's zlib (opened here so the program itself needs no link to it).
inline std::string gzipped(std::string_view data) {
  static void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    ADD_FAILURE() << "cannot open libz.so.1";
    return "";
  }
  auto init = reinterpret_cast<int (*)(z_streamp, int, int, int, int, int, const char*, int)>(
      dlsym(lib, "deflateInit2_"));
  auto deflateFn = reinterpret_cast<int (*)(z_streamp, int)>(dlsym(lib, "deflate"));
  auto end = reinterpret_cast<int (*)(z_streamp)>(dlsym(lib, "deflateEnd"));
  z_stream zs{};
  if (init(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, static_cast<int>(sizeof zs)) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return "";
  }
  std::string out(data.size() / 2 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflateFn(&zs, Z_FINISH);
  }
  out.resize(zs.total_out);
  end(&zs);
  return out;
}

inline std::string answerOf(std::string_view body, bool gzip) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\n";
  return head + "Connection: close\r\n\r\n" + std::string(body);
}

// Collects what it is given; fails from the write that would pass `failAfter` bytes.
struct collectingWriter final : base::Writer {
  std::string text;
  std::size_t writes = 0;
  std::size_t failAfter = std::string::npos;
  base::Error write(std::string_view data) override {
    if (text.size() + data.size() > failAfter) return base::newError("disk full");
    text.append(data);
    ++writes;
    return base::Error();
  }
};

// Bytes that do not compress, the same every run.
inline std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace corvi::core::httptest
