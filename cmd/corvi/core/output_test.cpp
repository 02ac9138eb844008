#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_app.h"

namespace corvi::core {
namespace {

// What a writer that knows no styles receives of `text`: the bytes a
// terminal would get.
std::string bytesOf(const styledText& text) {
  base::StringWriter w;
  EXPECT_FALSE(writeStyled(w, text));
  return w.str();
}

struct outputFixture : ::testing::Test {
  testsupport::testApp t{"line one\nrest of body"};
  std::unique_ptr<app>& a = t.a;
  base::StringWriter& out = t.out;
  base::StringWriter& errOut = t.errOut;
  std::map<std::string, std::string, std::less<>>& vars = t.env;
};

TEST_F(outputFixture, ColourAndGlyphSwitches) {
  a->outIsTTY = [] { return true; };
  vars = {{"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"}};
  terminalUI ui = newOutputUI(*a);
  EXPECT_TRUE(ui.color);
  EXPECT_EQ(bytesOf(ui.successIcon()), "\x1b[32m✓\x1b[0m");

  a->outIsTTY = [] { return false; };
  ui = newOutputUI(*a);
  EXPECT_FALSE(ui.color);
  EXPECT_EQ(bytesOf(ui.successIcon()), "✓");

  struct localeCase {
    std::map<std::string, std::string> vars;
    bool utf8;
  };
  // Any of LC_ALL, LC_CTYPE, LANG that names UTF-8, whatever the others say.
  for (const auto& c : std::vector<localeCase>{{{{"LANG", "de_DE.utf8"}}, true},
                                               {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, true},
                                               {{{"LC_CTYPE", "POSIX"}, {"LANG", "C.UTF-8"}}, true},
                                               {{{"LC_ALL", "C"}, {"LC_CTYPE", "POSIX"}, {"LANG", "C"}}, false},
                                               {{{"LC_ALL", ""}, {"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}}, true},
                                               {{{"LC_CTYPE", "C"}}, false},
                                               {{}, false}}) {
    vars = {c.vars.begin(), c.vars.end()};
    EXPECT_EQ(localeSupportsUTF8(a.get()), c.utf8);
  }
  EXPECT_EQ(bytesOf(newOutputUI(*a).warningIcon()), "WARN");
}

TEST_F(outputFixture, SectionsPadLabelsByBytesAndSkipBlankValues) {
  terminalUI ui{&out, false, true};
  ui.printSection("Title", {{"Name", " padded "}, {"Blank", "   "}, {"Exactly14Bytes", "v"}, {"é", "x"}});
  EXPECT_EQ(out.str(),
            "Title\n"
            "  Name            padded \n"
            "  Exactly14Bytes v\n"
            "  é             x\n");
  out.clear();
  terminalUI coloured{&out, true, false};
  coloured.printSuccess("Done", {{"Key", "v"}});
  EXPECT_EQ(out.str(), "\x1b[32mOK\x1b[0m \x1b[1mDone\x1b[0m\n  \x1b[2mKey           \x1b[0m v\n");
}

TEST(DoctorStatusLabel, Table) {
  terminalUI plain{nullptr, false, false};
  terminalUI fancy{nullptr, true, true};
  EXPECT_EQ(bytesOf(doctorStatusLabel(plain, "ok")), "OK");
  EXPECT_EQ(bytesOf(doctorStatusLabel(fancy, "ok")), "\x1b[32m✓\x1b[0m");
  EXPECT_EQ(bytesOf(doctorStatusLabel(plain, "warn")), "WARN");
  EXPECT_EQ(bytesOf(doctorStatusLabel(fancy, "warn")), "\x1b[33m!\x1b[0m");
  EXPECT_EQ(bytesOf(doctorStatusLabel(fancy, "fail")), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(bytesOf(doctorStatusLabel(plain, "acknowledged")), "~");
  EXPECT_EQ(bytesOf(doctorStatusLabel(fancy, "OK")), "OK");
  EXPECT_EQ(bytesOf(doctorStatusLabel(fancy, "pending")), "pending");
}

TEST(ValidateExpectedTenant, Table) {
  struct testCase {
    const char* expected;
    const char* actual;
    const char* error;
  };
  for (const auto& c : std::vector<testCase>{
           {"", "t1", ""},
           {"  ", "", ""},
           {" t1 ", "t1 ", ""},
           {"t1", " ", "tenant t1 requested but profile has no active tenant metadata; login with --tenant-id"},
           {"ABC", "abc", "profile active tenant mismatch: expected ABC, got abc"},
       }) {
    EXPECT_EQ(validateExpectedTenant(c.expected, c.actual).message(), c.error) << c.expected;
  }
}

TEST(TerminalSafeText, ReplacesControlsAndStrayBytesOnly) {
  struct testCase {
    std::string text;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {"plain text\twith tab\nand line", "plain text\twith tab\nand line"},
           {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
           {"cr\rback\bdel\x7f", "cr?back?del?"},
           {"c1 \xc2\x9b csi, \xc2\x85 nel", "c1 ? csi, ? nel"},
           {"stray \x9b byte, cut \xe2\x9c", "stray ? byte, cut ??"},
           {"kept: é ✓ \xc2\xa0 \U0001F600", "kept: é ✓ \xc2\xa0 \U0001F600"},
           {std::string("nul\0", 4), "nul?"},
           {"bidi \u202A\u202B\u202C\u202D\u202E|\u2066\u2067\u2068\u2069.", "bidi ?????|????."},
           {"marks kept: \u200F\u2029\u202F\u2065\u206A", "marks kept: \u200F\u2029\u202F\u2065\u206A"},
       }) {
    EXPECT_EQ(terminalSafeText(c.text, true), base::replaceAll(c.want, "?", "\uFFFD")) << c.text;
  }
}

// Under a locale that is not UTF-8 every character past ASCII is replaced,
// one "?" each, so that no byte 0x80-0x9F (a C1 control to an 8-bit
// terminal, as the second byte of U+015B is) reaches it.
TEST(TerminalSafeText, ReplacesAllButASCIIUnderAnotherLocale) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u015B[2J clears an 8-bit screen", "?[2J clears an 8-bit screen"},
      {"caf\u00e9 \u2713 \U0001F600, stray \x9b, c1 \xc2\x9b", "caf? ? ?, stray ?, c1 ?"},
      {"plain\ttext\n", "plain\ttext\n"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(terminalSafeText(text, false), want) << text;
}

TEST_F(outputFixture, ServerTextIsCleanedOnlyOnATerminal) {
  const std::string text = "a\x1b[31mb";
  const struct {
    bool terminal;
    std::map<std::string, std::string, std::less<>> vars;
    std::string want;
  } cases[] = {
      {false, {}, text},
      // Colour off is no reason to let a server's sequences through.
      {true, {{"NO_COLOR", "1"}, {"LANG", "C.UTF-8"}}, "a\uFFFD[31mb"},
      {true, {}, "a?[31mb"},
  };
  for (const auto& c : cases) {
    a->outIsTTY = [&c] { return c.terminal; };
    vars = c.vars;
    out.clear();
    ASSERT_FALSE(a->out->write(text));
    EXPECT_EQ(out.str(), c.want);
  }
}

// The app's output streams: on a terminal, what a printer passes on has its
// control characters replaced, our own style sequences among them, whether
// it arrives in one write or in pieces; elsewhere, and on the protocol
// stream, every byte passes.
TEST_F(outputFixture, OutputStreamsMakeTextSafeOnATerminal) {
  struct testCase {
    std::vector<std::string> writes;
    std::string onTerminal;
  };
  std::vector<testCase> cases{
      {{"title \x1b]0;pwned\x07!"}, "title ?]0;pwned?!"},
      {{"\x1b[2J\x1b[Hcleared"}, "?[2J?[Hcleared"},
      {{"\x1b]52;c;cHduZWQ=\x07"}, "?]52;c;cHduZWQ=?"},
      {{"c1 \xc2\x9b" "31m, stray \x9b, del \x7f"}, "c1 ?31m, stray ?, del ?"},
      {{"cr\rnul", std::string("\0\b", 2), "\ttab\n"}, "cr?nul??\ttab\n"},
      {{"\x1b[31;1mnot ours\x1b[0m \x1b[1"}, "?[31;1mnot ours?[0m ?[1"},
      {{"split \x1b[3", "2mgreen\x1b", "[", "0m"}, "split ?[32mgreen?[0m"},
      {{"\x1b[3", "9m"}, "?[39m"},
      {{"caf\xc3", "\xa9 \xe2", "\x9c", "\x93 \xf0\x9f\x98", "\x80"}, "caf? ? ?"},
      {{"\xe2\x9c", "x"}, "??x"},
      {{"cut at the end \xe2\x9c"}, "cut at the end ??"},
      {{"abc\u202Efdp.exe \u2066x\u2069"}, "abc?fdp.exe ?x?"},
      {{"rtl \xe2\x80", "\xae" "evil"}, "rtl ?evil"},
      {{"isolate \xe2", "\x81", "\xa7x"}, "isolate ?x"},
      {{"\u202Fnarrow \u2069", "\u206Aend"}, "?narrow ??end"},
  };
  // Each of our own sequences, sent by a server as data, whole and split.
  for (textStyle style : {styleBold, styleDim, styleRed, styleGreen, styleYellow, styleCyan, styleReset}) {
    const std::string sequence(styleSequence(style));
    cases.push_back({{"[" + sequence + "]"}, "[?" + sequence.substr(1) + "]"});
    cases.push_back({{"[" + sequence.substr(0, 3), sequence.substr(3) + "]"}, "[?" + sequence.substr(1) + "]"});
  }
  for (const auto& c : cases) {
    std::string whole;
    for (const auto& w : c.writes) whole += w;
    a->outIsTTY = [] { return false; };
    out.clear();
    for (const auto& w : c.writes) ASSERT_FALSE(a->out->write(w));
    EXPECT_EQ(out.str(), whole) << "no terminal: " << whole;

    a->outIsTTY = [] { return true; };
    out.clear();
    for (const auto& w : c.writes) ASSERT_FALSE(a->out->write(w));
    a->flushOutput();
    EXPECT_EQ(out.str(), c.onTerminal) << "in pieces: " << whole;
    out.clear();
    ASSERT_FALSE(a->out->write(whole));
    a->flushOutput();
    EXPECT_EQ(out.str(), c.onTerminal) << "whole: " << whole;
    out.clear();
    ASSERT_FALSE(a->protocolOut->write(whole));
    EXPECT_EQ(out.str(), whole) << "protocol: " << whole;
  }

  // Standard error alike, with U+FFFD where the locale is UTF-8.
  a->errIsTTY = [] { return true; };
  vars = {{"LANG", "C.UTF-8"}};
  ASSERT_FALSE(a->errOut->write("warning: \x1b]0;pwned\x07 \x1b[2m\u202E\n"));
  EXPECT_EQ(errOut.str(), "warning: \uFFFD]0;pwned\uFFFD \uFFFD[2m\uFFFD\n");
  errOut.clear();
  for (const char* piece : {"caf\xc3", "\xa9 \xe2", "\x9c", "\x93 \xf0\x9f\x98", "\x80\n"}) {
    ASSERT_FALSE(a->errOut->write(piece));
  }
  EXPECT_EQ(errOut.str(), "café ✓ \U0001F600\n");

  base::FdWriter onFd(7);
  EXPECT_EQ(terminalSafeWriter(onFd, nullptr, nullptr).fd(), 7);
}

// An empty write (a view with no data at all) on a terminal writes nothing
// and keeps a held character's start for the write that completes it.
TEST_F(outputFixture, EmptyWriteOnATerminalKeepsWhatIsHeld) {
  a->outIsTTY = [] { return true; };
  out.clear();
  ASSERT_FALSE(a->out->write(std::string_view()));
  ASSERT_FALSE(a->out->write("caf\xc3"));
  ASSERT_FALSE(a->out->write(std::string_view()));
  ASSERT_FALSE(a->out->write("\xa9!"));
  a->flushOutput();
  EXPECT_EQ(out.str(), "caf?!");
}

// Our styles reach a terminal through the style call alone, and nothing
// else does: they pass where the end is a terminal and are left out where
// it is not, while the text around them keeps the stream's rule.
TEST_F(outputFixture, StylesPassThroughTheirOwnCall) {
  styledText text = "[" + terminalUI{nullptr, true}.paint(styleDim, "dim \x1b[1m") + "]";
  text.append(styleBold).append("x").append(styleReset);
  struct testCase {
    bool terminal;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {true, "[\x1b[2mdim ?[1m\x1b[0m]\x1b[1mx\x1b[0m"},
           {false, "[dim \x1b[1m]x"},
       }) {
    a->outIsTTY = [&c] { return c.terminal; };
    out.clear();
    ASSERT_FALSE(writeStyled(*a->out, text));
    a->flushOutput();
    EXPECT_EQ(out.str(), c.want) << c.terminal;
  }

  // A style cuts off a character that a write left incomplete: it never
  // completes, and the style itself passes whole.
  a->outIsTTY = [] { return true; };
  out.clear();
  ASSERT_FALSE(a->out->write("caf\xc3"));
  ASSERT_FALSE(a->out->writeStyle(styleSequence(styleGreen)));
  ASSERT_FALSE(a->out->write("\xa9"));
  a->flushOutput();
  EXPECT_EQ(out.str(), "caf?\x1b[32m?");

  // A printer's section: our styles pass, the server's lookalike does not.
  out.clear();
  terminalUI ui{a->out, true, false, true};
  ui.printSection("Build", {{"Status", ui.paint(styleGreen, "ok")}, {"Detail", "\x1b[2mnot ours"}});
  EXPECT_EQ(out.str(),
            "\x1b[1mBuild\x1b[0m\n"
            "  \x1b[2mStatus        \x1b[0m \x1b[32mok\x1b[0m\n"
            "  \x1b[2mDetail        \x1b[0m ?[2mnot ours\n");
}

// Styled text keeps styles and characters apart through joins and trims,
// as the flat string it replaces would have printed.
TEST(StyledText, JoinsAndTrimsAsTheFlatTextWould) {
  terminalUI colour{nullptr, true};
  terminalUI plain{nullptr, false};
  EXPECT_TRUE(colour.paint(styleBold, "").empty());
  EXPECT_EQ(bytesOf(colour.paint(styleBold, "a " + colour.paint(styleCyan, "b"))),
            "\x1b[1ma \x1b[36mb\x1b[0m\x1b[0m");
  EXPECT_EQ(bytesOf(plain.paint(styleBold, "a " + plain.paint(styleCyan, "b"))), "a b");

  struct testCase {
    styledText text;
    std::string trimmed;
    bool blank;
  };
  for (const auto& c : std::vector<testCase>{
           {"  a b \n", "a b", false},
           {" \t ", "", true},
           {"", "", true},
           {"  " + colour.paint(styleDim, " d ") + "  ", "\x1b[2m d \x1b[0m", false},
           {" x " + colour.paint(styleDim, "") + " y ", "x  y", false},
           {" \u00A0é " + colour.paint(styleRed, "r") + " é\u2003", "é \x1b[31mr\x1b[0m é", false},
       }) {
    EXPECT_EQ(bytesOf(c.text.trimmed()), c.trimmed) << bytesOf(c.text);
    EXPECT_EQ(c.text.blank(), c.blank) << bytesOf(c.text);
    EXPECT_EQ(bytesOf(c.text.trimmed()), base::trimSpace(bytesOf(c.text)));
  }
}

TEST(ParseHeaders, CanonicalNamesKeepEveryValueInOrder) {
  auto headers = parseHeaders({"x-trace-id: a", "X-TRACE-ID:b ", "accept:", "Weird Name: v"});
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ((*headers)["X-Trace-Id"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*headers)["Accept"], (std::vector<std::string>{""}));
  EXPECT_EQ((*headers)["Weird Name"], (std::vector<std::string>{"v"}));

  for (const char* bad : {"no colon", " : value"}) {
    auto failed = parseHeaders({"Good: 1", bad});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.err().message(), std::string("invalid header \"") + bad + "\"; expected 'Name: value'");
  }
}

TEST_F(outputFixture, HelpersForDefaultsAndPlainLines) {
  EXPECT_EQ(firstNonEmpty(" ", "  padded  ", "x"), "padded");
  EXPECT_EQ(firstNonEmpty("", " "), "");
  printIfSet(out, "Host", " h ");
  printIfSet(out, "Skip", "  ");
  EXPECT_EQ(out.str(), "Host:  h \n");
}

TEST_F(outputFixture, BodyFromStdinMissesWhatAPromptReadAhead) {
  auto line = a->promptReader->readLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->text, "line one\n");
  auto body = readBodyFile(*a, "-", maxTextBodyBytes);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "");  // the prompt's buffer took the rest
}

// A body is read up to its bound and no further: from a file, a device or
// standard input alike; other failures are the file's own errors.
TEST(ReadBodyFile, ReadsUpToTheBound) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "body", "12345");
  struct testCase {
    std::string path;
    std::string stdinText;
    std::size_t bound;
    std::string want;  // the body, or the error's text
    bool ok;
  };
  for (const auto& c : std::vector<testCase>{
           {dir / "body", "", 5, "12345", true},
           {dir / "body", "", 4, "request body from " + (dir / "body") + " exceeds the limit of 4 bytes", false},
           {"-", "12345", 5, "12345", true},
           {"-", "12345", 4, "request body from standard input exceeds the limit of 4 bytes", false},
           {"/dev/zero", "", std::size_t{1} << 20, "request body from /dev/zero exceeds the limit of 1 MiB", false},
           {dir / "none", "", 5, "open " + (dir / "none") + ": no such file or directory", false},
           {dir.path(), "", 5, "read " + dir.path() + ": is a directory", false},
       }) {
    testsupport::testApp t(c.stdinText);
    auto got = readBodyFile(*t.a, c.path, c.bound);
    ASSERT_EQ(got.ok(), c.ok) << c.path << " " << c.bound;
    EXPECT_EQ(c.ok ? *got : got.err().message(), c.want) << c.path << " " << c.bound;
  }
}

TEST(WriteJSON, SortedKeysEscapedAndIndented) {
  base::StringWriter w;
  base::json::Value v = {{"b", 1}, {"a", "<x>"}};
  ASSERT_FALSE(writeJSON(w, v));
  EXPECT_EQ(w.str(), "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1\n}\n");
}

TEST_F(outputFixture, PromptsRefuseWithoutATerminal) {
  a->isTTY = [] { return false; };
  auto email = a->promptLine("Email");
  ASSERT_FALSE(email.ok());
  EXPECT_EQ(email.err().message(), "Email required; run interactively or provide a scriptable flag");
  auto password = a->promptSecret("Password");
  EXPECT_EQ(password.err().message(), "Password required; run interactively or use --password-stdin");
  EXPECT_EQ(errOut.str(), "");

  a->isTTY = [] { return true; };
  auto secret = a->promptSecret("Password");
  EXPECT_EQ(secret.err().message(), "Password requires a terminal");
}

TEST_F(outputFixture, PromptLineAtEndOfInput) {
  a->isTTY = [] { return true; };
  ASSERT_EQ(*a->promptLine("Email"), "line one");
  ASSERT_EQ(*a->promptLine("Tenant"), "rest of body");
  auto empty = a->promptLine("Site");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(errOut.str(), "Email: Tenant: Site: ");
}

TEST_F(outputFixture, ConfigDirectoryChoice) {
  a->configDir = " spaced ";
  EXPECT_EQ(*a->effectiveConfigDir(), " spaced ");
  a->configDir = "  ";
  vars = {{"CORVI_CONFIG_DIR", "  /tmp/x  "}};
  EXPECT_EQ(*a->effectiveConfigDir(), "/tmp/x");
}

}  // namespace
}  // namespace corvi::core
