/*
 * Provides the `files` command group, which lists, reads, changes and compares the text files and
 * images of a site project. A table of specs is turned into subcommands, and each one binds its
 * flags and arguments to an options object before its handler runs. A handler checks the required
 * flags first, then builds the site path and passes the call to the request layer, so a missing
 * flag fails before anything is sent. Reads print the file's ETag, and a later update, replace or
 * delete needs it back as --if-match.
 */
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/sites/files.h"

#include <functional>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/sites/calls.h"
#include "cmd/corvi/sites/publish.h"
#include "cmd/corvi/request/sitepath.h"

namespace corvi::sites {

namespace {

using base::cli::Command;
using base::json::Value;

// Used by both put and create, which take the same JSON body; batch changes need a patchset and
// have their own hint.
constexpr const char* contentBodyHint = "pass a JSON body file containing {\"content\":\"...\"}, or use - for stdin";
constexpr const char* readFileFirstHint = "read the file first and use its ETag";
constexpr const char* readImageFirstHint = "download or inspect the image first and use its ETag";
constexpr const char* imageInputHint = "pass the local image file to upload";

// A required flag, tested after trimming.
base::Error requireFilesFlag(std::string_view value, const char* message, const char* hint) {
  // Only the test trims. The option keeps the text as typed, so a handler that needs it trimmed
  // must do that itself, as diff does with the release.
  if (base::trimSpace(value).empty()) return core::newCLIError(message, {hint});
  return base::Error();
}

// The site path of `suffix` with the PATH argument in its query.
base::Result<std::string> siteFilePath(const sitesFilesOptions& o, std::string_view suffix) {
  auto path = request::requireSitePath(o.siteID, suffix);
  if (!path.ok()) return path;
  // PATH is user text inside a query, so it has to be escaped: a name like a&b.md would otherwise
  // end the value at the & and start a second parameter.
  return *path + "?path=" + base::url::queryEscape(o.path);
}

// Returns a Result so that a bad site ID can travel into sendFileChange, which reports it. Callers
// can then nest the two calls without a check in between.
base::Result<request::apiCall> siteFileCall(std::string method, const sitesFilesOptions& o, std::string_view suffix) {
  auto path = siteFilePath(o, suffix);
  if (!path.ok()) return path.err();
  return request::apiCall{std::move(method), std::move(*path)};
}

request::apiRequestOptions filesRequest(std::string method, std::string path, const sitesFilesOptions& o) {
  request::apiRequestOptions request = request::runnerRequest({std::move(method), std::move(path)}, !o.json);
  // The value is joined into the header line as it is, so callers must have run
  // requireHeaderSafeFlag on it first. An empty ETag sends no If-Match header at all, which is how
  // create stays unconditional.
  if (!o.ifMatch.empty()) request.headers = {"If-Match: " + o.ifMatch};
  return request;
}

// PUT, POST or DELETE of one text file or image through the runner.
base::Error sendFileChange(const sitesFilesOptions& o, base::Result<request::apiCall> call, bool withBody) {
  // The call arrives unchecked from the path builders, so this must come before its method and
  // path are used.
  if (!call.ok()) return call.err();
  request::apiRequestOptions request = filesRequest(std::move(call->method), std::move(call->path), o);
  // Delete passes false and leaves the request's input unset, even if the options happen to carry
  // one.
  if (withBody) request.input = o.input;
  return request::runAPIRequest(o, std::move(request));
}

// Sends a local image as a multipart request, for both upload (POST) and replace (PUT). Image
// delete has no file to send and goes through sendFileChange instead.
base::Error sendImage(const sitesFilesOptions& o, std::string_view method) {
  auto path = siteFilePath(o, "files/images");
  if (!path.ok()) return path.err();
  return request::runSiteImageMultipartRequest(o, method, *path, o.input, o.ifMatch, o.json);
}

}  // namespace

base::Error requireHeaderSafeFlag(std::string_view flag, std::string_view value) {
  // The length 3 is needed: built from the bare literal, the view would end at the NUL, and only
  // CR and LF would be looked for.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return base::Error();
  return core::newCLIError(base::format("%s must not contain CR, LF or NUL characters", flag),
                           {"pass the ETag exactly as the server sent it"});
}

// Turns a blank ETag into an error. The trimming is for the test only; the tag is returned exactly
// as received, since the user has to pass it back unchanged.
base::Result<std::string> siteFileETag(std::string_view etag) {
  // A text file is never shown without the ETag that guards its next change.
  if (base::trimSpace(etag).empty()) return base::newError("site file response missing ETag");
  return std::string(etag);
}

base::Error runSitesFilesTree(const sitesFilesOptions& o) {
  auto call = siteFilesTreeCall(o.siteID);
  if (!call.ok()) return call.err();
  return request::runAPIRequestJSONOrSummary(o, o.json, request::runnerRequest(std::move(*call)));
}

// The ETag arrives in a header, so this handler prepares the session and sends the request itself
// instead of using the generic runner as put and delete do. Nothing is printed until the answer
// has been decoded and its ETag checked.
base::Error runSiteFileGet(const sitesFilesOptions& o) {
  core::app& a = *o.a;
  auto call = siteFileContentCall("GET", o.siteID, o.path);
  if (!call.ok()) return call.err();
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  core::envelope<siteFileContentView> answer;
  auto sent = request::sitesJSONWithETag(o.ctx, a, call->method, call->path, call->body, *sess, answer);
  if (!sent.ok()) return sent.err();
  auto etag = siteFileETag(*sent);
  if (!etag.ok()) {
    return core::newCLIError(etag.err().message(),
                             {"retry against a Corvane version that exposes the CMS file ETag header"});
  }
  // Copied into the decoded body so that the --json output carries the tag next to the content.
  answer.Data.ETag = *etag;
  return core::writeJSONOr(*a.out, o.json, answer, [&] {
    // The content goes to the normal output without an added newline and the ETag to the error
    // output, so redirecting the normal output to a file stores the content alone.
    if (auto err = a.out->write(answer.Data.Content)) return err;
    return a.errOut->write(base::format("etag: %s\n", answer.Data.ETag));
  });
}

// The order of the checks decides which error the user sees: a missing ETag first, then a missing
// input, then characters that cannot go into a header. All three run before the call is built.
base::Error runSitesFilesPut(const sitesFilesOptions& o) {
  if (auto err = requireFilesFlag(o.ifMatch, "--if-match is required for file updates", readFileFirstHint)) return err;
  if (auto err = requireFilesFlag(o.input, "--input is required for file updates", contentBodyHint)) return err;
  if (auto err = requireHeaderSafeFlag("--if-match", o.ifMatch)) return err;
  return sendFileChange(o, siteFileContentCall("PUT", o.siteID, o.path), true);
}

base::Error runSitesFilesCreate(const sitesFilesOptions& o) {
  if (auto err = requireFilesFlag(o.input, "--input is required for file create", contentBodyHint)) return err;
  // A file that does not exist yet has no ETag to match. The copy is cleared so that no If-Match
  // goes out even when a caller filled the field, while the caller's options stay untouched.
  sitesFilesOptions withoutETag = o;
  withoutETag.ifMatch.clear();
  return sendFileChange(withoutETag, siteFileContentCall("POST", o.siteID, o.path), true);
}

base::Error runSitesFilesDelete(const sitesFilesOptions& o) {
  if (auto err = requireFilesFlag(o.ifMatch, "--if-match is required for file deletes", readFileFirstHint)) return err;
  if (auto err = requireHeaderSafeFlag("--if-match", o.ifMatch)) return err;
  // The last argument is false because a delete carries no body; the ETag in the header is its
  // only condition.
  return sendFileChange(o, siteFileContentCall("DELETE", o.siteID, o.path), false);
}

// Saves the image to --output and prints text lines only. The path is built after the flag check,
// and the ETag line is added when the server sent a tag.
base::Error runSitesFilesImageGet(const sitesFilesOptions& o) {
  core::app& a = *o.a;
  if (auto err = requireFilesFlag(o.output, "--output is required for image get", "choose a local output file path")) {
    return err;
  }
  auto path = siteFilePath(o, "files/images");
  if (!path.ok()) return path.err();
  request::siteBinaryAnswer answer =
      request::saveSiteBinaryResponse(o, "GET", *path, "", o.output, base::ExistingFileMode::Keep);
  // The answer holds an error beside the headers, so it must be checked before the success line is
  // printed or a header is read.
  if (answer.err) return answer.err;
  if (auto err = a.out->write(base::format("image saved: %s\n", o.output))) return err;
  std::string etag;
  // The map lookup is exact, so the name has to be put into canonical form first. The test for an
  // empty value list must stay ahead of front(), which is undefined on an empty one.
  auto it = answer.header.find(core::canonicalHeaderKey("ETag"));
  if (it != answer.header.end() && !it->second.empty()) etag = base::trimSpace(it->second.front());
  // Unlike a text read, a missing ETag is no error here: the image has already been saved, so the
  // command succeeds without that line.
  if (etag.empty()) return base::Error();
  return a.out->write(base::format("etag: %s\n", etag));
}

base::Error runSitesFilesImageUpload(const sitesFilesOptions& o) {
  if (auto err = requireFilesFlag(o.input, "--input is required for image upload", imageInputHint)) return err;
  // As with create, a new image has no earlier ETag, so the copy drops it before sending.
  sitesFilesOptions withoutETag = o;
  withoutETag.ifMatch.clear();
  return sendImage(withoutETag, "POST");
}

// Needs both an ETag and a local file. The ETag is asked for first, with a hint to inspect the
// current image.
base::Error runSitesFilesImageReplace(const sitesFilesOptions& o) {
  if (auto err = requireFilesFlag(o.ifMatch, "--if-match is required for image replace", readImageFirstHint))
    return err;
  if (auto err = requireFilesFlag(o.input, "--input is required for image replace", imageInputHint)) return err;
  if (auto err = requireHeaderSafeFlag("--if-match", o.ifMatch)) return err;
  return sendImage(o, "PUT");
}

base::Error runSitesFilesImageDelete(const sitesFilesOptions& o) {
  if (auto err = requireFilesFlag(o.ifMatch, "--if-match is required for image delete", readImageFirstHint)) return err;
  if (auto err = requireHeaderSafeFlag("--if-match", o.ifMatch)) return err;
  // Uses the image route but the same sender as a text delete, because there is no file part to
  // build.
  return sendFileChange(o, siteFileCall("DELETE", o, "files/images"), false);
}

base::Error runSitesFilesDiff(const sitesFilesOptions& o) {
  if (auto err = requireFilesFlag(o.release, "--release is required for file diff",
                                  "pass the release version to compare against")) {
    return err;
  }
  auto sitePath = request::requireSitePath(o.siteID, "files/diff");
  if (!sitePath.ok()) return sitePath.err();
  // The release is trimmed before it is escaped: " 1.2 " is sent as release=1.2, not with encoded
  // blanks around it.
  const std::string path = *sitePath + "?release=" + base::url::queryEscape(base::trimSpace(o.release));
  return request::runJSONOrPrint(o, o.json, request::runnerRequest({"GET", path}), [](core::app& a, const Value& data) {
    printSiteFilesDiff(a, data);
    return base::Error();
  });
}

// Sends a whole patchset in one request. It never adds an If-Match header, and the command offers
// no such flag.
base::Error runSitesFilesApply(const sitesFilesOptions& o) {
  if (auto err = requireFilesFlag(o.input, "--input is required for batch file changes",
                                  "pass a patchset JSON file, or use - for stdin")) {
    return err;
  }
  auto call = siteFilesBatchCall(o.siteID);
  if (!call.ok()) return call.err();
  request::apiRequestOptions request = request::runnerRequest(std::move(*call));
  request.input = o.input;
  return request::runAPIRequestJSONOrSummary(o, o.json, std::move(request));
}

// Prints the release, then the summary, then one line for each change, such as "added | a.md". It
// is lenient: a member of the wrong shape is skipped instead of failing the command, and write
// errors on its own lines are ignored.
void printSiteFilesDiff(core::app& a, const Value& data) {
  (void)a.out->write(base::format("release: %s\n", request::stringMember(data, "release")));
  // The member lookups below need an object, so any other value ends the output after the release
  // line.
  if (!data.is_object()) return;
  if (auto summary = data.find("summary"); summary != data.end()) printSiteDiffSummary(a, *summary);
  auto changes = data.find("changes");
  if (changes == data.end() || !changes->is_array()) return;
  for (const Value& change : *changes) {
    if (!change.is_object()) continue;
    (void)a.out->write(base::format("%s | %s\n", request::stringMember(change, "status"),
                                    request::stringMember(change, "path")));
  }
}

namespace {

// Each value is a separate bit, so a spec can join them with |: put uses 2 | 4 | 1, which is 7. A
// new flag needs the next free power of two, 32.
enum filesFlag : unsigned {
  filesJSONFlag = 1,
  filesInputFlag = 2,
  filesIfMatchFlag = 4,
  filesOutputFlag = 8,
  filesReleaseFlag = 16,
};

// One row of the command table, filled by position, so reordering the fields would shift the rows.
// A usage text may stay null only if the matching flag bit is not set; image-get has no JSON bit
// and passes null there just to reach outputUsage.
struct filesCommandSpec {
  const char* use;
  const char* shortHelp;
  int argCount;  // SITE_ID, and PATH when 2
  unsigned flags;
  base::Error (*run)(const sitesFilesOptions&);
  const char* inputUsage = nullptr;
  const char* ifMatchUsage = nullptr;
  const char* jsonUsage = request::rawJSONUsage;
  const char* outputUsage = nullptr;
};

constexpr const char* contentInputUsage = "JSON body file containing {\"content\":\"...\"}; use - for stdin";
constexpr const char* imageInputUsage = "local image file path";
constexpr const char* fileETagUsage = "ETag from the current file";
constexpr const char* imageETagUsage = "ETag from the current image";

// Builds one subcommand from its spec. The flags write into the same options object that the
// binder fills and the handler receives. The spec itself lives only while the group is being
// built, so the command must keep its values and not a reference to it.
std::unique_ptr<Command> newFilesSubcommand(const core::commandEnv& env, const filesCommandSpec& spec) {
  auto [cmd, o] = core::newBoundCommand<sitesFilesOptions>(env, spec.use, spec.shortHelp);
  // This count is what makes the argument access in the binder valid: a command that took no
  // argument would make at(0) throw.
  cmd->args = base::cli::exactArgs(spec.argCount);
  auto& flags = cmd->flags();
  if (spec.flags & filesReleaseFlag) flags.stringVar(&o->release, "release", "", "release version to compare against");
  if (spec.flags & filesInputFlag) {
    flags.stringVar(&o->input, "input", "", spec.inputUsage);
    (void)flags.markFilename("input");
  }
  if (spec.flags & filesIfMatchFlag) flags.stringVar(&o->ifMatch, "if-match", "", spec.ifMatchUsage);
  if (spec.flags & filesOutputFlag) {
    flags.stringVar(&o->output, "output", "", spec.outputUsage);
    (void)flags.markFilename("output");
  }
  if (spec.flags & filesJSONFlag) flags.boolVar(&o->json, "json", false, spec.jsonUsage);
  core::setRun(*cmd, o, spec.run,
               core::argsBinder<sitesFilesOptions>([](sitesFilesOptions& opts, const std::vector<std::string>& args) {
                 opts.siteID = args.at(0);
                 // The commands with one argument (tree, diff and apply) leave the path empty, and
                 // their handlers do not use it.
                 if (args.size() > 1) opts.path = args[1];
                 return base::Error();
               }));
  // A structured binding is not moved implicitly on return, so the std::move is needed to give up
  // ownership.
  return std::move(cmd);
}

}  // namespace

std::unique_ptr<Command> newSitesFilesCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("files", "Read and write site project files");
  // A row's flag bits must cover everything its handler requires. If put lost filesIfMatchFlag,
  // for example, the option could not be set and the command would always fail with the --if-match
  // error.
  const filesCommandSpec specs[] = {
      {"tree SITE_ID", "List site project files", 1, filesJSONFlag, runSitesFilesTree},
      {"get SITE_ID PATH", "Read a site project text file", 2, filesJSONFlag, runSiteFileGet, nullptr, nullptr,
       "print file content and ETag as JSON"},
      {"put SITE_ID PATH", "Update a site project text file", 2, filesInputFlag | filesIfMatchFlag | filesJSONFlag,
       runSitesFilesPut, contentInputUsage, fileETagUsage},
      {"create SITE_ID PATH", "Create a new site project text file", 2, filesInputFlag | filesJSONFlag,
       runSitesFilesCreate, contentInputUsage},
      {"delete SITE_ID PATH", "Delete a site project text file", 2, filesIfMatchFlag | filesJSONFlag,
       runSitesFilesDelete, nullptr, fileETagUsage},
      {"image-get SITE_ID PATH --output FILE", "Download a site project image file", 2, filesOutputFlag,
       runSitesFilesImageGet, nullptr, nullptr, nullptr, "local output file path"},
      {"image-upload SITE_ID PATH --input FILE", "Upload a new site project image file", 2,
       filesInputFlag | filesJSONFlag, runSitesFilesImageUpload, imageInputUsage},
      {"image-replace SITE_ID PATH --input FILE --if-match ETAG", "Replace a site project image file", 2,
       filesInputFlag | filesIfMatchFlag | filesJSONFlag, runSitesFilesImageReplace, imageInputUsage, imageETagUsage},
      {"image-delete SITE_ID PATH --if-match ETAG", "Delete a site project image file", 2,
       filesIfMatchFlag | filesJSONFlag, runSitesFilesImageDelete, nullptr, imageETagUsage},
      {"diff SITE_ID --release VERSION", "Diff allowed site project files against a release", 1,
       filesReleaseFlag | filesJSONFlag, runSitesFilesDiff},
      {"apply SITE_ID", "Apply a batch of site project file changes", 1, filesInputFlag | filesJSONFlag,
       runSitesFilesApply, "patchset JSON file; use - for stdin"},
  };
  for (const auto& spec : specs) group->addCommand(newFilesSubcommand(env, spec));
  return group;
}

}  // namespace corvi::sites
