// Mounting a site's project files over SFTP with `sshfs` (`sites dev
// mount`) and the mount guidance of `sites mount-info`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/session.h"

namespace corvi::sites {

// Passed after `-p`; the port in the profile's base URL does not affect it.
inline constexpr const char* siteMountSFTPPort = "2222";
// Has to stay one comma-joined word, because it is passed as the single argument after `-o`.
inline constexpr const char* siteMountSSHFSOptions = "auto_cache,reconnect";
// Kept unexpanded. `mount` resolves the "~" through expandSiteMountPoint, while `mount-info`
// prints it as it is.
inline constexpr const char* defaultSiteMountPoint = "~/mnt/corvane-sites";

struct siteDevMountOptions : core::commandEnv {
  std::string siteID{};  // empty: chosen interactively
  // Raw text from the flag; blank means the default again.
  std::string mountPoint = defaultSiteMountPoint;
  // Sent with the start request only, where a blank value is replaced by "7d".
  std::string reviewWindow = "7d";
  // Requires a session that is already active, in a dry run too.
  bool noStart = false;
  // Sends no start request, creates no directory and needs no terminal if siteID is given.
  bool dryRun = false;
  // Valid only together with dryRun and an explicit siteID.
  bool jsonOutput = false;
};

// One row of the site list. The optional flags keep "not sent" apart from false, which matters for
// showing "inactive".
struct siteDevMountChoice {
  std::string ID{};
  std::string Slug{};
  std::string Name{};
  std::optional<bool> IsDefault{};
  std::optional<bool> IsActive{};
};
CORVI_JSON_RECORD(siteDevMountChoice, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Slug, "slug"),
                  CORVI_JSON_FIELD(Name, "name"), CORVI_JSON_FIELD(IsDefault, "isDefault"),
                  CORVI_JSON_FIELD(IsActive, "isActive"))

struct siteDevMountSession {
  // Stays false when the reply has no such member, so a missing session reads as inactive.
  bool Active = false;
};
CORVI_JSON_RECORD(siteDevMountSession, CORVI_JSON_FIELD(Active, "active"))

struct siteDevMountSFTP {
  // Outside input: it must pass isPlainSFTPUserName before a mount uses it.
  std::string UsernameHint{};
  // Path of the site within the SFTP tree. It may start with several slashes, or be empty, in
  // which case a placeholder is shown.
  std::string Root{};
};
CORVI_JSON_RECORD(siteDevMountSFTP, CORVI_JSON_FIELD(UsernameHint, "usernameHint"), CORVI_JSON_FIELD(Root, "root"))

struct siteDevMountTessary {
  siteDevMountSession DevSession{};
  siteDevMountSFTP SFTP{};
};
CORVI_JSON_RECORD(siteDevMountTessary, CORVI_JSON_FIELD(DevSession, "devSession"), CORVI_JSON_FIELD(SFTP, "sftp"))

struct siteMountInfoView {
  std::string Host{};
  // Unquoted, unlike the same name inside SSHFSCommand.
  std::string Username{};
  std::string SFTPRoot{};
  std::string MountPoint{};
  std::string SiteRoot{};
  std::string SSHFSCommand{};
};
CORVI_JSON_RECORD(siteMountInfoView, CORVI_JSON_FIELD(Host, "host"), CORVI_JSON_FIELD(Username, "username"),
                  CORVI_JSON_FIELD(SFTPRoot, "sftpRoot"), CORVI_JSON_FIELD(MountPoint, "mountPoint"),
                  CORVI_JSON_FIELD(SiteRoot, "siteRoot"), CORVI_JSON_FIELD(SSHFSCommand, "sshfsCommand"))

struct sitesMountInfoOptions : core::commandEnv {
  std::string siteID{};
  bool json = false;
};

std::unique_ptr<base::cli::Command> newSitesDevMountCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesMountInfoCommand(const core::commandEnv& env);

base::Error runSitesDevMount(const siteDevMountOptions& o);
base::Error runSitesMountInfo(const sitesMountInfoOptions& o);

// "WSL/Linux" when WSL_DISTRO_NAME is set, else "Linux".
std::string siteMountPlatform(const core::app& a);
// Returns the path of the program to run, or a CLI error with an install hint if it is not found.
base::Result<std::string> lookupSiteSSHFS(const core::app& a, std::string_view platform);
// "~" and "~/..." under $HOME of `env`; anything else only cleaned, and a
// relative path that begins with "-" prefixed with "./".
base::Result<std::string> expandSiteMountPoint(const core::envLookup& env, std::string_view text);
// Returns the trimmed ID of the matching site, or the answer as typed if none matches.
base::Result<std::string> chooseSiteDevMountInteractively(const core::commandEnv& env,
                                                          const request::resourceSessionContext& sess);
std::string formatSiteDevMountChoice(std::string_view id, std::string_view slug, std::string_view name,
                                     std::optional<bool> isDefault, std::optional<bool> isActive);
// For display: running a command takes the unquoted arguments instead.
std::string siteMountCommandLine(std::string_view program, const std::vector<std::string>& args);
std::string siteDevPreviewCommand(const core::rootOptions& root, std::string_view siteID);

// A user name that may travel in the sshfs target: letters, digits, ".",
// "_" and "-", not starting with "-".
bool isPlainSFTPUserName(std::string_view name);
// "user@host:/", with an IPv6 host in brackets.
std::string siteSSHFSTarget(std::string_view user, std::string_view host);

}  // namespace corvi::sites
