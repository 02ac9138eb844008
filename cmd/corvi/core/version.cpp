// The `version` command.
#include "base/format.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"

namespace corvi::core {

namespace {

// The JSON form of `version --json`.
struct versionView {
  std::string Version;
  std::string Commit;
  std::string Built;
  std::string Copyright;
};
CORVI_JSON_RECORD(versionView, CORVI_JSON_FIELD(Version, "version"), CORVI_JSON_FIELD(Commit, "commit"),
                  CORVI_JSON_FIELD(Built, "built"), CORVI_JSON_FIELD(Copyright, "copyright"))

struct versionOptions : commandEnv {
  bool json = false;
};

// The notice is built once, before the branch, so both forms show the same text. With `--json` a
// failed write is returned to the caller; the text form ignores write errors and ends without an
// error.
base::Error runVersion(const versionOptions& o) {
  const app& a = *o.a;
  std::string notice = copyrightNotice(a);
  if (o.json) return writeJSON(*a.out, versionView{buildVersion, a.stamp.commit, a.stamp.time, notice});
  printVersion(a, buildVersion, a.stamp.commit, a.stamp.time, notice);
  return base::Error();
}

}  // namespace

std::unique_ptr<command> newVersionCommand(const commandEnv& env) {
  auto [cmd, o] = newBoundCommand<versionOptions>(env, "version", "Show corvi version information");
  cmd->flags().boolVar(&o->json, "json", false, "print version information as JSON");
  setRun(*cmd, o, runVersion);
  // `cmd` is a structured binding, which a plain return would try to copy; a unique_ptr cannot be
  // copied, so the move has to be spelled out.
  return std::move(cmd);
}

void printVersion(const app& a, const std::string& version, const std::string& commit,
                  const std::string& built, const std::string& notice) {
  terminalUI ui = newOutputUI(a);
  // Without colour the four values go straight to the output as plain lines, with no padding or
  // escape codes, and the notice has no label.
  if (!ui.color) {
    (void)a.out->write(base::format("corvi %s\ncommit %s\nbuilt %s\n%s\n", version, commit, built, notice));
    return;
  }
  ui.printSection("corvi " + ui.paint(styleCyan, version),
                  {{"Commit", commit}, {"Built", built}, {"Copyright", notice}});
}

}  // namespace corvi::core
