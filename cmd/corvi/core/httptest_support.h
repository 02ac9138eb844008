// What the HTTP client's tests share: a scripted server on a raw socket
// of 127.0.0.1, request builders, answer bodies and writers that record.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cmd/corvi/core/http.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"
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
    listen_ = testsupport::listenOnLoopback(port_);
    EXPECT_GE(listen_, 0) << "cannot listen on 127.0.0.1";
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

// One answer of a keepAliveServer, for the next request on any connection.
struct scriptedAnswer {
  // hold: open and silent, what arrives on it ignored; reset: closed with
  // a reset (RST) rather than a FIN, as a server that crashed
  enum class then { keep, close, hold, reset };
  std::string bytes;
  then after = then::keep;
  // Written on the connection once it is idle, a moment after the answer.
  std::string unsolicited{};
};

// A server that keeps connections alive: each request, on whichever
// connection it arrives, gets the next scripted answer; requests past the
// script get the connection closed.
class keepAliveServer {
 public:
  explicit keepAliveServer(std::vector<scriptedAnswer> answers) : answers_(std::move(answers)) {
    listen_ = testsupport::listenOnLoopback(port_);
    EXPECT_GE(listen_, 0) << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] { serve(); });
  }
  ~keepAliveServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // The requests in arrival order, and the connection (counted from 0) of each.
  std::vector<std::pair<std::string, int>> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until every unsolicited answer due so far is on its connection.
  bool waitUnsolicited() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return unsolicitedDue_ == unsolicitedSent_; });
  }

 private:
  struct connection {
    int fd;
    int id;
    std::string in;
    bool held = false;
  };
  static void sendAll(int fd, std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Whole requests at the front of `in`, taken off it.
  static std::optional<std::string> takeRequest(std::string& in) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string lower = base::toLower(in.substr(0, end));
    auto cl = lower.find("content-length: ");
    std::size_t want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16)));
    if (in.size() < want) return std::nullopt;
    std::string req = in.substr(0, want);
    in.erase(0, want);
    return req;
  }
  void answer(connection& c, const std::string& req) {
    const scriptedAnswer* a = nullptr;
    {
      std::lock_guard lock(mu_);
      requests_.emplace_back(req, c.id);
      if (next_ < answers_.size()) {
        a = &answers_[next_++];
        if (!a->unsolicited.empty()) ++unsolicitedDue_;
      }
    }
    if (a == nullptr) {
      close(c.fd);
      c.fd = -1;
      return;
    }
    sendAll(c.fd, a->bytes);
    if (!a->unsolicited.empty()) {
      std::this_thread::sleep_for(50ms);
      sendAll(c.fd, a->unsolicited);
      {
        std::lock_guard lock(mu_);
        ++unsolicitedSent_;
      }
      cv_.notify_all();
    }
    if (a->after == scriptedAnswer::then::reset) {
      const linger abort{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (a->after == scriptedAnswer::then::close || a->after == scriptedAnswer::then::reset) {
      close(c.fd);
      c.fd = -1;
    }
    c.held = a->after == scriptedAnswer::then::hold;
  }
  void serve() {
    std::vector<connection> conns;
    int ids = 0;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        connection& c = conns[i - 1];
        char buf[65536];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        if (c.held) continue;
        c.in.append(buf, static_cast<std::size_t>(n));
        while (c.fd >= 0 && !c.held) {
          auto req = takeRequest(c.in);
          if (!req) break;
          answer(c, *req);
        }
      }
      std::erase_if(conns, [](const connection& c) { return c.fd < 0; });
      if ((fds[0].revents & POLLIN) != 0) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, ids++, {}});
      }
    }
    for (const auto& c : conns) close(c.fd);
  }

  const std::vector<scriptedAnswer> answers_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0;
  std::size_t unsolicitedDue_ = 0;
  std::size_t unsolicitedSent_ = 0;
  std::vector<std::pair<std::string, int>> requests_;
};

// A TLS server on 127.0.0.1, with a certificate for that address made
// here and trusted through SSL_CERT_FILE (env()). Each connection gets the
// next scripted step; it counts the handshakes that resumed a session.
class tlsServer {
 public:
  enum class step {
    answerAndClose,  // the handshake, the request read, `answer` written, the connection closed
    resetAfterRequest,  // the handshake, the request read, the connection reset (RST)
    rawThenClose,  // no handshake: what the client sends first read, `answer` written raw, closed (FIN)
    rawThenReset,  // the same, then reset
  };
  tlsServer(std::vector<step> steps, std::string answer = "")
      : steps_(std::move(steps)), answer_(std::move(answer)) {
    makeCertificate();
    listen_ = testsupport::listenOnLoopback(port_);
    EXPECT_GE(listen_, 0) << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] { serve(); });
  }
  ~tlsServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
    SSL_CTX_free(ctx_);
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  envLookup env() const { return testsupport::envOf({{"SSL_CERT_FILE", dir_ / "cert.pem"}}); }
  int fullHandshakes() const { return full_; }
  int resumedHandshakes() const { return resumed_; }

 private:
  void makeCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    const std::string pem = dir_ / "cert.pem";
    FILE* f = fopen(pem.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  static void reset(int fd) {
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
  }
  // Reads the request's head and its Content-Length bytes.
  bool readRequest(SSL* ssl, int fd) {
    std::string req;
    std::size_t want = std::string::npos;
    char buf[16384];
    while (want == std::string::npos || req.size() < want) {
      if (SSL_pending(ssl) == 0 && !waitReadable(fd)) return false;
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      req.append(buf, static_cast<std::size_t>(n));
      auto end = req.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        std::string lower = base::toLower(req.substr(0, end));
        auto cl = lower.find("content-length: ");
        want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16)));
      }
    }
    return true;
  }
  void serve() {
    for (step s : steps_) {
      if (!waitReadable(listen_)) return;
      const int fd = accept(listen_, nullptr, nullptr);
      if (s == step::rawThenClose || s == step::rawThenReset) {
        char buf[16384];
        if (waitReadable(fd)) (void)read(fd, buf, sizeof buf);
        (void)send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        if (s == step::rawThenReset) {
          reset(fd);
          continue;
        }
        // Closed with a FIN: what the client sends on is read until it leaves.
        shutdown(fd, SHUT_WR);
        while (waitReadable(fd) && read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++(SSL_session_reused(ssl) ? resumed_ : full_);
        if (readRequest(ssl, fd) && s == step::answerAndClose) {
          SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
          SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
      if (s == step::resetAfterRequest) {
        reset(fd);
      } else {
        close(fd);
      }
    }
  }

  std::vector<step> steps_;
  std::string answer_;
  testsupport::TempDir dir_{"corvi-tls"};
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> full_{0};
  std::atomic<int> resumed_{0};
  std::thread thread_;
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
