// `privacy`: the API fields that the server's OpenAPI description marks
// with the privacy extension, read from the catalog the server publishes
// (no session needed) or built from a saved OpenAPI document.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"

namespace corvi::base::cli {
// The name is enough to declare a function returning a unique_ptr to it; code that destroys the
// pointer needs the full class.
class Command;
}

namespace corvi::core {
struct app;
class httpClient;
}  // namespace corvi::core

namespace corvi::diagnostics {

// The local document and the server's answers are read whole; past this
// they are refused.
inline constexpr std::int64_t maxPrivacyDocumentBytes = std::int64_t{64} << 20;

// One field as seen from one operation, so a field can appear in several rows. Rows built from a
// document and rows decoded from the server share this type, and a changed JSON key affects both.
struct privacyFieldView {
  // In rows built from a document, the path, method and operation id come from the same operation
  // or are all empty.
  std::string Path{};
  std::string Method{};
  std::string OperationID{};
  std::string Schema{};
  std::string Field{};
  // Has the form `#/components/schemas/User/properties/email`.
  std::string JSONPointer{};
  // In rows built from a document, this and the next four are trimmed, and empty when the
  // extension lacks them or holds something other than a string.
  std::string Classification{};
  std::string Category{};
  std::string Redaction{};
  std::string LogPolicy{};
  std::string ExportPolicy{};
  std::optional<std::map<std::string, base::json::Value>> Privacy{};  // the extension object as found
};
// Members are written in this order. Schema, field and pointer appear even when empty; the others
// are left out.
CORVI_JSON_RECORD(privacyFieldView, CORVI_JSON_OMITEMPTY(Path, "path"), CORVI_JSON_OMITEMPTY(Method, "method"),
                  CORVI_JSON_OMITEMPTY(OperationID, "operationId"), CORVI_JSON_FIELD(Schema, "schema"),
                  CORVI_JSON_FIELD(Field, "field"), CORVI_JSON_FIELD(JSONPointer, "jsonPointer"),
                  CORVI_JSON_OMITEMPTY(Classification, "classification"), CORVI_JSON_OMITEMPTY(Category, "category"),
                  CORVI_JSON_OMITEMPTY(Redaction, "redaction"), CORVI_JSON_OMITEMPTY(LogPolicy, "logPolicy"),
                  CORVI_JSON_OMITEMPTY(ExportPolicy, "exportPolicy"), CORVI_JSON_OMITEMPTY(Privacy, "privacy"))

// nullopt fields are printed as null (a saved document where no field
// passed the filters).
struct privacyView {
  // The resolved catalog URL, or the file name as the user gave it.
  std::string Source{};
  std::optional<std::vector<privacyFieldView>> Fields{};
};
CORVI_JSON_RECORD(privacyView, CORVI_JSON_FIELD(Source, "source"), CORVI_JSON_FIELD(Fields, "fields"))

struct serverPrivacyResponse {
  // Read only to recognise a payload: a non-empty major or contract is enough to accept an answer
  // whose fields are null.
  std::string APIMajor{};
  std::string Contract{};
  // Optional so that an empty list can be told from null or absent.
  std::optional<std::vector<privacyFieldView>> Fields{};
};
CORVI_JSON_RECORD(serverPrivacyResponse, CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(Contract, "contract"), CORVI_JSON_FIELD(Fields, "fields"))

struct publicEntrypointView {
  std::string ID{};
  std::string Method{};
  // Resolved against the base URL before use; a blank one makes the entry unusable.
  std::string Href{};
  std::string Capability{};
};
CORVI_JSON_RECORD(publicEntrypointView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Method, "method"),
                  CORVI_JSON_FIELD(Href, "href"), CORVI_JSON_OMITEMPTY(Capability, "capability"))

struct publicEntrypointsView {
  std::string APIMajor{};
  // Missing and empty look alike here, and fetchPublicEntrypoints rejects both.
  std::vector<publicEntrypointView> Entrypoints{};
};
CORVI_JSON_RECORD(publicEntrypointsView, CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(Entrypoints, "entrypoints"))

// One operation that names a schema.
struct privacyOperationRef {
  // The key under `paths`, unchanged.
  std::string Path{};
  std::string Method{};  // upper case
  std::string OperationID{};
  // Compares all three members, so entries that differ only in operation id are kept apart.
  bool operator==(const privacyOperationRef&) const = default;
};

// Derives from the command environment so that the lookup can hand the options straight to
// readServerPrivacyCatalog.
struct privacyOptions : core::commandEnv {
  bool jsonOutput = false;
  std::string file{};
  // This and the four members after it are filters; an empty one accepts every field.
  std::string path{};
  std::string schema{};
  std::string field{};
  std::string category{};
  std::string classification{};
};

base::Result<privacyView> runPrivacyLookup(const privacyOptions& o);
// The catalog URL and the fields in the server's order.
base::Result<privacyView> readServerPrivacyCatalog(const core::commandEnv& env);
base::Result<publicEntrypointView> requirePublicServerEntrypoint(const base::Context& ctx, core::app& a,
                                                                 const std::string& baseURL, std::string_view id,
                                                                 std::string_view capability, std::string_view method);
base::Result<publicEntrypointsView> fetchPublicEntrypoints(const base::Context& ctx, const core::httpClient& client,
                                                           const std::string& entrypointsURL);
base::Result<serverPrivacyResponse> decodeServerPrivacyResponse(std::string_view body);
base::Error privacyMetadataUnavailableHTTPError(int statusCode, std::string_view href);
base::Error unsupportedOpenAPIPrivacyError(std::string_view fileName);

// Rows come back sorted by path, method, schema and field.
base::Result<std::vector<privacyFieldView>> collectOpenAPIPrivacyFields(std::string_view document);
// Keys are bare schema names, without the reference prefix.
std::map<std::string, std::vector<privacyOperationRef>> collectOpenAPISchemaOperations(const base::json::Value& doc);
std::vector<std::string> collectSchemaRefs(const base::json::Value& value);

void printPrivacy(core::app& a, const std::string& source, const std::vector<privacyFieldView>& fields);

base::Error runPrivacy(const privacyOptions& o);
std::unique_ptr<base::cli::Command> newPrivacyCommand(const core::commandEnv& env);

}  // namespace corvi::diagnostics
