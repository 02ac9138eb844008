/*
 * Runs real command lines against a stubbed server and looks at how the envelope's meta part comes
 * out with --json. Three commands are crossed with four forms of meta, which makes twelve runs,
 * each in its own test app with its own stub and output.
 */
#include <gtest/gtest.h>

#include "cmd/corvi/commands/tree.h"
#include "tests/support/test_app.h"

namespace corvi::commands {
namespace {

using testsupport::stubResponse;

// Envelopes that commands decode and write again with --json: a map the
// answer left out (or sent as null) is written as null, one it sent, even
// empty, as sent.
TEST(envelopeJSON, ValidationErrorsAreWrittenAsTheAnswerHadThem) {
  struct command {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    // Has to be in the shape the command decodes, an object or a list, or the run would fail
    // before it prints.
    std::string data;  // the answer's "data" member
  };
  const std::vector<command> commands{
      {{"sites", "files", "get", "s1", "x", "--json"},
       "GET",
       "/api/v1/cms/sites/s1/files/content",
       R"({"path":"x","content":"c"})"},
      {{"sites", "build", "s1", "--json"}, "POST", "/api/v1/cms/sites/s1/build", R"({"attemptId":"a"})"},
      {{"printing", "list", "formats", "--json"}, "GET", "/api/v1/print/formats", "[]"},
  };
  struct metaCase {
    std::string meta;
    // A fragment of the indented output. The last case ends after the comma behind "c", so it does
    // not depend on the members that follow.
    std::string want;
  };
  const std::vector<metaCase> metas{
      {R"({"status":200})", "\"validationErrors\": null"},
      {R"({"status":200,"validationErrors":null})", "\"validationErrors\": null"},
      {R"({"status":200,"validationErrors":{}})", "\"validationErrors\": {}"},
      {R"({"status":200,"validationErrors":{"n":{"code":"c"}}})",
       "\"validationErrors\": {\n      \"n\": {\n        \"code\": \"c\","},
  };
  for (const command& c : commands) {
    for (const metaCase& m : metas) {
      testsupport::testApp t;
      // Gives the app the program's full set of groups, so the words in `args` find their command.
      t.groups = commandGroups();
      t.env["CORVI_TOKEN"] = "tok";
      t.transport->on(c.method, c.path,
                      stubResponse(200, R"({"meta":)" + m.meta + R"(,"data":)" + c.data + "}", {{"Etag", {"v1"}}}));
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--host", "https://corvane.test"});
      base::Error err = t.run(args);
      // A failed run ends the whole test, as its output would say nothing about meta; a wrong
      // fragment below is only noted and the other pairs still run.
      ASSERT_FALSE(err) << c.args[0] << " " << c.args[1] << ": " << err.message();
      EXPECT_NE(t.out.str().find(m.want), std::string::npos)
          << c.args[0] << " " << c.args[1] << " with meta " << m.meta << ":\n"
          << t.out.str();
    }
  }
}

}  // namespace
}  // namespace corvi::commands
