/*
 * Listens on a loopback port and gives each connection the same stored bytes, from one background
 * thread that takes connections in turn. The constructors fill in the settings and, for TLS, the
 * certificate and context before start() launches serve(), as the thread reads those members
 * without a lock. serve() hands a TLS connection to answerOverTLS(); others it reads, paces and
 * answers itself, then closes or parks in held_. The destructor shuts down the listening socket to
 * end the accept loop, joins the thread and then closes what was held.
 */
#include "tests/support/raw_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/ports.h"

namespace corvi::testsupport {

namespace fake_server_detail {
// The fake server's certificates (fake_server.cpp): a CA, and a server
// certificate for loopback signed by it.
void writeTestCertificates(const std::string& caPath, const std::string& certPath, const std::string& keyPath);
}  // namespace fake_server_detail

struct rawAnswerServer::tlsContext {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ~tlsContext() { SSL_CTX_free(ctx); }
};

namespace {

// The request's Content-Length, 0 when it has none.
std::size_t contentLength(const std::string& head) {
  // The leading line end keeps the name from matching inside a longer field name. strtoull skips
  // the blank after the colon and stops at the carriage return.
  for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
    if (auto at = head.find(name); at != std::string::npos) {
      return static_cast<std::size_t>(std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10));
    }
  }
  return 0;
}

}  // namespace

rawAnswerServer::rawAnswerServer(std::string answer, afterAnswer then, pacing pace, answerWhen when)
    : answer_(std::move(answer)), then_(then), pace_(pace), when_(when) {
  start();
}

rawAnswerServer::rawAnswerServer(overTLS, std::string answer)
    : answer_(std::move(answer)), then_(afterAnswer::close), when_(answerWhen::afterRequestHead) {
  // The directory comes first: until it exists, caCertPath() returns an empty string.
  certDir_.emplace("corvi-raw-tls");
  const std::string cert = *certDir_ / "server.pem";
  const std::string key = *certDir_ / "server.key";
  fake_server_detail::writeTestCertificates(caCertPath(), cert, key);
  tls_ = std::make_unique<tlsContext>();
  if (SSL_CTX_use_certificate_chain_file(tls_->ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "cannot load the raw server's certificate";
  }
  start();
}

std::string rawAnswerServer::caCertPath() const { return certDir_ ? *certDir_ / "ca.pem" : ""; }

// The handshake, the request's head read, the answer written, and a close.
void rawAnswerServer::answerOverTLS(int conn) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, conn);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // SSL_shutdown sends the closing alert, by which the client tells a finished answer from one
    // cut off.
    if (SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size())) > 0) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(conn);
}

void rawAnswerServer::start() {
  fd_ = listenOnLoopback(port_);
  // A failed listen starts no thread, so the destructor finds nothing to join.
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  if (pace_.bytesPerSecond > 0) {
    // A small window, so that the sender waits for the pace, not for a buffer to fill.
    const int small = 16384;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  thread_ = std::thread([this] { serve(); });
}

rawAnswerServer::~rawAnswerServer() {
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // The thread has ended by now, so held_ is read without mu_.
  for (int conn : held_) ::close(conn);
  ::close(fd_);
}

void rawAnswerServer::serve() {
  for (;;) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    if (tls_) {
      answerOverTLS(conn);
      continue;
    }
    std::string request;
    char buf[4096];
    while (when_ != answerWhen::onConnect && request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      if (when_ == answerWhen::afterFirstBytes) break;
    }
    if (pace_.bytesPerSecond == 0) {
      (void)!::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    } else {
      // At 1000 bytes a second a piece is 50 bytes every 50 ms. Rates below 20 are raised to one
      // byte a piece, since a piece of 0 would keep both loops below from advancing.
      const std::size_t piece = std::max<std::size_t>(pace_.bytesPerSecond / 20, 1);
      const std::size_t headEnd = request.find("\r\n\r\n");
      // Body bytes that came along with the head count as read: in a request of 130 bytes with
      // headEnd at 96, 130 - 96 - 4 leaves 30.
      const std::size_t bodyRead = headEnd == std::string::npos ? 0 : request.size() - headEnd - 4;
      std::size_t left = contentLength(request) > bodyRead ? contentLength(request) - bodyRead : 0;
      std::vector<char> pieceBuf(piece);
      while (left > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::size_t want = std::min(piece, left);
        while (want > 0) {
          const ssize_t n = ::read(conn, pieceBuf.data(), want);
          if (n <= 0) {
            // Ends the outer loop too; the answer is still sent after a body that broke off.
            left = 0;
            break;
          }
          want -= static_cast<std::size_t>(n);
          left -= static_cast<std::size_t>(n);
        }
      }
      for (std::size_t at = 0; at < answer_.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t n = std::min(piece, answer_.size() - at);
        if (::send(conn, answer_.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      }
    }
    if (then_ == afterAnswer::holdOpen) {
      std::lock_guard lock(mu_);
      held_.push_back(conn);
    } else {
      ::close(conn);
    }
  }
}

}  // namespace corvi::testsupport
