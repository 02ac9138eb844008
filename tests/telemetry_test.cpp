// `telemetry snapshot` against the fake server: the archive saved whole or
// not at all, its manifest read back, nothing sent for a bad output path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/stored_zip.h"

namespace corvi::testsupport {
namespace {

const std::string snapshotPath = "/api/v1/telemetry/errors/snapshot";

// Adjacent literals are joined into one JSON text. The counts 4 and 97 are what the command prints
// after reading this entry back from the saved archive.
const std::string telemetryManifest =
    R"({"schemaVersion":"telemetry-snapshot-v1","generatedAt":"2026-12-01T10:00:00Z","tenantId":"t-1",)"
    R"("truncate":true,"reason":"weekly archive","counts":{"groups":4,"instances":97}})";

Response zipResponse(std::string body) { return Response{200, "application/zip", std::move(body)}; }

// Gives the command the fake server's host and a session token, so that a test only varies flags
// and answers.
struct telemetryProcess : corviProcessTest {
  telemetryProcess() {
    useServerHost();
    useToken("tok-1");
  }

};

TEST_F(telemetryProcess, SavesTheArchiveAndReportsItsManifest) {
  // The manifest is deliberately not the first entry, so it has to be found by its name.
  const std::string archive = storedZip({{"errors/groups.jsonl", "{}\n"}, {"manifest.json", telemetryManifest}});
  server.on("POST", snapshotPath, zipResponse(archive));
  const std::string out = sandbox.path("snapshots/2026/dec.zip");
  RunResult r =
      run({"telemetry", "snapshot", "--output", " " + out + " ", "--truncate", "--reason", "  weekly archive "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The printed path is the value as typed; the file sits at the trimmed one.
  EXPECT_EQ(r.out, "telemetry snapshot saved:  " + out + " \ngroups: 4\ninstances: 97\n");
  // The archive must arrive byte for byte; reading the manifest may not alter it.
  EXPECT_EQ(readFile(out), archive);
  EXPECT_EQ(fileMode(out), 0600);
  // Neither directory existed before, and both levels have to be created private to the owner.
  EXPECT_EQ(fileMode(sandbox.path("snapshots")), 0700);
  EXPECT_EQ(fileMode(sandbox.path("snapshots/2026")), 0700);
  // The archive is the only entry, so no temporary file was left beside it.
  EXPECT_EQ(entryNames(sandbox.path("snapshots/2026")), std::vector<std::string>{"dec.zip"});

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The reason is trimmed before it is sent.
  EXPECT_EQ(reqs[0].body, R"({"truncate":true,"reason":"weekly archive"})");
  EXPECT_EQ(reqs[0].header("Accept"), "application/zip");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");
  EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
}

TEST_F(telemetryProcess, JSONResultAndAnEarlierFileReplaced) {
  const std::string archive = storedZip({{"manifest.json", telemetryManifest}});
  server.on("POST", snapshotPath, zipResponse(archive));
  // The old file is readable by others. The result must have mode 0600, so the replacement may not
  // inherit the mode of the file it replaces.
  writeFile(sandbox.path("snap.zip"), "older archive", 0644);
  // The output path is relative, so the command has to start in the sandbox. The JSON result
  // repeats that relative path and does not resolve it.
  workDir = sandbox.root();
  RunResult r = run({"telemetry", "snapshot", "--output", "snap.zip", "--truncate", "--reason", "r", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // "bytes" is the size of the archive. The reason shown comes from the server's manifest, "weekly
  // archive", and not from the "r" given on the command line.
  EXPECT_EQ(r.out, "{\n  \"output\": \"snap.zip\",\n  \"bytes\": " + std::to_string(archive.size()) +
                       ",\n  \"serverManifest\": {\n    \"schemaVersion\": \"telemetry-snapshot-v1\",\n"
                       "    \"generatedAt\": \"2026-12-01T10:00:00Z\",\n    \"tenantId\": \"t-1\",\n"
                       "    \"truncate\": true,\n    \"reason\": \"weekly archive\",\n"
                       "    \"counts\": {\n      \"groups\": 4,\n      \"instances\": 97\n    }\n  }\n}\n");
  EXPECT_EQ(readFile(sandbox.path("snap.zip")), archive);
  EXPECT_EQ(fileMode(sandbox.path("snap.zip")), 0600);
}

// A blank value counts as missing: the --output rows without a value and with three spaces expect
// the same error, and a one-space --reason is refused too. These usage errors exit with 1, while
// failed requests and sessions exit with 3.
TEST_F(telemetryProcess, FlagChecksComeFirstAndSendNothing) {
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string out = sandbox.path("s.zip");
  for (
      const auto& c : std::vector<testCase>{
          {{"--truncate", "--reason", "r"},
           "fatal: --output is required\nhint: choose a local .zip path for the server-generated telemetry snapshot\n"},
          {{"--output", "   ", "--truncate", "--reason", "r"},
           "fatal: --output is required\nhint: choose a local .zip path for the server-generated telemetry snapshot\n"},
          {{"--output", out, "--reason", "r"},
           "fatal: --truncate is required\nhint: the server only supports the audited snapshot-and-truncate "
           "operation\n"},
          {{"--output", out, "--truncate", "--reason", " "},
           "fatal: --reason is required\nhint: describe why this telemetry snapshot is being archived and "
           "truncated\n"},
      }) {
    std::vector<std::string> args{"telemetry", "snapshot"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A config dir that cannot be read proves the checks come before it.
    RunResult r = run(args, std::nullopt, {{"CORVI_CONFIG_DIR", "/dev/null/cfg"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(fileExists(out));
}

// The snapshot deletes rows on the server, so an unusable path has to be noticed before the
// request. The cases are a regular file used as a parent directory, an existing directory, and a
// trailing slash, which names a directory even though none exists.
TEST_F(telemetryProcess, AnOutputThatCannotBeWrittenSendsNothing) {
  // The server would answer with a good archive, so only the local check can make these runs fail.
  server.on("POST", snapshotPath, zipResponse(storedZip({{"manifest.json", telemetryManifest}})));
  writeFile(sandbox.path("blocker"), "a file where a directory is needed");
  makeDirs(sandbox.path("existing-dir"));
  const std::vector<std::pair<std::string, std::string>> cases{
      {sandbox.path("blocker/s.zip"), "fatal: mkdir " + sandbox.path("blocker") + ": not a directory\n"},
      {sandbox.path("existing-dir"), "fatal: open " + sandbox.path("existing-dir") + ": is a directory\n"},
      {sandbox.path("new-dir/"), "fatal: open " + sandbox.path("new-dir/") + ": is a directory\n"},
  };
  for (const auto& [output, err] : cases) {
    RunResult r = run({"telemetry", "snapshot", "--output", output, "--truncate", "--reason", "r"});
    EXPECT_EQ(r.exitCode, 1) << output;
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(server.requestCount(), 0u);
  // The check itself must not leave a trial file behind.
  EXPECT_TRUE(entryNames(sandbox.path("existing-dir")).empty());
}

// The server removes its rows as it answers: when the archive then cannot
// be saved, the error says that the rows are gone, not just why the file
// failed.
// The server removed its rows when it answered: the hint says where their
// only copy is, or that there is none.
TEST_F(telemetryProcess, ASaveThatFailsAfterTheServerActedSaysWhereTheRowsAre) {
  const std::string dir = sandbox.path("vanishing");
  const std::string out = dir + "/snap.zip";
  const std::string snapshot = storedZip({{"manifest.json", telemetryManifest}});
  // The order matters. "kept" leaves a directory under the archive's name, and a run that starts
  // in that state is refused before it sends anything, so this case has to come last.
  const struct {
    const char* name;
    bool removeDir;  // else a directory takes the target's name
    std::string hint;
  } cases[] = {
      // The directory (with the temp file in it) disappears while the
      // server answers, as a full or unmounted disk would fail the save.
      {"lost", true, "\nhint: the snapshot is lost: the removed rows cannot be downloaded again\n"},
      // The rename fails with the whole answer in hand.
      {"kept", false,
       "\nhint: the whole snapshot is kept in " + out +
           ".saved: it is the only copy of the removed rows, move it where it belongs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "lost" case deletes the directory, so it is set up again for each case.
    makeDirs(dir, 0700);
    // The damage is done inside the handler, after the command has accepted the path and sent its
    // request. Done any earlier, the check of the output path would stop the run. The captured
    // references stay valid because run() returns within the same iteration.
    server.on("POST", snapshotPath, [&](const Request&) {
      if (c.removeDir) {
        removeAll(dir);
      } else {
        // A file cannot be renamed onto a directory, so the last step of the save fails while the
        // complete temporary file still exists.
        makeDirs(out, 0700);
      }
      return zipResponse(snapshot);
    });
    // Requests add up over the cases, so the count is taken as a difference. Exactly one more also
    // shows that the command does not repeat the deleting request after a failed save.
    const std::size_t sent = server.requestCount();
    RunResult r = run({"telemetry", "snapshot", "--output", out, "--truncate", "--reason", "r"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("fatal: the server already removed the captured telemetry rows, but their snapshot could "
                          "not be saved: ", 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
    EXPECT_EQ(server.requestCount(), sent + 1);
    // Only this case leaves a copy. It must equal the full archive, since the hint calls it the
    // only one.
    if (!c.removeDir) {
      EXPECT_EQ(readFile(out + ".saved"), snapshot);
    }
  }
}

// The answer is saved first and examined afterwards. If the manifest cannot be read the command
// fails, but the bytes stay on disk, because the server may already have removed the rows they
// hold.
TEST_F(telemetryProcess, AnswerThatIsNoSnapshotStaysSaved) {
  struct testCase {
    std::string body;
    std::string err;
  };
  // The first body is no archive at all. The second is a valid one whose manifest lies in a
  // subdirectory, which does not count as manifest.json at the top level.
  for (const auto& c : std::vector<testCase>{
           {R"({"meta":{"status":200},"data":{}})", "fatal: zip: not a valid zip file\n"},
           {storedZip({{"snapshot/manifest.json", telemetryManifest}}), "fatal: telemetry snapshot manifest missing\n"},
       }) {
    server.on("POST", snapshotPath, Response{200, "application/json", c.body});
    const std::string out = sandbox.path("bad.zip");
    RunResult r = run({"telemetry", "snapshot", "--output", out, "--truncate", "--reason", "r"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Both cases write to the same path, so the second also replaces the first one's leftover.
    EXPECT_EQ(readFile(out), c.body);
  }
}

// A 403 gets its own message with the permissions needed. Other statuses share a general one, and
// the line with the error code appears only if the answer carries a code, which the HTML page does
// not.
TEST_F(telemetryProcess, FailedRequestsExitThreeAndLeaveNoFile) {
  struct testCase {
    Response answer;
    std::string err;
  };
  for (const auto& c : std::vector<testCase>{
           {jsonResponse(403, "null", "forbidden"),
            "fatal: telemetry snapshot is not allowed for the selected session\n"
            "hint: use a tenant profile with telemetry_errors:list, telemetry_errors:read, and "
            "telemetry_errors:delete\n"},
           {jsonResponse(409, "null", "busy", "SNAPSHOT_RUNNING"),
            "fatal: telemetry snapshot request did not complete\nhint: server returned HTTP status 409\n"
            "hint: server error code: SNAPSHOT_RUNNING\n"},
           {Response{500, "text/html", "<html>down</html>"},
            "fatal: telemetry snapshot request did not complete\nhint: server returned HTTP status 500\n"},
       }) {
    server.on("POST", snapshotPath, c.answer);
    RunResult r = run({"telemetry", "snapshot", "--output", sandbox.path("out/s.zip"), "--truncate", "--reason", "r"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, c.err);
    // A refused request may not leave an empty or temporary file in the output directory.
    EXPECT_TRUE(entryNames(sandbox.path("out")).empty());
  }
}

TEST_F(telemetryProcess, SessionFailuresExitThree) {
  // The flags are all valid here, so the run passes those checks and fails for lack of a session,
  // still before any request.
  useToken(std::nullopt);
  RunResult r = run({"telemetry", "snapshot", "--output", sandbox.path("s.zip"), "--truncate", "--reason", "r"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("fatal: session token not available for resource discovery\n"), std::string::npos) << r.err;
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(fileExists(sandbox.path("s.zip")));
}

}  // namespace
}  // namespace corvi::testsupport
