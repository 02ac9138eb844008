// The theme component catalog ("theme-components/components.json"): its
// records, the strict reader, the catalog and component checks, and the
// composition of authoring fragments. Pure computation over bytes already in
// memory; every failure is an invalid-package or too-large error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "footerpresentation/presentation.h"
#include "sitepackage/archive.h"

namespace corvi::sitepackage {

struct SnippetDefinition {
  bool IsActive = false;
  std::string ResourceType;
  std::string Name;
  std::string Locale;
  std::int64_t SchemaVersion = 0;
  std::string HTMLFile;
  std::string LUAFile;
  std::optional<std::vector<std::string>> RebuildTriggerKeys;  // written as null when absent
};

struct DocumentDefinition {
  bool IsActive = false;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Fragments;  // authoring fragments of HTMLFile
  std::string DocumentType;
  std::string Locale;
  std::string HTMLFile;
};

struct AttachmentDefinition {
  std::string File;
  std::string Filename;
  std::string ContentType;
  std::string Disposition;  // "", "attachment" or "inline"
  bool Required = false;
};

struct MailDefinition {
  bool IsActive = false;
  std::vector<std::string> HTMLFragments;  // authoring fragments of HTMLFile
  std::vector<std::string> TextFragments;  // authoring fragments of TextFile
  std::vector<AttachmentDefinition> Attachments;
  std::string Namespace;
  std::string TemplateID;
  std::string Locale;
  std::string Subject;
  std::string HTMLFile;
  std::string TextFile;
  std::string FromDisplayName;
  std::string ToDisplayName;
};

struct AssetDefinition {
  std::string Status;
  std::string File;
  std::string Role;
  std::string Appearance;
  std::string Target;
  std::string AltText;
};

struct FontDefinition {
  std::string Status;
  std::string Family;
  std::string File;
  std::string EmbeddedFilename;  // a font file not looked up in the package
};

struct ThemeDefinition {
  std::string Status;
  std::string Name;
  std::string ColorPrimary;
  std::string ColorAccent;
  std::string ColorText;
  std::string ColorBackground;
};

struct LogoDefinition {
  std::string File;
  std::string UsageType;
  std::string Status;
};

struct FooterTemplate {
  std::string Target;  // "document" or "mail"
  std::string Locale;  // "" for the target's default template
  std::string HTMLFile;
};

// A footer component turned into the templates of the footer presentation.
struct FooterPresentation {
  int ContractVersion = 0;
  std::vector<footerpresentation::Template> Templates;
};

struct FooterDefinition {
  std::optional<std::vector<FooterTemplate>> Templates;  // written as null when absent

  // Looks every template source up in files and checks the set.
  base::Result<FooterPresentation> Presentation(const FileSet& files) const;
};

struct Component {
  std::string Key;
  std::string Kind;
  std::string Label;
  std::vector<std::string> Requires;
  std::optional<SnippetDefinition> Snippet;
  std::optional<DocumentDefinition> Document;
  std::optional<MailDefinition> Mail;
  std::optional<AssetDefinition> Asset;
  std::optional<FontDefinition> Font;
  std::optional<ThemeDefinition> Theme;
  std::optional<LogoDefinition> Logo;
  std::optional<FooterDefinition> Footer;
  std::string TargetSlot;
  bool BindNotificationProfile = false;

  // The package files this component reads, empty names left out.
  std::vector<std::string> SourceFiles() const;
};

struct ProfileSlot {
  std::string Key;
  std::string Kind;  // "notification" or "document"
  std::string Label;
};

struct ProfileBinding {
  std::string Key;
  std::string ProfileSlot;
  std::string Field;  // "font", "theme" or "footer"
  std::string Component;
};

// The object form; the array form fills only Components.
struct Catalog {
  std::vector<Component> Components;
  std::optional<std::vector<ProfileSlot>> ProfileSlots;  // written as null when absent
  std::optional<std::vector<ProfileBinding>> Bindings;   // written as null when absent
};

struct catalogReadResult {
  sitepackage::Catalog Catalog;
  bool V3 = false;  // the object form
};

// Strict: unknown members at any depth, wrong types and trailing values fail.
base::Result<catalogReadResult> ReadCatalog(std::string_view data);
// The compact JSON of the catalog in its form (an array of components for V2).
base::Result<std::string> encodeCatalog(const Catalog& catalog, bool v3);

// The size of a package path in bytes.
using sizeFunc = std::function<std::int64_t(std::string_view path)>;
// Sizes from a file set (which must outlive the function); 0 when absent.
sizeFunc fileSizes(const FileSet& files);
base::Error ValidateFooterSourceLimits(const std::vector<Component>& components, const sizeFunc& size);
base::Error ValidateAttachmentLimits(const std::vector<Component>& components, const sizeFunc& size);

base::Error validateCatalog(const std::vector<Component>& components, const std::vector<ProfileSlot>& slots,
                            const std::vector<ProfileBinding>& bindings, bool v3, const FileSet& files);
base::Error validateComponents(const std::vector<Component>& components, const FileSet& files);

// Reads and checks the catalog of a finished file set for a package schema.
base::Result<std::vector<Component>> componentsFromFiles(std::string_view schema, const FileSet& files);

// Joins every composition destination with its fragments and rewrites the
// catalog without fragment lists; nothing without a catalog. A failure
// leaves files unchanged.
base::Error composeComponents(FileSet& files);

}  // namespace corvi::sitepackage
