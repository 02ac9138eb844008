/*
 * Runs an HTTP or TLS server inside the test process, records each request it serves and answers
 * from routes that tests register. The constructor sets up certificates if needed, binds a port
 * and starts a listening thread; httplib then passes requests to Impl::serve on its own threads.
 * There a request is recorded and matched under one mutex, its handler runs unlocked, and the
 * result is copied into httplib's response. The test's thread shares that mutex and a condition
 * variable to add routes, read the recording or wait for progress.
 */
#include "tests/support/fake_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/support/temp_dir.h"

namespace corvi::testsupport {
// Named, not anonymous: FakeServer::Impl holds these types.
namespace fake_server_detail {

// Sizes are compared first because a string_view need not end in NUL; strncasecmp then stays
// within both.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Gives -1 for anything but a hex digit, so callers must test for >= 0 before using the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding as servers do it: '+' is a blank, %XX a byte.
std::string decodeQueryPart(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte '/'. Skipping two here and one in the loop
      // header passes the whole escape.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      // A '%' without two hex digits after it, such as "%zz" or a final "%4", is kept literally.
      out += s[i];
    }
  }
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned char so that UTF-8 bytes from 0x80 up don't turn negative, fall below 0x20
  // and get escaped as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Ends the whole test process instead of failing one test. As it doesn't return, code after a
// check can rely on what was checked.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake server: %s\n", what);
  std::abort();
}

// --- test certificates -------------------------------------------------

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives "hash" the subject's public key and "keyid:always" the issuer's key
  // identifier. Both must already be set on the certificates when the extension is built.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("certificate extension");
  // X509_add_ext stores a copy, so ext is still owned here.
  X509_EXTENSION_free(ext);
}

// Makes a self-signed CA when issuer is null, otherwise a server certificate signed by issuer.
// issuerKey must be the signer's private key, so a CA passes its own key twice. The caller frees
// the result.
X509* makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within eight bytes in DER, where a leading byte such as
  // 0xff would need a zero byte in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("corvi tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  // Must come after the subject is filled in, because a self-signed certificate copies its own
  // subject here.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    // 0.0.0.0 too: a name the proxy rules never exempt, that reaches this host.
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,IP:0.0.0.0");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) die("sign certificate");
  return cert;
}

// Writes the certificate if cert is given, otherwise the private key, unencrypted; the other
// argument may be null.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("write pem");
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) die("write pem");
}

// A CA and a server certificate for 127.0.0.1/localhost signed by it.
void writeTestCertificates(const std::string& caPath, const std::string& certPath,
                           const std::string& keyPath) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (caKey == nullptr || key == nullptr) die("generate key");
  // The CA comes first: the leaf takes its issuer name and authority key identifier from it.
  X509* ca = makeCert(caKey, "corvi test CA", nullptr, caKey);
  X509* leaf = makeCert(key, "127.0.0.1", ca, caKey);
  writePem(caPath, ca, nullptr);
  writePem(certPath, leaf, nullptr);
  writePem(keyPath, nullptr, key);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
}

enum class Match { Exact, Prefix, Regex };

struct Route {
  std::string method;
  Match match;
  std::string pattern;
  // Filled by addRoute for Match::Regex only; otherwise it stays default-constructed and unused.
  std::regex re;
  Handler handler;

  bool matches(const Request& r) const {
    if (method != "*" && method != r.method) return false;
    switch (match) {
      case Match::Exact: return r.path == pattern;
      // A path shorter than the pattern simply compares unequal: "/api/" matches "/api/v1/me" but
      // not "/api".
      case Match::Prefix: return r.path.compare(0, pattern.size(), pattern) == 0;
      case Match::Regex: return std::regex_match(r.path, re);
    }
    return false;
  }
};

}  // namespace fake_server_detail
using namespace fake_server_detail;

// --- Request -----------------------------------------------------------

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoreCase(k, name)) return v;
  return {};
}

std::vector<std::string> Request::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : headers)
    if (equalsIgnoreCase(k, name)) values.push_back(v);
  return values;
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

std::vector<std::string> Request::queryValues(std::string_view key) const {
  std::vector<std::string> values;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Decoding follows the split, so an escaped separator stays data: "q=a%3Db" gives key "q" and
    // value "a=b".
    std::string k = decodeQueryPart(part.substr(0, eq));
    if (k != key) continue;
    // A bare "flag" counts as present with an empty value, so hasQuery() can tell it from a
    // missing key while query() cannot. Only the first '=' splits: "a=b=c" gives "b=c".
    values.push_back(eq == std::string_view::npos ? std::string() : decodeQueryPart(part.substr(eq + 1)));
  }
  return values;
}

std::string Request::query(std::string_view key) const {
  auto values = queryValues(key);
  return values.empty() ? std::string() : values.front();
}

bool Request::hasQuery(std::string_view key) const { return !queryValues(key).empty(); }

// Returns the first match in header order, with the name compared case-sensitively and the value
// neither decoded nor unquoted.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& line : headerValues("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      // For "a=1; b=2" the first round leaves " b=2"; the blank is then stripped so that the name
      // compares as "b".
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// --- envelopes -----------------------------------------------------------

std::string jsonEnvelope(int status, std::string_view dataJson, std::string_view message,
                         std::string_view errorCode) {
  std::string meta = "{\"status\":" + std::to_string(status);
  if (!message.empty()) meta += ",\"message\":" + jsonString(message);
  if (!errorCode.empty()) meta += ",\"errorCode\":" + jsonString(errorCode);
  meta += "}";
  // With 404, "null", "not found" and "not_found" the result is
  // {"meta":{"status":404,"message":"not found","errorCode":"not_found"},"data":null}. Empty
  // dataJson also becomes null, which keeps the object valid JSON.
  return "{\"meta\":" + meta + ",\"data\":" + std::string(dataJson.empty() ? "null" : dataJson) + "}";
}

Response jsonResponse(int status, std::string_view dataJson, std::string_view message,
                      std::string_view errorCode) {
  // The same status goes into the HTTP status line and into the body's meta.
  return Response{status, "application/json", jsonEnvelope(status, dataJson, message, errorCode), {}};
}

// --- FakeServer ----------------------------------------------------------

struct FakeServer::Impl {
  bool tls = false;
  // Set for TLS only. Declared before server, so it is destroyed after it.
  std::optional<TempDir> certDir;
  std::string caPath;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Guards the fields below. Those above are set up by the constructor and only read by the
  // accessors afterwards, without the lock.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // new requests, and stopping
  std::vector<Request> recorded;
  std::size_t nextSeq = 0;
  std::vector<Route> routes;
  Handler fallback;
  bool stopping = false;
  std::size_t handling = 0;  // handlers running now

  // Can run on several httplib threads at once, so shared state is touched only under mu.
  void serve(const httplib::Request& in, httplib::Response& out) {
    Request r;
    r.method = in.method;
    r.target = in.target;
    auto q = in.target.find('?');
    // Split from the raw target because httplib's own path is already percent-decoded. "/a?b=1"
    // gives path "/a" and rawQuery "b=1".
    r.path = in.target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = in.target.substr(q + 1);
    for (const auto& [k, v] : in.headers) {
      // httplib adds these itself; they were never on the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = in.body;

    Handler handler;
    {
      // Recording and counting the handler share one critical section: a test that has seen the
      // request through waitForRequests() cannot find handling still at zero before its handler
      // has run.
      std::lock_guard lock(mu);
      r.seq = nextSeq++;
      recorded.push_back(r);
      // Searched from the back so that the latest registration wins.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->matches(r)) {
          // Copied, because once the lock is released a new route may reallocate the vector.
          handler = it->handler;
          break;
        }
      }
      if (!handler) handler = fallback;
      ++handling;
    }
    cv.notify_all();

    // Run outside the lock, so a handler may ask the server; its end is
    // marked under it, so a test that waits for it (waitForHandlers) sees
    // whatever the handler did to the test's own variables.
    Response answer = handler(r);
    {
      std::lock_guard lock(mu);
      --handling;
    }
    cv.notify_all();
    // The delay starts after handling has dropped, so waitForHandlers() can return while this
    // answer is still held back. Setting stopping ends the wait early.
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, answer.delay, [&] { return stopping; });
    }
    out.status = answer.status;
    // httplib's headers are a multimap, so repeated names such as Set-Cookie all survive.
    for (const auto& [k, v] : answer.headers) out.headers.emplace(k, v);
    if (!answer.contentType.empty()) {
      out.set_content(answer.body, answer.contentType);
    } else {
      out.body = answer.body;
    }
  }

  void addRoute(std::string method, Match match, std::string pattern, Handler handler) {
    // pattern is copied, not moved, since the regex below is still built from it.
    Route route{std::move(method), match, pattern, {}, std::move(handler)};
    // Compiled before locking: an invalid pattern throws std::regex_error in the registering test,
    // with no route added.
    if (match == Match::Regex) route.re = std::regex(pattern, std::regex::ECMAScript);
    std::lock_guard lock(mu);
    routes.push_back(std::move(route));
  }
};

FakeServer::FakeServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.tls = scheme == Scheme::Https;
  s.fallback = [](const Request&) { return jsonResponse(404, "null", "not found", "not_found"); };
  if (s.tls) {
    s.certDir.emplace("corvi-fake-tls");
    s.caPath = *s.certDir / "ca.pem";
    std::string cert = *s.certDir / "server.pem";
    std::string key = *s.certDir / "server.key";
    writeTestCertificates(s.caPath, cert, key);
    s.server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) die("server setup");
  // Idle connections must not hold up the destructor for long.
  s.server->set_keep_alive_timeout(1);
  // Capturing this is sound because a FakeServer can be neither copied nor moved.
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { impl_->serve(in, out); };
  // Every path goes to serve(), which does the real matching. httplib also sends HEAD requests to
  // the Get handlers.
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Options(".*", handler);
  // Binding before the thread starts fixes the port before anything can ask for it.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) die("bind 127.0.0.1");
  s.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // Polls up to 500 times at 10 ms, about five seconds, before giving up.
  for (int i = 0; i < 500 && !s.server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!s.server->is_running()) die("server did not start");
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock so that a delayed answer cannot check the flag, miss the notification and
    // sleep out its full delay.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  // The thread uses impl_, so it must end before impl_ is destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

int FakeServer::port() const { return impl_->port; }
bool FakeServer::isTls() const { return impl_->tls; }
std::string FakeServer::caCertPath() const { return impl_->caPath; }

HeaderList FakeServer::tlsEnv() const {
  if (!impl_->tls) return {};
  // OpenSSL's default lookup reads the first variable, the curl tool the second.
  return {{"SSL_CERT_FILE", impl_->caPath}, {"CURL_CA_BUNDLE", impl_->caPath}};
}

void FakeServer::on(std::string method, std::string path, Handler handler) {
  impl_->addRoute(std::move(method), Match::Exact, std::move(path), std::move(handler));
}

void FakeServer::on(std::string method, std::string path, Response fixed) {
  on(std::move(method), std::move(path), [fixed = std::move(fixed)](const Request&) { return fixed; });
}

void FakeServer::onPrefix(std::string method, std::string prefix, Handler handler) {
  impl_->addRoute(std::move(method), Match::Prefix, std::move(prefix), std::move(handler));
}

void FakeServer::onRegex(std::string method, std::string pattern, Handler handler) {
  impl_->addRoute(std::move(method), Match::Regex, std::move(pattern), std::move(handler));
}

void FakeServer::onSequence(std::string method, std::string path, std::vector<Response> answers) {
  // With no answers, size() - 1 in the handler would wrap around.
  if (answers.empty()) die("onSequence needs at least one answer");
  struct State {
    // A separate mutex is needed because serve() runs handlers outside Impl::mu, possibly in
    // parallel.
    std::mutex mu;
    std::size_t calls = 0;
    std::vector<Response> answers;
  };
  // Shared because serve() copies the handler for each request; a counter held by value would
  // start afresh in each copy.
  auto state = std::make_shared<State>();
  state->answers = std::move(answers);
  on(std::move(method), std::move(path), [state](const Request&) {
    std::lock_guard lock(state->mu);
    // With two answers, calls 0, 1 and 2 pick indexes 0, 1 and 1.
    std::size_t i = std::min(state->calls++, state->answers.size() - 1);
    return state->answers[i];
  });
}

void FakeServer::redirect(std::string method, std::string path, std::string location, int status) {
  on(std::move(method), std::move(path), Response{status, "", "", {{"Location", std::move(location)}}});
}

void FakeServer::setFallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<Request> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<Request> FakeServer::requests(std::string_view method, std::string_view path) const {
  std::vector<Request> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->recorded)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

void FakeServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  // nextSeq is kept, so later requests continue the old numbering, while requestCount() and
  // waitForRequests() count from zero again.
  impl_->recorded.clear();
}

bool FakeServer::waitForHandlers(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Also true at once when no request has arrived yet, so it doesn't show that one was handled.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->handling == 0; });
}

bool FakeServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts what is recorded now, including requests that arrived before the call.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

}  // namespace corvi::testsupport
