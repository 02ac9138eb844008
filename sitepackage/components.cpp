/*
 * Checks the components of a package catalog and lists the source files they draw on.
 * componentsFromFiles matches the schema to the catalog version, has the parsed catalog validated
 * and refuses leftover fragments. validateComponents goes through the list in order, testing key
 * order, definition, dependency order and source paths, and walks the dependency graph last,
 * because that walk relies on unique keys. No state is kept between calls, and the first failure
 * ends the check.
 */
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "sitepackage/catalog.h"

namespace corvi::sitepackage {
namespace {

// The error text in validateComponents spells out 500 as well, so the two must change together.
constexpr std::size_t kMaxComponents = 500;
constexpr std::size_t kMaxLabelBytes = 120;

// Adds one for each optional that is set. validateComponents demands a sum of 1, which is what
// lets SourceFiles stop at the first definition it finds.
int definitionCount(const Component& c) {
  return int(c.Snippet.has_value()) + int(c.Document.has_value()) + int(c.Mail.has_value()) +
         int(c.Asset.has_value()) + int(c.Font.has_value()) + int(c.Theme.has_value()) + int(c.Logo.has_value()) +
         int(c.Footer.has_value());
}

// The match is exact, so an empty status or "Active" fails.
bool validStatus(std::string_view status) { return status == "draft" || status == "active"; }

// Filename may hold no slash, backslash or line break, and ContentType no line break. An empty
// Disposition passes, but other values must match one of the two words exactly.
bool validAttachment(const AttachmentDefinition& a) {
  return !a.File.empty() && !a.Filename.empty() && !a.ContentType.empty() &&
         !base::containsAny(a.Filename, "/\\\r\n") && !base::containsAny(a.ContentType, "\r\n") &&
         (a.Disposition.empty() || a.Disposition == "attachment" || a.Disposition == "inline");
}

// The kinds table: definition complete, target slot, status and lengths.
bool validDefinition(const Component& c) {
  // These four kinds need a TargetSlot that passes validateKey. For the others the slot must be
  // empty, so a snippet with a slot is refused rather than having it ignored.
  const bool targeted = c.Kind == "asset" || c.Kind == "font" || c.Kind == "theme" || c.Kind == "logo";
  if (targeted ? !validateKey(c.TargetSlot) : !c.TargetSlot.empty()) return false;
  if (c.BindNotificationProfile && c.Kind != "font" && c.Kind != "theme") return false;
  if (c.Kind == "snippet" && c.Snippet) {
    const SnippetDefinition& d = *c.Snippet;
    // Locale and LUAFile may stay empty for a snippet. The length limits count bytes, not
    // characters.
    return !d.ResourceType.empty() && !d.Name.empty() && !d.HTMLFile.empty() && d.SchemaVersion > 0 &&
           d.Name.size() <= 100 && d.Locale.size() <= 16 && d.ResourceType.size() <= 100;
  }
  if (c.Kind == "document" && c.Document) {
    const DocumentDefinition& d = *c.Document;
    // Locale is mandatory here and stops at 10 bytes, against 16 for a snippet and 20 for a mail.
    return !d.DocumentType.empty() && !d.Locale.empty() && !d.HTMLFile.empty() && d.DocumentType.size() <= 50 &&
           d.Locale.size() <= 10;
  }
  if (c.Kind == "mail" && c.Mail) {
    const MailDefinition& d = *c.Mail;
    if (d.Namespace.empty() || d.TemplateID.empty() || d.Locale.empty() || d.Subject.empty() ||
        d.HTMLFile.empty() || d.TextFile.empty() || d.Namespace.size() > 120 || d.TemplateID.size() > 120 ||
        d.Locale.size() > 20) {
      return false;
    }
    // An empty attachment list passes. Total limits are handled separately, by
    // ValidateAttachmentLimits in validateComponents.
    for (const AttachmentDefinition& a : d.Attachments) {
      if (!validAttachment(a)) return false;
    }
    return true;
  }
  if (c.Kind == "asset" && c.Asset) {
    const AssetDefinition& d = *c.Asset;
    // AltText is optional and measured in runes after trimming, unlike the byte limits used for
    // the other kinds.
    return validStatus(d.Status) && !d.File.empty() && !d.Role.empty() && !d.Appearance.empty() &&
           !d.Target.empty() && base::runeCount(base::trimSpace(d.AltText)) <= 255;
  }
  if (c.Kind == "font" && c.Font) {
    const FontDefinition& d = *c.Font;
    // Exactly one of File and EmbeddedFilename must be set. With only File set the test is false
    // != true and passes; with both set it is false != false and fails.
    return validStatus(d.Status) && !d.Family.empty() && d.File.empty() != d.EmbeddedFilename.empty() &&
           d.Family.size() <= 120 && d.EmbeddedFilename.size() <= 255;
  }
  if (c.Kind == "theme" && c.Theme) {
    const ThemeDefinition& d = *c.Theme;
    return validStatus(d.Status) && !d.Name.empty() && !d.ColorPrimary.empty() && !d.ColorAccent.empty() &&
           !d.ColorText.empty() && !d.ColorBackground.empty() && d.Name.size() <= 120;
  }
  if (c.Kind == "logo" && c.Logo) {
    return validStatus(c.Logo->Status) && !c.Logo->File.empty() && !c.Logo->UsageType.empty();
  }
  // Templates is tested before it is dereferenced, and an empty list counts as incomplete.
  if (c.Kind == "footer" && c.Footer) return c.Footer->Templates && !c.Footer->Templates->empty();
  // Reached for an unknown Kind and also for a mismatch, such as Kind "mail" with only Document
  // set.
  return false;
}

bool sortedUnique(const std::vector<std::string>& list) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    // Strict order rules out duplicates too: for a, b, b the comparison at i = 2 fails. Lists of
    // zero or one entry pass without a comparison.
    if (!(list[i - 1] < list[i])) return false;
  }
  return true;
}

base::Error checkSourcePath(const std::string& path, const FileSet& files) {
  // The catalog itself is refused as a source, since composeComponents rewrites that entry. A true
  // result from validatePackagePath means rejection, the reverse of validateKey.
  if (path.size() < kThemeComponentsPrefix.size() || !base::hasPrefix(path, kThemeComponentsPrefix) ||
      path == kCatalogPath || validatePackagePath(path, kSchemaV2)) {
    return invalid("invalid component source path");
  }
  if (files.count(path) == 0) return invalid("component source is missing");
  return base::Error();
}

// Depth-first over `requires`, components visited in catalog order.
base::Error checkDependencies(const std::vector<Component>& components) {
  // Keys are views into the components' own strings, so the vector must stay unchanged during the
  // walk.
  std::unordered_map<std::string_view, const Component*> byKey;
  for (const Component& c : components) byKey.emplace(c.Key, &c);
  // onPath holds the chain now being followed and finished holds keys whose dependencies are
  // resolved. With a requiring b and b requiring a, the second visit to a finds it in onPath and
  // reports a cycle.
  std::unordered_set<std::string_view> onPath, finished;
  std::function<base::Error(std::string_view)> visit = [&](std::string_view key) -> base::Error {
    if (onPath.count(key) != 0) return invalid("cyclic component dependency");
    if (finished.count(key) != 0) return base::Error();
    const auto it = byKey.find(key);
    if (it == byKey.end()) return invalid("missing component dependency");
    onPath.insert(key);
    for (const std::string& dep : it->second->Requires) {
      if (auto err = visit(dep)) return err;
    }
    // Leaving the chain here allows shared dependencies: if a requires b and c, and both require
    // d, the second visit to d finds it finished instead of looking like a cycle.
    onPath.erase(key);
    finished.insert(key);
    return base::Error();
  };
  for (const Component& c : components) {
    if (auto err = visit(c.Key)) return err;
  }
  return base::Error();
}

}  // namespace

// Returns the non-empty paths of the one definition that is set, with duplicates kept. A theme
// names no files and yields an empty list.
std::vector<std::string> Component::SourceFiles() const {
  std::vector<std::string> out;
  const auto add = [&out](const std::string& path) {
    if (!path.empty()) out.push_back(path);
  };
  const auto addAll = [&add](const std::vector<std::string>& paths) {
    for (const std::string& p : paths) add(p);
  };
  if (Snippet) {
    add(Snippet->HTMLFile);
    add(Snippet->LUAFile);
  } else if (Document) {
    add(Document->HTMLFile);
    addAll(Document->Fragments);
  } else if (Mail) {
    add(Mail->HTMLFile);
    add(Mail->TextFile);
    addAll(Mail->HTMLFragments);
    addAll(Mail->TextFragments);
    for (const AttachmentDefinition& a : Mail->Attachments) add(a.File);
  } else if (Asset) {
    add(Asset->File);
  } else if (Font) {
    add(Font->File);
  } else if (Logo) {
    add(Logo->File);
  } else if (Footer && Footer->Templates) {
    for (const FooterTemplate& t : *Footer->Templates) add(t.HTMLFile);
  }
  return out;
}

base::Error validateComponents(const std::vector<Component>& components, const FileSet& files) {
  // Runs ahead of the count check, so an attachment error is reported first.
  if (auto err = ValidateAttachmentLimits(components, fileSizes(files))) return err;
  if (components.empty() || components.size() > kMaxComponents) {
    return invalid("component count must be between 1 and 500");
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    const Component& c = components[i];
    // Each key must be greater than the one before, which gives order and uniqueness in one
    // comparison. The label is trimmed only to test for emptiness; its length is measured with the
    // surrounding spaces.
    if (!validateKey(c.Key) || (i > 0 && !(c.Key > components[i - 1].Key)) || base::trimSpace(c.Label).empty() ||
        c.Label.size() > kMaxLabelBytes) {
      return invalid("components require sorted unique keys and labels");
    }
    if (definitionCount(c) != 1) return invalid("component must contain exactly one definition");
    if (!validDefinition(c)) return invalid("unsupported or incomplete component definition");
    if (!sortedUnique(c.Requires)) return invalid("component dependencies must be sorted and unique");
    for (const std::string& path : c.SourceFiles()) {
      if (auto err = checkSourcePath(path, files)) return err;
    }
  }
  // Must follow the loop, because the key map in checkDependencies would silently drop a repeated
  // key.
  return checkDependencies(components);
}

base::Result<std::vector<Component>> componentsFromFiles(std::string_view schema, const FileSet& files) {
  const auto catalog = files.find(std::string(kCatalogPath));
  // Other schemas have no components: a catalog is then an error, and its absence gives an empty
  // list.
  if (schema != kSchemaV2 && schema != kSchemaV3) {
    if (catalog != files.end()) return invalid("components require V2");
    return std::vector<Component>{};
  }
  if (catalog == files.end()) return invalid("V2 component catalog is missing");
  auto read = ReadCatalog(catalog->second);
  if (!read.ok()) return read.err();
  // Catches a mismatch both ways: a V3 catalog under the V2 schema and a V2 catalog under V3.
  if (read->V3 != (schema == kSchemaV3)) return invalid("component catalog version mismatch");
  const Catalog& c = read->Catalog;
  if (auto err = validateCatalog(c.Components, c.ProfileSlots.value_or(std::vector<ProfileSlot>{}),
                                 c.Bindings.value_or(std::vector<ProfileBinding>{}), read->V3, files)) {
    return err;
  }
  // A package carries only composed sources.
  for (const Component& comp : c.Components) {
    if ((comp.Document && !comp.Document->Fragments.empty()) ||
        (comp.Mail && (!comp.Mail->HTMLFragments.empty() || !comp.Mail->TextFragments.empty()))) {
      return invalid("archive contains unresolved authoring fragments");
    }
  }
  // c refers into read, so this move has to be the last use of either.
  return std::move(read).value().Catalog.Components;
}

}  // namespace corvi::sitepackage
