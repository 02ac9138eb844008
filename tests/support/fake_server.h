// An in-process fake Corvane server on 127.0.0.1 (plain HTTP or TLS with a
// certificate made at test time). Tests register answers per route and
// afterwards assert on the requests it recorded.
//
//   FakeServer server;                       // or FakeServer(FakeServer::Scheme::Https)
//   server.on("POST", "/api/v1/cms/sites/s1/build",
//             [](const Request& r) { return Response{202, "application/json", R"({"meta":{}})"}; });
//   server.on("GET", "/api/v1/me", jsonResponse(200, R"({"id":"u1"})"));
//   server.onSequence("GET", "/api/v1/jobs/1", {jsonResponse(200, R"({"state":"running"})"),
//                                               jsonResponse(200, R"({"state":"done"})")});
//   ... run corvi with --host server.url() ...
//   auto reqs = server.requests();
//   EXPECT_EQ(reqs[0].header("Cookie"), "...");
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvi::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Request {
  std::size_t seq = 0;    // arrival order, from 0
  std::string method;     // as sent ("GET", "HEAD", ...)
  std::string path;       // raw path as sent (still percent-encoded), no query
  std::string rawQuery;   // text after '?', empty when none
  std::string target;     // the request target as sent: path[?query]
  HeaderList headers;     // every header line (server-internal ones removed)
  std::string body;

  // Header lookup ignores case; header() gives the first value or "".
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Query values, percent- and '+'-decoded; query() gives the first or "".
  std::vector<std::string> queryValues(std::string_view key) const;
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  // A cookie value from the Cookie header(s), nullopt when absent.
  std::optional<std::string> cookie(std::string_view name) const;
};

// The answer to one request. Aggregate: Response{202, "application/json", body, {{"X-A", "1"}}}.
struct Response {
  int status = 200;
  std::string contentType = "application/json";  // empty: none, or text/plain if there is a body
  std::string body{};
  HeaderList headers{};                    // extra headers (several Set-Cookie allowed)
  std::chrono::milliseconds delay{0};      // wait this long before answering
};

using Handler = std::function<Response(const Request&)>;

// {"meta":{"status":S,"message":M,"errorCode":E},"data":DATA}; message and
// errorCode are left out when empty. dataJson is inserted verbatim.
std::string jsonEnvelope(int status, std::string_view dataJson = "null",
                         std::string_view message = "", std::string_view errorCode = "");
// A Response with status and jsonEnvelope(status, dataJson, ...) as body.
Response jsonResponse(int status, std::string_view dataJson = "null",
                      std::string_view message = "", std::string_view errorCode = "");

class FakeServer {
 public:
  enum class Scheme { Http, Https };

  // Starts listening on 127.0.0.1 with a free port before returning.
  explicit FakeServer(Scheme scheme = Scheme::Http);
  ~FakeServer();  // stops the server; delayed answers are cut short
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT" (or https), followed by `path` when given.
  std::string url(std::string_view path = "") const;
  int port() const;
  bool isTls() const;
  // PEM of the CA that signed the server certificate (for 127.0.0.1 and
  // localhost); empty for plain HTTP. Point the client at it, e.g. with tlsEnv().
  std::string caCertPath() const;
  // {"SSL_CERT_FILE", ca}, {"CURL_CA_BUNDLE", ca}; empty for plain HTTP.
  HeaderList tlsEnv() const;

  // Routes. Method "*" matches any method. Paths match the raw request
  // path without the query. When several routes match, the one registered
  // last wins, so a test can override an earlier answer.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Response fixed);
  void onPrefix(std::string method, std::string prefix, Handler handler);
  // ECMAScript regex that must match the whole path.
  void onRegex(std::string method, std::string pattern, Handler handler);
  // The Nth matching call gets answers[N]; after the last, the last repeats.
  void onSequence(std::string method, std::string path, std::vector<Response> answers);
  // Answers `status` with Location: location and an empty body.
  void redirect(std::string method, std::string path, std::string location, int status = 302);
  // For requests no route matches; by default 404 with jsonEnvelope(404, "null", "not found", "not_found").
  void setFallback(Handler handler);

  // Recording (thread-safe). requests() returns a copy in arrival order.
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view method, std::string_view path) const;
  std::size_t requestCount() const;
  void clearRequests();
  // Waits until no handler is running; false on timeout. A handler runs on
  // a thread of the server: waiting for it orders what it did before what
  // the test does next (the process fixture waits after every run).
  bool waitForHandlers(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least n requests arrived; false on timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvi::testsupport
