// A server on 127.0.0.1 that answers every connection with the same bytes,
// written as they stand: for answers the fake server cannot give, such as a
// body that breaks off or never ends.
//
//   rawAnswerServer broken("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
//   run({"api", "/x", "--host", broken.url()});
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvi::testsupport {

// A head of exactly `total` bytes, its blank line included: `start` (the
// status line, and any fields), padding fields of at most `longestLine`
// bytes each, line end included, and the blank line.
inline std::string headOfSize(const std::string& start, std::size_t total, std::size_t longestLine = 100000) {
  std::string head = start;
  for (int i = 0; head.size() + 2 < total; ++i) {
    const std::string name = "X-Pad-" + std::to_string(i) + ": ";
    const std::size_t left = total - 2 - head.size();
    // The last line is never too short to hold its name and line end.
    std::size_t line = std::min(left, longestLine);
    if (left - line != 0 && left - line < 64) line -= 64;
    head += name + std::string(line - name.size() - 2, 'p') + "\r\n";
  }
  return head + "\r\n";
}

// A slow server: the request's body (its Content-Length) is read, and the
// answer written, at about this many bytes a second each way, in pieces
// twenty times a second. 0: at once.
struct rawAnswerPacing {
  std::size_t bytesPerSecond = 0;
};

class rawAnswerServer {
 public:
  enum class afterAnswer { close, holdOpen };
  // When the answer is written: once the request's head has arrived (an
  // HTTP server), once any bytes have (a server of another protocol that
  // refuses what it read), or on connecting (one that speaks first, as SSH).
  enum class answerWhen { afterRequestHead, afterFirstBytes, onConnect };
  using pacing = rawAnswerPacing;
  // Starts listening before returning. With holdOpen each connection stays
  // open, silent, until the server is destroyed.
  explicit rawAnswerServer(std::string answer, afterAnswer then = afterAnswer::close, pacing pace = {},
                           answerWhen when = answerWhen::afterRequestHead);
  // An https:// server: each connection speaks TLS, with a certificate for
  // 127.0.0.1 and 0.0.0.0 signed by the CA of caCertPath(); the answer is
  // written once the request's head has arrived, and the connection closed.
  struct overTLS {};
  rawAnswerServer(overTLS, std::string answer);
  ~rawAnswerServer();
  rawAnswerServer(const rawAnswerServer&) = delete;
  rawAnswerServer& operator=(const rawAnswerServer&) = delete;

  std::string url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
  int port() const { return port_; }
  std::string caCertPath() const;

 private:
  struct tlsContext;
  void start();
  void serve();
  void answerOverTLS(int conn);

  std::string answer_;
  afterAnswer then_;
  pacing pace_;
  answerWhen when_;
  std::optional<TempDir> certDir_;
  std::unique_ptr<tlsContext> tls_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace corvi::testsupport
