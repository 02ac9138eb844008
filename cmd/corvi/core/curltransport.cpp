// The transport that sends requests with libcurl: one exchange per call,
// headers as the caller set them, the body held in memory or handed to a
// writer as it arrives, gzip undone by us.
#include <dlfcn.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/bodypump.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/curlfailure.h"
#include "cmd/corvi/core/curllib.h"
#include "cmd/corvi/core/gzip.h"
#include "cmd/corvi/core/curltransport.h"
#include "cmd/corvi/core/headercheck.h"
#include "cmd/corvi/core/headreader.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/progress.h"
#include "cmd/corvi/core/proxy.h"

namespace corvi::core {

namespace {

using namespace std::chrono_literals;
using detail::connectionBroken;
using detail::curlFailure;
using detail::curlLib;
using detail::errUnexpectedEOF;
using detail::gzipDecoder;
using detail::headReader;
using detail::isToken;
using detail::loadCurl;
using detail::sinkPump;
using detail::streamedBodyPiece;
using detail::validHeaderValue;
using detail::writesWithoutAReader;

struct exchange {
  explicit exchange(bool toHead) : head(toHead), connectHead(false, false) {}
  httpResponse resp;
  headReader head;        // the answer's head, as it comes
  std::size_t headBytes = 0;  // of the proxy's answer to CONNECT and the answer's heads, interim ones included
  bool headersDone = false;
  base::Error headerErr;  // the head itself is refused (a line, its framing)
  std::int64_t declaredLength = -1;  // the answer's Content-Length; -1 for none
  bool endedAtHead = false;  // nothing follows the head (a 101): the transfer was ended there
  bool bodyBeforeHead = false;  // libcurl passed body bytes before the head had ended
  // Where a head's first line was due: what libcurl passed as a body, the
  // line it took for no status line (and so for HTTP/0.9), to its end.
  std::string notAStatusLine;
  // Through a proxy to an https target, the proxy's answer to CONNECT comes
  // first: it is read apart from the answer.
  bool tunnelling = false;
  bool tunnelUp = false;
  headReader connectHead;
  std::string connectStatus;  // "407 Proxy Authentication Required", once its head has ended
  base::Error connectErr;     // the proxy's answer to CONNECT is refused (a line, its size)
  const bodyUnwantedFunc* unwanted = nullptr;
  bool dropping = false;       // the body is unwanted: read to droppedBodyBytes and dropped
  std::size_t dropped = 0;
  bool droppedPast = false;    // the transfer was ended before the body's end, on purpose
  // Where the body goes: chosen on its first bytes.
  const bodySinkFunc* chooseSink = nullptr;
  bool sinkChosen = false;
  std::unique_ptr<sinkPump> sink;  // the writer, on a thread of its own
  base::Writer* directSink = nullptr;  // or written directly (writesWithoutAReader)
  bool directSinkHasReader = false;    // a pipe written directly: no thread could be had
  std::chrono::steady_clock::duration directWaited{};  // in writes to such a pipe
  base::Error sinkErr;  // the sink refused the body or a write
  std::int64_t maxBody = defaultMaxBodyBytes;
  bool tooLarge = false;
  bool askedGzip = false;               // we asked for gzip, so we undo it
  std::unique_ptr<gzipDecoder> gunzip;  // the answer is gzip we undo
  // curl would send the request again in this transfer, on a new
  // connection, when a kept-alive one failed before any answer; that
  // attempt is refused, and roundTrip decides whether to make it.
  int attempts = 0;            // times curl began to send the request
  bool repeatRefused = false;  // curl gave up an attempt for another
  const char* errbuf = nullptr;  // curl's error text; its first failure stays there
  std::string firstFailure;      // the text when curl gave up the attempt
  progressMeter* progress = nullptr;  // the request's meter, fed by onProgress
  // Where a peer that closed during the TLS handshake left off: the bytes
  // the records begun on the transfer's new connection declared (their
  // headers included), against those that arrived on it.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::uint64_t tlsRecordBytes = 0;
  std::optional<std::uint64_t> receivedAtClose;
  // The first record header of the latest TLS connection begun (the
  // target's, inside a tunnel): a peer that does not speak TLS is told
  // apart by it.
  const void* recordsOf = nullptr;
  std::string firstRecordHeader;

  // Time the transfer paused for the local reader of a streamed body.
  std::chrono::steady_clock::duration waitedForWriter() const {
    return (sink != nullptr ? sink->waited() : std::chrono::steady_clock::duration{}) + directWaited;
  }
};

// Go's Request.isReplayable: what its transport may send again when a
// reused connection fails before the answer began.
bool safeToRepeat(const httpRequest& req) {
  const std::string& m = req.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || req.header.contains("Idempotency-Key") ||
         req.header.contains("X-Idempotency-Key");
}

// Whether curl may begin an attempt at the request in this transfer: the
// first only. curl begins another when the reused connection of the first
// failed before any answer; refused, the first attempt's failure is the
// transfer's outcome.
bool mayAttempt(exchange* ex) {
  if (ex->attempts == 0) return true;
  if (!ex->repeatRefused) {
    ex->repeatRefused = true;
    ex->firstFailure = ex->errbuf;
  }
  return false;
}

// Called by curl with the connection ready, before the request is sent:
// on any connection, new or reused, each attempt passes here.
int onPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<exchange*>(user);
  if (!mayAttempt(ex)) return CURL_PREREQFUNC_ABORT;
  ++ex->attempts;
  // A tunnel is open by now; on a reused connection it was made for an
  // earlier request, and no answer to CONNECT comes before this one's.
  ex->tunnelUp = true;
  return CURL_PREREQFUNC_OK;
}

// The code of the attempt curl gave up for another: the connection ended
// with nothing read (no text), or a send or a read failed.
CURLcode firstAttemptCode(std::string_view text) {
  if (text.empty()) return CURLE_GOT_NOTHING;
  if (base::hasPrefix(text, "Send failure") || base::contains(text, "SSL_write")) return CURLE_SEND_ERROR;
  return CURLE_RECV_ERROR;
}

// Whether the connection ended inside the answer's head, before the blank
// line after its fields: libcurl takes that for a whole answer without a
// body, or with a short one, or after a 1xx for no answer at all. As in Go,
// there is no answer until the head has ended. A status line cut short is
// never seen here: libcurl passes on whole lines only.
bool headCutShort(const exchange& ex, CURLcode code) {
  if (ex.headersDone) return false;
  return code == CURLE_OK || code == CURLE_PARTIAL_FILE || (code == CURLE_GOT_NOTHING && ex.head.begun());
}

// Why libcurl passed body bytes before corvi saw the head end: the line
// where a status line was due is none, as Go reads it (libcurl read it as
// HTTP/0.9), or past the heads' bound.
base::Error bodyBeforeHeadError(exchange& ex) {
  if (ex.notAStatusLine.size() > detail::curlMaxHeadBytes) return detail::errHeadTooLarge();
  if (!ex.notAStatusLine.empty() && ex.head.line(ex.notAStatusLine) == headReader::state::failed) {
    return connectionBroken(ex.head.err().message());
  }
  return connectionBroken("malformed HTTP response");
}

bool undoesGzip(const exchange& ex) {
  return ex.askedGzip && base::equalFold(ex.resp.headerValue("Content-Encoding"), "gzip");
}

// Once the head is in: whether anybody wants the body. One that nobody
// wants and that declares more than would be read of it is not read at all,
// as in Go: the transfer ends (its connection goes) without waiting for it.
// A gzip body we undo has no known length, so it is read to the limit.
bool takeHead(exchange* ex) {
  ex->dropping = ex->unwanted != nullptr && *ex->unwanted && (*ex->unwanted)(ex->resp);
  const std::int64_t declared = undoesGzip(*ex) ? -1 : ex->declaredLength;
  ex->droppedPast = ex->dropping && declared > static_cast<std::int64_t>(droppedBodyBytes);
  return !ex->droppedPast;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (ex->headersDone) return n;  // a trailer: no field of the answer's head
  // The heads' size is judged before a line is taken, and counted as
  // libcurl counts it: the proxy's answer to CONNECT, then the answer's
  // heads, interim ones included. libcurl judges the sum only after it has
  // passed a line on, so the blank line that crosses the bound would end a
  // head, and a 101 would be taken, before its refusal.
  ex->headBytes += n;
  const bool pastBound = ex->headBytes > detail::curlMaxHeadBytes;
  if (ex->tunnelling && !ex->tunnelUp) {
    // The proxy's answer to CONNECT: a 2xx opens the tunnel, anything
    // else fails the transfer, and its status names the failure. Like any
    // answer, it exists only once its head has ended.
    if (pastBound) {
      ex->connectErr = detail::errHeadsExceeded();
      return 0;
    }
    const auto state = ex->connectHead.line(line);
    if (state == headReader::state::failed) {
      ex->connectErr = ex->connectHead.err();
      return 0;
    }
    if (state == headReader::state::ended) {
      ex->connectStatus = ex->connectHead.status();
      ex->tunnelUp = ex->connectHead.statusCode() / 100 == 2;
    }
    if (ex->connectHead.begun() && ex->connectHead.awaitsStatusLine()) {
      // An interim answer's head just ended. Go reads one answer to CONNECT,
      // and a 1xx is that answer, no tunnel; libcurl ends the exchange here
      // too. Nothing after it is read.
      ex->connectStatus = ex->connectHead.status();
      return 0;
    }
    return n;
  }
  if (pastBound) {
    ex->headerErr = detail::errHeadTooLarge();
    return 0;
  }
  const auto state = ex->head.line(line);
  if (state == headReader::state::failed) {
    ex->headerErr = connectionBroken(ex->head.err().message());
    return 0;
  }
  if (state == headReader::state::reading) return n;
  ex->headersDone = true;
  ex->resp.status = ex->head.status();
  ex->resp.statusCode = ex->head.statusCode();
  ex->resp.header = std::move(ex->head.header());
  ex->declaredLength = ex->head.declaredLength();
  if (ex->head.bodyless()) {
    // Nothing after this head is the answer's: it is not read, and the
    // connection goes with the transfer ended here.
    ex->endedAtHead = true;
    return 0;
  }
  return takeHead(ex) ? n : 0;
}

// The body as the caller gets it (gzip undone): to the sink or into memory.
bool deliverBody(exchange* ex, std::string_view data) {
  if (ex->directSink != nullptr) {
    using clock = std::chrono::steady_clock;
    const auto from = ex->directSinkHasReader ? clock::now() : clock::time_point{};
    base::Error err = ex->directSink->write(data);
    if (ex->directSinkHasReader) ex->directWaited += clock::now() - from;
    if (err) {
      ex->sinkErr = err;
      return false;
    }
    return true;
  }
  if (ex->sink != nullptr) {
    if (auto err = ex->sink->write(data)) {
      ex->sinkErr = err;
      return false;
    }
    return true;
  }
  const std::size_t n = data.size();
  // Counted after gzip is undone, so a small bomb cannot fill the memory.
  if (static_cast<std::uint64_t>(ex->resp.body.size()) + n > static_cast<std::uint64_t>(ex->maxBody)) {
    ex->tooLarge = true;
    return false;
  }
  std::string& body = ex->resp.body;
  if (body.size() + n > body.capacity()) {
    // Past a quarter of the bound the whole bound is reserved at once: pages
    // not yet written cost no memory, and no later copy doubles the peak.
    std::uint64_t want = std::max<std::uint64_t>(std::uint64_t{body.capacity()} * 2, body.size() + n);
    if (want > static_cast<std::uint64_t>(ex->maxBody) / 4) want = static_cast<std::uint64_t>(ex->maxBody);
    body.reserve(static_cast<std::size_t>(want));
  }
  body.append(data);
  return true;
}

// On the body's first bytes: whether it is wanted at all, whether we undo
// gzip, and where it goes. False ends the transfer.
bool startBody(exchange* ex) {
  if (ex->dropping) return true;
  if (undoesGzip(*ex)) {
    ex->gunzip = std::make_unique<gzipDecoder>();
    if (ex->gunzip->err()) return false;
  }
  if (ex->chooseSink == nullptr || !*ex->chooseSink) return true;
  auto sink = (*ex->chooseSink)(ex->resp);
  if (!sink.ok()) {
    ex->sinkErr = sink.err();
    return false;
  }
  const bool hasReader = *sink != nullptr && !writesWithoutAReader(**sink);
  if (hasReader) ex->sink = sinkPump::start(**sink, static_cast<std::uint64_t>(ex->maxBody));
  if (*sink != nullptr && ex->sink == nullptr) {
    ex->directSink = *sink;
    ex->directSinkHasReader = hasReader;
  }
  ex->resp.bodyStreamed = *sink != nullptr;
  return true;
}

// Returning less than it was given makes curl end the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<exchange*>(user);
  const size_t n = size * count;
  if (!ex->headersDone) {
    // libcurl took the head for ended where corvi did not, or took a line
    // for no status line: no byte of it reaches a sink. That line is read
    // to its end, to say what it was.
    ex->bodyBeforeHead = true;
    if (!ex->head.awaitsStatusLine()) return 0;
    std::string& line = ex->notAStatusLine;
    line.append(data, std::min(n, detail::curlMaxHeadBytes + 1 - line.size()));
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end + 1);
      return 0;
    }
    return line.size() > detail::curlMaxHeadBytes ? 0 : n;
  }
  if (!ex->sinkChosen) {
    ex->sinkChosen = true;
    if (!startBody(ex)) return 0;
  }
  if (ex->dropping) {
    // Counted as it came, compressed or not: nothing of it is kept. Reading
    // stops at byte droppedBodyBytes, as Go's io.CopyN does, so a body that
    // pauses there holds nothing up; one whose declared end came is done.
    ex->dropped += n;
    const bool whole = ex->declaredLength >= 0 && ex->dropped >= static_cast<std::uint64_t>(ex->declaredLength);
    ex->droppedPast = ex->dropped >= droppedBodyBytes && !whole;
    return ex->droppedPast ? 0 : n;
  }
  const std::string_view piece(data, n);
  if (ex->gunzip) {
    return ex->gunzip->feed(piece, [ex](std::string_view plain) { return deliverBody(ex, plain); }) ? n : 0;
  }
  return deliverBody(ex, piece) ? n : 0;
}

// Called by curl after each read from the network and while it waits: the
// meter gets the figures, what the read gave goes to the writer, and a
// writer that failed ends the transfer also when no more of the body arrives.
int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* ex = static_cast<exchange*>(user);
  if (ex->progress != nullptr) ex->progress->update(dlNow, dlTotal, ulNow, ulTotal);
  if (ex->sink == nullptr) return 0;
  if (auto err = ex->sink->flush()) {
    if (!ex->sinkErr) ex->sinkErr = err;
    return 1;
  }
  return 0;
}

// A request with a meter has curl's transfer figures too, streamed or not.
void watchProgress(CURL* h, exchange& ex, const httpRequest& req) {
  ex.progress = req.progress;
  if (ex.progress == nullptr) return;
  curlLib->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curlLib->easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curlLib->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

class curlTransport final : public roundTripper {
 public:
  explicit curlTransport(envLookup env) : env_(std::move(env)) {}
  ~curlTransport() override {
    if (handle_ != nullptr) curlLib->easy_cleanup(handle_);
    if (multi_ != nullptr) curlLib->multi_cleanup(multi_);
    if (tlsSessions_ != nullptr) curlLib->share_cleanup(tlsSessions_);
  }
  curlTransport(const curlTransport&) = delete;
  curlTransport& operator=(const curlTransport&) = delete;

  base::Result<httpResponse> roundTrip(const httpRequest& req) override;

 private:
  // One attempt at the request, in a transfer of its own; none when curl
  // would have sent it again and `mayRepeat` lets roundTrip do so.
  std::optional<base::Result<httpResponse>> attempt(const httpRequest& req, const detail::proxyRoute& proxy,
                                                    bool mayRepeat);
  // A new handle for a new exchange (the connections of the last kept).
  base::Error freshHandle();
  // Lets go of kept-alive connections on which bytes arrived while idle;
  // freshHandle then starts the pool anew.
  void dropConnectionsWithStrayBytes();
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static CURLcode watchTLSRecords(CURL* handle, void* sslContext, void* self);
  static void onTLSMessage(int writing, int version, int contentType, const void* data, std::size_t size,
                           void* ssl, void* self);
  static int closeSocket(void* self, curl_socket_t fd);
  // The time limit: curl keeps it, or, for a streamed body, perform() does.
  base::Result<std::optional<base::Context::clock::time_point>> setTimeLimit(const httpRequest& req);
  void setTrustedRoots();
  CURLcode perform(const exchange& ex, std::optional<base::Context::clock::time_point> deadline);

  envLookup env_;
  exchange* inFlight_ = nullptr;  // the exchange perform() is running
  CURL* handle_ = nullptr;  // the transfer's, or the last one's
  CURLM* multi_ = nullptr;  // holds the connections between transfers, for reuse
  CURLSH* tlsSessions_ = nullptr;  // the TLS sessions every transfer may resume, and nothing else
  // The sockets curl opened through us and has not closed, by descriptor,
  // with the inode each had: between transfers, the idle connections.
  std::map<curl_socket_t, ino_t> sockets_;
};

// curl_easy_perform's loop, run here so that a streamed body's time limit
// can leave out the time the transfer paused for the local reader (it waits
// in the write callback, reading nothing from the connection meanwhile):
// `deadline`, when set, is moved on by that time, where CURLOPT_TIMEOUT_MS
// would count it. Without one, curl keeps the limit itself.
CURLcode curlTransport::perform(const exchange& ex, std::optional<base::Context::clock::time_point> deadline) {
  using clock = base::Context::clock;
  if (CURLMcode mc = curlLib->multi_add_handle(multi_, handle_); mc != CURLM_OK) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curlLib->multi_perform(multi_, &running);
    if (mc == CURLM_OK && running == 0) {
      int queued = 0;
      if (CURLMsg* msg = curlLib->multi_info_read(multi_, &queued); msg != nullptr && msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
      }
      break;
    }
    int waitMs = 1000;
    if (mc == CURLM_OK && deadline) {
      const auto left = *deadline + ex.waitedForWriter() - clock::now();
      if (left <= clock::duration::zero()) {
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      waitMs = static_cast<int>(std::min<std::int64_t>(waitMs, (left + 999us) / 1ms));
    }
    if (mc == CURLM_OK) mc = curlLib->multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) {
      result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
      break;
    }
  }
  curlLib->multi_remove_handle(multi_, handle_);
  return result;
}

// The proxy of the request, or none: the choice is ours alone, so curl
// reads no proxy variable of its own ("" for CURLOPT_PROXY, and for
// CURLOPT_NOPROXY, which it would otherwise take from no_proxy). The user
// name and password go apart from the address: curl undoes %-escapes in
// them, so they are handed over escaped and arrive as the setting's bytes.
void setProxy(CURL* h, const detail::proxyRoute& proxy) {
  curlLib->easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
  curlLib->easy_setopt(h, CURLOPT_NOPROXY, "");
  // The proxy's answer to CONNECT reaches onHeader, which keeps it apart:
  // its status names a refusal.
  curlLib->easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
  if (proxy.user) {
    const std::string user = base::replaceAll(*proxy.user, "%", "%25");
    const std::string password = base::replaceAll(proxy.password.value_or(""), "%", "%25");
    curlLib->easy_setopt(h, CURLOPT_PROXYUSERNAME, user.c_str());  // curl keeps copies
    curlLib->easy_setopt(h, CURLOPT_PROXYPASSWORD, password.c_str());
  }
}

// Headers Go never writes from the header map: it sets them itself.
bool managedHeader(std::string_view name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

// What Go refuses before anything is sent.
base::Error checkRequest(const httpRequest& req) {
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return base::errorf("unsupported protocol scheme %q", req.url.scheme);
  }
  if (req.url.host.empty()) return base::newError("http: no Host in request URL");
  for (const auto& [name, values] : req.header) {
    if (!isToken(name)) return base::errorf("net/http: invalid header field name %q", name);
    for (const auto& value : values) {
      if (!validHeaderValue(value)) return base::errorf("net/http: invalid header field value for %q", name);
    }
  }
  return req.ctx.err();
}

// A handle of its own for each transfer, never one reset: curl keeps the
// system error of an earlier transfer through a reset, and that error
// would name a later failure that had none.
base::Error curlTransport::freshHandle() {
  if (handle_ != nullptr) {
    curlLib->easy_cleanup(handle_);
  } else if (auto err = loadCurl()) {
    return err;
  }
  handle_ = curlLib->easy_init();
  if (handle_ == nullptr) return base::newError("net/http: cannot start the HTTP engine");
  if (multi_ == nullptr) {
    multi_ = curlLib->multi_init();
    if (multi_ == nullptr) return base::newError("net/http: cannot start the HTTP engine");
  }
  // A handle keeps the TLS sessions it made to itself: without a cache
  // they share, each transfer would make a full handshake on every new
  // connection. Only the sessions are shared, keyed by host and port as
  // libcurl keys them; cookies, names and connections are not (the
  // connections stay in the multi handle's one pool).
  if (tlsSessions_ == nullptr) {
    CURLSH* share = curlLib->share_init();
    if (share == nullptr || curlLib->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      if (share != nullptr) curlLib->share_cleanup(share);
      return base::newError("net/http: cannot start the HTTP engine");
    }
    tlsSessions_ = share;
  }
  curlLib->easy_setopt(handle_, CURLOPT_SHARE, tlsSessions_);
  return base::Error();
}

// Every socket of the transport is made here, so the idle ones are known
// (and none crosses an exec).
curl_socket_t curlTransport::openSocket(void* self, curlsocktype, curl_sockaddr* address) {
  // A connection for curl's next attempt in this transfer is not even made:
  // roundTrip makes that attempt, if any, in a transfer of its own.
  if (exchange* ex = static_cast<curlTransport*>(self)->inFlight_; ex != nullptr && !mayAttempt(ex)) {
    return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (exchange* ex = static_cast<curlTransport*>(self)->inFlight_; ex != nullptr) {
    ex->socket = fd;
    ex->tlsRecordBytes = 0;
    ex->receivedAtClose.reset();
    ex->recordsOf = nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) static_cast<curlTransport*>(self)->sockets_[fd] = st.st_ino;
  return fd;
}

// curl keeps this callback with each connection, so it is called for a
// connection made under an earlier request too.
int curlTransport::closeSocket(void* self, curl_socket_t fd) {
  if (exchange* ex = static_cast<curlTransport*>(self)->inFlight_; ex != nullptr && ex->socket == fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
      ex->receivedAtClose = info.tcpi_bytes_received;
    }
  }
  static_cast<curlTransport*>(self)->sockets_.erase(fd);
  return ::close(fd);
}

// The TLS library's hooks that tell each record read. libcurl's TLS
// library is loaded with it; none when it is another.
struct tlsMessageHooks {
  using messageFunc = void (*)(int, int, int, const void*, std::size_t, void*, void*);
  void (*setMessageCallback)(void* ctx, messageFunc) = nullptr;
  long (*contextControl)(void* ctx, int command, long larg, void* parg) = nullptr;
};

const tlsMessageHooks& tlsHooks() {
  static const tlsMessageHooks hooks = [] {
    tlsMessageHooks h;
    if (void* lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD); lib != nullptr) {
      h.setMessageCallback = reinterpret_cast<decltype(h.setMessageCallback)>(::dlsym(lib, "SSL_CTX_set_msg_callback"));
      h.contextControl = reinterpret_cast<decltype(h.contextControl)>(::dlsym(lib, "SSL_CTX_ctrl"));
    }
    return h;
  }();
  return hooks;
}

// Go reads a close during the handshake as EOF between records and as
// unexpected EOF inside one; libcurl's OpenSSL reports both alike. So each
// record begun on a new connection is counted as its header arrives.
CURLcode curlTransport::watchTLSRecords(CURL*, void* sslContext, void* self) {
  constexpr int setMessageCallbackArg = 16;  // SSL_CTRL_SET_MSG_CALLBACK_ARG
  tlsHooks().contextControl(sslContext, setMessageCallbackArg, 0, self);
  tlsHooks().setMessageCallback(sslContext, onTLSMessage);
  return CURLE_OK;
}

void curlTransport::onTLSMessage(int writing, int, int contentType, const void* data, std::size_t size, void* ssl,
                                 void* self) {
  constexpr int recordHeader = 256;  // SSL3_RT_HEADER: a record's 5 bytes, as they arrive
  exchange* ex = static_cast<curlTransport*>(self)->inFlight_;
  if (ex == nullptr || writing != 0 || contentType != recordHeader || size != 5) return;
  const auto* header = static_cast<const unsigned char*>(data);
  ex->tlsRecordBytes += 5 + (std::uint64_t{header[3]} << 8 | header[4]);
  // OpenSSL passes a header on before it judges it.
  if (ssl != ex->recordsOf) {
    ex->recordsOf = ssl;
    ex->firstRecordHeader.assign(static_cast<const char*>(data), size);
  }
}

// An answer belongs to its request. Bytes that arrived on a kept-alive
// connection while it was idle (an answer nobody asked for) would be read
// by curl as the answer to the next request sent on it: curl judges only a
// closed connection dead. So, as Go does, such a connection is closed and
// the request goes on a new one. The program's connections are few and
// used one at a time, so every idle one goes with the pool that holds it.
void curlTransport::dropConnectionsWithStrayBytes() {
  if (multi_ == nullptr) return;
  bool stray = false;
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    struct stat st {};
    if (::fstat(it->first, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino != it->second) {
      it = sockets_.erase(it);  // no longer the socket we made
      continue;
    }
    pollfd p{it->first, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) stray = true;
    ++it;
  }
  if (stray) {
    curlLib->multi_cleanup(multi_);  // closes every connection it holds
    multi_ = nullptr;                // freshHandle starts another
  }
}

// The callbacks that take the answer into `ex`; a streamed body is read in
// larger pieces, and handed on after each read from the network.
void setCallbacks(CURL* h, exchange& ex, bool streamed) {
  curlLib->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curlLib->easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curlLib->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curlLib->easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (streamed) {
    static_assert(streamedBodyPiece + 4 < CURL_MAX_HTTP_HEADER, "a first read would pass curl's line bound");
    curlLib->easy_setopt(h, CURLOPT_BUFFERSIZE, streamedBodyPiece);
    curlLib->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curlLib->easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curlLib->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

// libcurl does not read these itself; Go's client does, for an https://
// proxy as for the server: curl keeps the proxy's roots apart.
void curlTransport::setTrustedRoots() {
  const std::string caFile = env_("SSL_CERT_FILE");
  const std::string caDir = env_("SSL_CERT_DIR");
  if (!caFile.empty()) {
    curlLib->easy_setopt(handle_, CURLOPT_CAINFO, caFile.c_str());
    curlLib->easy_setopt(handle_, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (!caDir.empty()) {
    curlLib->easy_setopt(handle_, CURLOPT_CAPATH, caDir.c_str());
    curlLib->easy_setopt(handle_, CURLOPT_PROXY_CAPATH, caDir.c_str());
  }
}

// A streamed body's limit is kept by perform(), which leaves out the time
// the transfer paused for the reader; curl keeps any other.
base::Result<std::optional<base::Context::clock::time_point>> curlTransport::setTimeLimit(const httpRequest& req) {
  std::optional<base::Context::clock::time_point> streamDeadline;
  if (auto left = req.ctx.remaining()) {
    const long ms = static_cast<long>((*left + 999us) / 1ms);
    if (ms <= 0) return base::errDeadlineExceeded();
    if (req.bodySink) {
      streamDeadline = req.ctx.deadline();
    } else {
      curlLib->easy_setopt(handle_, CURLOPT_TIMEOUT_MS, ms);
    }
  }
  return streamDeadline;
}

// As Go: ask for gzip and undo it only when the caller chose no encoding.
// We undo it ourselves (onBody), so a stream cut before its end is an error.
bool askForGzip(CURL* h, const httpRequest& req) {
  const bool ask = !req.header.contains("Accept-Encoding") && !req.header.contains("Range") && req.method != "HEAD";
  if (ask) {
    curlLib->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curlLib->easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  return ask;
}

void setMethodAndBody(CURL* h, const httpRequest& req) {
  if (req.method == "HEAD") {
    curlLib->easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  curlLib->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  const bool sendBody = (req.body && !req.body->empty()) ||
                        req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (!sendBody) return;
  // curl reads the bytes during perform: point at the request's own body.
  static const std::string noBody;
  const std::string* body = req.body ? &*req.body : &noBody;
  curlLib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  curlLib->easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
}

// The caller's header lines as curl sends them, with curl's own additions
// removed; the caller frees them (curl_slist_free_all) after the transfer.
curl_slist* headerLines(const httpRequest& req) {
  curl_slist* lines = nullptr;
  auto addLine = [&lines](const std::string& line) { lines = curlLib->slist_append(lines, line.c_str()); };
  for (const auto& [name, values] : req.header) {
    if (managedHeader(name) || name == "User-Agent") continue;
    for (const auto& value : values) addLine(value.empty() ? name + ";" : name + ": " + value);
  }
  // As Go: the caller's first User-Agent, where an empty one means none.
  auto userAgent = req.header.find("User-Agent");
  std::string agent = std::string("corvi/") + buildVersion;
  if (userAgent != req.header.end()) agent = userAgent->second.empty() ? "" : userAgent->second.front();
  if (!agent.empty()) addLine("User-Agent: " + agent);
  if (!req.header.contains("Accept")) addLine("Accept:");
  if (!req.header.contains("Content-Type")) addLine("Content-Type:");
  addLine("Expect:");
  return lines;
}

// After the transfer: what the writer has not taken yet goes to it now,
// past the transfer's time limit, and an empty body of an answer is offered
// to the sink too, so the caller sees one outcome.
void finishBody(exchange& ex, const httpRequest& req, CURLcode code) {
  if (ex.sink != nullptr) {
    if (auto err = ex.sink->finish(); err && !ex.sinkErr) ex.sinkErr = err;
  }
  if (code != CURLE_OK || ex.headerErr || ex.sinkChosen || !req.bodySink) return;
  auto sink = req.bodySink(ex.resp);
  if (!sink.ok()) {
    ex.sinkErr = sink.err();
  } else {
    ex.resp.bodyStreamed = *sink != nullptr;
  }
}

// As in Go, a request safe to repeat goes again when a reused connection
// failed before any answer, and any other does not. Each attempt is a
// transfer of its own, on a new handle, so it reads and fails as one on a
// first connection would: within a transfer curl keeps a failed attempt's
// error text and tunnel. Each such failure closes the reused connection,
// so the attempts end; as in curl, five more at most all the same.
base::Result<httpResponse> curlTransport::roundTrip(const httpRequest& req) {
  if (auto err = checkRequest(req)) return err;
  auto proxy = detail::proxyRouteFor(env_, req.url);
  if (!proxy.ok()) return proxy.err();
  constexpr int maxAttempts = 6;
  const bool repeatable = safeToRepeat(req);
  for (int n = 1;; ++n) {
    auto outcome = attempt(req, *proxy, repeatable && n < maxAttempts);
    if (outcome) return std::move(*outcome);
  }
}

std::optional<base::Result<httpResponse>> curlTransport::attempt(const httpRequest& req,
                                                                 const detail::proxyRoute& proxy, bool mayRepeat) {
  dropConnectionsWithStrayBytes();
  if (auto err = freshHandle()) return err;

  CURL* h = handle_;
  base::url::URL target = req.url;
  target.fragment.clear();
  target.rawFragment.clear();
  const std::string urlText = target.string();
  char errbuf[CURL_ERROR_SIZE] = {};
  exchange ex(req.method == "HEAD");
  ex.chooseSink = &req.bodySink;
  ex.unwanted = &req.bodyUnwanted;
  if (req.maxBodyBytes > 0) ex.maxBody = req.maxBodyBytes;
  ex.tunnelling = !proxy.url.empty() && req.url.scheme == "https" && !proxy.socks;

  curlLib->easy_setopt(h, CURLOPT_URL, urlText.c_str());
  curlLib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curlLib->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curlLib->easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // A head's first line that is no status line reaches onBody, which says
  // what it was, as Go does; curl's own refusal would not.
  curlLib->easy_setopt(h, CURLOPT_HTTP09_ALLOWED, 1L);
  curlLib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curlLib->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curlLib->easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curlLib->easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curlLib->easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curlLib->easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  curlLib->easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
  curlLib->easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  // Where a close fell is judged direct only: through a proxy, its own
  // bytes (an answer to CONNECT, a SOCKS reply, TLS to the proxy) arrive
  // on the same connection.
  const bool watchesRecords = tlsHooks().setMessageCallback != nullptr && tlsHooks().contextControl != nullptr;
  if (watchesRecords) {
    curlLib->easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, watchTLSRecords);
    curlLib->easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  }
  ex.errbuf = errbuf;
  setCallbacks(h, ex, static_cast<bool>(req.bodySink));
  watchProgress(h, ex, req);
  setProxy(h, proxy);
  setTrustedRoots();
  auto streamDeadline = setTimeLimit(req);
  if (!streamDeadline.ok()) return streamDeadline.err();
  ex.askedGzip = askForGzip(h, req);
  setMethodAndBody(h, req);
  curl_slist* lines = headerLines(req);
  curlLib->easy_setopt(h, CURLOPT_HTTPHEADER, lines);

  inFlight_ = &ex;
  CURLcode code = perform(ex, *streamDeadline);
  inFlight_ = nullptr;
  std::string failureText = errbuf[0] != '\0' ? errbuf : curlLib->easy_strerror(code);
  if (ex.repeatRefused) {
    code = firstAttemptCode(ex.firstFailure);
    failureText = ex.firstFailure;
  }
  ex.resp.waitedForWriter = ex.waitedForWriter();
  curlLib->easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curlLib->slist_free_all(lines);
  if (ex.repeatRefused && mayRepeat) return std::nullopt;
  if (ex.endedAtHead && code == CURLE_WRITE_ERROR) code = CURLE_OK;
  if (headCutShort(ex, code)) ex.headerErr = connectionBroken(errUnexpectedEOF().message());
  if (ex.bodyBeforeHead) ex.headerErr = bodyBeforeHeadError(ex);
  if (ex.connectErr) return base::newError("proxyconnect tcp: proxy " + proxy.name + ": " + ex.connectErr.message());
  finishBody(ex, req, code);

  if (ex.tooLarge) return base::makeError<bodyTooLargeError>(ex.maxBody);
  if (ex.headerErr) return ex.headerErr;
  if (ex.sinkErr) {
    ex.resp.bodyErr = ex.sinkErr;
  } else if (ex.gunzip && ex.gunzip->err()) {
    ex.resp.bodyErr = ex.gunzip->err();
  } else if (code != CURLE_OK && !ex.droppedPast) {
    std::string detail = lowerFirst(base::trimSpace(failureText));
    // Read where the peer closed (the kernel counts its FIN as one byte).
    const bool closedInsideRecord =
        watchesRecords && proxy.url.empty() && ex.receivedAtClose && *ex.receivedAtClose != ex.tlsRecordBytes + 1;
    curlFailure failure{h, code, detail, req.url, proxy, ex.tunnelling && !ex.tunnelUp, ex.connectStatus,
                        closedInsideRecord, ex.firstRecordHeader};
    if (!ex.headersDone) return failure.beforeAnswer();
    ex.resp.bodyErr = failure.duringBody();
  } else if (ex.gunzip) {
    ex.resp.bodyErr = ex.gunzip->finish();
  }
  if (undoesGzip(ex)) {
    ex.resp.header.erase("Content-Encoding");
    ex.resp.header.erase("Content-Length");
  }
  return std::move(ex.resp);
}

}  // namespace

std::shared_ptr<roundTripper> newCurlTransport(envLookup env) {
  return std::make_shared<curlTransport>(std::move(env));
}

}  // namespace corvi::core
