/*
 * Lists the API fields that carry a privacy extension, taken from a catalog on the configured
 * server or from a saved OpenAPI document. Without a file, the lookup confirms that the server
 * announces the capability, finds the catalog's address among the public entrypoints, then fetches
 * and decodes the catalog. With a file, it gathers the extension objects from schema properties
 * and joins each to the operations that reference its schema. Both routes give the same kind of
 * view, which passes through the same filters and is written as JSON or as text.
 */
#include "cmd/corvi/diagnostics/privacy.h"

#include <algorithm>
#include <array>

#include "base/cli.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/discovery.h"

namespace corvi::diagnostics {

namespace {

using jsonValue = base::json::Value;

// The id and the capability share one text but are compared with different members of an
// entrypoint, and the capability is also checked on its own before discovery.
constexpr std::string_view privacyEntrypointID = "openapi.privacy";
constexpr std::string_view privacyCapability = "openapi.privacy";
constexpr std::string_view privacyExtension = "x-corvane-privacy";
constexpr std::string_view schemaRefPrefix = "#/components/schemas/";
constexpr std::string_view olderBuildOnlyHint =
    "the server may advertise an older build-only `openapi.privacy` capability without a remote metadata entrypoint";

// The member `key` of an object value, or null.
const jsonValue* privacyMember(const jsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  // The pointer leads into `object`, so it is good only while that value lives unchanged.
  return it == object.end() ? nullptr : &*it;
}

// A missing member, a member of another type and a blank string all give "", so a classification
// of 3 reads as not set.
std::string privacyStringMember(const jsonValue& object, std::string_view key) {
  const jsonValue* member = privacyMember(object, key);
  if (member == nullptr || !member->is_string()) return "";
  return base::trimSpace(member->get_ref<const std::string&>());
}

// Expects a name already in upper case. It also keeps other members of a path item, such as
// `parameters`, from being read as operations.
bool privacyIsHTTPMethod(std::string_view upper) {
  static constexpr std::array<std::string_view, 7> methods = {"GET",   "PUT",    "HEAD",   "POST",
                                                              "PATCH", "DELETE", "OPTIONS"};
  return std::find(methods.begin(), methods.end(), upper) != methods.end();
}

// Joins path, method, schema and field with NUL bytes. NUL sorts below every other byte, so `/a`
// with any method stays ahead of `/a-b`, and one part can't run into the next.
std::string privacySortKey(const privacyFieldView& f) {
  std::string key = f.Path;
  for (const std::string* part : {&f.Method, &f.Schema, &f.Field}) {
    key += '\0';
    key += *part;
  }
  return key;
}

// An empty filter accepts everything; any other must equal the value exactly, with case and spaces
// counted.
bool privacyFilterPasses(std::string_view filter, std::string_view value) {
  return filter.empty() || filter == value;
}

// A field stays only if all five filters accept it. The fields that stay keep their order, so a
// sorted list remains sorted and a server's list remains in the server's order.
std::vector<privacyFieldView> filterPrivacyFields(const privacyOptions& o, std::vector<privacyFieldView> fields) {
  std::erase_if(fields, [&](const privacyFieldView& f) {
    return !(privacyFilterPasses(o.path, f.Path) && privacyFilterPasses(o.schema, f.Schema) &&
             privacyFilterPasses(o.field, f.Field) && privacyFilterPasses(o.category, f.Category) &&
             privacyFilterPasses(o.classification, f.Classification));
  });
  return fields;
}

// A whole answer of at most maxPrivacyDocumentBytes, sent without a cookie.
core::jsonResult<base::json::RawJSON> sendPrivacyRequest(const base::Context& ctx, const core::httpClient& shared,
                                                         const std::string& url) {
  // The limit is set on a copy, so the caller's client keeps its own.
  core::httpClient client = shared;
  client.maxBodyBytes = maxPrivacyDocumentBytes;
  return core::sendJSONRequest(ctx, client, "GET", url, {}, std::nullopt);
}

// Gives `GET /users User.email` for a linked field and `Audit.ip` for one without a path. The
// plain layout in printPrivacy builds the same text itself, so a change here has to be made there
// too.
std::string privacyHeading(const privacyFieldView& f) {
  std::string name = f.Schema + "." + f.Field;
  if (f.Path.empty()) return name;
  return f.Method + " " + f.Path + " " + name;
}

// Pairs a label with a pointer to a member, which lets both layouts of printPrivacy loop over one
// table.
struct privacyLine {
  const char* label;
  const std::string privacyFieldView::*value;
};
// The order here is the order printed. Method, path and field name appear in the heading instead,
// while the operation id and the raw extension object show up in JSON only.
constexpr privacyLine privacyLines[] = {
    {"Category", &privacyFieldView::Category},   {"Class", &privacyFieldView::Classification},
    {"Redaction", &privacyFieldView::Redaction}, {"Log", &privacyFieldView::LogPolicy},
    {"Export", &privacyFieldView::ExportPolicy}, {"Schema", &privacyFieldView::Schema},
    {"Pointer", &privacyFieldView::JSONPointer},
};

}  // namespace

// Covers every status from 400 up on the catalog request. It shows the entrypoint's href as the
// server wrote it, not the resolved URL, and leaves the response body out.
base::Error privacyMetadataUnavailableHTTPError(int statusCode, std::string_view href) {
  return core::newCLIError(
      "OpenAPI privacy metadata is not available from this Corvane server entrypoint",
      {base::format("the server returned HTTP %d for `%s`", statusCode, base::trimSpace(href)),
       "`corvi privacy` requires the discoverable `openapi.privacy` metadata entrypoint",
       "use `corvi privacy --file openapi.json` with a saved spec when the server entrypoint is unavailable"});
}

base::Error unsupportedOpenAPIPrivacyError(std::string_view fileName) {
  return core::newCLIError(
      "OpenAPI privacy metadata is not advertised by this OpenAPI spec",
      {base::format("%s contains no `x-corvane-privacy` fields", base::trimSpace(fileName)),
       "older Corvane servers may not provide this yet",
       "use `corvi privacy --file openapi.json` with a spec exported from a server that supports the OpenAPI "
       "privacy contract"});
}

// Walks the whole value depth first and returns the names in the order met, duplicates included.
// References are not followed: a schema reached only through another schema is not reported.
std::vector<std::string> collectSchemaRefs(const jsonValue& value) {
  std::vector<std::string> names;
  if (value.is_object()) {
    const jsonValue* ref = privacyMember(value, "$ref");
    if (ref != nullptr && ref->is_string()) {
      const std::string trimmed = base::trimSpace(ref->get_ref<const std::string&>());
      // Everything after the prefix counts as the name.
      // `#/components/schemas/User/properties/email` gives `User/properties/email`, which does not
      // link to the schema `User`.
      if (base::hasPrefix(trimmed, schemaRefPrefix)) names.push_back(trimmed.substr(schemaRefPrefix.size()));
    }
  }
  if (value.is_object() || value.is_array()) {
    // The search goes on below an object that has a `$ref` of its own, so references nested beside
    // it are found as well.
    for (const auto& item : value) {
      std::vector<std::string> inner = collectSchemaRefs(item);
      names.insert(names.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
  }
  return names;
}

// Maps each referenced schema name to the operations that mention it anywhere in their body. Names
// are not checked against the document's components, so the map can hold some that no schema has.
// A document without a `paths` object gives an empty map.
std::map<std::string, std::vector<privacyOperationRef>> collectOpenAPISchemaOperations(const jsonValue& doc) {
  std::map<std::string, std::vector<privacyOperationRef>> operations;
  const jsonValue* paths = privacyMember(doc, "paths");
  if (paths == nullptr || !paths->is_object()) return operations;
  for (const auto& [path, item] : paths->items()) {
    if (!item.is_object()) continue;
    for (const auto& [key, operation] : item.items()) {
      const std::string method = base::toUpper(key);
      // The key is folded first, so `Patch` counts as PATCH. References in the path item's shared
      // `parameters` are skipped here and link to no operation.
      if (!privacyIsHTTPMethod(method) || !operation.is_object()) continue;
      const privacyOperationRef ref{path, method, privacyStringMember(operation, "operationId")};
      for (const auto& name : collectSchemaRefs(operation)) {
        auto& refs = operations[name];
        // An operation that uses a schema in both its request and its response is listed once for
        // it. Without this check, each marked field of that schema would be repeated.
        if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
      }
    }
  }
  return operations;
}

// Gives one row for each pair of marked field and operation: two marked fields in a schema that
// three operations reference make six rows. Only text that does not decode as a JSON object or
// null is an error; absent or misshapen sections just yield no rows.
base::Result<std::vector<privacyFieldView>> collectOpenAPIPrivacyFields(std::string_view document) {
  std::map<std::string, jsonValue> members;  // null reads as an empty object
  if (auto err = base::json::unmarshal(base::trimSpace(document), members)) return err;
  // The members go back into a single value because the helpers below search a value, not a map.
  jsonValue doc = jsonValue::object();
  for (auto& [key, value] : members) doc[key] = std::move(value);

  const auto operations = collectOpenAPISchemaOperations(doc);
  std::vector<privacyFieldView> fields;
  const jsonValue* components = privacyMember(doc, "components");
  const jsonValue* schemas = components == nullptr ? nullptr : privacyMember(*components, "schemas");
  if (schemas != nullptr && schemas->is_object()) {
    for (const auto& [schemaName, schema] : schemas->items()) {
      // Only a schema's direct properties are examined. An extension on a property nested inside
      // another property is not picked up.
      const jsonValue* properties = privacyMember(schema, "properties");
      if (properties == nullptr || !properties->is_object()) continue;
      for (const auto& [fieldName, property] : properties->items()) {
        const jsonValue* extension = privacyMember(property, privacyExtension);
        // An empty object or a plain string under the extension key does not mark the field.
        if (extension == nullptr || !extension->is_object() || extension->empty()) continue;
        privacyFieldView view;
        view.Schema = schemaName;
        view.Field = fieldName;
        view.JSONPointer = base::format("#/components/schemas/%s/properties/%s", schemaName, fieldName);
        view.Classification = privacyStringMember(*extension, "classification");
        view.Category = privacyStringMember(*extension, "category");
        view.Redaction = privacyStringMember(*extension, "redaction");
        view.LogPolicy = privacyStringMember(*extension, "logPolicy");
        view.ExportPolicy = privacyStringMember(*extension, "exportPolicy");
        // The optional must hold a map before the loop can write through it. The copy keeps
        // members that have no column of their own, and values of unexpected types, for the JSON
        // output.
        view.Privacy = std::map<std::string, jsonValue>();
        for (const auto& [k, v] : extension->items()) (*view.Privacy)[k] = v;
        auto linked = operations.find(schemaName);
        // A marked field whose schema no operation references still gets one row, with path,
        // method and operation id left empty.
        if (linked == operations.end() || linked->second.empty()) {
          fields.push_back(std::move(view));
          continue;
        }
        for (const auto& ref : linked->second) {
          privacyFieldView copy = view;
          copy.Path = ref.Path;
          copy.Method = ref.Method;
          copy.OperationID = ref.OperationID;
          fields.push_back(std::move(copy));
        }
      }
    }
  }
  // Rows without a path come first, because an empty path sorts lowest. After them `PATCH /a`
  // precedes `GET /users`, as the path weighs more than the method.
  std::sort(fields.begin(), fields.end(), [](const privacyFieldView& x, const privacyFieldView& y) {
    return privacySortKey(x) < privacySortKey(y);
  });
  return fields;
}

// Reads the entrypoint list either wrapped in an envelope or bare.
base::Result<publicEntrypointsView> fetchPublicEntrypoints(const base::Context& ctx, const core::httpClient& client,
                                                           const std::string& entrypointsURL) {
  auto sent = sendPrivacyRequest(ctx, client, entrypointsURL);
  if (sent.err) return sent.err;
  if (sent.status >= 400) return core::newHTTPStatusError(sent.status, core::decodeResponseMeta(sent.body), sent.body);
  const std::string body = base::trimSpace(sent.body);
  core::envelope<publicEntrypointsView> wrapped;
  // A decode error in the wrapped form is dropped, since the body may simply be bare. The error a
  // caller sees comes from the second attempt.
  if (!base::json::unmarshal(body, wrapped) && !wrapped.Data.Entrypoints.empty()) return std::move(wrapped.Data);
  publicEntrypointsView bare;
  if (auto err = base::json::unmarshal(body, bare)) return err;
  // An empty list counts as a failure, so a successful result holds at least one entry.
  if (bare.Entrypoints.empty()) return base::newError("entrypoint discovery response missing entrypoints");
  return bare;
}

// An empty capability or method argument switches that condition off. Methods are compared without
// regard to case or surrounding spaces, ids exactly, and an entry with a blank href is as good as
// absent.
base::Result<publicEntrypointView> requirePublicServerEntrypoint(const base::Context& ctx, core::app& a,
                                                                 const std::string& baseURL, std::string_view id,
                                                                 std::string_view capability,
                                                                 std::string_view method) {
  auto url = core::apiURL(baseURL, "/api/v1/meta/entrypoints");
  if (!url.ok()) return url.err();
  auto doc = fetchPublicEntrypoints(ctx, a.httpClient, *url);
  // Transport, HTTP and decoding failures all end in this one message; the underlying error is not
  // passed on.
  if (!doc.ok()) {
    return core::newCLIError(
        "cannot determine the OpenAPI privacy metadata entrypoint",
        {"`corvi` checks `/api/v1/meta/entrypoints` before using discoverable optional server entrypoints",
         std::string(olderBuildOnlyHint),
         "use `corvi privacy --file openapi.json` with a saved spec when entrypoint discovery is unavailable"});
  }
  const std::string wantedCapability = base::trimSpace(capability);
  const std::string wantedMethod = base::toUpper(base::trimSpace(method));
  auto entry = std::find_if(doc->Entrypoints.begin(), doc->Entrypoints.end(),
                            [&](const publicEntrypointView& e) { return e.ID == id; });
  // The first entry with the id decides alone.
  if (entry != doc->Entrypoints.end() && (wantedCapability.empty() || wantedCapability == entry->Capability) &&
      (wantedMethod.empty() || wantedMethod == base::toUpper(base::trimSpace(entry->Method))) &&
      !base::trimSpace(entry->Href).empty()) {
    return *entry;
  }
  return core::newCLIError(
      "this Corvane server does not expose a discoverable OpenAPI privacy metadata entrypoint",
      {base::format("missing public entrypoint `%s` with capability `%s`", id, capability),
       std::string(olderBuildOnlyHint),
       "use `corvi privacy --file openapi.json` with a saved spec or upgrade the server to the next privacy "
       "metadata contract"});
}

base::Result<serverPrivacyResponse> decodeServerPrivacyResponse(std::string_view body) {
  const std::string trimmed = base::trimSpace(body);
  // An empty field list counts as a payload but a null one does not: `{"data":{"fields":[]}}` is
  // accepted, while `{"data":{"fields":null}}` falls through to the bare reading and fails.
  auto present = [](const serverPrivacyResponse& r) {
    return !r.Contract.empty() || !r.APIMajor.empty() || r.Fields.has_value();
  };
  core::envelope<serverPrivacyResponse> wrapped;
  if (!base::json::unmarshal(trimmed, wrapped) && present(wrapped.Data)) return std::move(wrapped.Data);
  serverPrivacyResponse bare;
  if (auto err = base::json::unmarshal(trimmed, bare)) return err;
  if (!present(bare)) return base::newError("privacy metadata response missing contract payload");
  return bare;
}

// Returns the catalog unfiltered; runPrivacyLookup applies the filters.
base::Result<privacyView> readServerPrivacyCatalog(const core::commandEnv& env) {
  auto local = core::prepare(*env.a, *env.root);
  if (!local.ok()) return local.err();
  auto baseURL = core::commandBaseURL("privacy", *env.root, local->config, env.root->profileName());
  if (!baseURL.ok()) return baseURL.err();
  // Checked ahead of the entrypoint, so a server without the capability is answered with the
  // advice to upgrade rather than with a missing entrypoint.
  if (auto err = request::requirePublicServerCapability(
          env.ctx, *env.a, *baseURL, privacyCapability, "OpenAPI privacy metadata",
          {"upgrade the server or use `corvi privacy --file openapi.json` with a newer exported spec"})) {
    return err;
  }
  auto entry = requirePublicServerEntrypoint(env.ctx, *env.a, *baseURL, privacyEntrypointID, privacyCapability, "GET");
  if (!entry.ok()) return entry.err();
  auto url = core::apiURL(*baseURL, entry->Href);
  if (!url.ok()) return url.err();
  auto sent = sendPrivacyRequest(env.ctx, env.a->httpClient, *url);
  if (sent.err) return sent.err;
  if (sent.status >= 400) return privacyMetadataUnavailableHTTPError(sent.status, entry->Href);
  auto catalog = decodeServerPrivacyResponse(sent.body);
  if (!catalog.ok()) return catalog.err();
  // Null or absent fields become an empty list. runPrivacyLookup dereferences the optional
  // unchecked and relies on this.
  return privacyView{*url, catalog->Fields.value_or(std::vector<privacyFieldView>{})};
}

base::Result<privacyView> runPrivacyLookup(const privacyOptions& o) {
  // A file name of nothing but spaces also selects the server.
  if (base::trimSpace(o.file).empty()) {
    auto view = readServerPrivacyCatalog(o);
    if (!view.ok()) return view.err();
    view->Fields = filterPrivacyFields(o, std::move(*view->Fields));
    return view;
  }
  auto document = base::readRegularFile(o.file, static_cast<std::size_t>(maxPrivacyDocumentBytes));
  if (!document.ok()) return document.err();
  auto fields = collectOpenAPIPrivacyFields(*document);
  if (!fields.ok()) return fields.err();
  // Tested before filtering, so that a document without marked fields is an error while filters
  // that match nothing are not.
  if (fields->empty()) return unsupportedOpenAPIPrivacyError(o.file);
  privacyView view{o.file, std::nullopt};
  std::vector<privacyFieldView> kept = filterPrivacyFields(o, std::move(fields.value()));
  // Differs from the server route, where filtering everything out leaves an empty list rather than
  // null.
  if (!kept.empty()) view.Fields = std::move(kept);
  return view;
}

void printPrivacy(core::app& a, const std::string& source, const std::vector<privacyFieldView>& fields) {
  const core::terminalUI ui = core::newOutputUI(a);
  // Without colour the text is gathered in full and written in one call.
  if (!ui.color) {
    std::string text = "corvi privacy\n" + base::format("Source: %s\nFields: %d\n", source, fields.size());
    base::StringWriter w;
    for (const auto& f : fields) {
      (void)w.write(f.Path.empty() ? base::format("\n%s.%s\n", f.Schema, f.Field)
                                   : base::format("\n%s %s %s.%s\n", f.Method, f.Path, f.Schema, f.Field));
      // The member access binds first, so this reads as `f.*(line.value)`: the member of `f` that
      // the table row points to.
      for (const auto& line : privacyLines) core::printIfSet(w, line.label, f.*line.value);
    }
    (void)ui.out->write(text + w.str());
    return;
  }
  ui.printSection("corvi privacy", {{"Source", ui.paint(core::styleCyan, source)},
                                    {"Fields", std::to_string(fields.size())}});
  core::styledText text;
  // Only the colour layout adds a `none` line; the plain one shows a count of 0 and nothing more.
  if (fields.empty()) text += "  " + ui.paint(core::styleDim, core::padLabel("Privacy")) + " none\n";
  for (const auto& f : fields) {
    text += "\n" + ui.paint(core::styleBold, privacyHeading(f)) + "\n";
    for (const auto& line : privacyLines) {
      const std::string& value = f.*line.value;
      // A blank value gets no line, so a log policy of " " leaves no empty label behind.
      if (base::trimSpace(value).empty()) continue;
      text += "  " + ui.paint(core::styleDim, core::padLabel(line.label)) + " " + value + "\n";
    }
  }
  (void)ui.write(text);
}

// The lookup is complete before any output starts, so a failed one prints no partial result.
base::Error runPrivacy(const privacyOptions& o) {
  auto view = runPrivacyLookup(o);
  if (!view.ok()) return view.err();
  return core::writeJSONOr(*o.a->out, o.jsonOutput, *view, [&] {
    // Text output treats null fields as an empty list; the difference shows only in JSON.
    printPrivacy(*o.a, view->Source, view->Fields.value_or(std::vector<privacyFieldView>{}));
  });
}

std::unique_ptr<base::cli::Command> newPrivacyCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<privacyOptions>(env, "privacy", "List OpenAPI privacy-classified fields");
  cmd->args = base::cli::noArgs;
  // The flags write through pointers into `o`, so the options have to live as long as the command.
  cmd->flags().boolVar(&o->jsonOutput, "json", false, "print privacy fields as JSON");
  cmd->flags().stringVar(&o->file, "file", "", "read OpenAPI JSON from a file instead of the configured host");
  (void)cmd->flags().markFilename("file");
  // A field linked to no operation has an empty path, so any value given here drops it.
  cmd->flags().stringVar(&o->path, "path", "", "filter by exact OpenAPI path");
  cmd->flags().stringVar(&o->schema, "schema", "", "filter by schema name");
  cmd->flags().stringVar(&o->field, "field", "", "filter by JSON field name");
  cmd->flags().stringVar(&o->category, "category", "", "filter by privacy category");
  cmd->flags().stringVar(&o->classification, "classification", "", "filter by privacy classification");
  core::setRun(*cmd, o, runPrivacy);
  // `cmd` is a structured binding, which a plain return would try to copy, and a unique_ptr can't
  // be copied.
  return std::move(cmd);
}

}  // namespace corvi::diagnostics
