// `corvi skills`: the built binary lists and prints the built-in runbooks
// without configuration, session or network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs the `skills` commands and compares what they print, largely to the byte: the id list, both
// forms of `show`, and the refusals. linesOf() cuts the list output into ids and reports a missing
// final newline by itself. expectNoSideEffects() comes last in a test, because it looks at what
// the runs before it left in the request log and the configuration. A test that writes a
// configuration of its own checks the request log directly instead.
struct skillsCommandTest : corviProcessTest {
  // Nothing of a session may be needed or touched.
  void expectNoSideEffects() {
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(readConfig().has_value());
  }
};

// Text after the last newline is not returned but fails the check at the end. For "a\nb\n" `start`
// moves 0, 2, 4 and ends at the size; for "a\nb" it stops at 2 of 3 and the result holds just "a".
// The check is an EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a newline";
  return lines;
}

TEST_F(skillsCommandTest, ListPrintsEveryIdInTableOrder) {
  RunResult r = run({"skills", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> ids = linesOf(r.out);
  // The assertion stops the test before the fixed positions below are read. Adding or removing a
  // runbook changes this count, and may shift the positions 1 and 18.
  ASSERT_EQ(ids.size(), 23u) << r.out;
  EXPECT_EQ(ids.front(), "commerce-shipping");
  EXPECT_EQ(ids[1], "deployment");
  EXPECT_EQ(ids[18], "sites");
  EXPECT_EQ(ids.back(), "warehouse-management");
  // A line holds the bare id, with no title or description after it, so scripts can use it as it
  // is.
  for (const std::string& id : ids) EXPECT_EQ(id.find(' '), std::string::npos) << id;
  expectNoSideEffects();
}

// No profile, token or readable configuration is needed.
TEST_F(skillsCommandTest, WorksWithABrokenConfiguration) {
  writeConfig("{ not json");
  RunResult list = run({"skills", "list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(linesOf(list.out).size(), 23u);
  RunResult show = run({"skills", "show", "commerce-shipping"});
  EXPECT_EQ(show.exitCode, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("# Corvane Commerce Shipping Workflow\n\n")) << show.out.substr(0, 80);
  // The configuration half of expectNoSideEffects() does not fit here, since this test wrote a
  // file itself.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(skillsCommandTest, GroupWithoutSubcommandPrintsItsHelp) {
  RunResult r = run({"skills"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Show agent-oriented corvi workflow instructions"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("List available agent skills"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Show an agent skill"), std::string::npos) << r.out;
}

// Markdown is the stored text byte for byte; JSON is the same record on one
// compact line, keys in record order, HTML-safe.
TEST_F(skillsCommandTest, ShowPrintsTheStoredTextInBothForms) {
  // The loop variable is a std::string, not a char pointer, because the JSON prefix below is
  // joined with `+`.
  for (const std::string id : {"sites", "deployment", "warehouse-management"}) {
    SCOPED_TRACE(id);
    RunResult markdown = run({"skills", "show", id});
    ASSERT_EQ(markdown.exitCode, 0) << markdown.err;
    RunResult explicitMarkdown = run({"skills", "show", id, "--format", "markdown"});
    // Leaving out --format means markdown.
    EXPECT_EQ(explicitMarkdown.out, markdown.out);
    // Together these two lines require exactly one newline at the end.
    EXPECT_TRUE(markdown.out.ends_with("\n"));
    EXPECT_FALSE(markdown.out.ends_with("\n\n"));

    RunResult json = run({"skills", "show", id, "--format", "json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.err, "");
    ASSERT_TRUE(json.out.ends_with("\n"));
    // The first newline is also the last character, so the line breaks inside the content must be
    // escaped.
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "not one line";
    EXPECT_TRUE(json.out.starts_with("{\"id\":\"" + id + "\",\"title\":\"")) << json.out.substr(0, 80);
    EXPECT_NE(json.out.find("\",\"content\":\"# "), std::string::npos);
    EXPECT_EQ(json.out.find('<'), std::string::npos) << "\"<\" is written as \\u003c";
    EXPECT_EQ(json.out.find('>'), std::string::npos);
    EXPECT_EQ(json.out.find('&'), std::string::npos);
    nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc["id"], id);
    EXPECT_EQ(doc["content"].get<std::string>(), markdown.out);
  }
  // This is the other half of the "<" checks above: the `sites` text does contain "<tenant>", so
  // its absence in raw form comes from escaping.
  RunResult sites = run({"skills", "show", "sites", "--format", "json"});
  EXPECT_NE(sites.out.find("\\u003ctenant\\u003e"), std::string::npos);

  RunResult deployment = run({"skills", "show", "deployment", "--format", "json"});
  nlohmann::json doc = nlohmann::json::parse(deployment.out);
  // The title is a field of its own and not taken from the text: it differs from the heading
  // checked next.
  EXPECT_EQ(doc["title"], "Corvane Installation and Update Workflow");
  EXPECT_TRUE(doc["content"].get<std::string>().starts_with("# Corvane Installation and Release Change Workflow\n"));
  expectNoSideEffects();
}

TEST_F(skillsCommandTest, ShowRefusesUnknownSkillsAndFormats) {
  const std::string unknownSkill =
      "fatal: unknown skill\nhint: run `corvi skills list` to see available skills\n";
  const std::string unknownFormat =
      "fatal: unsupported skill output format\nhint: use --format markdown or --format json\n";
  struct tc {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty --format is refused too; it does not fall back to markdown as a missing flag does.
  const std::vector<tc> cases{
      {{"skills", "show", " sites"}, unknownSkill},  // ids are not trimmed
      {{"skills", "show", "Sites"}, unknownSkill},   // nor case-folded
      {{"skills", "show", "nothing", "--format", "xml"}, unknownSkill},  // the id is checked first
      {{"skills", "show", "sites", "--format", "JSON"}, unknownFormat},
      {{"skills", "show", "sites", "--format", " json"}, unknownFormat},
      {{"skills", "show", "sites", "--format", ""}, unknownFormat},
  };
  for (const tc& c : cases) {
    // Rows without --format have three arguments, so args[4] may be read only after the size
    // check.
    SCOPED_TRACE(c.args[2] + " " + (c.args.size() > 4 ? c.args[4] : ""));
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  expectNoSideEffects();
}

TEST_F(skillsCommandTest, ArgumentCountsAreCheckedByTheParser) {
  struct tc {
    std::vector<std::string> args;
    std::string message;
  };
  // `list` takes no arguments, and a surplus one is reported as an unknown command under the full
  // command path, not as a wrong count.
  const std::vector<tc> cases{
      {{"skills", "show"}, "accepts 1 arg(s), received 0"},
      {{"skills", "show", "sites", "mail"}, "accepts 1 arg(s), received 2"},
      {{"skills", "list", "extra"}, "unknown command \"extra\" for \"corvi skills list\""},
      {{"skills", "lists"}, "unknown command \"lists\" for \"corvi skills\""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace corvi::testsupport
