#include "base/jsonstream.h"
#include "sitepackage/jsonutil.h"
#include "sitepackage/manifest.h"

namespace corvi::sitepackage {
namespace {

using base::json::keyMatches;
using base::json::onlyKnownMembers;

// Go's DisallowUnknownFields over the manifest, the licence and the file
// entries.
bool manifestMembersKnown(const base::json::Value& v) {
  if (!onlyKnownMembers(v, {"schemaVersion", "type", "id", "publisher", "site", "version", "apiMajor",
                            "varuvavavavivContractVersion", "requiredCapabilities", "license", "files"})) {
    return false;
  }
  if (!v.is_object()) return true;
  for (const auto& item : v.items()) {
    if (keyMatches(item.key(), "license") && !onlyKnownMembers(item.value(), {"expression", "file"})) return false;
    if (keyMatches(item.key(), "files") && item.value().is_array()) {
      for (const auto& f : item.value()) {
        if (!onlyKnownMembers(f, {"path", "size", "sha256"})) return false;
      }
    }
  }
  return true;
}

}  // namespace

std::string encodeManifest(const Manifest& m) {
  // A manifest holds only strings and integers, so encoding cannot fail.
  auto text = base::json::marshalIndent(m, "  ");
  return *text + "\n";
}

base::Result<Manifest> decodeManifest(std::string_view data) {
  // One pass decides a manifest that decodes: finding the value's end checks
  // its syntax, and the decode refuses any member its record lacks.
  Manifest m;
  std::size_t end = 0;
  if (!base::json::unmarshalFirst(data, m, {.disallowUnknownFields = true}, &end)) {
    if (!isJSONSpace(data.substr(end))) return invalid("trailing manifest data");
    return m;
  }
  // What that pass refuses is read again as a tree, which keeps only the
  // last of repeated keys: a member unknown only to a replaced duplicate
  // does not refuse the manifest there.
  const auto first = firstJSONValue(data);
  if (!first) return invalid("manifest is invalid");
  auto parsed = base::json::parse(*first);
  if (!parsed.ok() || !manifestMembersKnown(*parsed)) return invalid("manifest is invalid");
  m = Manifest();
  if (base::json::unmarshal(*first, m)) return invalid("manifest is invalid");
  const std::size_t firstEnd = static_cast<std::size_t>(first->data() - data.data()) + first->size();
  if (!isJSONSpace(data.substr(firstEnd))) return invalid("trailing manifest data");
  return m;
}

}  // namespace corvi::sitepackage
