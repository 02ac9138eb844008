/*
 * Decides whether a set of footer templates is acceptable and renders templates that are. Validate
 * applies its simple checks first and then hands a source to parseFooterTemplate, which parses it,
 * passes the tree through safeNode and then checkContexts, and binds it to its Data. Execute later
 * runs that tree, with field, label and has reading the bound Data. A refusal before the run
 * carries ErrInvalidPresentation, a failure during it ErrPresentationUnavailable, so a caller can
 * tell them apart.
 */
#include "footerpresentation/presentation.h"

#include "base/text.h"
#include "footerpresentation/allowlist.h"
#include "footerpresentation/template_exec.h"

namespace corvi::footerpresentation {

const base::Error& ErrInvalidPresentation() {
  static const base::Error err = base::newError("invalid footer presentation");
  return err;
}

const base::Error& ErrPresentationUnavailable() {
  static const base::Error err = base::newError("footer presentation unavailable");
  return err;
}

const std::set<std::string, std::less<>>& knownFooterFields() {
  static const std::set<std::string, std::less<>> names{
      "Brand.Label",
      "Sender.DisplayName", "Sender.LegalName", "Sender.LegalForm", "Sender.Department",
      "Contact.Email", "Contact.Phone", "Contact.Website", "Contact.ReplyTo",
      "Legal.Street", "Legal.PostalCode", "Legal.City", "Legal.Country", "Legal.VatID",
      "Legal.TaxID", "Legal.CommercialRegisterCourt", "Legal.CommercialRegisterNumber",
      "Legal.Management",
      "Financial.BankName", "Financial.AccountOwner", "Financial.IBAN", "Financial.BIC",
      "Footer.InternalNotice", "Footer.UnsubscribeURL", "Footer.UnsubscribePostalLine",
      "Footer.ImprintLines",
  };
  return names;
}

std::string normalizeLocale(std::string_view locale) {
  return base::toLower(base::replaceAll(locale, "_", "-"));
}

namespace {

// The field for a name, or an empty one when the data has no entry.
const Field& lookup(const Data& data, std::string_view name) {
  // Static so that the returned reference outlives the call; a hit refers into data and lasts only
  // as long as that entry.
  static const Field empty;
  auto it = data.Fields.find(name);
  return it == data.Fields.end() ? empty : it->second;
}

// template.HTMLEscapeString.
std::string escapeHTMLText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool isFieldFunction(std::string_view name) { return name == "field" || name == "label" || name == "has"; }

bool isLogicFunction(std::string_view name) {
  return name == "eq" || name == "ne" || name == "and" || name == "or" || name == "not";
}

// A command may be a lone operand, a field function with one known name, or a logic function whose
// operands pass safeNode. Any other identifier, such as printf, falls through to the last return.
bool safeCommand(const CommandNode& cmd, int depth) {
  const Node* first = cmd.args.empty() ? nullptr : cmd.args.front().get();
  if (first == nullptr) return false;
  if (first->type != NodeType::Identifier) {
    return cmd.args.size() == 1 && safeNode(first, depth + 1);
  }
  const std::string& name = static_cast<const IdentifierNode*>(first)->ident;
  if (isFieldFunction(name)) {
    // The name has to be a string literal, because a variable or a parenthesised value could not
    // be compared with the known names before a run.
    if (cmd.args.size() != 2 || cmd.args[1]->type != NodeType::String) return false;
    const auto& text = static_cast<const StringNode&>(*cmd.args[1]).text;
    return knownFooterFields().contains(text);
  }
  if (isLogicFunction(name)) {
    for (std::size_t i = 1; i < cmd.args.size(); ++i) {
      if (!safeNode(cmd.args[i].get(), depth + 1)) return false;
    }
    return true;
  }
  return false;
}

bool safeList(const ListNode* list, int depth) {
  if (list == nullptr) return true;
  if (list->nodes.size() > kMaxListNodes) return false;
  for (const auto& n : list->nodes) {
    if (!safeNode(n.get(), depth + 1)) return false;
  }
  return true;
}

base::Result<Value> stringArg(const std::vector<Value>& args, std::string& name) {
  if (args.size() != 1 || args[0].kind != Value::Kind::String) return ErrPresentationUnavailable();
  name = args[0].s;
  return Value{};
}

}  // namespace

bool safeNode(const Node* node, int depth) {
  if (node == nullptr) return true;
  // Checked before any descent, so recursion ends at depth 33 however deep the tree is. Nested ifs
  // cost two levels, one for the node and one for its list: the first if under the root list is at
  // 1, the fifteenth at 29, and text inside that one at 31.
  if (depth > kMaxTreeDepth) return false;
  switch (node->type) {
    case NodeType::Text:
    case NodeType::String:
    case NodeType::Number:
    case NodeType::Bool:
      return true;
    case NodeType::List:
      return safeList(static_cast<const ListNode*>(node), depth);
    case NodeType::Action:
      return safeNode(static_cast<const ActionNode*>(node)->pipe.get(), depth + 1);
    case NodeType::If: {
      const auto* b = static_cast<const BranchNode*>(node);
      return safeNode(b->pipe.get(), depth + 1) && safeNode(b->list.get(), depth + 1) &&
             safeNode(b->elseList.get(), depth + 1);
    }
    case NodeType::Pipe: {
      const auto* p = static_cast<const PipeNode*>(node);
      return p->decl.empty() && p->cmds.size() == 1 && safeNode(p->cmds.front().get(), depth + 1);
    }
    case NodeType::Command:
      return safeCommand(*static_cast<const CommandNode*>(node), depth);
    default:
      return false;
  }
}

base::Result<std::string> field(const Data& data, std::string_view name) {
  if (!knownFooterFields().contains(name)) return ErrPresentationUnavailable();
  const Field& f = lookup(data, name);
  // The limit counts bytes before escaping, so the returned span may be longer: a double quote
  // grows to five bytes.
  if (f.Value.size() > kMaxShownBytes) return ErrPresentationUnavailable();
  return "<span " + std::string(kMarkerAttribute) + "=\"" + std::string(name) + "\">" +
         escapeHTMLText(f.Value) + "</span>";
}

base::Result<std::string> label(const Data& data, std::string_view name) {
  if (!knownFooterFields().contains(name)) return ErrPresentationUnavailable();
  const Field& f = lookup(data, name);
  if (f.Label.size() > kMaxShownBytes) return ErrPresentationUnavailable();
  return f.Label;
}

base::Result<bool> has(const Data& data, std::string_view name) {
  if (!knownFooterFields().contains(name)) return ErrPresentationUnavailable();
  return !base::trimSpace(lookup(data, name).Value).empty();
}

base::Result<ParsedTemplate> parseFooterTemplate(std::string_view source, Data data) {
  static const std::set<std::string, std::less<>> funcs = [] {
    auto names = builtinTemplateFuncs();
    names.insert({"field", "label", "has"});
    return names;
  }();
  base::Result<TreeSet> trees = parseTemplate("footer", source, funcs);
  // A define under another name leaves a second tree, and safeNode below looks at only one, so
  // extra trees are refused.
  if (!trees.ok() || trees->size() != 1) return ErrInvalidPresentation();
  std::shared_ptr<const ListNode> root = std::move(trees->begin()->second);
  // Has to come before checkContexts, which then walks only trees of limited depth and permitted
  // node kinds.
  if (!safeNode(root.get(), 0)) return ErrInvalidPresentation();
  // Refused here, not only when run: a branch the sample data never takes
  // would otherwise hide the fault until a server renders it.
  if (base::Error err = checkContexts(*root)) {
    return base::wrapError(ErrInvalidPresentation().message() + ": " + err.message(), ErrInvalidPresentation());
  }
  return ParsedTemplate(std::move(root), std::move(data));
}

base::Result<std::string> ParsedTemplate::Execute() const {
  if (!root_) return ErrPresentationUnavailable();
  const Data& data = data_;
  FuncMap funcs;
  // The lambdas hold a reference to data_, which suffices because funcs ends with this call.
  // Arguments are checked again since the public constructor accepts a tree that never went
  // through safeNode.
  funcs["field"] = [&data](const std::vector<Value>& args) -> base::Result<Value> {
    std::string name;
    if (auto a = stringArg(args, name); !a.ok()) return a.err();
    auto r = footerpresentation::field(data, name);
    if (!r.ok()) return r.err();
    // Marked as HTML because field has already escaped the value; as a plain string, its span
    // would be escaped into visible text.
    return Value::ofHTML(std::move(r).value());
  };
  funcs["label"] = [&data](const std::vector<Value>& args) -> base::Result<Value> {
    std::string name;
    if (auto a = stringArg(args, name); !a.ok()) return a.err();
    auto r = footerpresentation::label(data, name);
    if (!r.ok()) return r.err();
    return Value::ofString(std::move(r).value());
  };
  funcs["has"] = [&data](const std::vector<Value>& args) -> base::Result<Value> {
    std::string name;
    if (auto a = stringArg(args, name); !a.ok()) return a.err();
    auto r = footerpresentation::has(data, name);
    if (!r.ok()) return r.err();
    return Value::ofBool(r.value());
  };
  base::Result<std::string> out = executeTemplate(*root_, funcs);
  // Other failures of the run, such as eq on a number and a string, become the one error callers
  // expect; errors from the functions pass unchanged.
  if (!out.ok() && !base::is(out.err(), ErrPresentationUnavailable())) return ErrPresentationUnavailable();
  return out;
}

base::Error Validate(int contractVersion, const std::vector<Template>& templates) {
  const base::Error& invalid = ErrInvalidPresentation();
  if (contractVersion != kContractVersion) return invalid;
  if (templates.empty() || templates.size() > kMaxTemplates) return invalid;
  // Keys look like document:de-de, so de_DE and de-de collide within a target but not across
  // targets.
  std::set<std::string> seen;
  std::map<std::string, bool> hasDefault;  // by used target
  for (const Template& t : templates) {
    if (t.Target != "document" && t.Target != "mail") return invalid;
    if (t.Locale.size() > kMaxLocaleBytes || base::trimSpace(t.Locale) != t.Locale) return invalid;
    if (t.HTMLSource.empty() || t.HTMLSource.size() > kMaxSourceBytes) return invalid;
    if (!seen.insert(t.Target + ":" + normalizeLocale(t.Locale)).second) return invalid;
    // operator[] creates a false entry when a target first appears, so a set with mail only for de
    // is caught by the loop at the end, while an unused target needs no default.
    bool& targetHasDefault = hasDefault[t.Target];
    if (t.Locale.empty()) targetHasDefault = true;
    // The source is lower-cased first because HTML attribute names ignore case. The match also
    // hits the marker in plain text.
    if (base::contains(base::toLower(t.HTMLSource), kMarkerAttribute)) return invalid;
    if (matchesDocumentStructure(t.HTMLSource)) return invalid;
    // Empty Data will do, as nothing is executed here. The error is passed on unchanged to keep
    // the reason from checkContexts.
    if (auto parsed = parseFooterTemplate(t.HTMLSource, Data{}); !parsed.ok()) return parsed.err();
    if (!inspect(t.HTMLSource, MarkerMode::Plain).ok()) return invalid;
  }
  for (const auto& [target, ok] : hasDefault) {
    if (!ok) return invalid;
  }
  return {};
}

}  // namespace corvi::footerpresentation
