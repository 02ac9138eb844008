#include "tests/support/raw_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/ports.h"

namespace corvi::testsupport {

rawAnswerServer::rawAnswerServer(std::string answer, afterAnswer then) : answer_(std::move(answer)), then_(then) {
  fd_ = listenOnLoopback(port_);
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

rawAnswerServer::~rawAnswerServer() {
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (int conn : held_) ::close(conn);
  ::close(fd_);
}

void rawAnswerServer::serve() {
  for (;;) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (then_ == afterAnswer::holdOpen) {
      std::lock_guard lock(mu_);
      held_.push_back(conn);
    } else {
      ::close(conn);
    }
  }
}

}  // namespace corvi::testsupport
