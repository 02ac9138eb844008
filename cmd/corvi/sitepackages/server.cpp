/*
 * Builds and sends the requests behind three commands about a site's package: export, candidates
 * and profile-graph. The command constructors bind flags and the SITE_ID argument into an options
 * struct, and the run functions check those options, assemble a body or query and resolve the site
 * path before sending. Export and profile-graph take JSON files through one bounded reader, which
 * stores the checked text raw under a member name, so numbers and key order survive encoding.
 * Candidates and profile-graph leave the answer to the shared runner, while export opens its
 * output before sending and writes the answer there afterwards.
 */
#include "cmd/corvi/sitepackages/server.h"

#include <sys/stat.h>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/sitepath.h"

namespace corvi::sitepackages {
namespace {

using base::cli::Command;

// An empty File leaves its member out, so a license of MIT without a file encodes as
// {"expression":"MIT"}.
struct exportLicense {
  std::string Expression;
  std::string File;
};
CORVI_JSON_RECORD(exportLicense, CORVI_JSON_FIELD(Expression, "expression"), CORVI_JSON_OMITEMPTY(File, "file"))

// Texts, lists of texts and records of texts always encode.
template <class T>
base::json::RawJSON exportMember(const T& value) {
  return {*base::json::marshal(value)};
}

// One message covers a missing file, a link, a FIFO and a file without read permission, so the
// user is not told which it was.
base::Error unreadableSelection() { return core::newCLIError("cannot read component selection file"); }

// The bytes of a regular file at `path` as the file was when looked at:
// lstat must see a regular file (no link, FIFO, device or directory), and
// the file opened without following links and without blocking must be
// that same file. At most limit + 1 bytes are read.
struct selectionFile {
  // Taken from lstat before the read, and used just to choose between the two messages for a file
  // that is too large.
  off_t sizeWhenSeen = 0;
  std::string bytes;
};
base::Result<selectionFile> readSelectionFile(const std::string& path, std::size_t limit) {
  auto seen = base::lstatPath(path);
  if (!seen.ok() || !S_ISREG(seen->st_mode)) return unreadableSelection();
  auto bytes = base::readRegularFileNoFollow(path, limit, &*seen);
  if (!bytes.ok()) return unreadableSelection();
  return selectionFile{seen->st_size, std::move(*bytes)};
}

}  // namespace

base::Error addSitePackageJSONFileLimit(sitePackageRequestBody& body, const std::string& member,
                                        const std::string& path, std::size_t limit) {
  // A blank path is success with the body untouched, so callers can pass optional flags without
  // checking them. The trimming serves this test alone: the path is opened as written, leading
  // spaces included.
  if (base::trimSpace(path).empty()) return base::Error();
  auto file = readSelectionFile(path, limit);
  if (!file.ok()) return file.err();
  // For the message only: 65536 / 1024 gives 64. The division drops a remainder, so limits should
  // be whole KiB.
  const std::size_t kib = limit / 1024;
  // The reader may hand back one byte more than the limit, which is how an oversized file shows.
  // With a limit of 65536, a file of 65536 bytes passes and one of 65537 stops here.
  if (file->bytes.size() > limit) {
    // Too large already when looked at, or grown since.
    if (static_cast<std::size_t>(file->sizeWhenSeen) > limit) {
      return core::newCLIError(base::format("component selection must be a regular JSON file of at most %d KiB", kib));
    }
    return core::newCLIError(base::format("component selection must be at most %d KiB", kib));
  }
  // The text goes into the body raw, so it has to be one complete JSON value or the whole request
  // would be malformed. An empty file and "[1] [2]" both fail here.
  if (!base::json::valid(file->bytes)) return core::newCLIError("component selection file contains invalid JSON");
  // Replaces a member of the same name if there is one. The bytes are moved out, so the file must
  // not be read after this.
  body[member] = base::json::RawJSON{std::move(file->bytes)};
  return base::Error();
}

base::Result<std::string> encodeSitePackageRequestBody(const sitePackageRequestBody& body) {
  // The body is a std::map, so members come out sorted whatever order they were added in:
  // "components" is added after "version" by export but is encoded first.
  return base::json::marshal(body);
}

base::Error postSitePackageRequest(const core::commandEnv& env, const std::string& siteID, const std::string& suffix,
                                   const sitePackageRequestBody& body) {
  // Encoding and the site path are both settled before the send, so a failure in either sends
  // nothing.
  auto encoded = encodeSitePackageRequestBody(body);
  if (!encoded.ok()) return encoded.err();
  auto path = request::requireSitePath(siteID, suffix);
  if (!path.ok()) return path.err();
  return request::runAPIRequest(env, request::runnerRequest({"POST", *path, std::move(*encoded)}));
}

base::Error runSitesPackageExport(const packageExportOptions& o) {
  // The order of this table decides which flag is reported when several are blank: without a site
  // and a version, the error names --site. The entries point into the options, so nothing is
  // copied.
  const std::pair<const char*, const std::string*> required[] = {
      {"--publisher", &o.publisher}, {"--site", &o.site},     {"--version", &o.version},
      {"--license", &o.license},     {"--output", &o.output},
  };
  for (const auto& [flag, value] : required) {
    if (base::trimSpace(*value).empty()) {
      return core::newCLIError(std::string(flag) + " is required for Site Package export");
    }
  }
  sitePackageRequestBody body;
  // Both parts are trimmed first, so a license file of only white space becomes empty and drops
  // out of the object.
  body["license"] = exportMember(exportLicense{base::trimSpace(o.license), base::trimSpace(o.licenseFile)});
  body["publisher"] = exportMember(base::trimSpace(o.publisher));
  body["site"] = exportMember(base::trimSpace(o.site));
  body["version"] = exportMember(base::trimSpace(o.version));
  // An empty list leaves the member out instead of sending []. The values are not trimmed, unlike
  // the other fields: " c " is sent with its spaces.
  if (!o.requiredCapabilities.empty()) body["requiredCapabilities"] = exportMember(o.requiredCapabilities);
  if (std::string packageID = base::trimSpace(o.packageID); !packageID.empty()) {
    body["packageId"] = exportMember(packageID);
  }
  // Both files are optional and have their own limit, 64 KiB here and 512 KiB below. A bad file
  // ends the command before the output is opened.
  if (auto err = addSitePackageJSONFileLimit(body, "components", o.componentsFile, sitePackageComponentsLimit)) {
    return err;
  }
  if (auto err = addSitePackageJSONFileLimit(body, "profileGraph", o.bindingsFile, sitePackageProfileGraphLimit)) {
    return err;
  }
  auto encoded = encodeSitePackageRequestBody(body);
  if (!encoded.ok()) return encoded.err();
  auto path = request::requireSitePath(o.siteID, "site-package-export");
  if (!path.ok()) return path.err();
  // Opened before the export is built: a target that can never take the
  // package fails with nothing sent.
  core::saveFile file(*o.a);
  if (auto err = request::openSaveFile(file, o.output, base::ExistingFileMode::Keep)) return err;
  // The site binary request labels every body application/zip, this JSON one too.
  auto answer = request::runSiteBinaryRequestWithHeaders(o, "POST", *path, "application/json, application/zip",
                                                          std::move(*encoded),
                                                          {.download = file.toTerminal() ? "" : o.output,
                                                           .downloadFd = file.fd()});
  if (answer.err) return answer.err;
  // Through a temporary file: a failed write leaves an earlier package as it was.
  if (auto err = request::writeSaveFile(file, answer.body)) return err;
  // Reached after the package has been written, and a failure to print this line still becomes the
  // command's result.
  return o.a->out->write("Site Package saved: " + o.output + "\n");
}

base::Error runSitesPackageCandidates(const packageCandidatesOptions& o) {
  // Checked here because the integer flag itself accepts any number. The default of 100 passes,
  // while 0, 201 and -1 are refused before a request is made.
  if (o.limit < 1 || o.limit > 200) return core::newCLIError("--limit must be between 1 and 200");
  base::url::Values query;
  // The cursor is opaque, so it is not trimmed: a single space is sent as "cursor=+".
  if (!o.cursor.empty()) query["cursor"] = {o.cursor};
  if (o.limitGiven) query["limit"] = {std::to_string(o.limit)};
  auto path = request::requireSitePath(o.siteID, "site-package-components");
  if (!path.ok()) return path.err();
  std::string target = *path;
  // The question mark is added only with parameters to follow. A cursor of "a&b c" and a limit of
  // 1 give "?cursor=a%26b+c&limit=1".
  if (!query.empty()) target += "?" + base::url::encodeValues(query);
  return request::runAPIRequest(o, request::runnerRequest({"GET", target}));
}

base::Error runSitesPackageProfileGraph(const packageProfileGraphOptions& o) {
  // Needed because addSitePackageJSONFileLimit accepts a blank path silently; without this check
  // an empty body would be posted.
  if (base::trimSpace(o.componentsFile).empty()) return core::newCLIError("--components-file is required");
  sitePackageRequestBody body;
  if (auto err = addSitePackageJSONFileLimit(body, "components", o.componentsFile, sitePackageComponentsLimit)) {
    return err;
  }
  return postSitePackageRequest(o, o.siteID, "site-package-profile-graph", body);
}

// The SITE_ID argument picks the site in the request path, while --site is a coordinate sent in
// the body. No flag is marked as required here: runSitesPackageExport makes that check, which also
// catches blank values.
std::unique_ptr<Command> newSitesPackageExportCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<packageExportOptions>(
      env, "export SITE_ID --publisher PUBLISHER --site SITE --version VERSION --license SPDX --output FILE",
      "Download a validated Site Package ZIP from development sources");
  cmd->args = base::cli::exactArgs(1);
  auto& flags = cmd->flags();
  flags.stringVar(&o->publisher, "publisher", "", "lowercase Publisher coordinate");
  flags.stringVar(&o->site, "site", "", "lowercase Site coordinate");
  flags.stringVar(&o->version, "version", "", "semantic Site version");
  flags.stringVar(&o->license, "license", "", "SPDX license expression or LicenseRef identifier");
  flags.stringVar(&o->licenseFile, "license-file", "", "source-relative license file for a LicenseRef");
  // Splits at commas and adds up over repeats: "a,b" followed by " c " gives three entries.
  flags.stringSliceVar(&o->requiredCapabilities, "required-capability", {},
                       "required Tessary capability; may be repeated");
  flags.stringVar(&o->output, "output", "", "local Site Package ZIP path");
  flags.stringVar(&o->packageID, "package-id", "", "portable package UUID, distinct from the source Site");
  flags.stringVar(&o->componentsFile, "components-file", "", "JSON array of selected current component resources");
  flags.stringVar(&o->bindingsFile, "bindings-file", "",
                  "reviewed JSON profile graph returned by profile-graph (at most 512 KiB)");
  // The result is ignored because these flags are declared just above. license-file is left out,
  // since its value is relative to the source and not a local path.
  for (const char* file : {"output", "components-file", "bindings-file"}) (void)flags.markFilename(file);
  core::setRun(*cmd, o, runSitesPackageExport, core::firstArgInto(&packageExportOptions::siteID));
  // The name cmd is a structured binding, which a return statement does not move by itself, and a
  // unique_ptr cannot be copied.
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesPackageCandidatesCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<packageCandidatesOptions>(
      env, "candidates SITE_ID", "List a page of components available for package export");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().intVar(&o->limit, "limit", 100, "page size, from 1 to 200");
  cmd->flags().stringVar(&o->cursor, "cursor", "", "opaque nextCursor from the preceding response");
  // Captured by copy in the binder below and asked there, because the flags are not parsed yet
  // while the command is being built. The value alone cannot tell a typed 100 from the default.
  core::flagGiven limitGiven(*cmd, "limit");
  core::setRun(*cmd, o, runSitesPackageCandidates,
               core::argsBinder<packageCandidatesOptions>(
                   [limitGiven](packageCandidatesOptions& run, const std::vector<std::string>& args) {
                     // Exactly one argument is enforced above, so index 0 exists.
                     run.siteID = args.at(0);
                     run.limitGiven = limitGiven();
                     return base::Error();
                   }));
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesPackageProfileGraphCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<packageProfileGraphOptions>(
      env, "profile-graph SITE_ID --components-file FILE", "Preview current profile bindings for selected theme components");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().stringVar(&o->componentsFile, "components-file", "", "JSON array of selected components");
  (void)cmd->flags().markFilename("components-file");
  core::setRun(*cmd, o, runSitesPackageProfileGraph, core::firstArgInto(&packageProfileGraphOptions::siteID));
  return std::move(cmd);
}

}  // namespace corvi::sitepackages
