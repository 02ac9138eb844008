#include "cmd/corvi/core/httpsend.h"

#include <string>

#include "base/format.h"

namespace corvi::core {

namespace {

// Keeps the first `limit` bytes; a longer body ends the transfer with `boundReached`.
class bodyPrefixWriter final : public base::Writer {
 public:
  explicit bodyPrefixWriter(std::size_t limit) : limit_(limit) {}

  base::Error write(std::string_view data) override {
    const std::size_t room = limit_ - kept.size();
    kept.append(data.substr(0, room));
    return data.size() > room ? boundReached() : base::Error();
  }

  static const base::Error& boundReached() {
    static const base::Error err = base::newError("answer bound reached");
    return err;
  }

  std::string kept;

 private:
  std::size_t limit_;
};

}  // namespace

base::Result<httpResponse> sendKeepingPrefix(const httpClient& client, httpRequest req, std::size_t limit) {
  bodyPrefixWriter prefix(limit);
  req.bodySink = [&prefix](const httpResponse&) -> base::Result<base::Writer*> {
    return static_cast<base::Writer*>(&prefix);
  };
  auto resp = client.send(req);
  if (!resp.ok()) return resp;
  if (base::is(resp->bodyErr, bodyPrefixWriter::boundReached())) resp->bodyErr = base::Error();
  // A redirect answer handed back keeps its body in memory, not in the sink.
  if (resp->bodyStreamed) {
    resp->body = std::move(prefix.kept);
    resp->bodyStreamed = false;
  }
  if (resp->body.size() > limit) resp->body.resize(limit);
  return resp;
}

}  // namespace corvi::core
