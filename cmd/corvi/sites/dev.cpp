/*
 * Runs the `dev` and `preview` commands of a site: it starts or extends a dev session, asks for
 * preview handoff links and lists the public preview targets. A run function first rejects flags
 * that don't go together, then sends its requests, and last writes JSON or text. Both
 * link-producing commands share the steps that print a link or open it in a browser, and a link is
 * opened only after its URL has been checked. The builders at the end bind flags to an options
 * object that the run function later reads.
 */
#include "cmd/corvi/sites/dev.h"

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/sites/calls.h"
#include "cmd/corvi/sites/mount.h"
#include "cmd/corvi/request/sitepath.h"

namespace corvi::sites {

namespace {

using base::cli::Command;
using base::json::Value;

constexpr const char* reviewWindowUsage = "review window, usually 7d or 21d";
constexpr const char* openUsage = "open the generated preview handoff URL in a browser";

// What `dev start --json` writes; "preview" only when a link was requested.
struct devStartOutput {
  Value DevSession;
  std::optional<sitePreviewLinkResponse> Preview;
};
CORVI_JSON_RECORD(devStartOutput, CORVI_JSON_FIELD(DevSession, "devSession"), CORVI_JSON_OMITEMPTY(Preview, "preview"))

base::Error jsonWithOpenError() { return core::newCLIError("--json cannot be combined with --open"); }

// `dev start` has no flags for mode, consumer or path, so these are fixed here; host and review
// window come from the command line.
sitePreviewLinkOptions devStartLinkOptions(const sitesDevStartOptions& o) {
  return {
      .mode = "dev", .consumer = "authenticated", .host = o.host, .redirectPath = "/", .reviewWindow = o.reviewWindow};
}

// Opens the link or prints it on a line of its own.
base::Error showPreviewLink(const core::commandEnv& env, const sitePreviewLinkResponse& link, bool open) {
  // A blank URL is not handed to the browser even with --open; it takes the printing path.
  if (open && !base::trimSpace(link.URL).empty()) return openSitePreviewURL(env, link.URL);
  return env.a->out->write(link.URL + "\n");
}

bool isAbsoluteWebURL(const std::string& text) {
  auto parsed = base::url::parse(text);
  if (!parsed.ok()) return false;
  return (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->hostname().empty();
}

}  // namespace

// The URL comes from the server's answer, and a system opener may start other programs for other
// schemes, so only http and https go through. A rejected link is printed first, so the user still
// has it when the error is returned.
base::Error openSitePreviewURL(const core::commandEnv& env, const std::string& url) {
  if (!isAbsoluteWebURL(url)) {
    (void)env.a->out->write(url + "\n");
    return core::newCLIError("the preview handoff URL from the server is not an absolute http or https URL",
                             {"the link was printed, not opened; check it before you use it"});
  }
  return core::openWebTarget(env.ctx, *env.a, url);
}

base::Error runSitesDevStart(const sitesDevStartOptions& o) {
  // Checked before the first request, so a wrong pair of flags does not start a session.
  if (o.json && o.open) return jsonWithOpenError();
  // Built before either branch, so a refused site id fails here with nothing sent.
  auto call = siteDevStartCall(o.siteID, o.reviewWindow);
  if (!call.ok()) return call.err();
  // This branch decodes the answer itself, because the session and the link have to go out as one
  // JSON document; the runner used below prints its answer on its own.
  if (o.json) {
    auto sess = request::prepareResourceSession(o);
    if (!sess.ok()) return sess.err();
    core::envelope<Value> started;
    if (auto err = request::sitesJSON(o, call, *sess, started)) return err;
    devStartOutput output{std::move(started.Data), std::nullopt};
    // --open can't be set in this branch, so the host alone decides whether a link is requested.
    if (!base::trimSpace(o.host).empty()) {
      auto link = requestSitePreviewLink(o, o.siteID, devStartLinkOptions(o));
      if (!link.ok()) return link.err();
      output.Preview = std::move(link.value());
    }
    // Written once at the end: if the link request fails, the error is returned and no JSON is
    // written, although the session has already been started.
    return core::writeJSON(*o.a->out, output);
  }
  // Moves the request out of `call`, which must not be used after this line. An error here also
  // ends the command before a link is requested.
  if (auto err = request::runAPIRequest(o, request::runnerRequest(std::move(*call), true))) return err;
  // --open asks for a link even without a host; the host is then passed on empty.
  if (o.host.empty() && !o.open) return base::Error();
  auto link = requestSitePreviewLink(o, o.siteID, devStartLinkOptions(o));
  if (!link.ok()) return link.err();
  return showPreviewLink(o, *link, o.open);
}

base::Error runSitesPreviewLink(const sitesPreviewLinkOptions& o) {
  if (o.json && o.open) return jsonWithOpenError();
  auto link = requestSitePreviewLink(o, o.siteID, o.link);
  if (!link.ok()) return link.err();
  // The text callback uses `link` and `o` by reference, so it must run before this function
  // returns.
  return core::writeJSONOr(*o.a->out, o.json, *link, [&] { return showPreviewLink(o, *link, o.open); });
}

base::Error runSitesPreviewTargets(const sitesPreviewTargetsOptions& o) {
  auto tessary = fetchSitePreviewTargets(o, o.siteID);
  if (!tessary.ok()) return tessary.err();
  // Refers into `tessary`, which therefore has to live until the output is written.
  const auto& targets = tessary->PreviewHandoff.PublicTargets;
  return core::writeJSONOr(*o.a->out, o.json, targets, [&]() -> base::Error {
    // A missing list and an empty one give the same message in text mode; with --json the value is
    // written as it is.
    if (!targets || targets->empty()) return o.a->out->write("no public preview targets\n");
    for (const auto& target : *targets) {
      // Builds lines such as `/about | About us | en`. An empty path becomes `/`, and a blank
      // title or locale is left out with its separator, giving `/about | en`.
      std::string line = core::firstNonEmpty(target.Path, "/");
      for (const std::string* part : {&target.Title, &target.Locale}) {
        std::string text = base::trimSpace(*part);
        if (!text.empty()) line += " | " + text;
      }
      // Stops at the first failed write, for example on a closed pipe, and reports that error.
      if (auto err = o.a->out->write(line + "\n")) return err;
    }
    return base::Error();
  });
}

std::unique_ptr<Command> newSitesDevCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("dev", "Manage site development sessions");
  auto [start, o] = core::newBoundCommand<sitesDevStartOptions>(
      env, "start SITE_ID", "Start or extend a site dev session and optionally create a preview handoff");
  start->args = base::cli::exactArgs(1);
  start->flags().stringVar(&o->reviewWindow, "review-window", "7d", reviewWindowUsage);
  // The site's own host, used for the handoff link. Left empty and without --open, the command
  // ends once the session has started.
  start->flags().stringVar(&o->host, "host", "", "site host for preview handoff");
  start->flags().boolVar(&o->open, "open", false, openUsage);
  start->flags().boolVar(&o->json, "json", false, "print dev session and optional preview handoff as JSON");
  core::setRun(*start, o, runSitesDevStart, core::firstArgInto(&sitesDevStartOptions::siteID));
  group->addCommand(std::move(start));
  group->addCommand(newSitesDevMountCommand(env));
  return group;
}

std::unique_ptr<Command> newSitesPreviewCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("preview", "Request site preview handoff links");
  auto [link, o] = core::newBoundCommand<sitesPreviewLinkOptions>(env, "link SITE_ID",
                                                                  "Request a browser handoff link for site preview");
  link->args = base::cli::exactArgs(1);
  auto& flags = link->flags();
  // These flags fill the nested `link` options, which runSitesPreviewLink passes on whole; `open`
  // and `json` stay outside because they only steer the output.
  flags.stringVar(&o->link.host, "host", "",
                  "site host for the preview handoff; defaults to the server-selected primary site host");
  flags.stringVar(&o->link.consumer, "consumer", "authenticated",
                  "preview consumer: anonymous for public review without login, authenticated for browsers that "
                  "will log in");
  flags.stringVar(&o->link.redirectPath, "path", "/",
                  "site-local path opened after the handoff; anonymous links must use tessary "
                  "previewHandoff.publicTargets");
  flags.stringVar(&o->link.reviewWindow, "review-window", "7d", reviewWindowUsage);
  flags.stringVar(&o->link.mode, "mode", "dev", "preview mode; usually dev");
  flags.boolVar(&o->open, "open", false, openUsage);
  flags.boolVar(&o->json, "json", false, "print preview handoff response as JSON");
  core::setRun(*link, o, runSitesPreviewLink, core::firstArgInto(&sitesPreviewLinkOptions::siteID));
  // `flags` refers into the command, so all flags are registered before ownership moves to the
  // group.
  group->addCommand(std::move(link));
  group->addCommand(newSitesPreviewTargetsCommand(env));
  return group;
}

std::unique_ptr<Command> newSitesPreviewTargetsCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<sitesPreviewTargetsOptions>(
      env, "targets SITE_ID", "List public preview handoff targets for anonymous site review");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().boolVar(&o->json, "json", false, "print public preview targets as JSON");
  core::setRun(*cmd, o, runSitesPreviewTargets, core::firstArgInto(&sitesPreviewTargetsOptions::siteID));
  // `cmd` is a structured binding, not a plain local variable, so it is not moved implicitly on
  // return; without std::move this would try to copy a unique_ptr and not compile.
  return std::move(cmd);
}

}  // namespace corvi::sites
