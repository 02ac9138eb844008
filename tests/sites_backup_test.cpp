// Backup and restore against the fake server, and a backup download that
// breaks off half-way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "tests/sites_fixture.h"
#include "tests/support/mcp_session.h"
#include "tests/support/raw_server.h"

namespace corvi::testsupport {
namespace {

using namespace std::string_literals;

// Runs backup and restore as separate processes and checks exit code, output, saved file and the
// requests made. The failure tests first write an earlier backup to the target, then break the
// download at different points: an error status, a cut body, a cut head, a cut gzip stream. After
// each failure the target must keep its bytes, and after the cut answers the sandbox must also
// list the same entries as before. Restore goes the other way: the archive enters on standard
// input and is compared with what the fake server received.
const std::string backupFiles = "/api/v1/cms/sites/s1/files/";

struct sitesBackupProcess : sitesFixture {};

TEST_F(sitesBackupProcess, BackupSavesTheArchive) {
  // The s suffix keeps the NUL bytes. Made from a plain literal the string would end after its
  // first four bytes, and a save that stops at a NUL would go unnoticed.
  const std::string zip = "PK\x03\x04\0\0archive"s;
  server.on("GET", backupFiles + "backup", Response{200, "application/zip", zip});
  const std::string target = sandbox.path("out/new/site.zip");
  RunResult r = run({"sites", "backup", "s1", "--output", target});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "backup saved: " + target + "\n");
  EXPECT_EQ(readFile(target), zip);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json, application/zip");
}

TEST_F(sitesBackupProcess, AFailedDownloadLeavesTheEarlierBackupByteForByte) {
  const std::string target = sandbox.path("site.zip");
  const std::string earlier = "PK\x03\x04 earlier backup\n\0\xff"s;
  writeFile(target, earlier, 0600);

  server.on("GET", backupFiles + "backup", jsonResponse(500, "null", "backup failed"));
  RunResult refused = run({"sites", "backup", "s1", "--output", target});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(readFile(target), earlier);

  const auto listedBefore = entryNames(sandbox.root());
  // A 200 that promises more body than it sends, then closes: a download that breaks off.
  rawAnswerServer broken(
      "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 100000\r\n\r\nPK\x03\x04partial");
  // The runs after this go to the raw server in place of the fixture's. It promises 100000 bytes
  // and sends 11, so the length is what tells the client that the body is incomplete.
  leadingArgs = {"--host", broken.url()};
  RunResult cut = run({"sites", "backup", "s1", "--output", target});
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err, "fatal: unexpected EOF\n");
  EXPECT_EQ(readFile(target), earlier);
  EXPECT_EQ(entryNames(sandbox.root()), listedBefore) << "a temporary file stayed behind";
}

// A server that closes inside the answer's head gave no answer: the backup
// is neither saved nor said to be, by the command or by the agent's tool.
TEST_F(sitesBackupProcess, AnAnswerWhoseHeadNeverEndsLeavesTheEarlierBackup) {
  const std::string target = sandbox.path("site.zip");
  const std::string earlier = "PK\x03\x04 earlier backup\n\0\xff"s;
  writeFile(target, earlier, 0600);
  const auto listedBefore = entryNames(sandbox.root());
  rawAnswerServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n");
  leadingArgs = {"--host", cut.url()};

  RunResult r = run({"sites", "backup", "s1", "--output", target});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // A cut in the head is reported as a failed exchange, with method and URL; the cut body in the
  // test before gives the bare end-of-file text.
  EXPECT_EQ(r.err, "fatal: Get \"" + cut.url() + backupFiles +
                       "backup\": net/http: HTTP/1.x transport connection broken: unexpected EOF\n");
  EXPECT_EQ(readFile(target), earlier);
  EXPECT_EQ(entryNames(sandbox.root()), listedBefore) << "a temporary file stayed behind";

  // leadingArgs still holds, so the tool call meets the same cut head. The path is pasted into the
  // JSON without escaping, so it must hold no quote or backslash.
  RunResult tool = run({"mcp", "serve"}, mcpHandshake(0) + mcpToolCall(1, "corvane_site_backup_save",
                                                                        R"({"siteId":"s1","output":")" + target +
                                                                            R"(","approved":true})"));
  EXPECT_NE(tool.out.find(R"({\"error\":\"tool execution failed\"})"), std::string::npos) << tool.out;
  EXPECT_NE(tool.out.find(R"("isError":true)"), std::string::npos) << tool.out;
  EXPECT_EQ(readFile(target), earlier);
  EXPECT_EQ(entryNames(sandbox.root()), listedBefore) << "a temporary file stayed behind";
}

// A gzip stream of `data` in one stored block, cut before the half of the
// data: no end marker, no check value.
std::string gzipCutInHalf(const std::string& data) {
  // The block's length field has 16 bits, so data over 65535 bytes would get a wrong length here.
  const auto size = static_cast<std::uint16_t>(data.size());
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += '\x01';  // the last block, stored
  // A stored block gives its length and then the complement, low byte first. For the 4004 bytes
  // used below, 0x0FA4 is written as A4 0F and the complement 0xF05B as 5B F0. A pair that did not
  // match would fail as corrupt data and not as a cut stream.
  for (std::uint16_t v : {size, static_cast<std::uint16_t>(~size)}) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  }
  return out + data.substr(0, data.size() / 2);
}

TEST_F(sitesBackupProcess, ATruncatedCompressedAnswerIsNeverSaved) {
  const std::string target = sandbox.path("site.zip");
  const std::string earlier = "PK\x03\x04 earlier backup\n\0\xff"s;
  const std::string cut = gzipCutInHalf("PK\x03\x04" + std::string(4000, 'z'));
  server.on("GET", backupFiles + "backup", Response{200, "application/zip", cut, {{"Content-Encoding", "gzip"}}});
  server.on("GET", "/api/v1/export", Response{200, "application/zip", cut, {{"Content-Encoding", "gzip"}}});
  // The lambda runs at once and fixes the order: the file is written first, so that the listing
  // includes it.
  const auto listedBefore = [&] {
    writeFile(target, earlier, 0600);
    return entryNames(sandbox.root());
  }();

  const std::vector<std::vector<std::string>> commands = {
      {"sites", "backup", "s1", "--output", target},
      {"api", "GET", "/api/v1/export", "--save", target},
  };
  for (const auto& args : commands) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "fatal: unexpected EOF\n") << args[0];
    EXPECT_EQ(readFile(target), earlier) << args[0];
    EXPECT_EQ(entryNames(sandbox.root()), listedBefore) << args[0] << ": a temporary file stayed behind";
  }
}

TEST_F(sitesBackupProcess, RestorePlanAndApply) {
  server.setFallback([](const Request&) { return Response{202, "application/json", R"({"data":{"ok":true}})"}; });
  const std::string archive = "PK\x03\x04\0restore"s;
  // The second argument is the process's standard input, which --input - reads.
  RunResult plan = run({"sites", "restore", "s1", "--input", "-"}, archive);
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  // The summary says 200 OK although the server answers 202, so this is not the status received.
  // The 20 bytes are the length of the answer's body.
  EXPECT_EQ(plan.out, "Method: POST\nURL: " + backupFiles +
                          "restore-plan\nStatus: 200 OK\n"
                          "Content-Type: application/json\nBytes: 20\n");

  RunResult apply = run({"sites", "restore", "s1", "--input", "-", "--apply", "--json"}, archive);
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_EQ(apply.out, R"({"data":{"ok":true}})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, backupFiles + "restore-plan");
  EXPECT_EQ(reqs[1].path, backupFiles + "restore");
  for (const auto& req : reqs) {
    EXPECT_EQ(req.body, archive);
    EXPECT_EQ(req.header("Content-Type"), "application/zip");
  }
}

}  // namespace
}  // namespace corvi::testsupport
