/*
 * Tests the findings commands against a stubbed transport, from command line arguments to the
 * request sent and the text printed. The fixture supplies a token and a host, so each run gets
 * past session setup. The printer tests skip the commands and call printFindings on hand-made
 * lists. The remaining tests run whole commands and inspect the recorded requests, the output or
 * the type of the returned error.
 */
#include "cmd/corvi/diagnostics/findings.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

using testsupport::stubResponse;

struct findingsUnit : ::testing::Test {
  testsupport::testApp t;

  void SetUp() override {
    // Registers the findings group alone, with the token taken from the environment so that no
    // login is needed.
    t.groups = {newFindingsCommand};
    t.env["CORVI_TOKEN"] = "tok";
  }

  base::Error run(std::vector<std::string> args) {
    // The global host flag goes in front, so tests pass only the command and its own arguments.
    args.insert(args.begin(), {"--host", "https://corvane.test"});
    return t.run(args);
  }

  // Makes the output count as a terminal. With colour false, NO_COLOR selects the plain layout
  // although a terminal is still reported.
  void useTerminal(bool colour) {
    t.a->outIsTTY = [] { return true; };
    t.env["LANG"] = "C.UTF-8";
    if (!colour) t.env["NO_COLOR"] = "1";
  }
};

// One finding without an acknowledgement and one with it, to cover both branches of the printer.
// The second has no subject, which gives the bare "subject=:" in the expected text.
findingsListView sampleFindings() {
  findingsListView list;
  findingView open{"mail_queue", "fp-1", "open", "MAIL_STUCK", "high", "stuck", "", "job", "j1", "t1", std::nullopt};
  findingView acked{"mail_queue", "fp-2", "acknowledged", "MAIL_FAILED", "low", "failed", "", "", "", "t2",
                    findingAcknowledgedView{"known outage", "ops", "2026-01-02T03:04:05Z"}};
  list.Findings = std::vector<findingView>{open, acked};
  return list;
}

TEST_F(findingsUnit, PlainAndColouredLayouts) {
  printFindings(*t.a, sampleFindings());
  EXPECT_EQ(t.out.str(),
            "Operational findings\n"
            "fp-1 open high source=mail_queue code=MAIL_STUCK subject=job:j1\n"
            "fp-2 acknowledged low source=mail_queue code=MAIL_FAILED subject=:\n");

  // The first print ran without a terminal and gave the plain layout; the same list is now printed
  // in colour.
  t.out.clear();
  useTerminal(true);
  t.env["TERM"] = "xterm";
  printFindings(*t.a, sampleFindings());
  EXPECT_EQ(t.out.str(),
            "\x1b[1mOperational findings\x1b[0m\n"
            "  open fp-1 open\n"
            "    source=mail_queue code=MAIL_STUCK subject=job:j1\n"
            "  \x1b[33m~\x1b[0m fp-2 acknowledged\n"
            "    source=mail_queue code=MAIL_FAILED subject=:\n"
            "    acknowledged=2026-01-02T03:04:05Z reason=known outage\n");
}

// Escape, carriage return and bell each turn into U+FFFD, while the printable rest stays:
// "\x1b[2J" is shown as the replacement character followed by "[2J".
TEST_F(findingsUnit, ServerTextReachesATerminalWithoutControls) {
  findingsListView list;
  list.Findings = std::vector<findingView>{{"src", "fp\x1b[2J", "open", "C\r", "high", "", "", "t", "\x07id", "", {}}};
  useTerminal(false);
  printFindings(*t.a, list);
  EXPECT_EQ(t.out.str(), "Operational findings\nfp\uFFFD[2J open high source=src code=C\uFFFD subject=t:\uFFFDid\n");
}

TEST_F(findingsUnit, ListQueryCarriesOnlyNonBlankFilters) {
  struct testCase {
    std::vector<std::string> flags;
    std::string query;
  };
  // The cases cover the flag defaults, both filters blank, trimming with escaping, and one blank
  // filter next to a default.
  for (const auto& c : std::vector<testCase>{
           {{}, "source=mail_queue&status=all"},
           {{"--source", " ", "--status", ""}, ""},
           {{"--source", " web hooks ", "--status", "open&x"}, "source=web+hooks&status=open%26x"},
           {{"--source", ""}, "status=all"},
       }) {
    // Forgets earlier requests, so the count of 1 below refers to this case alone.
    t.transport->clearRequests();
    t.transport->on("GET", "/api/v1/operational-findings", stubResponse(200, R"({"data":{"findings":[]}})"));
    std::vector<std::string> args{"findings", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_FALSE(run(args)) << c.query;
    ASSERT_EQ(t.transport->requests().size(), 1u);
    EXPECT_EQ(t.transport->last().url.rawQuery, c.query);
  }
}

TEST_F(findingsUnit, ActionAnswersAndFailures) {
  const std::string path = "/api/v1/operational-findings/mail_queue/fp-1/acknowledge";
  struct testCase {
    core::httpResponse answer;
    std::string out;
    std::string error;
  };
  // A 200 with a blank body counts as success with an empty finding, so the line is "acknowledge:"
  // followed by two spaces. A 502 with an HTML page surfaces as a JSON decode error.
  for (const auto& c : std::vector<testCase>{
           {stubResponse(200, R"({"data":{"fingerprint":"fp-1","status":"acknowledged"}})"),
            "acknowledge: fp-1 acknowledged\n", ""},
           {stubResponse(200, "  \n"), "acknowledge:  \n", ""},
           {stubResponse(502, "<html>bad gateway</html>"), "", "invalid character '<' looking for beginning of value"},
       }) {
    t.out.clear();
    t.transport->on("POST", path, c.answer);
    // The stub listens on the path with plain fp-1, so this also shows that the fingerprint is
    // trimmed.
    base::Error err = run({"findings", "acknowledge", " fp-1 ", "--reason", "done"});
    EXPECT_EQ(t.out.str(), c.out);
    EXPECT_EQ(err.message(), c.error);
    // Holds for the 502 case too: its body could not be decoded, so no status error is made.
    EXPECT_EQ(base::as<core::httpStatusError>(err), nullptr);
  }

  // A status error keeps no meta block: no server error code travels with it.
  t.transport->on("POST", path,
                  stubResponse(403, R"({"meta":{"status":403,"errorCode":"forbidden"},"data":null})"));
  base::Error err = run({"findings", "acknowledge", "fp-1", "--reason", "done"});
  const auto* status = base::as<core::httpStatusError>(err);
  ASSERT_NE(status, nullptr) << err.message();
  EXPECT_EQ(status->StatusCode, 403);
  // The code is missing from the meta block but can still be read in the raw body, which the next
  // check confirms.
  EXPECT_EQ(status->Meta.ErrorCode, "");
  EXPECT_NE(status->Body.find("forbidden"), std::string::npos);
}

TEST_F(findingsUnit, DotSegmentsAreRefusedBeforeAnyRequest) {
  // " .. " becomes a dot segment only after trimming, so the check has to look at the finished
  // path. The second case puts the dot in the source instead of the fingerprint.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"findings", "reopen", " .. ", "--reason", "r"},
           {"findings", "acknowledge", "fp", "--source", ".", "--reason", "r"},
       }) {
    base::Error err = run(args);
    EXPECT_NE(err.message().find("segment, which would leave the resource it names"), std::string::npos)
        << err.message();
  }
  // Checked once after both runs: neither may have reached the transport.
  EXPECT_TRUE(t.transport->requests().empty());
}

}  // namespace
}  // namespace corvi::diagnostics
