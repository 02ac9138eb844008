/*
 * Checks how errors become exit codes and printed lines. The first tests pass bare and wrapped
 * errors to the chain lookups and try the line-break check. The fixture tests then render errors
 * through a test app whose terminal flag and environment can be set per test. formatCLIError takes
 * no app and gives the plain form to compare with formatCLIErrorFor, whose colours and byte
 * replacement depend on the app.
 */
#include "cmd/corvi/core/errors.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/errorlines.h"
#include "tests/support/test_app.h"

namespace corvi::core {
namespace {

// An error type of the test's own that offers a code through exitCode(), so the lookup must go by
// that virtual call and not by the type exitCodeError.
class childExit final : public base::ErrorNode {
 public:
  explicit childExit(int status) : status_(status) {}
  std::string message() const override { return "exit status"; }
  std::optional<int> exitCode() const override { return status_; }

 private:
  int status_;
};

TEST(ExitCodeForError, FindsTheFirstCodeInTheChain) {
  struct testCase {
    const char* name;
    base::Error err;
    int code;
    bool silent;
  };
  base::Error plain = base::newError("boom");
  // An HTTP status is no exit code, so 500 gives 1. Wrapping with %w keeps the inner code
  // reachable: 3 and 4 come out from under the outer text, and a child's -1 becomes 255.
  std::vector<testCase> cases = {
      {"plain error", plain, 1, false},
      {"cliError", newCLIError("m", {"h"}), 1, false},
      {"http status error", newHTTPStatusError(500, {}, ""), 1, false},
      {"exit code 2 silent", newExitCodeError(2, plain, true), 2, true},
      {"exit code 0 means 1", newExitCodeError(0, base::Error()), 1, false},
      {"wrapped exit code 3", base::errorf("outer: %w", newExitCodeError(3, plain)), 3, false},
      {"child exit status", base::errorf("open browser: %w", base::makeError<childExit>(4)), 4, false},
      {"child killed by signal", base::errorf("x: %w", base::makeError<childExit>(-1)), 255, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitCodeForError(c.err), c.code) << c.name;
    EXPECT_EQ(isSilentExit(c.err), c.silent) << c.name;
  }
}

// Only the three raw bytes are refused: tabs, DEL, non-ASCII bytes and percent-escaped line ends
// pass.
TEST(RefuseLineBreaks, OnlyCRLFAndNUL) {
  using namespace std::string_literals;
  for (const std::string& value : {""s, "a b\t%0D%0A"s, "é\x7f"s}) {
    EXPECT_FALSE(refuseLineBreaks("--x", value)) << value;
  }
  // The s suffix keeps the NUL and what follows it in the last value; read as a plain C string it
  // would end after the first letter.
  for (const std::string& value : {"a\rb"s, "a\n"s, "\r\nX: y"s, "a\0b"s}) {
    base::Error err = refuseLineBreaks("--x", value);
    EXPECT_EQ(err.message(), "--x must not contain CR, LF or NUL characters");
    EXPECT_NE(base::as<cliError>(err), nullptr);
  }
}

// The text shows the raw code 0, although ExitCode() turns it into 1. With a wrapped error, the
// inner text stands alone and the code is left out.
TEST(ExitCodeError, TextWithoutWrappedError) {
  EXPECT_EQ(newExitCodeError(0, base::Error()).message(), "command exited with code 0");
  EXPECT_EQ(newExitCodeError(7, base::newError("inner")).message(), "inner");
}

// The two references bind to members of t, so t must stay declared before them.
struct renderFixture : ::testing::Test {
  testsupport::testApp t;
  std::unique_ptr<app>& a = t.a;
  std::map<std::string, std::string, std::less<>>& vars = t.env;
  void onTerminal(bool tty) {
    a->errIsTTY = [tty] { return tty; };
  }
};

TEST_F(renderFixture, PlainAndColouredRendering) {
  base::Error err = newCLIError("bad thing", {"first", "second"});
  onTerminal(false);
  EXPECT_EQ(formatCLIErrorFor(a.get(), err), "fatal: bad thing\nhint: first\nhint: second");
  EXPECT_EQ(formatCLIError(err), "fatal: bad thing\nhint: first\nhint: second");

  onTerminal(true);
  EXPECT_EQ(formatCLIErrorFor(a.get(), err),
            "\x1b[31mfatal:\x1b[0m bad thing\n\x1b[33mhint:\x1b[0m first\n\x1b[33mhint:\x1b[0m second");

  // Blanks around the TERM value and its letter case do not count, so " DUMB " turns colour off
  // even on a terminal.
  for (const char* term : {"dumb", " DUMB ", "Dumb"}) {
    vars = {{"TERM", term}};
    EXPECT_EQ(formatCLIErrorFor(a.get(), err), "fatal: bad thing\nhint: first\nhint: second") << term;
  }
  // The assignment replaces the whole map, so TERM is gone and NO_COLOR alone must turn the
  // colours off.
  vars = {{"NO_COLOR", "1"}};
  EXPECT_EQ(formatCLIErrorFor(a.get(), err), "fatal: bad thing\nhint: first\nhint: second");
}

// The text and hint come from the status 403 found in the chain; the wrapping words "fetch sites"
// do not show.
TEST_F(renderFixture, HTTPStatusErrorUsesTheDefaultMapping) {
  base::Error err = base::errorf("fetch sites: %w", newHTTPStatusError(403, {}, ""));
  EXPECT_EQ(formatCLIErrorFor(a.get(), err),
            "fatal: API request is not allowed for the selected session\n"
            "hint: use a profile with the required permissions for this operation");
  EXPECT_EQ(formatCLIError(err), formatCLIErrorFor(a.get(), err));
}

// Messages and hints carry server text (reason codes, error codes): on a
// terminal its control bytes are replaced, elsewhere it stays byte for byte.
TEST_F(renderFixture, ServerTextInErrorLinesCannotDriveTheTerminal) {
  // Holds four control bytes: ESC, BEL, ESC and CR. On a terminal each becomes one question mark,
  // while the printable rest of the sequences stays.
  const std::string hostile = "x\x1b]0;owned\x07\x1b[2J\rover";
  responseMeta meta;
  meta.ErrorCode = hostile;
  struct testCase {
    std::string name;
    base::Error err;
    std::string plain;
    std::string safe;
  };
  const testCase cases[] = {
      {"message", newCLIError("login blocked: " + hostile), "fatal: login blocked: " + hostile,
       "fatal: login blocked: x?]0;owned?" "?[2J?over"},
      {"hint", newHTTPStatusError(500, meta, ""),
       "fatal: API request request did not complete\nhint: server returned HTTP status 500\nhint: server error code: " +
           hostile,
       "fatal: API request request did not complete\nhint: server returned HTTP status 500\nhint: server error code: "
       "x?]0;owned?" "?[2J?over"},
      {"plain error", base::newError(hostile), "fatal: " + hostile, "fatal: x?]0;owned?" "?[2J?over"},
  };
  // With colour off, the plain and safe texts differ only in the replaced bytes.
  vars = {{"NO_COLOR", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onTerminal(false);
    EXPECT_EQ(formatCLIErrorFor(a.get(), c.err), c.plain);
    onTerminal(true);
    EXPECT_EQ(formatCLIErrorFor(a.get(), c.err), c.safe);
  }
}

TEST_F(renderFixture, BlankMessagesFallBackToTheErrorText) {
  EXPECT_EQ(formatCLIErrorFor(a.get(), base::newError("plain")), "fatal: plain");
  // A message of two blanks is printed as it stands after the prefix, and its hint is dropped.
  EXPECT_EQ(formatCLIErrorFor(a.get(), newCLIError("  ", {"ignored"})), "fatal:   ");
  EXPECT_EQ(formatCLIErrorFor(a.get(), newExitCodeError(3, newCLIError("m", {"h"}))), "fatal: m\nhint: h");
}

}  // namespace
}  // namespace corvi::core
