/*
 * Runs commands in-process against canned HTTP answers and checks afterwards that the answers were
 * used. testApp::run builds a new command tree from groups and executes it; requests sent through
 * the app's client reach stubTransport::roundTrip, which records them, picks a route and, where a
 * sink or a cut is involved, passes the answer through deliverBody. The routes, recorded requests,
 * fallback and cut length share one mutex, which roundTrip releases before it calls a handler. Use
 * counts live in state shared between a stored route and the handle given to the test, and the
 * transport's destructor reads them.
 */
#include "tests/support/test_app.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"

namespace corvi::testsupport {

namespace {

std::string statusText(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 201: return "201 Created";
    case 202: return "202 Accepted";
    case 204: return "204 No Content";
    case 301: return "301 Moved Permanently";
    case 302: return "302 Found";
    case 304: return "304 Not Modified";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 409: return "409 Conflict";
    case 412: return "412 Precondition Failed";
    case 422: return "422 Unprocessable Entity";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 503: return "503 Service Unavailable";
    // An unlisted code becomes the bare number, so 418 gives "418".
    default: return std::to_string(status);
  }
}

// Small pieces, so a writer sees the body arrive in more than one write.
constexpr std::size_t bodyPiece = 5;

// What the curl transport does with a body: the sink chooses a writer once
// the head is known, and the body may break off part way.
void deliverBody(const core::httpRequest& req, std::size_t cutAfter, core::httpResponse& resp) {
  // The body is taken out first, so the sink sees a response with its head and an empty body.
  const std::string body = std::move(resp.body);
  resp.body.clear();
  base::Writer* sink = nullptr;
  if (req.bodySink) {
    auto chosen = req.bodySink(resp);
    if (!chosen.ok()) {
      // When no writer could be chosen, the error goes into bodyErr and none of the body is
      // delivered.
      resp.bodyErr = chosen.err();
      return;
    }
    sink = *chosen;
    resp.bodyStreamed = sink != nullptr;
  }
  // substr clamps the length, so the default cutAfter of npos keeps the whole body. With "hello
  // world" and a cut of 7, the pieces are "hello" and " w", and since 7 is less than 11 the EOF
  // error follows.
  const std::string_view sent = std::string_view(body).substr(0, cutAfter);
  for (std::size_t at = 0; at < sent.size(); at += bodyPiece) {
    if (sink == nullptr) {
      resp.body.append(sent.substr(at, bodyPiece));
    } else if (auto err = sink->write(sent.substr(at, bodyPiece))) {
      // Returning here keeps the writer's own error from being replaced by the EOF error below.
      resp.bodyErr = err;
      return;
    }
  }
  if (sent.size() < body.size()) resp.bodyErr = base::newError("unexpected EOF");
}

}  // namespace

core::httpResponse stubResponse(int status, std::string body, core::headerMap header) {
  core::httpResponse resp;
  resp.statusCode = status;
  resp.status = statusText(status);
  resp.body = std::move(body);
  resp.header = std::move(header);
  return resp;
}

stubTransport::~stubTransport() {
  for (const auto& r : routes_) {
    // The count belongs to the single registration, so a route hidden by a later one for the same
    // method and path is reported too unless marked optional. The failure is placed at the source
    // line that registered it.
    if (r.handle.used_->uses == 0 && !r.handle.used_->optional) {
      ADD_FAILURE_AT(r.where.file_name(), static_cast<int>(r.where.line())) << "stub answer for " << r.method << " " << r.path << " registered but never requested";
    }
  }
}

stubTransport::route stubTransport::on(std::string method, std::string path, handler answer,
                                       std::source_location where) {
  std::lock_guard lock(mu_);
  routes_.push_back({std::move(method), std::move(path), std::move(answer), route(), where});
  // The returned copy shares used_ with the stored entry, so calling optional() on it later still
  // reaches the destructor's check.
  return routes_.back().handle;
}

stubTransport::route stubTransport::on(std::string method, std::string path, core::httpResponse answer,
                                       std::source_location where) {
  // This overload takes no lock, since the one it calls locks mu_, which is not recursive. Passing
  // where on keeps the test's own line in a failure.
  return on(std::move(method), std::move(path),
            [answer = std::move(answer)](const core::httpRequest&) -> base::Result<core::httpResponse> {
              return answer;
            },
            where);
}

stubTransport::route stubTransport::onSequence(std::string method, std::string path,
                                               std::vector<core::httpResponse> answers, std::source_location where) {
  // roundTrip copies the handler before calling it, so the position sits behind a shared_ptr that
  // the copies have in common; a plain captured counter would start over each time.
  auto next = std::make_shared<std::size_t>(0);
  return on(std::move(method), std::move(path),
     [answers = std::move(answers), next](const core::httpRequest&) -> base::Result<core::httpResponse> {
       // The index stops at the last answer: with three answers, the fifth call has *next at 4 and
       // takes index 2. At least one answer is required.
       std::size_t i = std::min(*next, answers.size() - 1);
       ++*next;
       return answers.at(i);
     },
     where);
}

void stubTransport::setFallback(handler answer) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(answer);
}

void stubTransport::setFallback(core::httpResponse answer) {
  setFallback([answer = std::move(answer)](const core::httpRequest&) -> base::Result<core::httpResponse> {
    return answer;
  });
}

void stubTransport::cutBodiesAfter(std::size_t bytes) {
  std::lock_guard lock(mu_);
  cutAfter_ = bytes;
}

std::vector<core::httpRequest> stubTransport::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> stubTransport::calls() const {
  std::vector<std::string> list;
  // Works on the copy from requests(), which does the locking, so mu_ must not be held here.
  for (const auto& req : requests()) list.push_back(req.method + " " + req.url.path);
  return list;
}

// Needs at least one recorded request. The reference points into seen_, so it must not be used
// after another request or clearRequests; requests() gives a copy that lasts.
const core::httpRequest& stubTransport::last() const {
  std::lock_guard lock(mu_);
  return seen_.back();
}

void stubTransport::clearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

base::Result<core::httpResponse> stubTransport::roundTrip(const core::httpRequest& req) {
  handler answer;
  std::size_t cutAfter = 0;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(req);
    cutAfter = cutAfter_;
    // Walking backwards lets a test override an earlier route by registering the same method and
    // path again.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if ((it->method == "*" || it->method == req.method) && it->path == req.url.path) {
        answer = it->answer;
        ++it->handle.used_->uses;
        break;
      }
    }
    if (!answer) answer = fallback_;
  }
  // The handler runs after the lock is released, so it may itself call requests() or on() without
  // deadlocking.
  auto resp = answer ? answer(req) : base::Result<core::httpResponse>(stubResponse(404));
  // A body a handler already marked broken is left as it is.
  if (resp.ok() && !resp->bodyErr && (req.bodySink || cutAfter < resp->body.size())) {
    deliverBody(req, cutAfter, *resp);
  }
  return resp;
}

std::vector<std::string> hintsOf(const base::Error& err) {
  const auto* cli = base::as<core::cliError>(err);
  // A cliError without hints gives an empty list, which stays distinct from the single "<plain:
  // ...>" entry.
  return cli ? cli->hints() : std::vector<std::string>{"<plain: " + err.message() + ">"};
}

std::string headerOf(const core::headerMap& header, const std::string& name) {
  auto it = header.find(name);
  // Of several values only the first is returned.
  return it == header.end() || it->second.empty() ? "" : it->second.front();
}

core::envLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    // An unset name and one set to "" look the same to the caller.
    return it == vars.end() ? std::string() : it->second;
  };
}

core::commandFactory groupOf(std::string use, std::vector<core::commandFactory> children) {
  return [use = std::move(use), children = std::move(children)](const core::commandEnv& env) {
    auto group = core::newGroupCommand(use, "");
    // The children are built anew on each call of the factory, with the env of that call.
    for (const auto& build : children) group->addCommand(build(env));
    return group;
  };
}

testApp::testApp(std::string stdinText) : in(std::move(stdinText)), dir("corvi-app") {
  // The lookup reads env when it is called, so variables set after construction are seen by later
  // lookups. It captures this, so the testApp must stay at its address while the app is in use.
  a = core::newApp(in, out, errOut, [this](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  // The CSRF transport stays: requests are recorded as the network would see them.
  a->httpClient.transport = std::make_shared<core::csrfTransport>(transport);
  root.configDir = dir / "cfg";
}

core::commandEnv testApp::commandEnv(std::string commandName) {
  // The result points at this object's app and root, so it must not outlive the testApp.
  return core::commandEnv{.a = a.get(), .root = &root, .ctx = base::Context::background(),
                          .commandName = std::move(commandName)};
}

base::Error testApp::run(const std::vector<std::string>& args) {
  // Without groups every line would end in "unknown command".
  if (groups.empty()) ADD_FAILURE() << "testApp::run without command groups: set testApp::groups";
  // Fresh options keep the flags of one run out of the next. Of the member root, only configDir
  // reaches the command line.
  core::rootOptions options;
  auto tree = core::newRootCommand(*a, options, [this](core::command& parent, const core::commandEnv& env) {
    for (const auto& build : groups) parent.addCommand(build(env));
  });
  std::vector<std::string> argv = args;
  // The flag goes in front of the test's own arguments; clearing root.configDir leaves it out.
  if (!root.configDir.empty()) argv.insert(argv.begin(), {"--config-dir", root.configDir});
  base::Error err = tree->execute(argv, base::Context::background());
  // As at the end of the program: what the output streams held back is written.
  a->flushOutput();
  return err;
}

}  // namespace corvi::testsupport
