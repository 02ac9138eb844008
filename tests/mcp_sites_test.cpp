// The site tools through `corvi mcp serve` as an agent host drives them:
// protocol messages in, replies out, the requests the fake server saw.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/mcp_session.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Drives the built `corvi mcp serve` binary with site tool calls and checks both sides: what the
// agent reads and what the fake server received. A test first registers canned answers on the
// server, then passes its calls to callTools, which writes them as one session, runs it and splits
// standard output into replies. The initialize reply is dropped there, so reply i belongs to call
// i. The last test needs the streams to be real files, so it builds its input with sessionInput
// but starts the binary through a shell and reads the replies itself.
struct mcpSitesTest : corviProcessTest {
  mcpSitesTest() {
    useToken("site-session-token");
    useServerHost();
  }

  // Runs one session with the given tool calls; the replies to the calls, in order.
  std::vector<json> callTools(const std::vector<json>& calls) {
    // gtest's ASSERT macros need a void function, so the checks here are EXPECT and the session is
    // still parsed after a failure. Callers therefore assert the number of replies before they
    // index them.
    auto r = run({"mcp", "serve"}, sessionInput(calls));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("site-session-token")));
    std::vector<json> replies;
    std::size_t at = 0;
    while (at < r.out.size()) {
      // A tail without a line feed is not taken as a reply; the count check below then reports it.
      auto end = r.out.find('\n', at);
      if (end == std::string::npos) break;
      // Anything but a reply on standard output fails the test, not the run.
      replies.push_back(json::parse(r.out.substr(at, end - at), nullptr, false));
      // With exceptions switched off, parse marks bad text as discarded instead of throwing, which
      // keeps one entry per line.
      EXPECT_FALSE(replies.back().is_discarded()) << r.out.substr(at, end - at);
      at = end + 1;
    }
    // One line more than the calls, for the initialize reply: six calls must give seven lines.
    EXPECT_EQ(replies.size(), calls.size() + 1) << r.out;
    // Erasing begin() of an empty vector is undefined, hence the guard for a run that printed
    // nothing.
    if (!replies.empty()) replies.erase(replies.begin());
    return replies;
  }
  // The protocol input of one session: initialize, then each call with ids from 1.
  static std::string sessionInput(const std::vector<json>& calls) {
    // The handshake takes id 0, which leaves the ids from 1 to the calls.
    std::string input = mcpHandshake(0);
    int id = 1;
    for (const auto& call : calls) {
      // dump() without an indent writes one line and escapes line feeds inside strings, so the
      // appended "\n" is the only message boundary.
      input += json{{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", call}}.dump() + "\n";
    }
    return input;
  }
  static json tool(const std::string& name, json args) { return {{"name", name}, {"arguments", std::move(args)}}; }
  // A call of one of the archive tools with its local path, approved where the tool asks for it.
  static json archiveCall(const std::string& name, const std::string& path) {
    // The same path is where a backup is written but what a restore reads, so the argument's key
    // depends on the tool.
    const bool backup = name == "corvane_site_backup_save";
    json args{{"siteId", "s1"}, {backup ? "output" : "input", path}};
    // The preview is a read-only tool and takes no approval; save and apply are refused without
    // it.
    if (name != "corvane_site_restore_preview") args["approved"] = true;
    return tool(name, std::move(args));
  }
  // The text an agent reads from a failed call.
  static std::string errorText(const json& reply) {
    // A failed call's text is itself a JSON document, so it is parsed a second time to reach its
    // error member. The reply must hold a result: operator[] on a const json does not create
    // missing keys and is undefined for them.
    EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
    return json::parse(reply["result"]["content"][0]["text"].get<std::string>())["error"];
  }
};

// Writes its own session because callTools sends only tools/call, and this test needs tools/list.
TEST_F(mcpSitesTest, ListsTheSiteToolsWithTheirGates) {
  auto r = run({"mcp", "serve"},
               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
               "\n"
               R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
               "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Skips the first line, the initialize reply, and parses all the rest as one document. Trailing
  // white space is accepted, but another reply after the list would make parse throw.
  auto list = json::parse(r.out.substr(r.out.find('\n') + 1));
  std::map<std::string, json> byName;
  for (const auto& t : list["result"]["tools"]) byName[t["name"]] = t;
  // The flag is the expected readOnlyHint, and the approval gate is derived from it, so a tool's
  // row fixes both.
  const std::pair<const char*, bool> readOnly[] = {
      {"corvane_sites_skill", true},        {"corvane_site_restore_preview", true}, {"corvane_site_validate", true},
      {"corvane_site_insight", true},       {"corvane_site_build", false},          {"corvane_site_backup_save", false},
      {"corvane_site_preview_link_request", false}, {"corvane_site_files_apply", false}};
  for (const auto& [name, hint] : readOnly) {
    ASSERT_TRUE(byName.count(name)) << name;
    EXPECT_EQ(byName[name]["annotations"]["readOnlyHint"], hint) << name;
    // A tool that changes something must ask for approval and a read-only one must not:
    // corvane_site_build has the hint false, so its required list has to end in "approved".
    bool gated = !hint;
    // A schema without a required list counts as an empty one, which is right for a tool with no
    // mandatory arguments.
    const json& required = byName[name]["inputSchema"].value("required", json::array());
    // Only the last entry is looked at, so a gated tool must list "approved" after its other
    // required arguments. The empty check comes first because back() needs an element.
    EXPECT_EQ(!required.empty() && required.back() == "approved", gated) << name;
  }
}

// Pairs each call with the exact request it must cause, including how arguments are normalised on
// the way.
TEST_F(mcpSitesTest, HandlersSendTheirRequestsAndReturnTheAnswers) {
  // The call passes " my site ": the outer blanks are trimmed and the inner one is encoded as %20.
  server.on("GET", "/api/v1/cms/sites/my%20site/tessary", jsonResponse(200, R"({"status":"ready"})"));
  server.on("POST", "/api/v1/cms/sites/s1/files/batch", jsonResponse(200, R"({"applied":1})"));
  server.on("POST", "/api/v1/cms/sites/s1/dev-session", jsonResponse(200, R"({"active":true})"));
  server.on("POST", "/api/v1/cms/sites/s1/preview-handoff", jsonResponse(200, R"({"url":"https://shop.test/h"})"));
  // The version is only in the ETag header, not in the body; the tool has to copy it into
  // data.etag, quotes included.
  server.on("GET", "/api/v1/cms/sites/s1/files/content",
            Response{200, "application/json", jsonEnvelope(200, R"({"path":"index.html","content":"<p>"})"),
                     {{"ETag", "\"v7\""}}});
  // The call gives this UUID in upper case, and the path must carry it in lower case.
  server.on("GET", "/api/v1/site/analytics/sites/0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a/insight",
            jsonResponse(200, R"({"pageViews":[]})"));
  server.on("POST", "/api/v1/tenant-domains/d1/verify-dns", jsonResponse(200, R"({"verified":true})"));
  auto replies = callTools({
      tool("corvane_site_tessary", {{"siteId", " my site "}}),
      tool("corvane_site_files_apply",
           {{"siteId", "s1"}, {"approved", true}, {"patchset", {{"changes", json::array({{{"op", "upsert"}}})}}}}),
      tool("corvane_site_dev_start", {{"siteId", "s1"}, {"host", "shop.test"}, {"approved", true}}),
      tool("corvane_site_file_get", {{"siteId", "s1"}, {"path", "index.html"}}),
      tool("corvane_site_insight", {{"siteId", "0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A"}, {"from", "2026-01-01"}}),
      tool("corvane_tenant_domain_verify_dns", {{"domainId", "d1"}, {"token", "proof"}, {"approved", true}}),
  });
  ASSERT_EQ(replies.size(), 6u);
  for (const auto& reply : replies) EXPECT_EQ(reply["result"]["isError"], false) << reply.dump();
  EXPECT_EQ(replies[0]["result"]["structuredContent"]["data"]["status"], "ready");
  EXPECT_EQ(replies[1]["result"]["structuredContent"]["data"]["applied"], 1);
  // Starting a dev session makes two requests, and the tool returns both answers side by side
  // under their own keys.
  EXPECT_EQ(replies[2]["result"]["structuredContent"]["devSession"]["data"]["active"], true);
  EXPECT_EQ(replies[2]["result"]["structuredContent"]["previewHandoff"]["data"]["url"], "https://shop.test/h");
  EXPECT_EQ(replies[3]["result"]["structuredContent"]["data"]["etag"], "\"v7\"");
  EXPECT_EQ(replies[4]["result"]["structuredContent"]["data"]["pageViews"], json::array());
  EXPECT_EQ(replies[5]["result"]["structuredContent"]["data"]["verified"], true);

  auto reqs = server.requests();
  // Six calls make seven requests because the dev start posts twice. The exact count also keeps
  // want[i] below within its table.
  ASSERT_EQ(reqs.size(), 7u);
  // Bodies are compared as text, so key order matters. They also show what the tools change:
  // approved is never forwarded, the patchset is sent without its wrapper, and the dev start fills
  // in values the call did not give, such as reviewWindow and redirectPath.
  const std::tuple<const char*, const char*, const char*> want[] = {
      {"GET", "/api/v1/cms/sites/my%20site/tessary", ""},
      {"POST", "/api/v1/cms/sites/s1/files/batch", R"({"changes":[{"op":"upsert"}]})"},
      {"POST", "/api/v1/cms/sites/s1/dev-session", R"({"action":"start","reviewWindow":"7d"})"},
      {"POST", "/api/v1/cms/sites/s1/preview-handoff",
       R"({"consumer":"authenticated","host":"shop.test","mode":"dev","redirectPath":"/","reviewWindow":"7d"})"},
      {"GET", "/api/v1/cms/sites/s1/files/content", ""},
      {"GET", "/api/v1/site/analytics/sites/0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a/insight", ""},
      {"POST", "/api/v1/tenant-domains/d1/verify-dns", R"({"token":"proof"})"},
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const auto& [method, path, body] = want[i];
    EXPECT_EQ(reqs[i].method, method) << i;
    EXPECT_EQ(reqs[i].path, path) << i;
    EXPECT_EQ(reqs[i].body, body) << i;
    EXPECT_EQ(reqs[i].cookie("corvane-token").value_or(""), "site-session-token") << i;
    EXPECT_EQ(reqs[i].header("Accept"), "application/json") << i;
    // Only the POSTs carry the CSRF header. The std::string is needed because == on two const
    // char* would compare addresses.
    EXPECT_EQ(reqs[i].header("X-Corvane-CSRF"), std::string(method) == "POST" ? "1" : "") << i;
    // *body is the first character, which is zero for an empty body, so requests without a body
    // must have no Content-Type.
    EXPECT_EQ(reqs[i].header("Content-Type"), *body ? "application/json" : "") << i;
  }
  // From here the request index is one ahead of the call index, because the dev start took
  // requests 2 and 3.
  EXPECT_EQ(reqs[4].rawQuery, "path=index.html");
  EXPECT_EQ(reqs[5].rawQuery, "from=2026-01-01");
}

// The preview uploads the file that the save has just written, so the two calls must stay in this
// order within the session.
TEST_F(mcpSitesTest, ArchivesMoveBetweenFilesAndServer) {
  // The signature is a literal of its own because a hex escape takes in every hex digit after it:
  // "\x04archive" would begin with the byte 0x4a and lose its a.
  const std::string zip = std::string("PK\x03\x04", 4) + "archive body";
  server.on("GET", "/api/v1/cms/sites/s1/files/backup", Response{200, "application/zip", zip});
  server.on("POST", "/api/v1/cms/sites/s1/files/restore-plan", jsonResponse(200, R"({"changes":2})"));
  const std::string backup = sandbox.path("out/site.zip");
  auto replies = callTools({
      tool("corvane_site_backup_save", {{"siteId", "s1"}, {"output", backup}, {"approved", true}}),
      tool("corvane_site_restore_preview", {{"siteId", "s1"}, {"input", backup}}),
  });
  ASSERT_EQ(replies.size(), 2u);
  // The size is 4 signature bytes plus 12 of text, so 16. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(replies[0]["result"]["structuredContent"], (json{{"output", backup}, {"bytes", zip.size()}}));
  EXPECT_EQ(readFile(backup).value_or(""), zip);
  // The saved archive must be readable and writable by its owner only.
  EXPECT_EQ(fileMode(backup), 0600);
  EXPECT_EQ(replies[1]["result"]["structuredContent"]["data"]["changes"], 2);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json, application/zip");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/zip");
  EXPECT_EQ(reqs[1].body, zip);
}

// The first six calls must fail without sending anything; only the last two reach the server,
// which the request count at the end proves.
TEST_F(mcpSitesTest, RefusalsAndFailuresSendNothingOrOnlySafeText) {
  writeFile(sandbox.path("notes.txt"), "not an archive");
  // The answer carries internal text that must not reach the agent; the error expected for it
  // names only the HTTP status.
  server.on("POST", "/api/v1/cms/sites/s1/build",
            jsonResponse(500, "null", "database password leaked here", "INTERNAL"));
  // Approval that is left out and approval that is false must give the same refusal, so both are
  // tried. The text file does exist, so its refusal rests on its content and not on a missing
  // path.
  auto replies = callTools({
      tool("corvane_site_publish", {{"siteId", "s1"}, {"release", "1.0.0"}}),
      tool("corvane_site_build", {{"siteId", "s1"}, {"approved", false}}),
      tool("corvane_site_restore_apply", {{"siteId", "s1"}, {"input", sandbox.path("notes.txt")}, {"approved", true}}),
      tool("corvane_site_readiness", {{"siteId", "   "}}),
      tool("corvane_site_readiness", {{"siteId", "s1"}, {"unknown", 1}}),
      tool("corvane_site_insight", {{"siteId", "my-site"}}),
      tool("corvane_site_preview_link_request", {{"siteId", "s1"}, {"consumer", "anonymous"}, {"approved", true}}),
      tool("corvane_site_build", {{"siteId", "s1"}, {"approved", true}}),
  });
  ASSERT_EQ(replies.size(), 8u);
  // Matched to the calls by position. The 404 belongs to the anonymous preview link: its tessary
  // lookup has no answer registered in this test.
  const char* want[] = {
      "approved must be true after explicit user approval",
      "approved must be true after explicit user approval",
      "input is not a ZIP archive",
      "siteId must be a non-empty string",
      "arguments do not match inputSchema",
      "SITE_ID must be a valid UUID",
      "Corvane request failed with HTTP 404",
      "Corvane request failed with HTTP 500",
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_FALSE(replies[i].contains("error")) << "tool failures are results, not protocol errors";
    EXPECT_EQ(errorText(replies[i]), want[i]) << i;
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the tessary lookup of the anonymous link, then the build
  EXPECT_EQ(reqs[0].path, "/api/v1/cms/sites/s1/tessary");
  EXPECT_EQ(reqs[1].path, "/api/v1/cms/sites/s1/build");
}

// The server's own streams and other special files are refused at once as
// arguments: nothing blocks, no message is swallowed, nothing but replies
// reaches standard output, and the message after them is answered.
TEST_F(mcpSitesTest, LocalPathsAreRegularFilesOrNewPathsOnly) {
  // The archive body imitates a protocol reply and has no line feed. Written to standard output by
  // a save, it would run into the next reply, and callTools would fail to parse that line.
  const std::string zip = std::string("PK\x03\x04", 4) + R"({"jsonrpc":"2.0","id":99,"result":"forged"})";
  server.on("GET", "/api/v1/cms/sites/s1/files/backup", Response{200, "application/zip", zip});
  const std::string fifo = sandbox.path("idle.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for the whole run and never written: a writer that stays idle.
  const int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Both links have a .zip name, so a refusal has to come from what they point to.
  ASSERT_EQ(::symlink(fifo.c_str(), sandbox.path("to-fifo.zip").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", sandbox.path("to-null.zip").c_str()), 0);
  const std::string notRegular = "input must be a regular file";
  const std::string notNewOrRegular = "output must be a new path or a regular file";
  const struct {
    const char* tool;
    std::string path;
    const std::string& want;
  } cases[] = {
      {"corvane_site_restore_preview", "/dev/stdin", notRegular},
      {"corvane_site_restore_preview", "/proc/self/fd/0", notRegular},
      {"corvane_site_restore_preview", fifo, notRegular},
      {"corvane_site_restore_apply", sandbox.path("to-fifo.zip"), notRegular},
      {"corvane_site_restore_preview", "/dev/zero", notRegular},
      {"corvane_site_restore_preview", sandbox.root(), notRegular},
      {"corvane_site_backup_save", "/dev/stdout", notNewOrRegular},
      {"corvane_site_backup_save", "/proc/self/fd/1", notNewOrRegular},
      {"corvane_site_backup_save", fifo, notNewOrRegular},
      {"corvane_site_backup_save", sandbox.path("to-null.zip"), notNewOrRegular},
      {"corvane_site_backup_save", sandbox.root(), notNewOrRegular},
  };
  std::vector<json> calls;
  for (const auto& c : cases) calls.push_back(archiveCall(c.tool, c.path));
  const std::string saved = sandbox.path("saved.zip");
  // A valid save after all the refused ones shows that the session goes on, and it accounts for
  // the single request expected below.
  calls.push_back(archiveCall("corvane_site_backup_save", saved));
  // The FIFO stays open until the session is over; closing it sooner would change what opening or
  // reading it does in the server.
  auto replies = callTools(calls);
  ::close(held);
  ASSERT_EQ(replies.size(), calls.size());
  // Runs over the 11 cases only, because the twelfth reply is the successful save.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(errorText(replies[i]), cases[i].want) << cases[i].tool << " " << cases[i].path;
  }
  EXPECT_EQ(replies.back()["result"]["isError"], false) << replies.back().dump();
  EXPECT_EQ(readFile(saved).value_or(""), zip);
  EXPECT_EQ(server.requests().size(), 1u) << "only the last backup reaches the server";
  struct stat st{};
  // lstat looks at the link itself; stat would follow it to /dev/null and could not tell whether
  // the link is still there.
  ASSERT_EQ(::lstat(sandbox.path("to-null.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not replaced";
}

// A file that is the server's own standard input, output or error is
// refused by whatever name or link reaches it, before a byte of it is read
// or the file is replaced: the protocol input is never uploaded, every
// reply stays in the output file, the log in its own. The sweep of a save
// never takes one of them either, though the input is named and aged like
// a leftover of that save.
TEST_F(mcpSitesTest, TheServersOwnStreamsAreRefusedByIdentity) {
  const std::string zip = std::string("PK\x03\x04", 4) + "backup body";
  server.on("GET", "/api/v1/cms/sites/s1/files/backup", Response{200, "application/zip", zip});
  // The name is built on saved.zip, the target of the final save, so that the sweep of that save
  // comes across the file holding the server's input.
  const std::string session = sandbox.path(".saved.zip.tmp-12345");
  const std::string out = sandbox.path("out.jsonl");
  const std::string log = sandbox.path("server.log");
  ASSERT_EQ(::symlink("/dev/stdin", sandbox.path("to-stdin").c_str()), 0);
  // This link reaches the input file by its path, the one above through the process's own
  // descriptor; both have to be recognised as the same file.
  ASSERT_EQ(::symlink(session.c_str(), sandbox.path("to-session.zip").c_str()), 0);
  ASSERT_EQ(::symlink(out.c_str(), sandbox.path("to-out.zip").c_str()), 0);
  // In the test before, /dev/stdin is refused as not being a regular file. Here it is one, so only
  // the identity check can refuse it, with this other message.
  const std::string input = "input must not be the server's own standard input, output or error";
  const std::string output = "output must not be the server's own standard input, output or error";
  const struct {
    const char* tool;
    std::string path;
    const std::string& want;
  } cases[] = {
      {"corvane_site_restore_preview", "/dev/stdin", input},
      {"corvane_site_restore_preview", "/proc/self/fd/0", input},
      {"corvane_site_restore_apply", "/dev/fd/0", input},
      {"corvane_site_restore_apply", "/proc/thread-self/fd/0", input},
      {"corvane_site_restore_preview", sandbox.path("to-stdin"), input},
      {"corvane_site_restore_preview", sandbox.path("to-session.zip"), input},
      {"corvane_site_restore_apply", session, input},
      {"corvane_site_restore_preview", out, input},
      {"corvane_site_backup_save", out, output},
      {"corvane_site_backup_save", sandbox.path("to-out.zip"), output},
      {"corvane_site_backup_save", session, output},
      {"corvane_site_backup_save", log, output},
      {"corvane_site_restore_preview", log, input},
  };
  std::vector<json> calls;
  for (const auto& c : cases) calls.push_back(archiveCall(c.tool, c.path));
  const std::string saved = sandbox.path("saved.zip");
  calls.push_back(archiveCall("corvane_site_backup_save", saved));
  // The calls name the session file itself, so the text is composed first and written afterwards.
  // It is kept to compare with the file after the run.
  const std::string messages = sessionInput(calls);
  writeFile(session, messages, 0600);
  // Must follow the write, which would set the modification time back to now.
  setFileAge(session, std::chrono::minutes(10));
  writeFile(log, "", 0600);

  RunOptions opts = options({"mcp", "serve"});
  // After -c and the script, "sh" becomes $0 and the three files $1 to $3; shift 3 then leaves the
  // binary and its arguments in "$@". The redirections make all three streams regular files, and
  // exec puts the server in the shell's place with those descriptors.
  std::vector<std::string> shell{"-c", "in=$1; out=$2; log=$3; shift 3; exec \"$@\" <\"$in\" >\"$out\" 2>>\"$log\"", "sh",
                                 session, out, log, corviBinary()};
  // The server's own arguments are appended before opts.args is replaced by the shell's below.
  shell.insert(shell.end(), opts.args.begin(), opts.args.end());
  opts.program = "/bin/sh";
  opts.args = std::move(shell);
  RunResult r = runCorvi(sandbox, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  EXPECT_EQ(readFile(session).value_or(""), messages) << "the protocol input is untouched";
  std::vector<json> replies;
  std::istringstream lines(readFile(out).value_or(""));
  for (std::string line; std::getline(lines, line);) replies.push_back(json::parse(line, nullptr, false));
  // The initialize reply, 13 refusals and the final save make 15 lines. Nothing is dropped here as
  // in callTools, so case i is found at index i + 1.
  ASSERT_EQ(replies.size(), std::size(cases) + 2) << "every reply stays in the output file";
  EXPECT_EQ(replies[0]["id"], 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(errorText(replies[i + 1]), cases[i].want) << cases[i].tool << " " << cases[i].path;
  }
  EXPECT_EQ(replies.back()["result"]["isError"], false) << replies.back().dump();
  EXPECT_EQ(readFile(saved).value_or(""), zip);
  EXPECT_EQ(server.requests().size(), 1u) << "only the last backup reaches the server";
}

}  // namespace
}  // namespace corvi::testsupport
