#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/httpsend.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/dynlib.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/corvi/core/buildinfo.h"

namespace corvi::core {

namespace {

// libcurl and the libraries it pulls in cost start-up time and memory to
// map; commands that never talk to a server should not pay for them, so the
// library is opened when the first request is sent. Its dependencies carry
// relocations a request never uses, so functions bind on first call.
struct curlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;

  void bind(base::symbolBinder& b) {
    b("curl_global_init", global_init);
    b("curl_easy_init", easy_init);
    b("curl_easy_setopt", easy_setopt);
    b("curl_easy_getinfo", easy_getinfo);
    b("curl_easy_reset", easy_reset);
    b("curl_easy_cleanup", easy_cleanup);
    b("curl_easy_strerror", easy_strerror);
    b("curl_slist_append", slist_append);
    b("curl_slist_free_all", slist_free_all);
    b("curl_multi_init", multi_init);
    b("curl_multi_cleanup", multi_cleanup);
    b("curl_multi_add_handle", multi_add_handle);
    b("curl_multi_remove_handle", multi_remove_handle);
    b("curl_multi_perform", multi_perform);
    b("curl_multi_poll", multi_poll);
    b("curl_multi_info_read", multi_info_read);
  }
  void init() { global_init(CURL_GLOBAL_DEFAULT); }
};

base::Result<const curlLibrary*> openCurl() {
  return base::loadSharedLibrary<curlLibrary>("libcurl.so.4", base::bindLazily);
}

// The opened library; every use comes after loadCurl() succeeded.
const struct {
  const curlLibrary* operator->() const { return openCurl().value(); }
} curlLib;

// The error says why libcurl is unusable.
base::Error loadCurl() {
  auto lib = openCurl();
  if (!lib.ok()) return base::errorf("net/http: cannot load libcurl: %w", lib.err());
  return base::Error();
}

}  // namespace

namespace {

using namespace std::chrono_literals;

bool isTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// httpguts.ValidHeaderFieldValue: no control bytes but HTAB.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// textproto.TrimString.
std::string_view trimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// What Go accepts when it parses a Cookie header.
bool parsableCookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

// RFC 6265 cookie-octet: what we are willing to send.
bool sendableCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

std::string defaultPort(const base::url::URL& u) {
  std::string port = u.port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

bool sameOrigin(const base::url::URL& a, const base::url::URL& b) {
  return a.scheme == b.scheme && base::equalFold(a.hostname(), b.hostname()) && defaultPort(a) == defaultPort(b);
}

// Go's urlErrorOp: "Get", "Post", ...
std::string urlErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method.front()) + base::toLower(method.substr(1));
}

// Go's stripPassword: a password in the URL is never printed.
std::string stripPassword(const base::url::URL& u) {
  std::string text = u.string();
  if (!u.user || !u.user->passwordSet) return text;
  base::url::Userinfo name{u.user->username, "", false};
  auto at = text.find(u.user->string() + "@");
  if (at == std::string::npos) return text;
  return text.replace(at, u.user->string().size() + 1, name.string() + ":***@");
}

base::Error urlError(std::string_view method, std::string url, base::Error cause) {
  return base::makeError<base::url::URLError>(urlErrorOp(method), std::move(url), std::move(cause));
}

// ---- proxy from the environment (golang.org/x/net/http/httpproxy) ----

struct ipAddress {
  std::array<unsigned char, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
  bool v4 = false;
};

std::optional<ipAddress> parseIP(std::string_view text) {
  std::string s(text);
  ipAddress ip;
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, buf, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(ip.bytes.data(), buf, 16);
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(buf, mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const ipAddress& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == one;
}

bool prefixMatch(const ipAddress& a, const ipAddress& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::make_pair(std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2)));
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::make_pair(std::string(s.substr(0, colon)), std::string(s.substr(colon + 1)));
}

// One NO_PROXY entry matched against a lower-cased host, its port and its IP.
bool noProxyEntryMatches(std::string entry, const std::string& host, const std::string& port,
                         const std::optional<ipAddress>& ip) {
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = parseIP(entry.substr(0, slash));
    std::string bitsText = entry.substr(slash + 1);
    if (!net || bitsText.empty() || bitsText.size() > 3 || !ip) return false;
    for (char c : bitsText) {
      if (c < '0' || c > '9') return false;
    }
    int bits = std::stoi(bitsText);
    if (bits > (net->v4 ? 32 : 128) || net->v4 != ip->v4) return false;
    return prefixMatch(*net, *ip, net->v4 ? bits + 96 : bits);
  }
  std::string entryPort;
  if (auto hp = splitHostPort(entry)) {
    if (hp->first.empty()) return false;
    entry = hp->first;
    entryPort = hp->second;
  }
  bool portOK = entryPort.empty() || entryPort == port;
  if (auto entryIP = parseIP(entry)) return ip && entryIP->bytes == ip->bytes && portOK;
  if (entry.empty()) return false;
  if (base::hasPrefix(entry, "*.")) entry = entry.substr(1);
  bool matchHost = entry.front() != '.';
  if (matchHost) entry = "." + entry;
  return (base::hasSuffix(host, entry) || (matchHost && host == entry.substr(1))) && portOK;
}

std::string firstEnv(const envLookup& env, std::string_view upper, std::string_view lower) {
  std::string value = env(upper);
  return value.empty() ? env(lower) : value;
}

// A proxy setting as Go's ProxyFromEnvironment reads it: a value without a
// scheme is taken as http://.
base::Result<base::url::URL> parseProxy(const std::string& text) {
  auto parsed = base::url::parse(text);
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) {
    if (auto withScheme = base::url::parse("http://" + text); withScheme.ok()) parsed = withScheme;
  }
  return parsed;
}

// A proxy setting that does not parse, fit to print: everything between the
// first ':' of its user info and the last '@' reads "xxxxx", as
// URL::redacted writes a password. The last '@' rather than the authority's
// end, so a password with a stray '/' or '#' in it is hidden all the same.
std::string redactedProxyText(std::string_view raw) {
  const auto scheme = raw.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = raw.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(raw);
  const auto colon = raw.substr(from, at - from).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, from + colon + 1)) + "xxxxx" + std::string(raw.substr(at));
}

// curl quotes the proxy it was given in some of its texts ("unsupported
// proxy syntax in '...'"); its password is replaced before the text is
// passed on.
std::string withoutProxyPassword(std::string text, const std::string& proxy) {
  if (proxy.empty()) return text;
  auto parsed = base::url::parse(proxy);
  if (!parsed.ok() || !parsed->user) {
    // Taken as a scheme and opaque text ("user:pass@host" without "http://").
    return base::replaceAll(text, proxy, redactedProxyText(proxy));
  }
  if (!parsed->user->passwordSet) return text;
  const base::url::Userinfo& user = *parsed->user;
  const base::url::Userinfo shown{user.username, "xxxxx", true};
  text = base::replaceAll(text, proxy, parsed->redacted());
  text = base::replaceAll(text, user.string() + "@", shown.string() + "@");
  return base::replaceAll(text, user.username + ":" + user.password + "@", shown.string() + "@");
}

// ---- the body on its way in ----

const base::Error& errUnexpectedEOF() {
  static const base::Error err = base::newError("unexpected EOF");
  return err;
}

std::atomic<gzipAllocFunc> gzipAllocatorForTests{nullptr};

// Undoes gzip as the answer arrives (Go's gzip.Reader, members one after
// another), so the end of the transfer can tell a whole stream from one cut
// before its end marker, which curl's own decoding takes as complete.
class gzipDecoder {
 public:
  gzipDecoder() {
    zs_.zalloc = gzipAllocatorForTests.load(std::memory_order_relaxed);  // null: zlib's own
    const int rc = inflateInit2(&zs_, 16 + MAX_WBITS);
    started_ = rc == Z_OK;
    if (rc == Z_MEM_ERROR) {
      err_ = base::newError("gzip: cannot start decompression: out of memory");
    } else if (!started_) {
      err_ = base::newError("gzip: cannot start decompression: zlib error " + std::to_string(rc));
    }
  }
  ~gzipDecoder() {
    if (started_) inflateEnd(&zs_);
  }
  gzipDecoder(const gzipDecoder&) = delete;
  gzipDecoder& operator=(const gzipDecoder&) = delete;

  // Feeds compressed bytes; `out` takes each decoded piece and returns false
  // to stop. False when it stopped or the data is corrupt (err() says so).
  template <class Out>
  bool feed(std::string_view in, Out&& out) {
    if (!started_) return false;
    if (in.empty()) return true;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (memberEnded_) {
        if (zs_.avail_in == 0) return true;
        inflateReset(&zs_);  // a further member follows
        memberEnded_ = false;
      }
      inMember_ = true;
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      const uLong before = zs_.total_in;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      consumed_ += zs_.total_in - before;
      const std::size_t produced = out_.size() - zs_.avail_out;
      if (produced > 0 && !out(std::string_view(out_.data(), produced))) return false;
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
        inMember_ = false;
        continue;
      }
      if (rc == Z_BUF_ERROR || (rc == Z_OK && zs_.avail_in == 0 && zs_.avail_out > 0)) return true;
      if (rc != Z_OK) {
        err_ = corrupt(rc);
        return false;
      }
    }
  }

  const base::Error& err() const { return err_; }
  // Once the transfer ended: a member begun and not ended is cut short.
  base::Error finish() const { return inMember_ ? errUnexpectedEOF() : base::Error(); }

 private:
  // Go's texts: a bad header, a check value that does not match, or
  // corrupt deflate data; or no memory for the window.
  base::Error corrupt(int rc) const {
    std::string_view msg = zs_.msg != nullptr ? zs_.msg : "";
    if (msg == "incorrect header check" || msg == "unknown compression method" ||
        msg == "unknown header flags set" || msg == "header crc mismatch") {
      return base::newError("gzip: invalid header");
    }
    if (msg == "incorrect data check" || msg == "incorrect length check") {
      return base::newError("gzip: invalid checksum");
    }
    if (rc == Z_MEM_ERROR) return base::newError("gzip: out of memory");
    return base::newError("flate: corrupt input before offset " + std::to_string(consumed_));
  }

  z_stream zs_{};
  bool started_ = false;
  bool inMember_ = false;
  bool memberEnded_ = false;
  std::uint64_t consumed_ = 0;
  base::Error err_;
  std::string out_ = std::string(std::size_t{64} << 10, '\0');
};

// A body that may be large is read and handed on in larger pieces than
// curl's 16 KiB: a sixteenth of the system calls, for a buffer that costs
// little beside the body it spares holding.
constexpr long streamedBodyPiece = 256L << 10;

// One piece of a streamed body on its way to the writer: a fixed buffer
// from malloc, so that memory running short is a reason to wait for the
// writer rather than the end of the process.
class bodyPiece {
 public:
  static constexpr std::size_t capacity = streamedBodyPiece;

  bool allocate() {
    data_.reset(static_cast<char*>(std::malloc(capacity)));
    return data_ != nullptr;
  }
  bool allocated() const { return data_ != nullptr; }
  // Appends what fits; the rest of `data` is left.
  std::string_view append(std::string_view data) {
    const std::size_t n = std::min(data.size(), capacity - size_);
    std::memcpy(data_.get() + size_, data.data(), n);
    size_ += n;
    return data.substr(n);
  }
  bool full() const { return size_ == capacity; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

 private:
  struct freeBuffer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, freeBuffer> data_;
  std::size_t size_ = 0;
};

// Hands a streamed body to its writer from a thread of its own: time the
// writer is blocked (a slow reader of a pipe) does not hold the transfer up.
// What the writer has not taken yet waits in memory up to `bound` bytes, or
// as much as can be had; past it the transfer pauses until the writer takes
// a piece, and waited() says for how long, so that the time limit leaves
// that time out. curl's pieces are gathered into one per
// read from the network (flush()), so the writer wakes once per read, not
// per 16 KiB; buffers are recycled, so a writer that keeps up costs a few.
class sinkPump {
 public:
  // Null when no thread can be started (a tight ulimit, say): the caller
  // then writes directly, as to a file.
  static std::unique_ptr<sinkPump> start(base::Writer& sink, std::uint64_t bound) {
    std::unique_ptr<sinkPump> pump(new sinkPump(sink, bound));
    try {
      pump->thread_ = std::thread([p = pump.get()] { p->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return pump;
  }
  ~sinkPump() { (void)finish(); }
  sinkPump(const sinkPump&) = delete;
  sinkPump& operator=(const sinkPump&) = delete;

  // The writer's error, once it failed: the transfer ends.
  base::Error write(std::string_view data) {
    while (!data.empty()) {
      if (failed()) return failure();
      // Not one buffer to be had and none with the writer: written here.
      if (!filling_.allocated() && !takeBuffer()) return failed() ? failure() : writeHere(data);
      data = filling_.append(data);
      if (filling_.full()) {
        if (auto err = flush()) return err;
      }
    }
    return failed() ? failure() : base::Error();
  }

  // Hands what was gathered to the writer.
  base::Error flush() {
    if (filling_.empty()) return failed() ? failure() : base::Error();
    std::unique_lock lock(mu_);
    auto room = [&] { return err_ || queued_ == 0 || queued_ + filling_.size() <= bound_; };
    if (!room()) {
      const auto from = std::chrono::steady_clock::now();
      roomMade_.wait(lock, room);
      waited_ += std::chrono::steady_clock::now() - from;
    }
    if (err_) return err_;
    queued_ += filling_.size();
    pieces_.push_back(std::move(filling_));
    filling_ = bodyPiece();
    lock.unlock();
    ready_.notify_one();
    return base::Error();
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // How long the transfer's side waited for the writer to make room.
  std::chrono::steady_clock::duration waited() const { return waited_; }

  // Waits until the writer took everything (or failed); the writer is not
  // used after this.
  base::Error finish() {
    if (thread_.joinable()) {
      (void)flush();
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      ready_.notify_one();
      thread_.join();
    }
    return err_;
  }

 private:
  sinkPump(base::Writer& sink, std::uint64_t bound) : sink_(sink), bound_(bound) {}

  base::Error failure() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // A recycled buffer, else a new one, else one the writer gives back;
  // false when none can be had and the writer holds none (or it failed).
  bool takeBuffer() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
        return true;
      }
      if (filling_.allocate()) return true;
      if (err_ || queued_ == 0) return false;
      const auto from = std::chrono::steady_clock::now();
      roomMade_.wait(lock);
      waited_ += std::chrono::steady_clock::now() - from;
    }
  }

  // Only while the writer holds nothing, so the two never write at once.
  base::Error writeHere(std::string_view data) {
    base::Error err = sink_.write(data);
    if (err) fail(err);
    return err;
  }

  void fail(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    failed_.store(true, std::memory_order_release);
    pieces_.clear();
    queued_ = 0;
    roomMade_.notify_all();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !pieces_.empty() || closed_; });
      if (pieces_.empty()) return;
      bodyPiece piece = std::move(pieces_.front());
      pieces_.pop_front();
      lock.unlock();
      base::Error err = sink_.write(piece.view());
      if (err) {
        fail(std::move(err));
        return;
      }
      lock.lock();
      queued_ -= piece.size();
      piece.clear();
      spare_.push_back(std::move(piece));
      roomMade_.notify_all();
    }
  }

  base::Writer& sink_;
  const std::uint64_t bound_;
  bodyPiece filling_;  // the transfer's side only
  std::chrono::steady_clock::duration waited_{};  // the transfer's side only
  std::mutex mu_;
  std::condition_variable ready_;     // a piece waits, or the transfer ended
  std::condition_variable roomMade_;  // the writer took a piece or failed
  std::deque<bodyPiece> pieces_;
  std::vector<bodyPiece> spare_;
  std::uint64_t queued_ = 0;
  bool closed_ = false;
  base::Error err_;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// A regular file or a device other than a terminal has no reader that
// could keep a write waiting: it is written directly, without the thread
// and the copy a pipe or a terminal needs.
bool writesWithoutAReader(const base::Writer& w) {
  const int fd = w.fd();
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd) == 0);
}

// ---- libcurl ----

struct exchange {
  httpResponse resp;
  bool headersDone = false;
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

  // Time the transfer paused for the local reader of a streamed body.
  std::chrono::steady_clock::duration waitedForWriter() const {
    return (sink != nullptr ? sink->waited() : std::chrono::steady_clock::duration{}) + directWaited;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::hasPrefix(line, "HTTP/")) {
    // A new status line (after 1xx answers too) starts a fresh header set.
    ex->resp.header.clear();
    auto cut = base::cut(line, " ");
    ex->resp.status = base::trimLeft(cut.after, " ");
    ex->resp.statusCode = 0;
    for (std::size_t i = 0; i < 3 && i < ex->resp.status.size(); ++i) {
      char c = ex->resp.status[i];
      if (c < '0' || c > '9') break;
      ex->resp.statusCode = ex->resp.statusCode * 10 + (c - '0');
    }
  } else if (line.empty()) {
    if (ex->resp.statusCode >= 200) ex->headersDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && line.front() != ' ' &&
                                            line.front() != '\t') {
    std::string name = canonicalHeaderKey(trimASCIISpace(line.substr(0, colon)));
    ex->resp.header[name].push_back(std::string(trimASCIISpace(line.substr(colon + 1))));
  }
  return n;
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

// Returning less than it was given makes curl end the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<exchange*>(user);
  const size_t n = size * count;
  if (!ex->sinkChosen) {
    ex->sinkChosen = true;
    if (ex->askedGzip && base::equalFold(ex->resp.headerValue("Content-Encoding"), "gzip")) {
      ex->gunzip = std::make_unique<gzipDecoder>();
      if (ex->gunzip->err()) return 0;
    }
    if (ex->chooseSink != nullptr && *ex->chooseSink) {
      auto sink = (*ex->chooseSink)(ex->resp);
      if (!sink.ok()) {
        ex->sinkErr = sink.err();
        return 0;
      }
      const bool hasReader = *sink != nullptr && !writesWithoutAReader(**sink);
      if (hasReader) ex->sink = sinkPump::start(**sink, static_cast<std::uint64_t>(ex->maxBody));
      if (*sink != nullptr && ex->sink == nullptr) {
        ex->directSink = *sink;
        ex->directSinkHasReader = hasReader;
      }
      ex->resp.bodyStreamed = *sink != nullptr;
    }
  }
  const std::string_view piece(data, n);
  if (ex->gunzip) {
    return ex->gunzip->feed(piece, [ex](std::string_view plain) { return deliverBody(ex, plain); }) ? n : 0;
  }
  return deliverBody(ex, piece) ? n : 0;
}

// Called by curl after each read from the network and while it waits: what
// the read gave goes to the writer, and a writer that failed ends the
// transfer also when no more of the body arrives.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<exchange*>(user);
  if (ex->sink == nullptr) return 0;
  if (auto err = ex->sink->flush()) {
    if (!ex->sinkErr) ex->sinkErr = err;
    return 1;
  }
  return 0;
}

struct curlFailure {
  CURL* handle;
  CURLcode code;
  std::string detail;  // curl's own text, lower-cased first letter
  const base::url::URL& url;
  const std::string& proxy;  // "" for direct
  bool viaProxy;

  long osErrno() const {
    long value = 0;
    curlLib->easy_getinfo(handle, CURLINFO_OS_ERRNO, &value);
    return value;
  }

  // As Go: through a proxy, the proxy's address is the one dialled.
  std::string dialAddress() const {
    if (viaProxy) {
      if (auto parsed = base::url::parse(proxy); parsed.ok()) {
        std::string host = parsed->hostname();
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        std::string port = parsed->port();
        if (port.empty()) {
          port = base::hasPrefix(parsed->scheme, "socks") ? "1080" : parsed->scheme == "https" ? "443" : "80";
        }
        return host + ":" + port;
      }
    }
    char* ip = nullptr;
    long port = 0;
    curlLib->easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip);
    curlLib->easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
    if (ip == nullptr || *ip == '\0') {
      std::string host = url.hostname();
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      return host + ":" + defaultPort(url);
    }
    std::string host = ip;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
  }

  std::string tlsVerifyText() const {
    long result = 0;
    curlLib->easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &result);
    switch (result) {
      case 2: case 18: case 19: case 20: case 21:  // no trusted issuer
        return "x509: certificate signed by unknown authority";
      case 9: case 10:
        return "x509: certificate has expired or is not yet valid";
      case 62:
        return "x509: certificate is not valid for " + url.hostname();
      default:
        if (base::contains(detail, "subject name") || base::contains(detail, "does not match")) {
          return "x509: certificate is not valid for " + url.hostname();
        }
        return "x509: " + detail;
    }
  }

  // Go's texts for a failed exchange before any answer arrived.
  base::Error beforeAnswer() const {
    std::string proxyPrefix = viaProxy ? "proxyconnect tcp: " : "";
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return base::errDeadlineExceeded();
      case CURLE_COULDNT_RESOLVE_HOST:
        return base::newError("dial tcp: lookup " + url.hostname() + ": no such host");
      case CURLE_COULDNT_RESOLVE_PROXY:
        return base::newError("proxyconnect tcp: " + detail);
      case CURLE_COULDNT_CONNECT:
        if (long err = osErrno()) {
          return base::newError(proxyPrefix + "dial tcp " + dialAddress() + ": connect: " +
                                base::errnoText(static_cast<int>(err)));
        }
        return base::newError(proxyPrefix + "dial tcp " + dialAddress() + ": " + detail);
      case CURLE_PEER_FAILED_VERIFICATION:
        return base::newError("tls: failed to verify certificate: " + tlsVerifyText());
      case CURLE_GOT_NOTHING:
        return base::newError("EOF");
      case CURLE_WEIRD_SERVER_REPLY:
        return base::newError("net/http: HTTP/1.x transport connection broken: malformed HTTP response");
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        if (long err = osErrno()) {
          return base::newError(std::string(code == CURLE_SEND_ERROR ? "write: " : "read: ") +
                                base::errnoText(static_cast<int>(err)));
        }
        return base::newError(detail);
      default:
        break;
    }
    if (base::contains(detail, "wrong version number")) {
      return base::newError("http: server gave HTTP response to HTTPS client");
    }
    if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM ||
        code == CURLE_SSL_CIPHER || code == CURLE_SSL_ENGINE_NOTFOUND) {
      return base::newError("tls: " + detail);
    }
    return base::newError(detail);
  }

  // Go's texts for a body that broke off after the headers.
  base::Error duringBody() const {
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return base::errDeadlineExceeded();
      case CURLE_PARTIAL_FILE:
        return errUnexpectedEOF();
      case CURLE_RECV_ERROR:
        if (long err = osErrno()) return base::newError("read: " + base::errnoText(static_cast<int>(err)));
        return base::newError(detail);
      default:
        return base::newError(detail);
    }
  }
};

class curlTransport final : public roundTripper {
 public:
  explicit curlTransport(envLookup env) : env_(std::move(env)) {}
  ~curlTransport() override {
    if (handle_ != nullptr) curlLib->easy_cleanup(handle_);
    if (multi_ != nullptr) curlLib->multi_cleanup(multi_);
  }
  curlTransport(const curlTransport&) = delete;
  curlTransport& operator=(const curlTransport&) = delete;

  base::Result<httpResponse> roundTrip(const httpRequest& req) override;

 private:
  CURLcode perform(const exchange& ex, std::optional<base::Context::clock::time_point> deadline);

  envLookup env_;
  CURL* handle_ = nullptr;  // kept so connections are reused between requests
  CURLM* multi_ = nullptr;  // holds those connections between transfers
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

// Headers Go never writes from the header map: it sets them itself.
bool managedHeader(std::string_view name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

base::Result<httpResponse> curlTransport::roundTrip(const httpRequest& req) {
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
  if (auto err = req.ctx.err()) return err;
  auto proxy = proxyForURL(env_, req.url);
  if (!proxy.ok()) return proxy.err();

  if (handle_ == nullptr) {
    if (auto err = loadCurl()) return err;
    handle_ = curlLib->easy_init();
    if (handle_ == nullptr) return base::newError("net/http: cannot start the HTTP engine");
  } else {
    curlLib->easy_reset(handle_);
  }
  if (multi_ == nullptr) {
    multi_ = curlLib->multi_init();
    if (multi_ == nullptr) return base::newError("net/http: cannot start the HTTP engine");
  }
  CURL* h = handle_;
  base::url::URL target = req.url;
  target.fragment.clear();
  target.rawFragment.clear();
  const std::string urlText = target.string();
  char errbuf[CURL_ERROR_SIZE] = {};
  exchange ex;
  ex.chooseSink = &req.bodySink;
  if (req.maxBodyBytes > 0) ex.maxBody = req.maxBodyBytes;

  curlLib->easy_setopt(h, CURLOPT_URL, urlText.c_str());
  curlLib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curlLib->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curlLib->easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curlLib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curlLib->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curlLib->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curlLib->easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curlLib->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curlLib->easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (req.bodySink) {
    curlLib->easy_setopt(h, CURLOPT_BUFFERSIZE, streamedBodyPiece);
    curlLib->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curlLib->easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curlLib->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curlLib->easy_setopt(h, CURLOPT_PROXY, proxy->c_str());  // "" keeps curl off its own env reading
  curlLib->easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl does not read these itself; Go's client does.
  std::string caFile = env_("SSL_CERT_FILE");
  std::string caDir = env_("SSL_CERT_DIR");
  if (!caFile.empty()) curlLib->easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curlLib->easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
  // A streamed body's limit is kept by perform(), which leaves out the time
  // the transfer paused for the reader; curl keeps any other.
  std::optional<base::Context::clock::time_point> streamDeadline;
  if (auto left = req.ctx.remaining()) {
    long ms = static_cast<long>((*left + 999us) / 1ms);
    if (ms <= 0) return base::errDeadlineExceeded();
    if (req.bodySink) {
      streamDeadline = req.ctx.deadline();
    } else {
      curlLib->easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    }
  }

  // As Go: ask for gzip and undo it only when the caller chose no encoding.
  // We undo it ourselves (onBody), so a stream cut before its end is an error.
  const bool askedGzip = !req.header.contains("Accept-Encoding") && !req.header.contains("Range") &&
                         req.method != "HEAD";
  ex.askedGzip = askedGzip;
  if (askedGzip) {
    curlLib->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curlLib->easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }

  const bool sendBody = (req.body && !req.body->empty()) ||
                        req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curlLib->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curlLib->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (sendBody && req.method != "HEAD") {
    // curl reads the bytes during perform: point at the request's own body.
    static const std::string noBody;
    const std::string* body = req.body ? &*req.body : &noBody;
    curlLib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curlLib->easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }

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
  // Remove what curl would add on its own.
  if (!req.header.contains("Accept")) addLine("Accept:");
  if (!req.header.contains("Content-Type")) addLine("Content-Type:");
  addLine("Expect:");
  curlLib->easy_setopt(h, CURLOPT_HTTPHEADER, lines);

  CURLcode code = perform(ex, streamDeadline);
  ex.resp.waitedForWriter = ex.waitedForWriter();
  curlLib->easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curlLib->slist_free_all(lines);

  // What the writer has not taken yet goes to it now, past the transfer's time limit.
  if (ex.sink != nullptr) {
    if (auto err = ex.sink->finish(); err && !ex.sinkErr) ex.sinkErr = err;
  }
  if (ex.tooLarge) return base::makeError<bodyTooLargeError>(ex.maxBody);
  if (code == CURLE_OK && !ex.sinkChosen && req.bodySink) {
    // An empty body goes to the sink too, so the caller sees one outcome.
    auto sink = req.bodySink(ex.resp);
    if (!sink.ok()) {
      ex.sinkErr = sink.err();
    } else {
      ex.resp.bodyStreamed = *sink != nullptr;
    }
  }
  if (ex.sinkErr) {
    ex.resp.bodyErr = ex.sinkErr;
  } else if (ex.gunzip && ex.gunzip->err()) {
    ex.resp.bodyErr = ex.gunzip->err();
  } else if (code != CURLE_OK) {
    std::string detail =
        withoutProxyPassword(lowerFirst(errbuf[0] != '\0' ? errbuf : curlLib->easy_strerror(code)), *proxy);
    curlFailure failure{h, code, detail, req.url, *proxy, !proxy->empty()};
    if (!ex.headersDone) return failure.beforeAnswer();
    ex.resp.bodyErr = failure.duringBody();
  } else if (ex.gunzip) {
    ex.resp.bodyErr = ex.gunzip->finish();
  }
  if (askedGzip && base::equalFold(ex.resp.headerValue("Content-Encoding"), "gzip")) {
    ex.resp.header.erase("Content-Encoding");
    ex.resp.header.erase("Content-Length");
  }
  return std::move(ex.resp);
}

base::Error defaultCheckRedirect(const httpRequest&, const std::vector<httpRequest>& via) {
  if (via.size() >= 10) return base::newError("stopped after 10 redirects");
  return base::Error();
}

bool isRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string lowerFirst(std::string text) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (text.size() >= 2 && upper(text[0]) && lower(text[1])) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

base::Result<httpRequest> newHTTPRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                         requestBody body) {
  httpRequest req;
  req.ctx = ctx;
  req.method = method.empty() ? "GET" : std::string(method);
  if (!isToken(req.method)) return base::errorf("net/http: invalid method %q", req.method);
  auto parsed = base::url::parse(url);
  if (!parsed.ok()) return parsed.err();
  req.url = std::move(parsed.value());
  req.body = std::move(body);
  return req;
}

std::string bodyTooLargeError::message() const {
  return "response body exceeds " + std::to_string(limit) + " bytes";
}

std::string httpResponse::headerValue(std::string_view name) const {
  auto it = header.find(canonicalHeaderKey(name));
  if (it == header.end() || it->second.empty()) return "";
  return it->second.front();
}

bool isLoopbackHost(std::string_view hostname) {
  if (base::equalFold(hostname, "localhost")) return true;
  auto ip = parseIP(hostname);
  return ip && isLoopback(*ip);
}

bool hasRequestCookie(const headerMap& header) {
  auto it = header.find("Cookie");
  if (it == header.end()) return false;
  for (const auto& line : it->second) {
    std::string_view rest = trimASCIISpace(line);
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trimASCIISpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view name = trimASCIISpace(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (isToken(name) && parsableCookieValue(value)) return true;
    }
  }
  return false;
}

base::Error addCookie(headerMap& header, std::string_view name, std::string_view value) {
  if (!isToken(name)) {
    return base::errorf("invalid cookie name %q: cookie names may not contain blanks, control characters or separators",
                        name);
  }
  if (!sendableCookieValue(value)) {
    return base::newError(
        "session token cannot be sent as a cookie: it contains blanks, control characters, quotes, commas, "
        "semicolons or backslashes");
  }
  std::string pair = std::string(name) + "=" + std::string(value);
  auto& values = header["Cookie"];
  if (!values.empty() && !values.front().empty()) pair = values.front() + "; " + pair;
  values = {pair};
  return base::Error();
}

base::Result<std::string> proxyForURL(const envLookup& env, const base::url::URL& target) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = firstEnv(env, "HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http" && env("REQUEST_METHOD").empty()) {  // CGI: HTTP_PROXY is client-controlled
    proxy = firstEnv(env, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::string();

  std::string host = base::toLower(target.hostname());
  std::string port = defaultPort(target);
  if (isLoopbackHost(host)) return std::string();
  auto ip = parseIP(host);
  for (const auto& raw : base::split(firstEnv(env, "NO_PROXY", "no_proxy"), ",")) {
    std::string entry = base::toLower(trimASCIISpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return std::string();
    if (noProxyEntryMatches(entry, host, port, ip)) return std::string();
  }

  auto parsed = parseProxy(proxy);
  if (!parsed.ok()) {
    // The parser's reason quotes the text, or a piece of a password it
    // could not unescape: it is given for the text with the password hidden.
    const std::string shown = redactedProxyText(proxy);
    auto again = parseProxy(shown);
    base::Error reason = again.ok() ? base::makeError<base::url::URLError>(
                                          "parse", shown, base::newError("net/url: invalid userinfo"))
                                    : again.err();
    return base::errorf("invalid proxy address %q: %v", shown, reason);
  }
  // Go's socks5 dialer hands the host name to the proxy, as curl's socks5h does.
  if (parsed->scheme == "socks5") parsed->scheme = "socks5h";
  return parsed->string();
}

base::Result<httpResponse> csrfTransport::roundTrip(const httpRequest& req) {
  const bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  if (safe || !hasRequestCookie(req.header)) return base->roundTrip(req);
  httpRequest copy = req;
  copy.header[canonicalHeaderKey(csrfHeaderName)] = {"1"};
  return base->roundTrip(copy);
}

const base::Error& errUseLastResponse() {
  static const base::Error err = base::newError("net/http: use last response");
  return err;
}

base::Result<httpResponse> httpClient::send(const httpRequest& original) const {
  using clock = base::Context::clock;
  std::optional<clock::time_point> clientDeadline;
  httpRequest req = original;
  if (timeout > 0ns) {
    clientDeadline = clock::now() + timeout;
    req.ctx = original.ctx.withDeadline(*clientDeadline);
  }
  // Time a streamed body's transfer paused for its reader moved its limit on.
  auto clientTimedOut = [&](clock::duration paused = {}) {
    return clientDeadline && clock::now() >= *clientDeadline + paused;
  };

  // A redirect that will be followed keeps its (bounded) body in memory;
  // only the final answer's body goes to the caller's sink.
  const std::int64_t bodyBound = original.maxBodyBytes > 0 ? original.maxBodyBytes : maxBodyBytes;
  bodySinkFunc finalSink;
  if (original.bodySink) {
    finalSink = [callerSink = original.bodySink](const httpResponse& head) -> base::Result<base::Writer*> {
      if (isRedirectStatus(head.statusCode) && !head.headerValue("Location").empty()) {
        return static_cast<base::Writer*>(nullptr);
      }
      return callerSink(head);
    };
  }

  std::vector<httpRequest> via;
  bool dropCredentials = false;
  for (;;) {
    req.bodySink = finalSink;
    req.maxBodyBytes = bodyBound;
    auto resp = transport->roundTrip(req);
    if (resp.ok()) resp->url = req.url;
    if (!resp.ok()) {
      base::Error cause = resp.err();
      if (base::is(cause, base::errDeadlineExceeded()) && clientTimedOut()) {
        cause = base::wrapError(cause.message() + " (Client.Timeout exceeded while awaiting headers)", cause);
      }
      return urlError(original.method, stripPassword(req.url), cause);
    }
    // A writer's own failure (after a slow reader outlasted the limit) is not the time-out's.
    if (resp->bodyErr && base::is(resp->bodyErr, base::errDeadlineExceeded()) &&
        clientTimedOut(resp->waitedForWriter)) {
      resp->bodyErr = base::wrapError(
          resp->bodyErr.message() + " (Client.Timeout or context cancellation while reading body)", resp->bodyErr);
    }
    if (!isRedirectStatus(resp->statusCode)) return resp;
    std::string location = resp->headerValue("Location");
    if (location.empty()) return resp;
    auto ref = base::url::parse(location);
    if (!ref.ok()) {
      return urlError(original.method, stripPassword(req.url),
                      base::errorf("failed to parse Location header %q: %v", location, ref.err()));
    }

    httpRequest next;
    next.ctx = req.ctx;
    next.url = req.url.resolveReference(*ref);
    next.header = original.header;
    int code = resp->statusCode;
    if (code == 307 || code == 308) {
      next.method = req.method;
      next.body = req.body;
    } else {
      next.method = (req.method == "GET" || req.method == "HEAD") ? req.method : "GET";
    }
    // Credentials stay with the origin they were meant for, also if a later hop comes back.
    if (!sameOrigin(original.url, next.url)) dropCredentials = true;
    if (dropCredentials) {
      for (const char* name : {"Cookie", "Cookie2", "Authorization", "Www-Authenticate", "Proxy-Authorization",
                               "X-Corvane-Csrf"}) {
        next.header.erase(name);
      }
    }

    via.push_back(std::move(req));
    base::Error refused = checkRedirect ? checkRedirect(next, via) : defaultCheckRedirect(next, via);
    if (base::is(refused, errUseLastResponse())) return resp;
    if (refused) return urlError(original.method, location, refused);
    // The body (a password, say) was meant for the first origin alone.
    if (next.body && !next.body->empty() && !sameOrigin(original.url, next.url)) {
      return urlError(original.method, stripPassword(via.back().url),
                      base::errorf("refusing to follow the %d redirect to %s: it would send the request body to "
                                   "another origin",
                                   code, stripPassword(next.url)));
    }
    req = std::move(next);
  }
}

httpClient httpClient::withoutRedirects() const {
  httpClient copy = *this;
  copy.checkRedirect = [](const httpRequest&, const std::vector<httpRequest>&) { return errUseLastResponse(); };
  return copy;
}

httpClient httpClient::refusingRedirects(base::Error reason) const {
  httpClient copy = *this;
  copy.checkRedirect = [reason](const httpRequest&, const std::vector<httpRequest>&) { return reason; };
  return copy;
}

httpClient httpClient::sameOriginRedirectsOnly() const {
  httpClient copy = *this;
  copy.checkRedirect = [inner = checkRedirect](const httpRequest& next, const std::vector<httpRequest>& via) {
    if (!sameOrigin(via.front().url, next.url)) return errUseLastResponse();
    return inner ? inner(next, via) : defaultCheckRedirect(next, via);
  };
  return copy;
}

void setGzipAllocatorForTests(gzipAllocFunc alloc) { gzipAllocatorForTests.store(alloc); }

std::shared_ptr<roundTripper> newCurlTransport(envLookup env) {
  return std::make_shared<curlTransport>(std::move(env));
}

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

httpClient newHTTPClient(envLookup env) {
  httpClient client;
  client.transport = std::make_shared<csrfTransport>(newCurlTransport(std::move(env)));
  client.timeout = 30s;
  return client;
}

}  // namespace corvi::core
