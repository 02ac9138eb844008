// Help: help texts, usage lines, suggestions for mistyped commands and the
// `help` command.
#include <algorithm>
#include <map>

#include "base/cli_internal.h"
#include "base/format.h"

namespace corvi::base::cli {

using namespace internal;

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// Text that is all whitespace gives an empty string. Leading blanks stay, since flag tables begin
// with an indent.
std::string trimRight(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\n\r\v\f");
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

std::string rpad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// pflag's UnquoteUsage: a `name` in back quotes names the value, else the type does.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  // "the `URL` to use" gives the name URL and the text "the URL to use". Without a closing quote
  // the text stays as written and the type supplies the name.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  static const std::map<std::string, std::string> names = {
      {"bool", ""}, {"float64", "float"}, {"int64", "int"}, {"stringSlice", "strings"}};
  // bool maps to an empty name, so its flags print no value word; a type missing from the table
  // prints its own name, as stringArray does.
  auto it = names.find(flag.typeName);
  return {it == names.end() ? flag.typeName : it->second, usage};
}

// Compares text, not values, so each type has its own spelling of zero: a string default of "0" is
// shown, an int default of "0" is not.
bool defaultIsZero(const Flag& flag) {
  const std::string& t = flag.typeName;
  if (t == "bool") return flag.defValue == "false";
  if (t == "duration") return flag.defValue == "0" || flag.defValue == "0s";
  if (t == "int" || t == "int64" || t == "float64") return flag.defValue == "0";
  if (t == "string") return flag.defValue.empty();
  if (t == "stringArray" || t == "stringSlice") return flag.defValue == "[]";
  return flag.defValue.empty() || flag.defValue == "false" || flag.defValue == "0";
}

// pflag's FlagUsages: sorted by name, hidden flags left out, help texts aligned.
std::string flagUsages(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const Flag* flag : flags) {
    if (flag->hidden) continue;
    // Six blanks stand in for "  -n, ", which lines up the long names with and without a
    // shorthand.
    std::string line = flag->shorthand.empty() ? "      --" + flag->name
                                               : "  -" + flag->shorthand + ", --" + flag->name;
    auto [varname, usage] = unquoteUsage(*flag);
    if (!varname.empty()) line += " " + varname;
    // Shows what the flag means when given without a value. A bool whose bare form means true is
    // the normal case and gets no suffix.
    if (!flag->noOptDefVal.empty()) {
      if (flag->typeName == "string") {
        line += "[=\"" + flag->noOptDefVal + "\"]";
      } else if (flag->typeName != "bool" || flag->noOptDefVal != "true") {
        line += "[=" + flag->noOptDefVal + "]";
      }
    }
    maxlen = std::max(maxlen, line.size() + 1);
    if (!defaultIsZero(*flag)) {
      usage += flag->typeName == "string" ? " (default " + goQuote(flag->defValue) + ")"
                                          : " (default " + flag->defValue + ")";
    }
    if (!flag->deprecated.empty()) usage += " (DEPRECATED: " + flag->deprecated + ")";
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  // Help texts start three columns after the longest flag part. For "      --config-dir string",
  // 25 bytes, maxlen is 26 and the text starts after 28; a newline inside a help text is followed
  // by as many blanks.
  const std::string indent = "\n" + std::string(maxlen + 2, ' ');
  for (const auto& [line, usage] : lines) {
    std::string text;
    for (char c : usage) text += c == '\n' ? indent : std::string(1, c);
    out += line + " " + std::string(maxlen - line.size(), ' ') + " " + text + "\n";
  }
  return out;
}

// Levenshtein distance on lower-cased bytes, as cobra's suggestions use.
size_t editDistance(std::string_view a, std::string_view b) {
  std::string s = lowerASCII(a), t = lowerASCII(b);
  // One row of the table is enough: after round i, row[j] is the distance between the first i
  // bytes of s and the first j of t. "sitse" against "sites" gives 2, as a swap counts as two
  // edits.
  std::vector<size_t> row(t.size() + 1);
  for (size_t j = 0; j <= t.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= s.size(); ++i) {
    // Holds the previous round's row[j - 1], which is overwritten before row[j] needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= t.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (s[i - 1] == t[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[t.size()];
}

// Go's %#q of a list of words: [`a` `b`].
std::string backquoteList(const Strings& words) {
  Strings quoted;
  for (const std::string& w : words) {
    // A back quote or a control character other than tab does not fit between back quotes, so such
    // a word goes through goQuote instead.
    bool plain = std::none_of(w.begin(), w.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return c == '`' || (u < ' ' && c != '\t') || u == 0x7f;
    });
    quoted.push_back(plain ? "`" + w + "`" : goQuote(w));
  }
  return "[" + join(quoted, " ") + "]";
}

}  // namespace

std::vector<Flag*> internal::visibleFlags(const std::vector<Flag*>& flags) {
  std::vector<Flag*> out;
  for (Flag* flag : flags) {
    if (!flag->hidden) out.push_back(flag);
  }
  return out;
}

// ---- Command: help ----

std::string Command::suggestionsFor(std::string_view typed) const {
  std::string out;
  for (const Command* sub : sortedCommands()) {
    if (!sub->isAvailable()) continue;
    std::string name = sub->name();
    // Two edits catch typos and the prefix test catches short forms: "ver" is four edits from
    // "version" but begins it. An empty word is a prefix of every name.
    if (editDistance(typed, name) <= 2 || lowerASCII(name).starts_with(lowerASCII(typed))) {
      out += "\t" + name + "\n";
    }
  }
  // The leading blank line lets the result be put straight onto the end of an error message.
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// Works together with hasAvailableSubCommands, which calls back here for the children, so a group
// counts only if something available below it can run.
bool Command::isAvailable() const {
  if (!deprecated.empty() || hidden) return false;
  // The registered help command does not make its parent count as having subcommands; usageText
  // lists it by name instead.
  if (parent_ != nullptr && parent_->helpCommand_ == this) return false;
  return runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(commands().begin(), commands().end(),
                     [](const auto& sub) { return sub->isAvailable(); });
}

// A command without a run step and without real subcommands is only a help topic.
bool Command::isAdditionalHelpTopic() const {
  // all_of over no children is true, so a leaf without a run step is a topic, while one runnable
  // command anywhere below rules it out.
  if (runnable() || !deprecated.empty() || hidden) return false;
  return std::all_of(commands().begin(), commands().end(),
                     [](const auto& sub) { return sub->isAdditionalHelpTopic(); });
}

std::vector<Command*> Command::sortedCommands() const {
  std::vector<Command*> sorted;
  for (const auto& sub : commands()) sorted.push_back(sub.get());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return sorted;
}

std::string Command::useLine() {
  std::string line = parent_ != nullptr ? parent_->commandPath() + " " + use : use;
  if (disableFlagsInUseLine) return line;
  // A use string that already places "[flags]" itself does not get a second one.
  if (!visibleFlags(mergedFlags()).empty() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string Command::usageText() {
  // Has to come before the flag lists are read; otherwise -h could be absent from the table and a
  // command without other flags could lose its "[flags]".
  ensureHelpFlag();
  const bool subcommands = hasAvailableSubCommands();
  const std::vector<Command*> sorted = sortedCommands();
  std::string out = "Usage:";
  if (runnable()) out += "\n  " + useLine();
  if (subcommands) out += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) {
    Strings names = {name()};
    names.insert(names.end(), aliases.begin(), aliases.end());
    out += "\n\nAliases:\n  " + join(names, ", ");
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (subcommands) {
    // Names get at least 11 columns plus a blank: "completion" has 10 letters, so two blanks
    // follow it. The width also takes in names that are not listed.
    size_t padding = 11;
    for (const Command* sub : sorted) padding = std::max(padding, sub->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* sub : sorted) {
      if (sub->isAvailable() || sub->name() == "help") {
        out += "\n  " + rpad(sub->name(), padding) + " " + sub->shortHelp;
      }
    }
  }
  if (auto local = visibleFlags(localFlags()); !local.empty()) {
    // Trimming drops the table's last newline, so that the next section's two newlines make
    // exactly one blank line.
    out += "\n\nFlags:\n" + trimRight(flagUsages(local));
  }
  if (auto inherited = visibleFlags(inheritedFlags()); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + trimRight(flagUsages(inherited));
  }
  std::string topics;
  size_t pathPadding = 11;
  for (const Command* sub : sorted) pathPadding = std::max(pathPadding, sub->commandPath().size());
  for (const Command* sub : sorted) {
    if (sub->isAdditionalHelpTopic()) {
      topics += "\n  " + rpad(sub->commandPath(), pathPadding) + " " + sub->shortHelp;
    }
  }
  if (!topics.empty()) out += "\n\nAdditional help topics:" + topics;
  if (subcommands) {
    out += "\n\nUse \"" + commandPath() +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::helpText() {
  std::string out;
  const std::string& text = !longHelp.empty() ? longHelp : shortHelp;
  if (!text.empty()) out += trimRight(text) + "\n\n";
  if (runnable() || !commands_.empty()) out += usageText();
  return out;
}

Error Command::help() { return outWriter().write(helpText()); }

void Command::addHelpCommand() {
  if (findNext("help") != nullptr) return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->longHelp = "Help provides help for any command in the application.\nSimply type " +
                   name() + " help [path to command] for full details.";
  // Captures nothing and starts at cmd.root(), so a topic is looked up from the top of the tree,
  // wherever the help command hangs.
  help->run = [](Command& cmd, const Strings& topic) {
    Found found = cmd.root().find(topic);
    // An unknown topic is answered with a line of text and the root usage; an error comes back
    // only if writing fails.
    if (found.err) {
      Error err = cmd.outWriter().write("Unknown help topic " + backquoteList(topic) + "\n");
      return err ? err : cmd.outWriter().write(cmd.root().usageText());
    }
    return found.cmd->help();
  };
  helpCommand_ = &addCommand(std::move(help));
}

}  // namespace corvi::base::cli
