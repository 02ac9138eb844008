// JSON helpers of the library (only for .cpp files: pulls in base/json.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_strict.h"
#include "sitepackage/manifest.h"

namespace corvi::sitepackage {

CORVI_JSON_RECORD(License, CORVI_JSON_FIELD(Expression, "expression"), CORVI_JSON_OMITEMPTY(File, "file"))
CORVI_JSON_RECORD(ManifestFile, CORVI_JSON_FIELD(Path, "path"), CORVI_JSON_FIELD(Size, "size"),
                  CORVI_JSON_FIELD(SHA256, "sha256"))
CORVI_JSON_RECORD(Manifest, CORVI_JSON_FIELD(SchemaVersion, "schemaVersion"), CORVI_JSON_FIELD(Type, "type"),
                  CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Publisher, "publisher"),
                  CORVI_JSON_FIELD(Site, "site"), CORVI_JSON_FIELD(Version, "version"),
                  CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(VaruvavavavivContractVersion, "varuvavavavivContractVersion"),
                  CORVI_JSON_OMITEMPTY(RequiredCapabilities, "requiredCapabilities"),
                  CORVI_JSON_FIELD(License, "license"), CORVI_JSON_FIELD(Files, "files"))

// The first JSON value of a stream as a decoder reads it (Go's
// json.Decoder): its text, or none when the text ends inside it.
std::optional<std::string_view> firstJSONValue(std::string_view text);
// Only JSON white space (space, tab, CR, LF).
bool isJSONSpace(std::string_view text);

}  // namespace corvi::sitepackage
