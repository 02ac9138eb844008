// The project files of a site on the server (`sites files`): the tree, text
// files and images guarded by their ETags, a diff against a release and a
// batch of changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sites {

struct siteFileContentView {
  std::string Path{};
  std::string Content{};
  std::string ETag{};  // replaced by the answer's ETag header
};
CORVI_JSON_RECORD(siteFileContentView, CORVI_JSON_FIELD(Path, "path"), CORVI_JSON_FIELD(Content, "content"),
                  CORVI_JSON_FIELD(ETag, "etag"))

// The flags of every `files` command; each reads those it offers.
struct sitesFilesOptions : core::commandEnv {
  std::string siteID{};
  std::string path{};
  std::string input{};
  std::string ifMatch{};
  std::string output{};
  std::string release{};
  bool json = false;
};

std::unique_ptr<base::cli::Command> newSitesFilesCommand(const core::commandEnv& env);

base::Error runSitesFilesTree(const sitesFilesOptions& o);
base::Error runSiteFileGet(const sitesFilesOptions& o);
base::Error runSitesFilesPut(const sitesFilesOptions& o);
base::Error runSitesFilesCreate(const sitesFilesOptions& o);
base::Error runSitesFilesDelete(const sitesFilesOptions& o);
base::Error runSitesFilesImageGet(const sitesFilesOptions& o);
base::Error runSitesFilesImageUpload(const sitesFilesOptions& o);
base::Error runSitesFilesImageReplace(const sitesFilesOptions& o);
base::Error runSitesFilesImageDelete(const sitesFilesOptions& o);
base::Error runSitesFilesDiff(const sitesFilesOptions& o);
base::Error runSitesFilesApply(const sitesFilesOptions& o);

void printSiteFilesDiff(core::app& a, const base::json::Value& data);

// The ETag rule of a text file read, for every front end: `etag` is the
// answer's header as sent and comes back as it is; a missing or blank one
// fails ("site file response missing ETag").
base::Result<std::string> siteFileETag(std::string_view etag);

// A flag value that becomes a request header must not hold CR, LF or NUL:
// it could end the header and start another.
base::Error requireHeaderSafeFlag(std::string_view flag, std::string_view value);

}  // namespace corvi::sites
