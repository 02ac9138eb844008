// In-process tests of commands: an app over string streams and an
// environment map, with a recording stub transport in place of the network.
//
//   testApp t;                                        // empty environment, temp config dir
//   t.groups = {[](const core::commandEnv& e) { return sites::newSitesCommand(e); }};  // what the lines run
//   t.env["CORVI_TOKEN"] = "tok";
//   t.transport->on("GET", "/api/v1/cms/sites/s1/releases", stubResponse(200, R"({"data":{"releases":["1.0.0"]}})"));
//   base::Error err = t.run({"sites", "releases", "list", "s1", "--host", "https://corvane.test"});
//   EXPECT_EQ(t.out.str(), "1.0.0\n");
//   EXPECT_EQ(t.transport->requests().at(0).method, "GET");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/root.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {

// An answer with the status line Go would give ("404 Not Found").
core::httpResponse stubResponse(int status, std::string body = "", core::headerMap header = {});

// Answers by method and URL path (query ignored); method "*" matches any.
// The route registered last wins; unmatched requests get 404. Every request
// is recorded as sent. A request with a bodySink gets its answer's body as
// the curl transport hands it over: the head to the sink, then the body in
// pieces to the writer it chose (or into `body` when it chose none).
//
// A registered answer that no request used fails the test when the
// transport goes away: a test that expects a request it never sees proves
// less than it claims. An answer shared by the rows of a table, which some
// rows do not reach, is marked `.optional()`.
class stubTransport final : public core::roundTripper {
 public:
  using handler = std::function<base::Result<core::httpResponse>(const core::httpRequest&)>;

  // What `on` registered.
  class route {
   public:
    // No request needs to use this answer.
    void optional() { used_->optional = true; }

   private:
    friend class stubTransport;
    struct usage {
      std::size_t uses = 0;
      bool optional = false;
    };
    std::shared_ptr<usage> used_ = std::make_shared<usage>();
  };

  stubTransport() = default;
  stubTransport(const stubTransport&) = delete;
  stubTransport& operator=(const stubTransport&) = delete;
  ~stubTransport() override;

  route on(std::string method, std::string path, handler answer,
           std::source_location where = std::source_location::current());
  route on(std::string method, std::string path, core::httpResponse answer,
           std::source_location where = std::source_location::current());
  // One answer per call, in order; the last repeats.
  route onSequence(std::string method, std::string path, std::vector<core::httpResponse> answers,
                   std::source_location where = std::source_location::current());
  // For requests no route matches (default: 404).
  void setFallback(handler answer);
  void setFallback(core::httpResponse answer);
  // Every later body breaks off after `bytes` with "unexpected EOF", as a
  // dropped connection leaves it.
  void cutBodiesAfter(std::size_t bytes);

  std::vector<core::httpRequest> requests() const;
  // "METHOD path" of each request, for compact assertions.
  std::vector<std::string> calls() const;
  const core::httpRequest& last() const;
  // Forgets the requests so far; the routes stay.
  void clearRequests();

  base::Result<core::httpResponse> roundTrip(const core::httpRequest& req) override;

 private:
  struct entry {
    std::string method;
    std::string path;
    handler answer;
    route handle;
    std::source_location where;
  };
  mutable std::mutex mu_;
  std::vector<entry> routes_;
  handler fallback_;
  std::vector<core::httpRequest> seen_;
  std::size_t cutAfter_ = std::string::npos;
};

// The hints of a cliError; for any other error one entry "<plain: MESSAGE>",
// so a table can tell the two apart.
std::vector<std::string> hintsOf(const base::Error& err);

// The value of header `name` of a request or answer ("" when absent).
std::string headerOf(const core::headerMap& header, const std::string& name);

// An environment of exactly `vars`, for code that takes a lookup directly.
core::envLookup envOf(std::map<std::string, std::string> vars);

// A plain group `use` holding only `children`: a test runs some commands of
// a group (`sites files`), or those the program plugs into another family's
// group (`sites package`), without building or linking the rest.
core::commandFactory groupOf(std::string use, std::vector<core::commandFactory> children);

class testApp {
 public:
  explicit testApp(std::string stdinText = "");

  base::StringReader in;
  base::StringWriter out;
  base::StringWriter errOut;
  // Exactly the app's environment: nothing of the real process leaks in.
  std::map<std::string, std::string, std::less<>> env;
  std::shared_ptr<stubTransport> transport = std::make_shared<stubTransport>();
  std::unique_ptr<core::app> a;
  TempDir dir;
  // Global options with the config directory under `dir`.
  core::rootOptions root;

  // The command groups `run` puts on its root, as the program registers
  // them: those the test's lines walk into, or `commands::commandGroups()`
  // for the whole program.
  std::vector<core::commandFactory> groups;

  std::string configDir() const { return root.configDir; }
  // What a run function gets: this app, `root` and a background context.
  core::commandEnv commandEnv(std::string commandName = "");
  // Runs a command line through a fresh root with `groups`, as the program
  // does; the global flags of the line apply to that run only.
  base::Error run(const std::vector<std::string>& args);
};

}  // namespace corvi::testsupport
