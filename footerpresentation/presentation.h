// Footer presentation templates: small HTML templates with which a server
// renders the footer of a tenant's documents and mails. This module checks
// a template set (Validate) and defines the data a renderer passes to a
// template and the three functions a template may call.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "footerpresentation/template_tree.h"

namespace corvi::footerpresentation {

// "invalid footer presentation": every failed check.
const base::Error& ErrInvalidPresentation();
// "footer presentation unavailable": a template function failed while running.
const base::Error& ErrPresentationUnavailable();

// One footer template (JSON keys "target", "locale", "htmlSource").
struct Template {
  std::string Target;  // "document" or "mail"
  std::string Locale;  // "" marks the target's default template
  std::string HTMLSource;
};

struct Field {
  std::string Value;
  std::string Label;
  bool Required = false;  // carried with the value; the functions do not read it
};

// What a template renders with; a name without an entry reads as an empty Field.
struct Data {
  std::map<std::string, Field, std::less<>> Fields;
};

inline constexpr int kContractVersion = 1;
inline constexpr std::size_t kMaxTemplates = 100;
inline constexpr std::size_t kMaxLocaleBytes = 20;
inline constexpr std::size_t kMaxSourceBytes = 65536;
inline constexpr int kMaxTreeDepth = 32;
inline constexpr std::size_t kMaxListNodes = 4096;
inline constexpr std::size_t kMaxShownBytes = 1048576;
inline constexpr std::string_view kMarkerAttribute = "data-corvane-footer-field";

// The 26 field names a template may name (compared exactly).
const std::set<std::string, std::less<>>& knownFooterFields();

// Every "_" replaced by "-", then lower-cased.
std::string normalizeLocale(std::string_view locale);

// Checks a template set; every error is ErrInvalidPresentation(), wrapped
// with the reason when a template's escaping contexts are refused.
base::Error Validate(int contractVersion, const std::vector<Template>& templates);

// A parsed template bound to the data its functions read.
class ParsedTemplate {
 public:
  ParsedTemplate() = default;
  ParsedTemplate(std::shared_ptr<const ListNode> root, Data data)
      : root_(std::move(root)), data_(std::move(data)) {}

  const ListNode* root() const { return root_.get(); }
  // The rendered HTML, escaped for the context of each output; a failing
  // function (or any other run failure) gives ErrPresentationUnavailable().
  base::Result<std::string> Execute() const;

 private:
  std::shared_ptr<const ListNode> root_;
  Data data_;
};

// Parses a source with the built-in functions plus field, label and has,
// and checks the tree with safeNode and checkContexts. Failures are
// ErrInvalidPresentation() (wrapped with checkContexts' reason).
base::Result<ParsedTemplate> parseFooterTemplate(std::string_view source, Data data);

// The allow-list over the template tree; children are checked at depth + 1.
bool safeNode(const Node* node, int depth);

// The template functions, reading `data`. Names outside knownFooterFields()
// and values or labels above 1 MiB give ErrPresentationUnavailable().
// field: the value escaped as HTML text inside a marked span.
base::Result<std::string> field(const Data& data, std::string_view name);
// label: the plain label text (the template escapes it on output).
base::Result<std::string> label(const Data& data, std::string_view name);
// has: whether the value is not blank.
base::Result<bool> has(const Data& data, std::string_view name);

}  // namespace corvi::footerpresentation
