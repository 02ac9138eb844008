// A server on 127.0.0.1 that answers every connection with the same bytes,
// written as they stand: for answers the fake server cannot give, such as a
// body that breaks off or never ends.
//
//   rawAnswerServer broken("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
//   run({"api", "/x", "--host", broken.url()});
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvi::testsupport {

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
  ~rawAnswerServer();
  rawAnswerServer(const rawAnswerServer&) = delete;
  rawAnswerServer& operator=(const rawAnswerServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();

  std::string answer_;
  afterAnswer then_;
  pacing pace_;
  answerWhen when_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace corvi::testsupport
