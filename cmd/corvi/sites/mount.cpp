/*
 * Builds an `sshfs` command for a site from the server's SFTP hints and either prints it or, after
 * a typed "yes", runs it. runSitesDevMount settles the site ID, the server session and the local
 * mount point, starts a dev session where one is wanted, and hands over to runMountPlan, which
 * reads the site state, composes the plan and carries it out. The state is read after the start
 * request, so the printed status reflects it. runSitesMountInfo builds a similar command from the
 * same target helper but only prints it, filling gaps with placeholders.
 */
#include "cmd/corvi/sites/mount.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/sites/calls.h"
#include "cmd/corvi/sites/dev.h"
#include "cmd/corvi/request/sitepath.h"

namespace corvi::sites {

namespace {

using base::cli::Command;
using base::json::Value;

// Placeholders stand in for values that are not known. In a dry run the "<" and ">" make
// siteMountCommandLine quote the whole target word.
constexpr const char* tenantSlugPlaceholder = "<tenant-slug>";
// Carries the leading slash because it takes the place of a whole SFTP root, not of a bare slug.
constexpr const char* siteSlugPlaceholder = "/<site-slug>";
constexpr const char* corvaneHostPlaceholder = "<corvane-host>";

base::Error missingSiteDevMountIDError() {
  return core::newCLIError("SITE_ID is required for non-interactive site dev mount",
                           {"run `corvi --tenant <tenant> sites list` to find the site id",
                            "run `corvi sites dev mount` in an interactive terminal to choose from a numbered site "
                            "list"});
}

// A value shown before the user confirms stays on its own line: a line
// break from the server must not add a line of its own to the plan.
std::string planValue(std::string_view value) {
  return base::replaceAll(base::replaceAll(value, "\r", "\\r"), "\n", "\\n");
}

// A missing isTTY callback counts as non-interactive, so prompts are refused rather than
// attempted.
bool isInteractiveMount(const core::app& a) { return a.isTTY && a.isTTY(); }

// The longer text is for a dry run that would otherwise have started the session. With noStart no
// start was ever due, so the plain "not active" is enough.
std::string siteDevSessionStatus(bool active, const siteDevMountOptions& o) {
  if (active) return "active";
  if (!o.dryRun || o.noStart) return "not active";
  return "not active; dry run did not start or extend it";
}

// The SFTP user for the sshfs target. The server's hint is outside input
// that becomes part of a command line, so only a plain name is taken; a
// real mount never runs with the placeholder.
base::Result<std::string> sftpUserForMount(const std::string& hint, bool dryRun) {
  if (hint.empty()) {
    if (dryRun) return std::string(tenantSlugPlaceholder);
    return core::newCLIError("site dev mount refused: the server sent no SFTP user name for this site",
                             {"check `sftp.usernameHint` in `corvi sites tessary <site-id>` and retry"});
  }
  if (!isPlainSFTPUserName(hint)) {
    return core::newCLIError(base::format("site dev mount refused the SFTP user name %q from the server", hint),
                             {"an SFTP user name holds only letters, digits, \".\", \"_\" and \"-\" and does not "
                              "begin with \"-\""});
  }
  return hint;
}

std::string mountHostOfBaseURL(const std::string& baseURL) {
  auto parsed = base::url::parse(baseURL);
  if (!parsed.ok()) return "";
  return parsed->hostname();
}

// Expects a trimmed, accepted site ID and an expanded mount point. An empty sshfsPath means the
// caller has not looked for `sshfs` yet, which is the case for dry runs and for noStart.
base::Error runMountPlan(const siteDevMountOptions& o, const std::string& siteID, const std::string& mountPoint,
                         const request::resourceSessionContext& sess, std::optional<std::string> sshfsPath,
                         const std::string& platform) {
  core::app& a = *o.a;
  core::envelope<siteDevMountTessary> tessary;
  if (auto err = request::sitesJSON(o, siteStateCall(siteID, siteDocument::tessary), sess, tessary)) return err;
  const bool active = tessary.Data.DevSession.Active;
  // Applies to dry runs as well: with noStart, an inactive session ends the command before any
  // plan is printed.
  if (o.noStart && !active) {
    return core::newCLIError("site dev session is not active",
                             {"run `corvi sites dev start <site-id> --review-window 7d` first or omit `--no-start`",
                              "SSHFS writes are blocked by the server while the site dev session is inactive"});
  }
  const std::string host = mountHostOfBaseURL(sess.baseURL);
  if (host.empty()) {
    return core::newCLIError("site dev mount could not resolve the SFTP host from the selected profile");
  }
  auto user = sftpUserForMount(base::trimSpace(tessary.Data.SFTP.UsernameHint), o.dryRun);
  if (!user.ok()) return user.err();
  const std::string root = core::firstNonEmpty(tessary.Data.SFTP.Root, siteSlugPlaceholder);
  // The lookup also happens for a dry run, so a plan is printed only when the `sshfs` program can
  // be found.
  if (!sshfsPath) {
    auto found = lookupSiteSSHFS(a, platform);
    if (!found.ok()) return found.err();
    sshfsPath = *found;
  }

  // These are raw arguments, one per element, for the runner. Quoting is applied only in
  // commandLine, which is for display and names plain "sshfs" instead of the path that was found.
  const std::vector<std::string> args{"-p", siteMountSFTPPort,    siteSSHFSTarget(*user, host), mountPoint,
                                      "-o", siteMountSSHFSOptions};
  const std::string commandLine = siteMountCommandLine("sshfs", args);
  // Leading slashes are dropped so that the server's absolute root lands below the mount point:
  // "/m" with "//sites/shop" gives "/m/sites/shop".
  const std::string siteRoot = base::cleanPath(base::joinPath(mountPoint, base::trimLeft(root, "/")));
  const std::string status = siteDevSessionStatus(active, o);

  // The fixed dryRun value holds because runSitesDevMount refuses JSON output without a dry run.
  // Returning here also keeps the text plan and the prompt out of the JSON.
  if (o.jsonOutput) {
    return core::writeJSON(*a.out, Value{{"devSession", status},
                                         {"dryRun", true},
                                         {"mountPoint", mountPoint},
                                         {"platform", platform},
                                         {"siteRoot", siteRoot},
                                         {"sshfsCommand", commandLine}});
  }
  // The site root holds the server's SFTP root.
  (void)a.out->write(base::format("platform: %s\ndev session: %s\nmount point: %s\nsite root: %s\nsshfs command: %s\n",
                                  planValue(platform), planValue(status), planValue(mountPoint),
                                  planValue(siteRoot), planValue(commandLine)));
  if (o.dryRun) return a.out->write("dry run: sshfs was not executed\n");

  // The plan is already on screen at this point, so the user confirms the exact command. Case and
  // outer spaces are ignored, but "y" is not enough.
  auto answer = a.promptLine("Type yes to run sshfs");
  if (!answer.ok()) return answer.err();
  if (base::toLower(base::trimSpace(*answer)) != "yes") return core::newCLIError("site dev mount aborted");
  // Created only after the confirmation, so an aborted mount leaves no directory behind. Mode 0700
  // keeps the directory to its owner.
  if (auto err = base::mkdirAll(mountPoint, 0700)) return base::errorf("create mount point: %w", err);
  if (!a.runLocalCommand) return base::newError("local command runner is not configured");
  // The error is wrapped with %w so that the exit status of the child can still be found in it and
  // become the exit code of `corvi`.
  if (auto err = a.runLocalCommand(o.ctx, *sshfsPath, args, a.out, a.errOut)) {
    return base::errorf("run sshfs: %w", err);
  }
  return a.out->write(base::format("mounted: %s\npreview: %s\nunmount: %s\n", planValue(siteRoot),
                                   planValue(siteDevPreviewCommand(*o.root, siteID)),
                                   planValue(siteMountCommandLine("fusermount3", {"-u", mountPoint}))));
}

}  // namespace

// Checks run from cheapest to most far-reaching: option conflicts and terminal needs first, then
// the site ID, and only then the session and requests. A refused call therefore sends nothing to
// the server.
base::Error runSitesDevMount(const siteDevMountOptions& o) {
  core::app& a = *o.a;
  std::string siteID = base::trimSpace(o.siteID);
  if (o.jsonOutput) {
    if (!o.dryRun) return core::newCLIError("--json requires --dry-run for site dev mount");
    if (siteID.empty()) return core::newCLIError("--json requires an explicit SITE_ID for site dev mount");
  }
  const std::string platform = siteMountPlatform(a);
  const bool interactive = isInteractiveMount(a);
  // This comes before the terminal check below because a dry run may go without a terminal, but
  // only if it is told which site to use.
  if (siteID.empty() && !interactive) return missingSiteDevMountIDError();
  if (!o.dryRun && !interactive) {
    return core::newCLIError("site dev mount requires an interactive terminal",
                             {"run with `--dry-run` to print the command without mounting",
                              "interactive confirmation prevents accidental local mounts in scripts and CI"});
  }
  // The call is built just for its error, so that an ID it rejects is reported before a session is
  // prepared.
  if (!siteID.empty()) {
    if (auto err = siteStateCall(siteID, siteDocument::tessary).err()) return err;
  }
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  if (siteID.empty()) {
    auto chosen = chooseSiteDevMountInteractively(o, *sess);
    if (!chosen.ok()) return chosen.err();
    siteID = base::trimSpace(*chosen);
    // The chooser can return an empty string, for example when the picked row has a blank ID. A
    // non-empty answer may be free text, so it goes through the same check as a typed SITE_ID.
    if (siteID.empty()) return missingSiteDevMountIDError();
    if (auto err = siteStateCall(siteID, siteDocument::tessary).err()) return err;
  }
  // Expanded before the start request, so an undefined $HOME fails without having started a dev
  // session.
  auto mountPoint = expandSiteMountPoint(a.env, o.mountPoint);
  if (!mountPoint.ok()) return mountPoint.err();

  std::optional<std::string> sshfsPath;
  // `sshfs` is looked up before the start request for the same reason: without it nothing could be
  // mounted, and the server session would be started in vain. The path is kept so that
  // runMountPlan does not search again.
  if (!o.noStart && !o.dryRun) {
    auto found = lookupSiteSSHFS(a, platform);
    if (!found.ok()) return found.err();
    sshfsPath = *found;
    // The reply is decoded but its content is not used; runMountPlan fetches the state anew.
    core::envelope<Value> started;
    if (auto err = request::sitesJSON(o, siteDevStartCall(siteID, core::firstNonEmpty(o.reviewWindow, "7d")), *sess,
                                 started)) {
      return err;
    }
  }
  return runMountPlan(o, siteID, *mountPoint, *sess, std::move(sshfsPath), platform);
}

// A blank value counts as unset. The result is a label for the plan and does not change the
// command.
std::string siteMountPlatform(const core::app& a) {
  if (a.env && !base::trimSpace(a.env("WSL_DISTRO_NAME")).empty()) return "WSL/Linux";
  return "Linux";
}

// A missing lookup callback is an internal error, while a failed lookup becomes a CLI error with
// an install hint in place of the lookup's own message.
base::Result<std::string> lookupSiteSSHFS(const core::app& a, std::string_view) {
  if (!a.lookupExecutable) return base::newError("local executable lookup is not configured");
  auto found = a.lookupExecutable("sshfs");
  if (!found.ok()) {
    return core::newCLIError("`sshfs` is not installed or not on PATH",
                             {"install sshfs for your Linux distribution, for example `sudo apt install sshfs`"});
  }
  return found;
}

// Blank text falls back to the default. With HOME "/home/dev", "~/a/../b/" loses its "~", is
// joined to "/home/dev/a/../b/" and cleans to "/home/dev/b". "~other/x" is not expanded to another
// user's home.
base::Result<std::string> expandSiteMountPoint(const core::envLookup& env, std::string_view text) {
  std::string path = core::firstNonEmpty(text, defaultSiteMountPoint);
  if (path == "~" || base::hasPrefix(path, "~/")) {
    // HOME is read only for these forms, so an absolute mount point works without it.
    std::string home = env ? env("HOME") : "";
    if (home.empty()) return base::newError("$HOME is not defined");
    return base::cleanPath(base::joinPath(home, path.substr(1)));
  }
  // A relative path that begins with "-" would reach sshfs and fusermount3
  // as an option: it stays a path below the working directory.
  path = base::cleanPath(path);
  // The test must follow the cleaning, because cleaning can bring a dash to the front:
  // "./-o/../-x" becomes "-x" and then "./-x".
  if (base::hasPrefix(path, "-")) path = "./" + path;
  return path;
}

// Lists the sites on errOut, which keeps them apart from the plan on out, and turns the answer
// into a site ID. The caller must still check the result.
base::Result<std::string> chooseSiteDevMountInteractively(const core::commandEnv& env,
                                                          const request::resourceSessionContext& sess) {
  core::app& a = *env.a;
  core::envelope<std::vector<siteDevMountChoice>> sites;
  if (auto err = request::sitesJSON(env, sitesListCall(), sess, sites)) return err;
  if (sites.Data.empty()) {
    return core::newCLIError("no CMS sites are available", {"create a site before starting local site development"});
  }
  for (std::size_t i = 0; i < sites.Data.size(); ++i) {
    const auto& site = sites.Data[i];
    (void)a.errOut->write(base::format(
        "%d) %s\n", i + 1,
        planValue(formatSiteDevMountChoice(site.ID, site.Slug, site.Name, site.IsDefault, site.IsActive))));
  }
  auto answer = a.promptLine("Site");
  if (!answer.ok()) return answer.err();
  const std::string picked = base::trimSpace(*answer);
  // Rows are tried in order and the first one that matches by number, ID or slug wins. If row 2
  // has the slug "shop" and row 3 the ID "shop", the answer "shop" gives the ID of row 2.
  for (std::size_t i = 0; i < sites.Data.size(); ++i) {
    const auto& site = sites.Data[i];
    std::string id = base::trimSpace(site.ID);
    if (picked == std::to_string(i + 1) || picked == id || picked == base::trimSpace(site.Slug)) return id;
  }
  // An answer that matches no row is passed on as typed, so an ID that is not on the list can
  // still be entered.
  return picked;
}

// The first part is the first non-blank of name, slug and ID, so a site without a name still has a
// heading. "inactive" needs an explicit false; an absent flag adds nothing.
std::string formatSiteDevMountChoice(std::string_view id, std::string_view slug, std::string_view name,
                                     std::optional<bool> isDefault, std::optional<bool> isActive) {
  const std::string trimmedID = base::trimSpace(id);
  const std::string trimmedSlug = base::trimSpace(slug);
  std::vector<std::string> parts{core::firstNonEmpty(name, slug, id)};
  if (!trimmedSlug.empty()) parts.push_back("slug: " + trimmedSlug);
  if (isDefault.value_or(false)) parts.push_back("default");
  if (isActive && !*isActive) parts.push_back("inactive");
  if (!trimmedID.empty()) parts.push_back("id: " + trimmedID);
  return base::join(parts, " | ");
}

// Gives text that can be pasted into a shell. Words that need no quotes stay bare: "-u" and "/m/a
// b" become -u '/m/a b'.
std::string siteMountCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = base::shellQuote(program);
  for (const auto& arg : args) line += " " + base::shellQuote(arg);
  return line;
}

// Of the root options only the tenant is carried over. The host and profile are not, so the
// printed command uses whatever applies where it is run.
std::string siteDevPreviewCommand(const core::rootOptions& root, std::string_view siteID) {
  std::vector<std::string> words;
  std::string tenant = base::trimSpace(root.tenantProfile);
  if (!tenant.empty()) words = {"--tenant", tenant};
  for (std::string_view word : {"sites", "preview", "link"}) words.emplace_back(word);
  words.emplace_back(siteID);
  for (std::string_view word : {"--mode", "dev", "--path", "/", "--consumer", "authenticated", "--open"}) {
    words.emplace_back(word);
  }
  return siteMountCommandLine("corvi", words);
}

// Plain ASCII ranges keep the result independent of the locale, and each byte of a non-ASCII
// letter fails. "@", ":" and "/" are excluded because they would change how the target is split.
bool isPlainSFTPUserName(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// `sshfs` separates host and path at a colon, so an address such as "::1" must be written "[::1]".
// The path "/" mounts the top of the SFTP tree; the site root is a directory below it.
std::string siteSSHFSTarget(std::string_view user, std::string_view host) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(user) + "@" + h + ":/";
}

// Prints guidance only: it needs no terminal, looks for no program and starts no session, so
// missing hints are replaced by placeholders instead of being refused.
base::Error runSitesMountInfo(const sitesMountInfoOptions& o) {
  auto call = siteStateCall(o.siteID, siteDocument::tessary);
  if (!call.ok()) return call.err();
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  // Only the SFTP hints are read here: other members may take any shape.
  core::envelope<Value> tessary;
  if (auto err = request::sitesJSON(o, call, *sess, tessary)) return err;
  siteDevMountSFTP sftp;
  // Data that is not an object, or has no "sftp" member, leaves both hints empty.
  if (tessary.Data.is_object()) {
    if (auto it = tessary.Data.find("sftp"); it != tessary.Data.end()) {
      if (auto err = base::json::unmarshalValue(*it, sftp)) return err;
    }
  }
  siteMountInfoView view;
  view.Host = core::firstNonEmpty(mountHostOfBaseURL(sess->baseURL), corvaneHostPlaceholder);
  const std::string user = base::trimSpace(sftp.UsernameHint);
  view.Username = user.empty() ? tenantSlugPlaceholder : user;
  view.SFTPRoot = core::firstNonEmpty(sftp.Root, siteSlugPlaceholder);
  // The "~" is kept as it is, for the shell of whoever pastes the command to expand.
  view.MountPoint = defaultSiteMountPoint;
  view.SiteRoot = view.MountPoint + view.SFTPRoot;
  // A hint from the server is quoted because it is not limited to plain names here: "t 1" gives 't
  // 1'@host. The placeholder stays bare, and so does the mount point, since quotes would stop the
  // "~" from expanding.
  view.SSHFSCommand = base::format("sshfs -p %s %s %s -o %s", siteMountSFTPPort,
                                   siteSSHFSTarget(user.empty() ? view.Username : base::shellQuote(user), view.Host),
                                   view.MountPoint, siteMountSSHFSOptions);
  return core::writeJSONOr(*o.a->out, o.json, view, [&] {
    return o.a->out->write(base::format("%s\nsite root after mount: %s\n", view.SSHFSCommand, view.SiteRoot));
  });
}

std::unique_ptr<Command> newSitesDevMountCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<siteDevMountOptions>(env, "mount [SITE_ID]",
                                                             "Mount site project files for local Dev-Mode editing");
  // The ID is optional because an interactive run can choose the site from a list.
  cmd->args = base::cli::rangeArgs(0, 1);
  auto& flags = cmd->flags();
  flags.stringVar(&o->mountPoint, "mount-point", defaultSiteMountPoint, "local directory used as SSHFS mount point");
  (void)flags.markDirname("mount-point");
  flags.stringVar(&o->reviewWindow, "review-window", "7d",
                  "review window used when starting or extending the dev session");
  flags.boolVar(&o->noStart, "no-start", false, "require an already active dev session instead of starting one");
  flags.boolVar(&o->dryRun, "dry-run", false,
                "print checks and commands without creating directories or running sshfs");
  flags.boolVar(&o->jsonOutput, "json", false, "print the dry-run mount plan as JSON");
  core::setRun(
      *cmd, o, runSitesDevMount,
      core::argsBinder<siteDevMountOptions>([](siteDevMountOptions& opts, const std::vector<std::string>& args) {
        // A missing argument becomes an empty siteID, which is what runSitesDevMount takes as the
        // request to choose.
        opts.siteID = args.empty() ? "" : args[0];
        return base::Error();
      }));
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesMountInfoCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<sitesMountInfoOptions>(env, "mount-info SITE_ID",
                                                               "Print SFTP mount guidance for a site tessary");
  // Exactly one argument is required, as this command has no site prompt to fall back on.
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().boolVar(&o->json, "json", false, "print SFTP mount guidance as JSON");
  core::setRun(*cmd, o, runSitesMountInfo, core::firstArgInto(&sitesMountInfoOptions::siteID));
  return std::move(cmd);
}

}  // namespace corvi::sites
