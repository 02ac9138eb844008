/*
 * Reads the component catalog from JSON, writes it back, and checks it against size limits, footer
 * rules and the profile graph. ReadCatalog tells the object form from the array form, and its V3
 * flag corresponds to the v3 argument of encodeCatalog and validateCatalog. validateCatalog checks
 * footer sizes first, then the components, then indexes components and slots by key so that
 * bindings can be resolved against them. No state is kept between calls, and each check stops at
 * its first failure, so the order of the checks decides which message a caller sees.
 */
#include "sitepackage/catalog.h"

#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "sitepackage/jsonutil.h"

namespace corvi::sitepackage {

using base::json::strictMembers;

// Strict decoding refuses a member that is not listed in these records, at any depth, so a new
// struct field needs its entry here before a catalog may carry it.
CORVI_JSON_RECORD(SnippetDefinition, CORVI_JSON_FIELD(IsActive, "isActive"),
                  CORVI_JSON_FIELD(ResourceType, "resourceType"), CORVI_JSON_FIELD(Name, "name"),
                  CORVI_JSON_OMITEMPTY(Locale, "locale"), CORVI_JSON_FIELD(SchemaVersion, "schemaVersion"),
                  CORVI_JSON_FIELD(HTMLFile, "htmlFile"), CORVI_JSON_OMITEMPTY(LUAFile, "luaFile"),
                  CORVI_JSON_FIELD(RebuildTriggerKeys, "rebuildTriggerKeys"))
CORVI_JSON_RECORD(DocumentDefinition, CORVI_JSON_FIELD(IsActive, "isActive"), CORVI_JSON_OMITEMPTY(Labels, "labels"),
                  CORVI_JSON_OMITEMPTY(Fragments, "fragments"), CORVI_JSON_FIELD(DocumentType, "documentType"),
                  CORVI_JSON_FIELD(Locale, "locale"), CORVI_JSON_FIELD(HTMLFile, "htmlFile"))
CORVI_JSON_RECORD(AttachmentDefinition, CORVI_JSON_FIELD(File, "file"), CORVI_JSON_FIELD(Filename, "filename"),
                  CORVI_JSON_FIELD(ContentType, "contentType"), CORVI_JSON_OMITEMPTY(Disposition, "disposition"),
                  CORVI_JSON_OMITEMPTY(Required, "required"))
CORVI_JSON_RECORD(MailDefinition, CORVI_JSON_FIELD(IsActive, "isActive"),
                  CORVI_JSON_OMITEMPTY(HTMLFragments, "htmlFragments"),
                  CORVI_JSON_OMITEMPTY(TextFragments, "textFragments"),
                  CORVI_JSON_OMITEMPTY(Attachments, "attachments"), CORVI_JSON_FIELD(Namespace, "namespace"),
                  CORVI_JSON_FIELD(TemplateID, "templateId"), CORVI_JSON_FIELD(Locale, "locale"),
                  CORVI_JSON_FIELD(Subject, "subject"), CORVI_JSON_FIELD(HTMLFile, "htmlFile"),
                  CORVI_JSON_FIELD(TextFile, "textFile"), CORVI_JSON_OMITEMPTY(FromDisplayName, "fromDisplayName"),
                  CORVI_JSON_OMITEMPTY(ToDisplayName, "toDisplayName"))
CORVI_JSON_RECORD(AssetDefinition, CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(File, "file"),
                  CORVI_JSON_FIELD(Role, "role"), CORVI_JSON_FIELD(Appearance, "appearance"),
                  CORVI_JSON_FIELD(Target, "target"), CORVI_JSON_OMITEMPTY(AltText, "altText"))
CORVI_JSON_RECORD(FontDefinition, CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(Family, "family"),
                  CORVI_JSON_OMITEMPTY(File, "file"), CORVI_JSON_OMITEMPTY(EmbeddedFilename, "embeddedFilename"))
CORVI_JSON_RECORD(ThemeDefinition, CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_FIELD(Name, "name"),
                  CORVI_JSON_FIELD(ColorPrimary, "colorPrimary"), CORVI_JSON_FIELD(ColorAccent, "colorAccent"),
                  CORVI_JSON_FIELD(ColorText, "colorText"), CORVI_JSON_FIELD(ColorBackground, "colorBackground"))
CORVI_JSON_RECORD(LogoDefinition, CORVI_JSON_FIELD(File, "file"), CORVI_JSON_FIELD(UsageType, "usageType"),
                  CORVI_JSON_FIELD(Status, "status"))
CORVI_JSON_RECORD(FooterTemplate, CORVI_JSON_FIELD(Target, "target"), CORVI_JSON_FIELD(Locale, "locale"),
                  CORVI_JSON_FIELD(HTMLFile, "htmlFile"))
CORVI_JSON_RECORD(FooterDefinition, CORVI_JSON_FIELD(Templates, "templates"))
CORVI_JSON_RECORD(Component, CORVI_JSON_FIELD(Key, "key"), CORVI_JSON_FIELD(Kind, "kind"),
                  CORVI_JSON_FIELD(Label, "label"), CORVI_JSON_OMITEMPTY(Requires, "requires"),
                  CORVI_JSON_OMITEMPTY(Snippet, "snippet"), CORVI_JSON_OMITEMPTY(Document, "document"),
                  CORVI_JSON_OMITEMPTY(Mail, "mail"), CORVI_JSON_OMITEMPTY(Asset, "asset"),
                  CORVI_JSON_OMITEMPTY(Font, "font"), CORVI_JSON_OMITEMPTY(Theme, "theme"),
                  CORVI_JSON_OMITEMPTY(Logo, "logo"), CORVI_JSON_OMITEMPTY(Footer, "footer"),
                  CORVI_JSON_OMITEMPTY(TargetSlot, "targetSlot"),
                  CORVI_JSON_OMITEMPTY(BindNotificationProfile, "bindNotificationProfile"))
CORVI_JSON_RECORD(ProfileSlot, CORVI_JSON_FIELD(Key, "key"), CORVI_JSON_FIELD(Kind, "kind"),
                  CORVI_JSON_FIELD(Label, "label"))
CORVI_JSON_RECORD(ProfileBinding, CORVI_JSON_FIELD(Key, "key"), CORVI_JSON_FIELD(ProfileSlot, "profileSlot"),
                  CORVI_JSON_FIELD(Field, "field"), CORVI_JSON_FIELD(Component, "component"))
CORVI_JSON_RECORD(Catalog, CORVI_JSON_FIELD(Components, "components"),
                  CORVI_JSON_FIELD(ProfileSlots, "profileSlots"), CORVI_JSON_FIELD(Bindings, "bindings"))

namespace {

// 100 MiB for all footer templates of a catalog together, not for each footer.
constexpr std::int64_t kMaxFooterSourceBytes = 104'857'600;
constexpr std::size_t kMaxAttachments = 32;
constexpr std::int64_t kMaxAttachmentBytes = 10'485'760;
// 25 MiB for one mail: two files of the full 10 MiB leave room for 5 MiB more.
constexpr std::int64_t kMaxMailAttachmentBytes = 26'214'400;
constexpr std::int64_t kMaxAllAttachmentBytes = 104'857'600;
constexpr std::size_t kMaxProfileSlots = 500;
// Three per slot at the slot limit: a slot and field pair may be bound once, and only three fields
// exist.
constexpr std::size_t kMaxProfileBindings = 1'500;
// Counted in bytes, so a label with multi-byte characters reaches the limit with fewer than 120 of
// them.
constexpr std::size_t kMaxSlotLabelBytes = 120;

// Decodes one strictly checked value of type T from its text.
template <class T>
bool decodeStrict(std::string_view text, T& out) {
  // The strict check needs the parsed tree, while the decoding starts again from the text. An
  // error from unmarshal converts to true, hence the negation. On false, out must not be used.
  auto parsed = base::json::parse(text);
  return parsed.ok() && strictMembers<T>::ok(*parsed) && !base::json::unmarshal(text, out);
}

}  // namespace

sizeFunc fileSizes(const FileSet& files) {
  return [&files](std::string_view path) -> std::int64_t {
    auto it = files.find(std::string(path));
    // A missing file weighs nothing and passes the limits, so its absence has to be reported by
    // another check, as Presentation does for footers.
    return it == files.end() ? 0 : static_cast<std::int64_t>(it->second.size());
  };
}

base::Result<catalogReadResult> ReadCatalog(std::string_view data) {
  catalogReadResult result;
  const std::string stripped = base::trimSpace(data);
  // Only the first character after leading space picks the form. Everything but an opening brace
  // is decoded as the array form, which includes null, read as an empty list.
  result.V3 = !stripped.empty() && stripped.front() == '{';
  const auto first = firstJSONValue(data);
  bool ok = first.has_value();
  if (ok) {
    ok = result.V3 ? decodeStrict(*first, result.Catalog) : decodeStrict(*first, result.Catalog.Components);
  }
  // Comes before the check of the rest, so a broken first value is reported as invalid even when
  // more text follows it.
  if (!ok) return invalid("invalid component catalog");
  // The value is a view into data, so pointer distance gives its offset. For "[] []" the offset is
  // 0 and the size 2, which leaves " []" and fails as trailing data.
  const std::size_t end = static_cast<std::size_t>(first->data() - data.data()) + first->size();
  if (!isJSONSpace(data.substr(end))) return invalid("trailing component catalog data");
  return result;
}

base::Result<std::string> encodeCatalog(const Catalog& catalog, bool v3) {
  // The array form has no place for slots and bindings, so they are dropped when v3 is false.
  return v3 ? base::json::marshal(catalog) : base::json::marshal(catalog.Components);
}

base::Result<FooterPresentation> FooterDefinition::Presentation(const FileSet& files) const {
  FooterPresentation out;
  out.ContractVersion = footerpresentation::kContractVersion;
  // Absent templates are treated like an empty list; whether that is acceptable is left to
  // Validate below.
  if (Templates) {
    for (const FooterTemplate& t : *Templates) {
      auto it = files.find(t.HTMLFile);
      if (it == files.end()) return invalid("footer source missing");
      out.Templates.push_back({t.Target, t.Locale, it->second});
    }
  }
  // Runs once the set is complete, since it judges the templates together with the contract
  // version.
  if (footerpresentation::Validate(out.ContractVersion, out.Templates)) return invalid("invalid footer presentation");
  return out;
}

base::Error ValidateFooterSourceLimits(const std::vector<Component>& components, const sizeFunc& size) {
  // The budget still unspent, carried across all components.
  std::int64_t left = kMaxFooterSourceBytes;
  for (const Component& c : components) {
    if (!c.Footer || !c.Footer->Templates) continue;
    // A file named by several templates counts each time.
    for (const FooterTemplate& t : *c.Footer->Templates) {
      const std::int64_t n = size(t.HTMLFile);
      // Comparing with the remainder avoids a sum that could overflow, and left never drops below
      // 0. Ten templates of 10 MiB use the budget up exactly; after that a single byte fails.
      if (n < 0 || n > left) return invalid("footer source size limit exceeded");
      left -= n;
    }
  }
  return base::Error();
}

base::Error ValidateAttachmentLimits(const std::vector<Component>& components, const sizeFunc& size) {
  std::int64_t allMails = 0;
  for (const Component& c : components) {
    if (!c.Mail) continue;
    // The count is checked before any size is asked for, so too many empty files fail as well.
    if (c.Mail->Attachments.size() > kMaxAttachments) return invalid("too many mail attachments");
    std::int64_t thisMail = 0;
    for (const AttachmentDefinition& a : c.Mail->Attachments) {
      const std::int64_t n = size(a.File);
      // The subtractions keep huge sizes from overflowing a sum. With 20 MiB already in this mail,
      // 5 MiB remain, so a third 10 MiB file fails although it is within the limit for one file.
      if (n < 0 || n > kMaxAttachmentBytes || n > kMaxMailAttachmentBytes - thisMail ||
          n > kMaxAllAttachmentBytes - allMails) {
        return invalid("mail attachment size limit exceeded");
      }
      thisMail += n;
      allMails += n;
    }
  }
  return base::Error();
}

base::Error validateCatalog(const std::vector<Component>& components, const std::vector<ProfileSlot>& slots,
                            const std::vector<ProfileBinding>& bindings, bool v3, const FileSet& files) {
  const sizeFunc size = fileSizes(files);
  // Bounds the footer sources before Presentation collects and validates them below.
  if (auto err = ValidateFooterSourceLimits(components, size)) return err;
  if (auto err = validateComponents(components, files)) return err;

  std::unordered_map<std::string_view, const Component*> byKey;
  for (const Component& c : components) {
    // The key views point into components, which must stay unchanged while the map is in use.
    byKey.emplace(c.Key, &c);
    // Comes before the V3 check, so an array catalog with a broken footer reports the footer, not
    // the version.
    if (c.Footer) {
      if (auto presentation = c.Footer->Presentation(files); !presentation.ok()) return presentation.err();
    }
    if (!v3 && (c.Logo || c.Footer)) return invalid("component requires V3");
    // In the object form profiles are tied to components through bindings, so the flag would be a
    // second way to say the same.
    if (v3 && c.BindNotificationProfile) return invalid("V3 requires explicit profile bindings");
  }

  if (slots.size() > kMaxProfileSlots || bindings.size() > kMaxProfileBindings) {
    return invalid("profile graph exceeds limits");
  }
  std::unordered_map<std::string_view, const ProfileSlot*> slotByKey;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const ProfileSlot& s = slots[i];
    // Each key must be greater than the one before, which demands sorted order and rules out
    // duplicates in one comparison. The label is not trimmed, so a single blank passes.
    if (!validateKey(s.Key) || (i > 0 && !(s.Key > slots[i - 1].Key)) ||
        (s.Kind != "notification" && s.Kind != "document") || s.Label.empty() ||
        s.Label.size() > kMaxSlotLabelBytes) {
      return invalid("invalid profile slot");
    }
    slotByKey.emplace(s.Key, &s);
  }
  std::unordered_set<std::string> boundFields;  // "slot:field"
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const ProfileBinding& b = bindings[i];
    const auto slot = slotByKey.find(b.ProfileSlot);
    const auto component = byKey.find(b.Component);
    const std::string pair = b.ProfileSlot + ":" + b.Field;
    // Must stay ahead of the next check, which dereferences both lookup results.
    if (!validateKey(b.Key) || (i > 0 && !(b.Key > bindings[i - 1].Key)) || slot == slotByKey.end() ||
        component == byKey.end() || boundFields.count(pair) != 0) {
      return invalid("invalid profile binding");
    }
    // The field names the kind of component it takes, so a font field cannot point to a theme. A
    // logo fails even when field and kind agree, and a document slot takes nothing but a footer.
    if ((b.Field != "font" && b.Field != "theme" && b.Field != "footer") || b.Field != component->second->Kind ||
        (slot->second->Kind == "document" && b.Field != "footer")) {
      return invalid("incompatible profile binding");
    }
    boundFields.insert(pair);
  }
  return base::Error();
}

}  // namespace corvi::sitepackage
