/*
 * Fetches the public discovery document of the selected server and shows it as raw JSON or as a
 * short report, or opens its address in a browser. `runDiscovery` first resolves the target
 * through the profile, then picks one of these ways. The report has a plain and a coloured layout,
 * and the coloured one leaves the capability list to `printCapabilities`.
 */
#include "cmd/corvi/session/discovery.h"

#include "base/format.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/discovery.h"
#include "cmd/corvi/request/session.h"

namespace corvi::session {

std::unique_ptr<base::cli::Command> newDiscoveryCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<discoveryOptions>(env, "discovery",
                                                           "Read public Corvane discovery without a session token");
  cmd->args = base::cli::noArgs;
  cmd->flags().boolVar(&o->json, "json", false, "print raw discovery JSON");
  cmd->flags().boolVar(&o->web, "web", false, "open the public discovery endpoint in a browser");
  core::setRun(*cmd, o, runDiscovery);
  return std::move(cmd);
}

// Needs no token: it uses the profile selection alone and not the full session. The key
// `discovery` chooses the text shown when no host is configured.
base::Result<discoveryTarget> selectDiscoveryTarget(const core::commandEnv& env) {
  auto selected = request::selectProfile(env, "discovery");
  if (!selected.ok()) return selected.err();
  auto url = core::apiURL(selected->baseURL, request::discoveryPath);
  if (!url.ok()) return url.err();
  // Both parts are moved out, which is possible only because the URL has already been built from
  // the base URL.
  return discoveryTarget{std::move(selected->baseURL), std::move(*url)};
}

base::Error runDiscovery(const discoveryOptions& o) {
  core::app& a = *o.a;
  auto target = selectDiscoveryTarget(o);
  if (!target.ok()) return target.err();
  const std::string& baseURL = target->baseURL;
  // Returns before the fetch, so this way sends no discovery request of its own and wins over
  // `--json`.
  if (o.web) return core::openWebTarget(o.ctx, a, target->url);

  auto fetched = request::fetchPublicDiscovery(o.ctx, a.httpClient, target->url);
  if (fetched.err) return fetched.err;
  if (o.json) {
    std::string body = fetched.body;
    // Adds a line feed only where the body lacks one, so `{}` prints as one full line and a body
    // that already ends in one is not changed. The empty check must come first, as `back()` on an
    // empty string is undefined.
    if (body.empty() || body.back() != '\n') body.push_back('\n');
    return a.out->write(body);
  }
  const auto& view = fetched.view;
  printDiscovery(a, baseURL, view.APIMajor, view.ServerVersion, view.BuiltAt, view.Capabilities);
  return base::Error();
}

void printDiscovery(const core::app& a, const std::string& host, const std::string& apiMajor,
                    const std::string& serverVersion, const std::string& builtAt,
                    const std::vector<std::string>& capabilities) {
  core::terminalUI ui = core::newOutputUI(a);
  if (ui.color) {
    ui.printSection("Corvane discovery", {{"Host", ui.paint(core::styleCyan, host)},
                                          {"API", apiMajor},
                                          {"Version", serverVersion},
                                          {"Built", builtAt}});
    printCapabilities(*ui.out, ui.color, ui.unicode, capabilities);
    return;
  }
  // The plain layout is collected in one string and written once. It omits the capability heading
  // when the list is empty, unlike the coloured layout, which prints `none`.
  std::string text = base::format("Corvane discovery\nHost: %s\nAPI: %s\nVersion: %s\nBuilt: %s\n", host, apiMajor,
                                   serverVersion, builtAt);
  if (!capabilities.empty()) {
    text += "Capabilities:\n";
    for (const auto& capability : capabilities) text += base::format("- %s\n", capability);
  }
  (void)a.out->write(text);
}

void printCapabilities(base::Writer& w, bool color, bool unicode, const std::vector<std::string>& capabilities) {
  // Rebuilds the UI from its parts, so the caller needs to pass just a writer and the two display
  // settings.
  core::terminalUI ui{&w, color, unicode};
  // The label is padded only here, where `none` follows on the same line; with entries it stands
  // alone as a heading.
  if (capabilities.empty()) {
    (void)ui.write("  " + ui.paint(core::styleDim, core::padLabel("Capabilities")) + " none\n");
    return;
  }
  (void)ui.write("  " + ui.paint(core::styleDim, "Capabilities") + "\n");
  // The bullet falls back to `-` when the output is not marked as Unicode.
  core::styledText bullet = ui.paint(core::styleCyan, unicode ? "•" : "-");
  for (const auto& capability : capabilities) (void)ui.write("    " + bullet + " " + capability + "\n");
}

}  // namespace corvi::session
