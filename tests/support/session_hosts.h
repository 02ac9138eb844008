// Two hosts a profile's session can belong to, for tests of the commands
// that move a profile between hosts (login, profiles use): how a run ended,
// and where the profile's next request goes with which token.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/fake_server.h"
#include "tests/support/namespaces.h"
#include "tests/support/run_corvi.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {

// Ended by `signal`, or (0) exited: with 1 when `err` is set, else 0.
// `err` is the whole standard error when it starts with "fatal:", else a
// part of it.
inline void expectEnding(const RunResult& r, int signal, const std::string& err) {
  EXPECT_EQ(r.termSignal, signal) << r.err;
  if (signal == 0) {
    EXPECT_EQ(r.exitCode, err.empty() ? 0 : 1) << r.err;
  }
  if (err.starts_with("fatal:")) {
    EXPECT_EQ(r.err, err);
  } else {
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
  }
}

// A host where a password login and its logout can run: the discovery
// document and the two entrypoints. The login and logout answers are the
// test's own.
inline void serveHeadlessLogin(FakeServer& host) {
  host.on("GET", "/api/v1/meta/discovery",
          jsonResponse(200, R"({"apiMajor":"v1","capabilities":["auth.headless.login"]})"));
  host.on("GET", "/api/v1/meta/entrypoints", jsonResponse(200, R"({"apiMajor":"v1","entrypoints":[
      {"id":"auth.headless.login","method":"POST","href":"/api/v1/auth/headless/login"},
      {"id":"auth.headless.logout","method":"POST","href":"/api/v1/auth/headless/logout"}]})"));
}

// The test's answers of such a host: its password login issues `token`
// for `identity`, and its logout and probe (probeSession) answer 200.
inline void serveSessionHost(FakeServer& host, const std::string& identity, const std::string& token) {
  host.on("POST", "/api/v1/auth/headless/login",
          jsonResponse(200, R"({"state":"ready_session","identityId":")" + identity + R"(","session":{"token":")" +
                                token + R"("}})"));
  host.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  host.on("GET", "/api/v1/probe", jsonResponse(200, "{}"));
}

// Puts back a file that KeyringFaults::breakOnFirstChange moved aside.
inline void restoreMovedFile(const std::string& path) {
  if (!fileExists(path + ".kept")) return;
  removeAll(path);
  EXPECT_EQ(std::rename((path + ".kept").c_str(), path.c_str()), 0);
}

// Runs corvi with `opts` while `dir` is read-only: bound onto itself
// read-only in a mount namespace of the run's own, so nothing outside the
// run sees the change. None where no mount namespace can be made here; a
// mount that fails in one is the row's own fault (setUpRan).
inline std::optional<RunResult> runWithReadOnlyDir(const Sandbox& sandbox, RunOptions opts, const std::string& dir) {
  if (!canMakeMountNamespace()) return std::nullopt;
  opts.args.insert(opts.args.begin(),
                   {"-m", "/bin/sh", "-c",
                    "/usr/bin/mount --bind \"$1\" \"$1\" && /usr/bin/mount -o remount,bind,ro \"$1\" && shift || " +
                        kSetUpFailedExit + "; exec \"$@\"",
                    "sh", dir, corviBinary()});
  opts.program = "/usr/bin/unshare";
  return runCorvi(sandbox, opts);
}

// Runs corvi with `opts` under a file-size limit of 64 blocks (`ulimit -f`,
// 32 or 64 KiB whichever unit the shell counts in): a write that takes a
// file past it fails, as one on a full disk does, while small files (the
// stand-ins' records, a keyring entry) are written as usual.
inline RunResult runOnAFullDisk(const Sandbox& sandbox, RunOptions opts) {
  opts.args.insert(opts.args.begin(), {"-c", "ulimit -f 64 && exec \"$0\" \"$@\"", corviBinary()});
  opts.program = "/bin/sh";
  return runCorvi(sandbox, opts);
}

// A profile whose record takes config.json past runOnAFullDisk's limit:
// `"pad":{...}`, to put among the others.
inline std::string profileTooLargeToSave() {
  return R"("pad":{"baseUrl":"https://pad.example","identityId":")" + std::string(70000, 'x') + R"("})";
}

// Runs `send` (a request of GET /api/v1/probe) and tells which host got it
// with which Cookie header: "A corvane-token=...", "B ...", or "none".
inline std::string probeSession(FakeServer& a, FakeServer& b, const std::function<RunResult()>& send) {
  a.clearRequests();
  b.clearRequests();
  (void)send();
  for (auto [name, s] : {std::pair<const char*, FakeServer*>{"A", &a}, {"B", &b}}) {
    auto reqs = s->requests("GET", "/api/v1/probe");
    if (!reqs.empty()) return std::string(name) + " " + reqs[0].header("Cookie");
  }
  return "none";
}

}  // namespace corvi::testsupport
