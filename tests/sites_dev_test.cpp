// Dev sessions, preview links and the sshfs mount against the fake server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/sites_dev_fixture.h"
#include "tests/support/pty_runner.h"

namespace corvi::testsupport {
namespace {

// Runs the dev, preview and mount commands and checks how xdg-open and sshfs were started:
// arguments, environment and open descriptors. The tessary answer supplies the SFTP user and root,
// dev-session starts the session, and preview-handoff returns the link. A command that asks for
// confirmation runs on a pseudo-terminal, where the test waits for the prompt, sends its answer
// and then waits for the exit. Many checks concern server text, which must not turn into options,
// added plan lines or terminal controls.
const std::string devSite = "/api/v1/cms/sites/s1/";

// The constructor registers a working answer for each endpoint, so a test replaces just the one it
// is about. A second server.on for the same path, or a second serveTessary, takes the place of the
// first.
struct sitesDevProcess : sitesDevFixture {
  sitesDevProcess() {
    server.on("POST", devSite + "dev-session", jsonResponse(200, R"({"active":true})"));
    server.on("POST", devSite + "preview-handoff",
              jsonResponse(200, R"({"url":"https://shop.example/handoff?code=1","expiresAt":"2030-01-01T00:00:00Z"})"));
    serveTessary(R"({"devSession":{"active":true},"sftp":{"usernameHint":"t1","root":"/sites/shop"}})");
  }
  void serveTessary(const std::string& data) { server.on("GET", devSite + "tessary", jsonResponse(200, data)); }
  // The space in the path makes the quoting of printed commands visible; handed to sshfs, the path
  // must still be one argument.
  std::string mountPoint() const { return sandbox.path("mnt/dev sites"); }
  // Gives the process a terminal for the prompt but keeps stdout apart from it, so that r.out
  // holds the plan while prompt and errors are in r.terminal. NO_COLOR keeps colour codes out of
  // the text compared.
  PtyOptions onTerminal(std::vector<std::string> args) {
    PtyOptions pty = corviPtyOptions(sandbox, options(std::move(args), std::nullopt, {{"NO_COLOR", "1"}}));
    pty.stdoutIsTerminal = false;
    return pty;
  }
};

TEST_F(sitesDevProcess, GroupsPrintTheirHelp) {
  struct testCase {
    std::vector<std::string> args;
    std::vector<std::string> commands;
  };
  for (const auto& c : std::vector<testCase>{
           {{"sites", "dev"}, {"mount", "start"}},
           {{"sites", "preview"}, {"link", "targets"}},
           {{"sites", "files"},
            {"apply", "create", "delete", "diff", "get", "image-delete", "image-get", "image-replace", "image-upload",
             "put", "tree"}},
           {{"sites"}, {"backup", "dev", "files", "mount-info", "preview", "restore"}},
       }) {
    RunResult r = run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& name : c.commands) {
      // Each name must open a line, indented by two spaces and followed by a space, so mount-info
      // cannot pass for mount. The lists are names that must be there, not the complete help.
      EXPECT_NE(r.out.find("\n  " + name + " "), std::string::npos) << c.args.back() << ": " << name;
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(sitesDevProcess, StartOpensThePreviewLinkWithTheLocalHost) {
  RunResult r = run({"sites", "dev", "start", "s1", "--host", "shop.example", "--open", "--review-window", "21d"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto reqs = server.requests();
  // First the session is started, then the link is fetched. The local --host ends up in the second
  // body as the site's host, while both requests still go to the fake server from the profile. The
  // review window goes into both bodies.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"action":"start","reviewWindow":"21d"})");
  EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");
  EXPECT_EQ(
      reqs[1].body,
      R"({"consumer":"authenticated","host":"shop.example","mode":"dev","redirectPath":"/","reviewWindow":"21d"})");
  auto opened = tools.invocations("xdg-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].argv, std::vector<std::string>{"https://shop.example/handoff?code=1"});
  EXPECT_EQ(opened[0].env.count("CORVI_TOKEN"), 0u);
  EXPECT_TRUE(r.out.ends_with("Opened in browser: https://shop.example/handoff?code=1\n")) << r.out;
}

TEST_F(sitesDevProcess, TheOpenersExitStatusBecomesTheProcesss) {
  tools.addXdgOpen({.exitCode = 4});
  RunResult r = run({"sites", "preview", "link", "s1", "--open"});
  EXPECT_EQ(r.exitCode, 4) << r.err;
  EXPECT_EQ(tools.invocations("xdg-open").size(), 1u);
}

TEST_F(sitesDevProcess, AServerLinkThatIsNoWebURLIsPrintedNotOpened) {
  server.on("POST", devSite + "preview-handoff", jsonResponse(200, R"({"url":"file:///etc/passwd"})"));
  RunResult r = run({"sites", "preview", "link", "s1", "--open"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "file:///etc/passwd\n");
  EXPECT_EQ(r.err,
            "fatal: the preview handoff URL from the server is not an absolute http or https URL\n"
            "hint: the link was printed, not opened; check it before you use it\n");
  EXPECT_TRUE(tools.invocations("xdg-open").empty());
}

// A control character anywhere in the link, its fragment included, keeps
// it from the browser opener; the printed line passes the terminal rule.
TEST_F(sitesDevProcess, ALinkWithAControlCharacterIsNeverOpened) {
  // The raw string holds JSON escapes, which the client decodes: the link it checks has a real
  // ESC, BEL and line feed after the #.
  server.on("POST", devSite + "preview-handoff",
            jsonResponse(200, R"({"url":"https://shop.example/#\u001b[2J\u0007\nnext"})"));
  RunResult r = run({"sites", "preview", "link", "s1", "--open"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "https://shop.example/#\x1b[2J\x07\nnext\n");
  EXPECT_NE(r.err.find("fatal: the preview handoff URL from the server is not an absolute http or https URL\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(tools.invocations("xdg-open").empty());
}

TEST_F(sitesDevProcess, PreviewTargetsAndAnonymousLinks) {
  serveTessary(R"({"previewHandoff":{"publicTargets":[{"path":"/","title":"Home","locale":"en"}]}})");
  RunResult targets = run({"sites", "preview", "targets", "s1"});
  ASSERT_EQ(targets.exitCode, 0) << targets.err;
  EXPECT_EQ(targets.out, "/ | Home | en\n");

  // drafts gains a leading slash and is then looked up among the public targets. Since only / is
  // there, the command stops before it asks for a link.
  RunResult refused = run({"sites", "preview", "link", "s1", "--consumer", "anonymous", "--path", "drafts"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "fatal: anonymous preview path \"/drafts\" is not a public site target; choose one of the "
            "tessary previewHandoff.publicTargets paths\n");
  EXPECT_TRUE(server.requests("POST", devSite + "preview-handoff").empty());
}

// A mount point that looks like an option reaches sshfs, fusermount3 and the
// printed lines as a path below the working directory; every printed path is
// quoted for a shell.
TEST_F(sitesDevProcess, MountAfterTypedConfirmation) {
  // A relative mount point resolves against workDir, so the directory made for the option-like
  // name can be looked up there afterwards.
  workDir = sandbox.path("work");
  makeDirs(workDir);
  struct testCase {
    std::string given;
    std::string passed;  // to sshfs, and in the printed lines
    std::string quoted;
    std::string made;    // the directory created
  };
  const std::string optionLike = "-oProxyCommand=touch pwned";
  for (const auto& c : std::vector<testCase>{
           {mountPoint(), mountPoint(), "'" + mountPoint() + "'", mountPoint()},
           {optionLike, "./" + optionLike, "'./" + optionLike + "'", workDir + "/" + optionLike},
       }) {
    tools.clearInvocations();
    // The = form ties the value to its flag even when the value begins with a dash.
    PtySession s(onTerminal({"sites", "dev", "mount", "s1", "--mount-point=" + c.given, "--host", server.url()}));
    ASSERT_TRUE(s.expect("Type yes to run sshfs: ")) << c.given;
    s.send("yes\n");
    RunResult r = s.wait();
    ASSERT_EQ(r.exitCode, 0) << r.terminal;
    auto calls = tools.invocations("sshfs");
    ASSERT_EQ(calls.size(), 1u) << c.given;
    // sshfs gets the path as one argument without quotes; the quotes belong to the printed lines
    // alone. The user comes from usernameHint and the host from --host. The tessary answer names
    // no port, and 2222 is used.
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{"-p", "2222", "t1@127.0.0.1:/", c.passed, "-o", "auto_cache,reconnect"}));
    EXPECT_EQ(calls[0].env.count("CORVI_TOKEN"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(c.made.c_str(), &st), 0) << c.given;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(r.out.find("sshfs command: sshfs -p 2222 t1@127.0.0.1:/ " + c.quoted + " -o auto_cache,reconnect\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("unmount: fusermount3 -u " + c.quoted + "\n")) << r.out;
  }
  EXPECT_EQ(server.requests("POST", devSite + "dev-session").size(), 2u);

  RunResult dry = run({"sites", "dev", "mount", "s1", "--dry-run", "--json", "--mount-point=-x", "--host", server.url()});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  // ./-x needs the prefix, since -x alone would read as an option, but no quotes, since it holds
  // nothing that a shell treats specially.
  EXPECT_NE(dry.out.find("\"sshfsCommand\": \"sshfs -p 2222 t1@127.0.0.1:/ ./-x -o auto_cache,reconnect\""),
            std::string::npos)
      << dry.out;
}

TEST_F(sitesDevProcess, MountRefusedAtThePrompt) {
  PtySession s(onTerminal({"sites", "dev", "mount", "s1", "--mount-point", mountPoint(), "--host", server.url()}));
  ASSERT_TRUE(s.expect("Type yes to run sshfs: "));
  // y is not enough: the whole word is required. A refusal also leaves the mount directory
  // uncreated, as the stat below checks.
  s.send("y\n");
  RunResult r = s.wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.terminal.find("fatal: site dev mount aborted"), std::string::npos) << r.terminal;
  EXPECT_TRUE(tools.invocations("sshfs").empty());
  struct stat st {};
  EXPECT_NE(::stat(mountPoint().c_str(), &st), 0);
}

TEST_F(sitesDevProcess, TheMountedLineOnATerminalIsMadeSafe) {
  serveTessary(R"({"devSession":{"active":true},"sftp":{"usernameHint":"t1","root":"/x\u001b]0;owned\u0007y"}})");
  PtyOptions pty = onTerminal({"sites", "dev", "mount", "s1", "--mount-point", mountPoint(), "--host", server.url()});
  // Overrides the choice made in onTerminal: control characters are replaced in what goes to a
  // terminal, so stdout has to be one here.
  pty.stdoutIsTerminal = true;
  PtySession s(pty);
  ASSERT_TRUE(s.expect("Type yes to run sshfs: "));
  s.send("yes\n");
  RunResult r = s.wait();
  ASSERT_EQ(r.exitCode, 0) << r.terminal;
  // ESC and BEL each become one U+FFFD. The text in front is the end of the mount point, dev
  // sites, joined to the root that starts with /x. The terminal turns the line feed into a
  // carriage return and line feed.
  EXPECT_NE(r.terminal.find("sites/x\uFFFD]0;owned\uFFFDy\r\npreview: "), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find('\x1b'), std::string::npos) << r.terminal;
}

// sshfs's status is the process's, whatever it is.
TEST_F(sitesDevProcess, SSHFSExitStatusBecomesTheProcesss) {
  const std::pair<int, int> cases[] = {{5, 5}, {86, 86}};
  for (const auto& [status, exitCode] : cases) {
    SCOPED_TRACE(status);
    tools.addSshfs({.exitCode = status, .stderrText = "fuse: device not found\n"});
    PtySession s(onTerminal({"sites", "dev", "mount", "s1", "--mount-point", mountPoint(), "--host", server.url()}));
    ASSERT_TRUE(s.expect("Type yes to run sshfs: "));
    s.send("YES\n");
    RunResult r = s.wait();
    EXPECT_EQ(r.exitCode, exitCode);
    EXPECT_NE(r.terminal.find("fuse: device not found"), std::string::npos) << r.terminal;
    EXPECT_NE(r.terminal.find("fatal: run sshfs: exit status " + std::to_string(status)), std::string::npos)
        << r.terminal;
  }
}

// The programs started after the exchanges get their standard streams and
// none of the client's connections.
TEST_F(sitesDevProcess, ChildrenGetOnlyTheirStandardStreams) {
  // Each program is started once, by a different command, after the client has talked to the
  // server. Descriptors 0, 1 and 2 are all that may reach it; a higher number would be a leaked
  // one.
  RunResult opened = run({"sites", "preview", "link", "s1", "--open"});
  ASSERT_EQ(opened.exitCode, 0) << opened.err;
  PtySession s(onTerminal({"sites", "dev", "mount", "s1", "--mount-point", mountPoint(), "--host", server.url()}));
  ASSERT_TRUE(s.expect("Type yes to run sshfs: "));
  s.send("yes\n");
  RunResult mounted = s.wait();
  ASSERT_EQ(mounted.exitCode, 0) << mounted.terminal;
  for (const std::string program : {"xdg-open", "sshfs"}) {
    auto calls = tools.invocations(program);
    ASSERT_EQ(calls.size(), 1u) << program;
    EXPECT_EQ(calls[0].descriptors, (std::vector<int>{0, 1, 2})) << program;
  }
}

// A line break in a server value stays inside its line of the plan the
// user confirms.
TEST_F(sitesDevProcess, ServerLineBreaksCannotAddLinesToTheMountPlan) {
  // The root decodes to text with two real line breaks, its middle part posing as a line of the
  // plan that claims a read-only mount.
  serveTessary(R"({"devSession":{"active":true},"sftp":{"usernameHint":"t1",)"
               R"("root":"/shop\nsshfs will mount read-only; nothing is changed\r\nx"}})");
  PtySession s(onTerminal({"sites", "dev", "mount", "s1", "--mount-point", "/m", "--host", server.url()}));
  ASSERT_TRUE(s.expect("Type yes to run sshfs: "));
  s.send("no\n");
  RunResult r = s.wait();
  EXPECT_EQ(r.exitCode, 1);
  // The breaks come out as a backslash and a letter, so the whole root stays on the site root
  // line. The check after this makes sure that no line starts with the forged text.
  EXPECT_NE(r.out.find("\nsite root: /m/shop\\nsshfs will mount read-only; nothing is changed\\r\\nx\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\nsshfs will mount"), std::string::npos) << r.out;
  EXPECT_TRUE(tools.invocations("sshfs").empty());
}

TEST_F(sitesDevProcess, AnUnsafeUserNameIsRefusedBeforeSSHFSRuns) {
  serveTessary(R"({"devSession":{"active":true},"sftp":{"usernameHint":"-oProxyCommand=touch pwned"}})");
  PtySession s(onTerminal({"sites", "dev", "mount", "s1", "--mount-point", mountPoint(), "--host", server.url()}));
  // No prompt is awaited, because the refusal comes before it and the process ends by itself.
  RunResult r = s.wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.terminal.find("fatal: site dev mount refused the SFTP user name \"-oProxyCommand=touch pwned\" from the "
                            "server"),
            std::string::npos)
      << r.terminal;
  EXPECT_EQ(r.terminal.find("Type yes"), std::string::npos);
  EXPECT_TRUE(tools.invocations("sshfs").empty());
}

TEST_F(sitesDevProcess, DryRunAndMountInfoWithoutATerminal) {
  RunResult dry =
      run({"sites", "dev", "mount", "s1", "--dry-run", "--json", "--mount-point", "/m", "--host", server.url()});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  // devSession is active because the tessary answer says so; the dry run itself posts no session
  // start, as the next check shows. siteRoot is the mount point /m followed by the root
  // /sites/shop.
  EXPECT_EQ(dry.out,
            "{\n  \"devSession\": \"active\",\n  \"dryRun\": true,\n  \"mountPoint\": \"/m\",\n"
            "  \"platform\": \"Linux\",\n  \"siteRoot\": \"/m/sites/shop\",\n"
            "  \"sshfsCommand\": \"sshfs -p 2222 t1@127.0.0.1:/ /m -o auto_cache,reconnect\"\n}\n");
  EXPECT_TRUE(server.requests("POST", devSite + "dev-session").empty());

  RunResult script = run({"sites", "dev", "mount", "s1", "--host", server.url()});
  EXPECT_EQ(script.exitCode, 1);
  EXPECT_EQ(script.err,
            "fatal: site dev mount requires an interactive terminal\n"
            "hint: run with `--dry-run` to print the command without mounting\n"
            "hint: interactive confirmation prevents accidental local mounts in scripts and CI\n");

  RunResult info = run({"sites", "mount-info", "s1", "--host", server.url()});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  // With no mount point given, a default under ~ is shown, and the ~ is left unquoted so that a
  // shell still expands it.
  EXPECT_EQ(info.out,
            "sshfs -p 2222 t1@127.0.0.1:/ ~/mnt/corvane-sites -o auto_cache,reconnect\n"
            "site root after mount: ~/mnt/corvane-sites/sites/shop\n");
  EXPECT_TRUE(tools.invocations("sshfs").empty());
}

// The SFTP root and a refused preview link are server text: on a terminal
// they cannot set the title or clear the screen; a pipe gets them as sent.
TEST_F(sitesDevProcess, ServerTextOnATerminalIsMadeSafe) {
  serveTessary(R"({"devSession":{"active":true},"sftp":{"usernameHint":"t1","root":"/x\u001b]0;owned\u0007y"}})");
  server.on("POST", devSite + "preview-handoff", jsonResponse(200, R"({"url":"nope\u001b[2J\rover"})"));
  struct testCase {
    std::vector<std::string> args;
    std::string raw;
    std::string shown;
  };
  // raw is what a pipe must get, shown what a terminal must get. ESC, BEL and the carriage return
  // before over are replaced, while the line feed that ends the printed line stays.
  const testCase cases[] = {
      {{"sites", "mount-info", "s1"}, "/x\x1b]0;owned\x07y\n", "/x\uFFFD]0;owned\uFFFDy\r\n"},
      {{"sites", "dev", "mount", "s1", "--dry-run", "--mount-point", "/m"}, "site root: /m/x\x1b]0;owned\x07y\n",
       "site root: /m/x\uFFFD]0;owned\uFFFDy\r\n"},
      {{"sites", "preview", "link", "s1", "--open"}, "nope\x1b[2J\rover\n", "nope\uFFFD[2J\uFFFDover\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(1));
    RunResult piped = run(c.args);
    EXPECT_NE(piped.out.find(c.raw), std::string::npos) << piped.out;

    // corviPtyOptions is called directly because onTerminal would take stdout off the terminal.
    PtyOptions pty = corviPtyOptions(sandbox, options(c.args, std::nullopt, {{"NO_COLOR", "1"}, {"LANG", "C.UTF-8"}}));
    PtySession s(pty);
    RunResult shown = s.wait();
    EXPECT_EQ(shown.exitCode, piped.exitCode);
    EXPECT_NE(shown.terminal.find(c.shown), std::string::npos) << shown.terminal;
    EXPECT_EQ(shown.terminal.find('\x1b'), std::string::npos) << shown.terminal;
  }
  EXPECT_TRUE(tools.invocations("xdg-open").empty());
}

}  // namespace
}  // namespace corvi::testsupport
