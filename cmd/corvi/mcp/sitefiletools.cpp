#include "cmd/corvi/mcp/sitefiletools.h"

#include <cstdint>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/headers.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/sites/backup.h"
#include "cmd/corvi/sites/calls.h"
#include "cmd/corvi/sites/files.h"
#include "sitepackage/errors.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::toolValue;

namespace {

// The server's standard input and output are the protocol, so a local path
// a tool reads or writes is a regular file (or a new one): a FIFO, a device
// or one of the server's own streams, by whatever name, is the agent's
// argument to fix.
base::Error localPathError(base::Error err, const char* refusal, const char* ownStreamRefusal) {
  if (base::is(err, base::errNotRegularFile())) return mcpcontract::NewArgumentError(refusal);
  if (base::is(err, base::errOwnStandardStream())) return mcpcontract::NewArgumentError(ownStreamRefusal);
  return err;
}

constexpr const char* inputRefusal = "input must be a regular file";
constexpr const char* outputRefusal = "output must be a new path or a regular file";
constexpr const char* inputIsOwnStream = "input must not be the server's own standard input, output or error";
constexpr const char* outputIsOwnStream = "output must not be the server's own standard input, output or error";

// A local archive: no standard input, a regular read bounded at the archive
// limit, and only bytes that open like a ZIP archive go to the server.
base::Result<std::string> readSiteRestoreArchive(const std::string& input) {
  if (input.empty() || input == "-") return base::newError("input path required");
  auto archive = base::readRegularFile(input, static_cast<std::size_t>(sitepackage::kMaxArchiveBytes),
                                       /*refuseOwnStreams=*/true);
  if (!archive.ok() && base::is(archive.err(), base::errFileTooLarge())) {
    return mcpcontract::NewArgumentError(
        base::format("input is larger than the archive limit of %d bytes", sitepackage::kMaxArchiveBytes));
  }
  if (!archive.ok()) return localPathError(archive.err(), inputRefusal, inputIsOwnStream);
  // A local file header, or the end record of an archive without entries.
  const std::string_view head = std::string_view(*archive).substr(0, 4);
  if (head != std::string_view("PK\x03\x04", 4) && head != std::string_view("PK\x05\x06", 4)) {
    return mcpcontract::NewArgumentError("input is not a ZIP archive");
  }
  return archive;
}

}  // namespace

base::Result<toolValue> callSiteFileGet(const core::commandEnv& env, const std::string& siteID,
                                        const std::string& path) {
  auto call = sites::siteFileContentCall("GET", siteID, path);
  if (!call.ok()) return call.err();
  auto answer = callCorvaneWithHeaders(env, call->method, call->path);
  if (!answer.ok()) return answer.err();
  auto header = answer->header.find(core::canonicalHeaderKey("ETag"));
  auto etag = sites::siteFileETag(header == answer->header.end() || header->second.empty() ? std::string()
                                                                                            : header->second.front());
  if (!etag.ok()) return etag.err();
  Value& decoded = answer->value;
  if (decoded.is_object()) {
    Value& data = decoded["data"];
    if (!data.is_object()) data = Value::object();
    data["etag"] = *etag;
  }
  return toolValue::json(decoded);
}

base::Result<toolValue> callSiteBackupSave(const core::commandEnv& env, const std::string& siteID,
                                           const std::string& output) {
  if (output.empty() || output == "-") return base::newError("output path required");
  // Streamed into a temporary file beside the target, made before the server
  // is asked, and renamed over it once complete: a failed download leaves an
  // earlier backup untouched. A target that is no regular file or new path
  // is refused before the request, and the existing target is checked
  // again just before the rename.
  auto call = sites::siteBackupCall(siteID);
  if (!call.ok()) return call.err();
  request::siteBinaryAnswer answer = request::saveSiteBinaryResponse(env, call->method, call->path,
                                                                     sites::siteArchiveAccept, output,
                                                                     base::ExistingFileMode::Keep,
                                                                     base::SpecialFileTarget::Refuse);
  // The whole backup stayed beside the target: the agent learns where.
  if (answer.err && base::as<base::AnswerKeptError>(answer.err)) return core::newCLIError(answer.err.message(), {});
  if (answer.err) return localPathError(answer.err, outputRefusal, outputIsOwnStream);
  return toolValue::json(Value{{"output", output}, {"bytes", answer.saved}});
}

base::Result<toolValue> callSiteRestore(const core::commandEnv& env, const std::string& siteID,
                                        const std::string& input, bool apply) {
  auto archive = readSiteRestoreArchive(input);
  if (!archive.ok()) return archive.err();
  auto call = sites::siteRestoreCall(siteID, apply);
  if (!call.ok()) return call.err();
  auto body = callCorvaneBinary(env, call->method, call->path, std::move(*archive));
  if (!body.ok()) return body.err();
  auto decoded = base::json::parse(*body);
  if (!decoded.ok()) return decoded.err();
  return toolValue::json(*decoded);
}

base::Result<Value> callSitePreviewLinkRequest(const core::commandEnv& env, const Value& args) {
  auto siteID = requiredPathSegment(args, "siteId");
  if (!siteID.ok()) return siteID.err();
  sites::sitePreviewLinkOptions options{.mode = optionalString(args, "mode", "dev"),
                                        .consumer = optionalString(args, "consumer", "authenticated"),
                                        .host = optionalString(args, "host", ""),
                                        .redirectPath = optionalString(args, "redirectPath", "/"),
                                        .reviewWindow = optionalString(args, "reviewWindow", "7d")};
  auto call = sites::sitePreviewLinkCall(*siteID, options);
  if (!call.ok()) return call.err();
  if (sites::previewLinkNeedsPublicTarget(options)) {
    auto tessaryCall = sites::siteStateCall(*siteID, sites::siteDocument::tessary);
    if (!tessaryCall.ok()) return tessaryCall.err();
    auto tessary = callCorvane(env, *tessaryCall);
    if (!tessary.ok()) return tessary.err();
    if (auto err = sites::validateAnonymousPreviewTarget(options.redirectPath,
                                                         sites::previewTargetsFromTessaryAnswer(*tessary))) {
      return mcpcontract::NewArgumentError(err.message());
    }
  }
  return callCorvane(env, *call);
}

base::Result<toolValue> callSiteDevStart(const core::commandEnv& env, const Value& args) {
  auto siteID = requiredPathSegment(args, "siteId");
  if (!siteID.ok()) return siteID.err();
  const std::string reviewWindow = optionalString(args, "reviewWindow", "7d");
  auto call = sites::siteDevStartCall(*siteID, reviewWindow);
  if (!call.ok()) return call.err();
  auto session = callCorvane(env, *call);
  if (!session.ok()) return session.err();
  Value result{{"devSession", std::move(*session)}};
  const std::string host = optionalString(args, "host", "");
  if (host.empty()) return toolValue::json(result);
  // Covered by this tool's approval; a failure leaves the session started.
  auto handoff = callSitePreviewLinkRequest(env, Value{{"siteId", *siteID},
                                                       {"mode", "dev"},
                                                       {"consumer", "authenticated"},
                                                       {"reviewWindow", reviewWindow},
                                                       {"redirectPath", "/"},
                                                       {"host", host}});
  if (!handoff.ok()) return handoff.err();
  result["previewHandoff"] = std::move(*handoff);
  return toolValue::json(result);
}

}  // namespace corvi::mcp
