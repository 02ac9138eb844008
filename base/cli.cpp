/*
 * Builds a tree of commands with flags, runs the command that a command line names, and writes
 * help, usage and shell completion scripts. execute() hands over to the root, which adds the
 * default commands and lets find() walk down by the leading words; runParsed() then parses what is
 * left, checks arguments and flags and calls the command's run step. Flag values go through a
 * setter into variables the caller owns, so those must live as long as the tree is used. Search
 * and parsing share FlagLookup, whose first match wins, which is how a local flag hides an
 * inherited one.
 */
#include "base/cli.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/format.h"
#include "base/gotime.h"
#include "base/strconv.h"

namespace corvi::base::cli {
namespace {

using Strings = std::vector<std::string>;

// Touches only A to Z and ignores the locale; other bytes, such as those of UTF-8 text, pass
// unchanged.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string trimRight(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\n\r\v\f");
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

std::string join(const Strings& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string rpad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// ---- CSV, as pflag reads and writes string slices ----

Error csvError(size_t column, std::string_view what) {
  return newError("parse error on line 1, column " + std::to_string(column) + ": " +
                  std::string(what));
}

// A lone '\r' does not end a record; it counts only together with a following '\n'.
bool atRecordEnd(std::string_view text, size_t i) {
  return i == text.size() || text[i] == '\n' || text.substr(i, 2) == "\r\n";
}

// One CSV record (encoding/csv's Reader.Read on the value).
Result<Strings> readCSVRecord(std::string_view text) {
  size_t i = text.find_first_not_of("\r\n");  // the reader skips empty lines
  if (i == std::string_view::npos) return newError("EOF");
  Strings fields;
  // Each round reads one field and leaves i on the comma or at the record's end. A trailing comma
  // starts one more round, so a, gives a and an empty field. Text behind the first record's line
  // end is never looked at.
  for (;;) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      // A doubled quote stands for one quote and the field goes on; a single one closes it and
      // must be followed by a comma or the record's end. The text "a""b",c thus gives a"b and c.
      // Commas and line breaks between the quotes belong to the field.
      for (++i;;) {
        size_t quote = text.find('"', i);
        if (quote == std::string_view::npos) {
          return csvError(text.size() + 1, "extraneous or missing \" in quoted-field");
        }
        field.append(text.substr(i, quote - i));
        i = quote + 1;
        if (i < text.size() && text[i] == '"') {
          field += '"';
          ++i;
          continue;
        }
        if (i < text.size() && text[i] == ',') break;
        if (atRecordEnd(text, i)) break;
        return csvError(i + 1, "extraneous or missing \" in quoted-field");
      }
    } else {
      size_t end = i;
      while (end < text.size() && text[end] != ',' && !atRecordEnd(text, end)) ++end;
      field = std::string(text.substr(i, end - i));
      // i + quote is the index in the whole text: in a"b it is 1, reported as column 2.
      if (size_t quote = field.find('"'); quote != std::string::npos) {
        return csvError(i + quote + 1, "bare \" in non-quoted field");
      }
      i = end;
    }
    fields.push_back(std::move(field));
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    return fields;
  }
}

// An empty field stays bare, while a line break, quote or comma would split or spoil the record
// and so needs quoting. A leading blank is quoted too, though readCSVRecord() would keep it
// without.
bool csvNeedsQuotes(const std::string& field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of("\n\r\",") != std::string::npos) return true;
  return field[0] == ' ' || field[0] == '\t';
}

std::string writeCSVRecord(const Strings& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    if (!csvNeedsQuotes(fields[i])) {
      out += fields[i];
      continue;
    }
    out += '"';
    // Inner quotes are doubled, the form that readCSVRecord() turns back into one.
    for (char c : fields[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out;
}

// ---- flags ----

// Go's %q of one byte, as pflag names a shorthand: 'x'.
std::string quoteShorthand(unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < ' ' || c == 0x7f) return std::string("'\\x") + hex[c >> 4] + hex[c & 0xF] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // The byte is taken as the code point of the same number. Control characters up to 0x9F and
  // 0xAD, the soft hyphen, do not print and are shown as an escape.
  if (c < 0xA0 || c == 0xAD) return std::string("'\\u00") + hex[c >> 4] + hex[c & 0xF] + "'";
  // From 0x80 on a code point needs two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9.
  return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) +
         static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

// Fills in what registration knows and leaves the other fields, such as changed and hidden, at
// Flag's own defaults. The setter gets the text and a bool that is true until the flag has once
// been set, which lets list flags replace their default.
Flag newFlag(std::string name, std::string shorthand, std::string usage, std::string typeName,
             std::string defValue, std::function<Error(const std::string&, bool)> set) {
  Flag flag;
  flag.name = std::move(name);
  flag.shorthand = std::move(shorthand);
  flag.usage = std::move(usage);
  flag.typeName = std::move(typeName);
  flag.defValue = std::move(defValue);
  flag.set = std::move(set);
  return flag;
}

// A command's flags as parsing sees them: its own, then inherited ones.
struct FlagLookup {
  // Earlier entries win, as both lookups return the first match; mergedFlags() supplies local
  // flags first and then those of each parent, nearest first. The pointers are borrowed from the
  // commands' flag sets.
  std::vector<Flag*> flags;

  Flag* byName(std::string_view name) const {
    for (Flag* f : flags) {
      if (f->name == name) return f;
    }
    return nullptr;
  }
  Flag* byShorthand(char c) const {
    for (Flag* f : flags) {
      if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f;
    }
    return nullptr;
  }
};

// Stores one value and records that the flag was given. If the setter refuses the value, changed
// stays as it was, and the message names the flag with both its forms where it has two, such as
// "-o, --output".
Error setFlag(Flag& flag, const std::string& value, Writer& errOut) {
  if (Error err = flag.set(value, !flag.changed)) {
    std::string shown = flag.shorthand.empty() ? "--" + flag.name
                                               : "-" + flag.shorthand + ", --" + flag.name;
    return wrapError("invalid argument " + goQuote(value) + " for " + goQuote(shown) +
                         " flag: " + err.message(),
                     err);
  }
  flag.changed = true;
  if (!flag.deprecated.empty()) {
    (void)errOut.write("Flag --" + flag.name + " has been deprecated, " + flag.deprecated + "\n");
  }
  return Error();
}

// Takes the value from the first source that applies: the text after '=', the flag's noOptDefVal,
// or the next word, in which case next moves past it. A flag with a noOptDefVal therefore never
// takes the following word. A word that is taken may look like anything, even "--".
Error parseLongFlag(const std::string& arg, const Strings& args, size_t& next,
                    const FlagLookup& flags, Writer& errOut) {
  std::string_view body = std::string_view(arg).substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return newError("bad flag syntax: " + arg);
  }
  size_t eq = body.find('=');
  std::string name(body.substr(0, eq));
  Flag* flag = flags.byName(name);
  if (flag == nullptr) return newError("unknown flag: --" + name);
  std::string value;
  // An '=' with nothing behind it is an explicit empty value, so "--name=" does not go on to the
  // next word.
  if (eq != std::string_view::npos) {
    value = std::string(body.substr(eq + 1));
  } else if (!flag->noOptDefVal.empty()) {
    value = flag->noOptDefVal;
  } else if (next < args.size()) {
    value = args[next++];
  } else {
    return newError("flag needs an argument: " + arg);
  }
  return setFlag(*flag, value, errOut);
}

// "-abc", "-ovalue", "-o value", "-o=value".
Error parseShortFlags(const std::string& arg, const Strings& args, size_t& next,
                      const FlagLookup& flags, Writer& errOut) {
  std::string_view shorthands = std::string_view(arg).substr(1);
  // Each round handles one letter and cuts it off; rest is emptied once the remainder has served
  // as a value. With a and b boolean and o taking text, "-abofile" sets a and b and gives o the
  // value "file".
  while (!shorthands.empty()) {
    const char letter = shorthands[0];
    // Shows the part of the cluster still unread: an unknown x in "-vx" is reported as 'x' in -x
    // when v is a boolean.
    const std::string shown = quoteShorthand(static_cast<unsigned char>(letter)) + " in -" +
                              std::string(shorthands);
    Flag* flag = flags.byShorthand(letter);
    if (flag == nullptr) return newError("unknown shorthand flag: " + shown);
    std::string value;
    std::string_view rest = shorthands.substr(1);
    // The length test leaves a bare "-o=" to the branches below, where the '=' is an ordinary
    // character.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = std::string(shorthands.substr(2));
      rest = {};
    } else if (!flag->noOptDefVal.empty()) {
      value = flag->noOptDefVal;
    } else if (shorthands.size() > 1) {
      value = std::string(shorthands.substr(1));
      rest = {};
    } else if (next < args.size()) {
      value = args[next++];
    } else {
      return newError("flag needs an argument: " + shown);
    }
    if (Error err = setFlag(*flag, value, errOut)) return err;
    shorthands = rest;
  }
  return Error();
}

// pflag's Parse with interspersed arguments; returns the positional ones.
Result<Strings> parseFlags(const Strings& args, const FlagLookup& flags, Writer& errOut) {
  Strings positional;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    // A lone "-" and an empty word are positional, not flags.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Everything behind "--" is positional even if it starts with '-', and the "--" itself is
      // dropped.
      positional.insert(positional.end(), args.begin() + static_cast<long>(next), args.end());
      break;
    }
    // Both parsers advance next over a word they use as a value, so the loop does not meet it
    // again as a positional one.
    Error err = arg[1] == '-' ? parseLongFlag(arg, args, next, flags, errOut)
                              : parseShortFlags(arg, args, next, flags, errOut);
    if (err) return err;
  }
  return positional;
}

// Whether `arg` is a flag that takes the next word as its value, by the
// rules the command search uses (an unknown flag is assumed to take one).
bool takesNextWord(std::string_view arg, const FlagLookup& flags) {
  // A word holding '=' brings its value along. Callers test for "--" beforehand, as it would be
  // looked up below as a flag with an empty name.
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.starts_with("--")) {
    Flag* flag = flags.byName(arg.substr(2));
    return flag == nullptr || flag->noOptDefVal.empty();
  }
  // Only a single letter is looked up; a longer cluster such as "-abc" or "-ovalue" is taken to
  // need no further word.
  if (arg.size() == 2 && arg[0] == '-') {
    Flag* flag = flags.byShorthand(arg[1]);
    return flag == nullptr || flag->noOptDefVal.empty();
  }
  return false;
}

// The words of a command line that are neither flags nor flag values.
Strings stripFlags(const Strings& args, const FlagLookup& flags) {
  Strings words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (takesNextWord(arg, flags)) {
      // With at most one word left, that word is the flag's value and no command can follow it, so
      // the scan ends. Otherwise ++i and the loop's own step pass over both.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] != '-') words.push_back(arg);
  }
  return words;
}

// The command line without the first non-flag occurrence of `word`.
Strings argsMinusFirst(const Strings& args, const std::string& word, const FlagLookup& flags) {
  // Skips flag values by the same test as stripFlags(), so it removes the very word that function
  // found first: in "--config sub sub", with config taking a value, the second sub goes and the
  // value stays. Flags ahead of the word are kept for the later parse.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (takesNextWord(arg, flags)) {
      ++i;
      continue;
    }
    if (!arg.starts_with("-") && arg == word) {
      Strings rest = args;
      rest.erase(rest.begin() + static_cast<long>(i));
      return rest;
    }
  }
  return args;
}

// A default value does not satisfy a required flag; only setFlag() marking it changed does. The
// names are sorted so that the message does not depend on the order of registration.
Error validateRequiredFlags(const std::vector<Flag*>& flags) {
  Strings missing;
  for (const Flag* flag : flags) {
    if (flag->required && !flag->changed) missing.push_back(flag->name);
  }
  if (missing.empty()) return Error();
  std::sort(missing.begin(), missing.end());
  return newError("required flag(s) \"" + join(missing, "\", \"") + "\" not set");
}

// A group counts only where all its flags exist; groups are checked in key order.
Error validateExclusiveFlags(const FlagLookup& flags) {
  std::map<std::string, Strings> setByGroup;
  for (const Flag* flag : flags.flags) {
    for (const std::string& group : flag->exclusiveGroups) {
      Strings names;
      // The group key is the member names joined by blanks, and this splits it again: "json yaml"
      // becomes json and yaml. After the last name find() yields npos, min() turns that into the
      // size, and start then moves past it and ends the loop.
      for (size_t start = 0; start <= group.size();) {
        size_t blank = std::min(group.find(' ', start), group.size());
        names.push_back(group.substr(start, blank - start));
        start = blank + 1;
      }
      bool allDefined = std::all_of(names.begin(), names.end(),
                                    [&](const std::string& n) { return flags.byName(n); });
      if (!allDefined) continue;
      Strings& set = setByGroup[group];
      if (flag->changed) set.push_back(flag->name);
    }
  }
  for (auto& [group, set] : setByGroup) {
    // One changed member is allowed. The first group with two or more ends the check, so a clash
    // in a later group is not reported in the same run.
    if (set.size() < 2) continue;
    std::sort(set.begin(), set.end());
    return newError("if any flags in the group [" + group +
                    "] are set none of the others can be; [" + join(set, " ") +
                    "] were all set");
  }
  return Error();
}

// pflag's UnquoteUsage: a `name` in back quotes names the value, else the type does.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      // Only the back quotes are cut out: if file stands in back quotes within "write to file",
      // the sentence keeps its wording and file becomes the value's name.
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  // Types not in this table show under their own name. The empty name for bool makes flagUsages()
  // print no value after the flag.
  static const std::map<std::string, std::string> names = {
      {"bool", ""}, {"float64", "float"}, {"int64", "int"}, {"stringSlice", "strings"}};
  auto it = names.find(flag.typeName);
  return {it == names.end() ? flag.typeName : it->second, usage};
}

// Tells whether the default is left out of the help. defValue is text, so each type is compared
// with its written form, such as "[]" for an empty list; the last line serves types not named
// above.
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
    std::string line = flag->shorthand.empty() ? "      --" + flag->name
                                               : "  -" + flag->shorthand + ", --" + flag->name;
    auto [varname, usage] = unquoteUsage(*flag);
    if (!varname.empty()) line += " " + varname;
    // Shows what the flag gets when it is named without a value; for a boolean with "true" this is
    // left out.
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
  // Help texts start maxlen + 2 bytes into the line, and this indent puts continuation lines in
  // the same column. If "  -h, --help" with its 12 bytes is the longest line, maxlen is 13 and the
  // text starts after 15.
  const std::string indent = "\n" + std::string(maxlen + 2, ' ');
  for (const auto& [line, usage] : lines) {
    std::string text;
    for (char c : usage) text += c == '\n' ? indent : std::string(1, c);
    // maxlen is at least one more than the size of every line, so the subtraction cannot wrap and
    // three or more blanks separate flag and text.
    out += line + " " + std::string(maxlen - line.size(), ' ') + " " + text + "\n";
  }
  return out;
}

std::vector<Flag*> visibleFlags(const std::vector<Flag*>& flags) {
  std::vector<Flag*> out;
  for (Flag* flag : flags) {
    if (!flag->hidden) out.push_back(flag);
  }
  return out;
}

// Adds only names not yet present, so the order of calls sets the precedence: what is appended
// first hides later flags of the same name. The flags stay owned by the set.
void appendNew(std::vector<Flag*>& to, const FlagSet& set) {
  for (const auto& flag : set.all()) {
    bool known = std::any_of(to.begin(), to.end(),
                             [&](const Flag* f) { return f->name == flag->name; });
    if (!known) to.push_back(flag.get());
  }
}

// Levenshtein distance on lower-cased bytes, as cobra's suggestions use.
size_t editDistance(std::string_view a, std::string_view b) {
  std::string s = lowerASCII(a), t = lowerASCII(b);
  // One row of the table is enough: row[j] holds the distance between the part of s read so far
  // and the first j bytes of t, starting with j insertions for the empty part.
  std::vector<size_t> row(t.size() + 1);
  for (size_t j = 0; j <= t.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= s.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= t.size(); ++j) {
      // Saved before it is overwritten, since the next column needs it as its diagonal. Swapping
      // two letters costs 2, so "hlep" is 2 away from "help".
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
    // Back quotes cannot enclose a back quote, and control characters other than a tab would not
    // be readable, so such words go to goQuote() instead.
    bool plain = std::none_of(w.begin(), w.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return c == '`' || (u < ' ' && c != '\t') || u == 0x7f;
    });
    quoted.push_back(plain ? "`" + w + "`" : goQuote(w));
  }
  return "[" + join(quoted, " ") + "]";
}

}  // namespace

// ---- FlagSet ----

Flag& FlagSet::add(Flag flag) {
  // A reused name or shorthand, or a long shorthand, is a programming error
  // that must not reach a user (pflag panics on them too).
  bool shorthandTaken = !flag.shorthand.empty() &&
                        std::any_of(flags_.begin(), flags_.end(), [&](const auto& f) {
                          return f->shorthand == flag.shorthand;
                        });
  // Shorthands are compared within this set only; between the sets of a command and its parents,
  // the first match in FlagLookup decides.
  if (lookup(flag.name) != nullptr || flag.shorthand.size() > 1 || shorthandTaken) {
    std::fprintf(stderr, "flag %s redefined or with a bad shorthand\n", flag.name.c_str());
    std::abort();
  }
  // Each flag has its own heap object, so the references and pointers handed out stay valid while
  // the vector grows.
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

Error FlagSet::markHidden(std::string_view name) {
  Flag* flag = lookup(name);
  if (flag == nullptr) return newError("flag " + goQuote(name) + " does not exist");
  flag->hidden = true;
  return Error();
}

// Also hides the flag, so help and completion leave it out, while parsing still accepts it and
// setFlag() prints the message. An empty message is refused because emptiness is what marks a flag
// as not deprecated.
Error FlagSet::markDeprecated(std::string_view name, std::string message) {
  Flag* flag = lookup(name);
  if (flag == nullptr) return newError("flag " + goQuote(name) + " does not exist");
  if (message.empty()) {
    return newError("deprecated message for flag " + goQuote(name) + " must be set");
  }
  flag->deprecated = std::move(message);
  flag->hidden = true;
  return Error();
}

void FlagSet::stringVar(std::string* p, std::string name, std::string value, std::string usage) {
  stringVarP(p, std::move(name), "", std::move(value), std::move(usage));
}

// The setter keeps the bare pointer, so p must stay valid for as long as the flag can be set; this
// holds for the other Var methods too. The default is written at once, so the variable has its
// value even if the flag never appears.
void FlagSet::stringVarP(std::string* p, std::string name, std::string shorthand,
                         std::string value, std::string usage) {
  *p = value;
  add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "string", value,
              [p](const std::string& v, bool) {
                *p = v;
                return Error();
              }));
}

void FlagSet::boolVar(bool* p, std::string name, bool value, std::string usage) {
  boolVarP(p, std::move(name), "", value, std::move(usage));
}

void FlagSet::boolVarP(bool* p, std::string name, std::string shorthand, bool value,
                       std::string usage) {
  *p = value;
  Flag& flag = add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "bool",
                           value ? "true" : "false", [p](const std::string& v, bool) {
                             // *p is left alone when the text does not parse; the number and
                             // duration setters do the same.
                             Result<bool> parsed = parseBool(v);
                             if (!parsed.ok()) return parsed.err();
                             *p = *parsed;
                             return Error();
                           }));
  // This makes a bare "--name" mean true and keeps the following word from being taken as the
  // value, so false has to be written as "--name=false".
  flag.noOptDefVal = "true";
}

void FlagSet::intVar(int* p, std::string name, int value, std::string usage) {
  intVarP(p, std::move(name), "", value, std::move(usage));
}

void FlagSet::intVarP(int* p, std::string name, std::string shorthand, int value,
                      std::string usage) {
  *p = value;
  add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "int",
              std::to_string(value), [p](const std::string& v, bool) {
                // The size of int is passed in bits, 32 for a four-byte int, because the result
                // comes back in 64 bits and is narrowed below.
                Result<std::int64_t> parsed = parseInt(v, sizeof(int) * 8);
                if (!parsed.ok()) return parsed.err();
                *p = static_cast<int>(*parsed);
                return Error();
              }));
}

void FlagSet::int64Var(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  int64VarP(p, std::move(name), "", value, std::move(usage));
}

void FlagSet::int64VarP(std::int64_t* p, std::string name, std::string shorthand,
                        std::int64_t value, std::string usage) {
  *p = value;
  add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "int64",
              std::to_string(value), [p](const std::string& v, bool) {
                Result<std::int64_t> parsed = parseInt(v, 64);
                if (!parsed.ok()) return parsed.err();
                *p = *parsed;
                return Error();
              }));
}

void FlagSet::float64Var(double* p, std::string name, double value, std::string usage) {
  float64VarP(p, std::move(name), "", value, std::move(usage));
}

void FlagSet::float64VarP(double* p, std::string name, std::string shorthand, double value,
                          std::string usage) {
  *p = value;
  add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "float64",
              formatFloatV(value), [p](const std::string& v, bool) {
                Result<double> parsed = parseFloat(v);
                if (!parsed.ok()) return parsed.err();
                *p = *parsed;
                return Error();
              }));
}

void FlagSet::durationVar(std::chrono::nanoseconds* p, std::string name,
                          std::chrono::nanoseconds value, std::string usage) {
  durationVarP(p, std::move(name), "", value, std::move(usage));
}

void FlagSet::durationVarP(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                           std::chrono::nanoseconds value, std::string usage) {
  *p = value;
  add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "duration",
              formatDuration(value), [p](const std::string& v, bool) {
                Result<Duration> parsed = parseDuration(v);
                if (!parsed.ok()) return parsed.err();
                *p = *parsed;
                return Error();
              }));
}

void FlagSet::stringArrayVar(std::vector<std::string>* p, std::string name,
                             std::vector<std::string> value, std::string usage) {
  stringArrayVarP(p, std::move(name), "", std::move(value), std::move(usage));
}

void FlagSet::stringArrayVarP(std::vector<std::string>* p, std::string name,
                              std::string shorthand, std::vector<std::string> value,
                              std::string usage) {
  // The default's text has to be built before value is moved away below.
  std::string shown = "[" + join(value, ",") + "]";
  *p = std::move(value);
  add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "stringArray",
              std::move(shown), [p](const std::string& v, bool replace) {
                // The first use drops the default and later uses add to the list: with a default
                // of {a}, giving b and then c leaves {b, c}. The whole text is one element, commas
                // included.
                if (replace) p->clear();
                p->push_back(v);
                return Error();
              }));
}

void FlagSet::stringSliceVar(std::vector<std::string>* p, std::string name,
                             std::vector<std::string> value, std::string usage) {
  stringSliceVarP(p, std::move(name), "", std::move(value), std::move(usage));
}

void FlagSet::stringSliceVarP(std::vector<std::string>* p, std::string name,
                              std::string shorthand, std::vector<std::string> value,
                              std::string usage) {
  // Written as CSV, unlike the plain join of stringArray, so an element that holds a comma can be
  // told from two elements.
  std::string shown = "[" + writeCSVRecord(value) + "]";
  *p = std::move(value);
  add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "stringSlice",
              std::move(shown), [p](const std::string& v, bool replace) {
                Strings fields;
                // readCSVRecord() answers an empty text with "EOF". Here it stands for no
                // elements, so as the first use it empties the list.
                if (!v.empty()) {
                  Result<Strings> record = readCSVRecord(v);
                  if (!record.ok()) return record.err();
                  fields = std::move(*record);
                }
                // Parsing comes first, so a malformed value leaves the default and earlier
                // elements in place. One use may add several elements: a,b adds two.
                if (replace) p->clear();
                p->insert(p->end(), fields.begin(), fields.end());
                return Error();
              }));
}

// ---- argument rules ----

Error noArgs(Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return Error();
  return newError("unknown command " + goQuote(args[0]) + " for " + goQuote(cmd.commandPath()));
}

Error arbitraryArgs(Command&, const std::vector<std::string>&) { return Error(); }

// The count is copied into the returned function, which therefore does not depend on anything of
// the caller's; the other makers work likewise.
ArgsValidator exactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    int got = static_cast<int>(args.size());
    return got == n ? Error() : errorf("accepts %d arg(s), received %d", n, got);
  };
}

ArgsValidator minimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    int got = static_cast<int>(args.size());
    return got >= n ? Error() : errorf("requires at least %d arg(s), only received %d", n, got);
  };
}

ArgsValidator maximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    int got = static_cast<int>(args.size());
    return got <= n ? Error() : errorf("accepts at most %d arg(s), received %d", n, got);
  };
}

// Both bounds are inclusive.
ArgsValidator rangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) {
    int got = static_cast<int>(args.size());
    if (got >= min && got <= max) return Error();
    return errorf("accepts between %d and %d arg(s), received %d", min, max, got);
  };
}

// ---- Command: tree and flags ----

Command::Command(std::string use, std::string shortHelp)
    : use(std::move(use)), shortHelp(std::move(shortHelp)) {}

// Takes ownership and sets the parent link, through which paths, inherited flags, writers and
// error handlers are found. The returned reference stays valid as more commands are added, since
// the vector holds pointers.
Command& Command::addCommand(std::unique_ptr<Command> sub) {
  sub->parent_ = this;
  commands_.push_back(std::move(sub));
  return *commands_.back();
}

Command& Command::root() {
  Command* cmd = this;
  while (cmd->parent_ != nullptr) cmd = cmd->parent_;
  return *cmd;
}

// The first word of use is the name, so "help [command]" is called help; without a blank, npos
// takes the whole string.
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::commandPath() const {
  return parent_ != nullptr ? parent_->commandPath() + " " + name() : name();
}

// Reads the root's context from anywhere in the tree, as execute() stores it only there.
const Context& Command::context() const {
  const Command* cmd = this;
  while (cmd->parent_ != nullptr) cmd = cmd->parent_;
  return cmd->ctx_;
}

// The nearest writer on the way up wins, so one set on the root serves the whole tree. The
// fallback is a static object on descriptor 1, shared by the commands that find no writer.
Writer& Command::outWriter() const {
  for (const Command* cmd = this; cmd != nullptr; cmd = cmd->parent_) {
    if (cmd->out_ != nullptr) return *cmd->out_;
  }
  static FdWriter standardOutput(1);
  return standardOutput;
}

Writer& Command::errWriter() const {
  for (const Command* cmd = this; cmd != nullptr; cmd = cmd->parent_) {
    if (cmd->err_ != nullptr) return *cmd->err_;
  }
  static FdWriter standardError(2);
  return standardError;
}

// Every command has its own -h/--help; -h is left to a flag that claims it.
void Command::ensureHelpFlag() {
  // Repeated calls end here, as does a call on a command that defines its own help flag. The first
  // call fixes the choice: once help has taken -h, adding another flag with that shorthand to
  // flags_ aborts. Flags therefore have to be registered before anything that calls mergedFlags(),
  // such as lookupFlag().
  if (flags_.lookup("help") != nullptr || persistentFlags_.lookup("help") != nullptr) return;
  std::vector<Flag*> others;
  appendNew(others, flags_);
  appendNew(others, persistentFlags_);
  // The parents' persistent flags count too, since this command accepts them and a local -h would
  // hide theirs.
  for (Command* p = parent_; p != nullptr; p = p->parent_) appendNew(others, p->persistentFlags_);
  bool hTaken = std::any_of(others.begin(), others.end(),
                            [](const Flag* f) { return f->shorthand == "h"; });
  std::string label = name().empty() ? "this command" : name();
  flags_.boolVarP(&helpFlag_, "help", hTaken ? "" : "h", false, "help for " + label);
}

// A local flag shadows an inherited one of the same name.
std::vector<Flag*> Command::mergedFlags() {
  ensureHelpFlag();
  // Local flags go in first and then those of each parent, nearest first; appendNew() and the
  // first-match lookups both rely on that order.
  std::vector<Flag*> merged = localFlags();
  for (Command* p = parent_; p != nullptr; p = p->parent_) appendNew(merged, p->persistentFlags_);
  return merged;
}

// Does not add the help flag; mergedFlags() and usageText() call ensureHelpFlag() before they use
// this.
std::vector<Flag*> Command::localFlags() {
  std::vector<Flag*> local;
  appendNew(local, flags_);
  appendNew(local, persistentFlags_);
  return local;
}

// Yields what mergedFlags() adds beyond the local flags. A name met in a nearer parent is skipped
// further up, so each name shows once and the two flag sections of the help do not overlap.
std::vector<Flag*> Command::inheritedFlags() {
  std::vector<Flag*> local = localFlags();
  std::vector<Flag*> inherited;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& flag : p->persistentFlags_.all()) {
      auto sameName = [&](const Flag* f) { return f->name == flag->name; };
      if (std::none_of(local.begin(), local.end(), sameName) &&
          std::none_of(inherited.begin(), inherited.end(), sameName)) {
        inherited.push_back(flag.get());
      }
    }
  }
  return inherited;
}

Flag* Command::lookupFlag(std::string_view name) {
  for (Flag* flag : mergedFlags()) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

// False both for a flag that was not given and for an unknown name.
bool Command::flagChanged(std::string_view name) {
  Flag* flag = lookupFlag(name);
  return flag != nullptr && flag->changed;
}

// Looks only in this command's own non-persistent flags; persistent and inherited ones give the
// error.
Error Command::markFlagRequired(std::string_view name) {
  Flag* flag = flags_.lookup(name);
  if (flag == nullptr) return newError("no such flag -" + std::string(name));
  flag->required = true;
  return Error();
}

Error Command::markPersistentFlagRequired(std::string_view name) {
  Flag* flag = persistentFlags_.lookup(name);
  if (flag == nullptr) return newError("no such flag -" + std::string(name));
  flag->required = true;
  return Error();
}

Error Command::markFlagsMutuallyExclusive(const std::vector<std::string>& names) {
  std::vector<Flag*> flags;
  for (const std::string& name : names) {
    // All names are resolved before a flag is marked, so an unknown one leaves no half-marked
    // group behind.
    Flag* flag = lookupFlag(name);
    if (flag == nullptr) {
      return newError("Failed to find flag " + goQuote(name) +
                      " and mark it as being part of mutually exclusive group");
    }
    flags.push_back(flag);
  }
  // The joined names are the key that validateExclusiveFlags() splits again. Their order counts,
  // so "a b" and "b a" are two groups, while marking the same one twice adds nothing.
  const std::string group = join(names, " ");
  for (Flag* flag : flags) {
    auto& groups = flag->exclusiveGroups;
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
  }
  return Error();
}

// The nearest handler on the way up decides what becomes of a parse error, and it is given the
// command that failed, not the one that holds the handler. Without a handler the error goes back
// unchanged.
Error Command::flagError(Error err) {
  for (Command* cmd = this; cmd != nullptr; cmd = cmd->parent_) {
    if (cmd->flagErrorFunc_) return cmd->flagErrorFunc_(*this, std::move(err));
  }
  return err;
}

// ---- Command: dispatch ----

struct Command::Found {
  Command* cmd;
  Strings args;
  Error err;
};

// Children are tried in the order they were added, each by name and then by aliases, so an earlier
// child's alias wins over a later child's name.
Command* Command::findNext(std::string_view word) {
  for (const auto& sub : commands_) {
    if (sub->name() == word) return sub.get();
    if (std::find(sub->aliases.begin(), sub->aliases.end(), word) != sub->aliases.end()) {
      return sub.get();
    }
  }
  return nullptr;
}

std::string Command::suggestionsFor(std::string_view typed) const {
  std::string out;
  for (const Command* sub : sortedCommands()) {
    if (!sub->isAvailable()) continue;
    std::string name = sub->name();
    // Either test is enough: "hlep" is two edits from help, and "comp" begins completion though it
    // is six edits away. Case counts in neither.
    if (editDistance(typed, name) <= 2 || lowerASCII(name).starts_with(lowerASCII(typed))) {
      out += "\t" + name + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// Walks down the tree by the leading command words; flags may stand anywhere.
Command::Found Command::find(const Strings& argv) {
  Command* cmd = this;
  Strings args = argv;
  for (;;) {
    // The flags are gathered anew at each level, because whether a word is a flag's value depends
    // on the command reached.
    FlagLookup flags{cmd->mergedFlags()};
    Strings words = stripFlags(args, flags);
    if (words.empty()) break;
    Command* next = cmd->findNext(words[0]);
    if (next == nullptr) break;
    // Flags stay in place for runParsed(): with a boolean v, "-v sub x" becomes "-v x", and x is
    // then looked up below sub. Each round goes one level down or ends the loop.
    args = argsMinusFirst(args, words[0], flags);
    cmd = next;
  }
  // Without an argument rule, only the root refuses words it cannot place.
  if (!cmd->args && !cmd->commands_.empty() && cmd->parent_ == nullptr) {
    // Words left at this point match no child's name or alias. A root without subcommands is
    // spared, as its words are plain arguments.
    Strings words = stripFlags(args, FlagLookup{cmd->mergedFlags()});
    if (!words.empty()) {
      return {cmd, args,
              newError("unknown command " + goQuote(words[0]) + " for " +
                       goQuote(cmd->commandPath()) + cmd->suggestionsFor(words[0]))};
    }
  }
  return {cmd, args, Error()};
}

Error Command::runParsed(const Strings& argv) {
  if (!deprecated.empty()) {
    (void)errWriter().write("Command " + goQuote(name()) + " is deprecated, " + deprecated + "\n");
  }
  // The pointers lead to the commands' own flags, so what parseFlags() changes is what the checks
  // below see.
  FlagLookup flags{mergedFlags()};
  Result<Strings> positional = parseFlags(argv, flags, errWriter());
  if (!positional.ok()) return flagError(positional.err());
  // Help comes before the checks, so --help works with arguments or required flags missing, but
  // after parsing, which sets helpFlag_; an unknown flag is therefore reported instead of the
  // help. A command without a run step shows its help as well.
  if (helpFlag_ || !runnable()) return help();
  // The first failing check decides the message: arguments, then required flags, then exclusive
  // groups. An unset rule accepts any arguments.
  if (Error err = (args ? args : arbitraryArgs)(*this, *positional)) return err;
  if (Error err = validateRequiredFlags(flags.flags)) return err;
  if (Error err = validateExclusiveFlags(flags)) return err;
  return run(*this, *positional);
}

Error Command::execute(const std::vector<std::string>& argv, const Context& ctx) {
  // The search starts at the root whichever command this is called on, so argv has to hold the
  // words that follow the program's name.
  if (parent_ != nullptr) return root().execute(argv, ctx);
  ctx_ = ctx;
  // Has to come before find(), which could otherwise not place the words "help" and "completion".
  addDefaultCommands();
  Found found = find(argv);
  if (found.err) return found.err;
  return found.cmd->runParsed(found.args);
}

// ---- Command: help ----

bool Command::isAvailable() const {
  if (!deprecated.empty() || hidden) return false;
  if (parent_ != nullptr && parent_->helpCommand_ == this) return false;
  return runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(commands_.begin(), commands_.end(),
                     [](const auto& sub) { return sub->isAvailable(); });
}

// A command without a run step and without real subcommands is only a help topic.
bool Command::isAdditionalHelpTopic() const {
  if (runnable() || !deprecated.empty() || hidden) return false;
  // all_of is true for no children, so a leaf without a run step is a topic, while one runnable
  // child rules the parent out.
  return std::all_of(commands_.begin(), commands_.end(),
                     [](const auto& sub) { return sub->isAdditionalHelpTopic(); });
}

std::vector<Command*> Command::sortedCommands() const {
  std::vector<Command*> sorted;
  for (const auto& sub : commands_) sorted.push_back(sub.get());
  // Sorts a separate list; commands_ keeps the order in which findNext() searches.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return sorted;
}

std::string Command::useLine() {
  std::string line = parent_ != nullptr ? parent_->commandPath() + " " + use : use;
  if (disableFlagsInUseLine) return line;
  // A use text that already places "[flags]" itself gets no second one.
  if (!visibleFlags(mergedFlags()).empty() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string Command::usageText() {
  // localFlags() below does not add the help flag, so without this call the Flags section could
  // lack it.
  ensureHelpFlag();
  const bool subcommands = hasAvailableSubCommands();
  const std::vector<Command*> sorted = sortedCommands();
  // Sections bring their own leading line breaks and the return adds the last one, which is why
  // the output of flagUsages() is trimmed before it goes in.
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
    // The name column is at least 11 wide and grows to the longest name, counting hidden commands
    // too.
    size_t padding = 11;
    for (const Command* sub : sorted) padding = std::max(padding, sub->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* sub : sorted) {
      // isAvailable() is false for the default help command, hence the second test by name.
      if (sub->isAvailable() || sub->name() == "help") {
        out += "\n  " + rpad(sub->name(), padding) + " " + sub->shortHelp;
      }
    }
  }
  if (auto local = visibleFlags(localFlags()); !local.empty()) {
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
  // A pure help topic, with neither a run step nor children, prints its text alone.
  if (runnable() || !commands_.empty()) out += usageText();
  return out;
}

Error Command::help() { return outWriter().write(helpText()); }

// ---- default commands: help and completion ----

namespace {

// A single quote cannot stand inside single quotes, so each one closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The result becomes part of shell function names, so my-app turns into my_app.
std::string shellIdentifier(std::string_view s) {
  std::string out;
  for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  return out;
}

// Each visible command path with the words that may follow it.
using CompletionTable = std::vector<std::pair<std::string, std::string>>;
using FlagsOf = std::function<std::vector<Flag*>(Command&)>;

// Adds a row for this command and then descends into its children. The key is the full path, such
// as "app remote", which the scripts build up word by word. Aliases are not listed, so the scripts
// do not follow them.
void collectCompletions(Command& cmd, const FlagsOf& flagsOf, CompletionTable& table) {
  Strings words;
  std::vector<Command*> subs;
  for (const auto& sub : cmd.commands()) {
    // isAvailable() is not used here, as it would leave out the default help command.
    if (!sub->hidden && sub->deprecated.empty()) subs.push_back(sub.get());
  }
  std::sort(subs.begin(), subs.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  for (const Command* sub : subs) words.push_back(sub->name());
  // The completion command passes mergedFlags() as flagsOf, so inherited flags are offered too and
  // each command visited gets its help flag on the way.
  for (const Flag* flag : visibleFlags(flagsOf(cmd))) {
    words.push_back("--" + flag->name);
    if (!flag->shorthand.empty()) words.push_back("-" + flag->shorthand);
  }
  table.emplace_back(cmd.commandPath(), join(words, " "));
  for (Command* sub : subs) collectCompletions(*sub, flagsOf, table);
}

// Writes two shell functions: one maps a command path to its words, the other finds the path by
// walking the words typed so far. For "app -v remote a" the walk skips -v, extends app to "app
// remote" if remote is listed, and offers the words there that start with a. A word not listed for
// the current path leaves cmdpath as it is.
std::string bashScript(const std::string& program, const CompletionTable& table) {
  const std::string fn = shellIdentifier(program);
  std::string out = "# bash completion for " + program + "\n\n__" + fn +
                    "_words()\n{\n    case \"$1\" in\n";
  for (const auto& [path, words] : table) {
    out += "        " + shellSingleQuote(path) + ") echo " + shellSingleQuote(words) + " ;;\n";
  }
  out += "    esac\n}\n\n_" + fn + "()\n{\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmdpath=" + shellSingleQuote(program) +
         " word i\n";
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "        word=\"${COMP_WORDS[i]}\"\n";
  out += "        [[ \"$word\" == -* ]] && continue\n";
  // The blanks on both sides make the pattern match whole words, so "rem" does not pass for
  // remote.
  out += "        if [[ \" $(__" + fn + "_words \"$cmdpath\") \" == *\" $word \"* ]]; then\n";
  out += "            cmdpath=\"$cmdpath $word\"\n        fi\n    done\n";
  out += "    COMPREPLY=($(compgen -W \"$(__" + fn + "_words \"$cmdpath\")\" -- \"$cur\"))\n}\n\n";
  // With -o default, bash falls back to file names when the function offers nothing.
  out += "complete -o default -F _" + fn + " " + program + "\n";
  return out;
}

std::string zshScript(const std::string& program, const CompletionTable& table) {
  const std::string fn = shellIdentifier(program);
  std::string out = "#compdef " + program + "\n\n__" + fn + "_words() {\n  case \"$1\" in\n";
  for (const auto& [path, words] : table) {
    out += "    " + shellSingleQuote(path) + ") print -r -- " + shellSingleQuote(words) + " ;;\n";
  }
  out += "  esac\n}\n\n_" + fn + "() {\n";
  out += "  local cmdpath=" + shellSingleQuote(program) + " word i\n";
  out += "  local -a candidates\n";
  // zsh counts words from 1, where the program's name stands, so the first argument is at 2.
  // CURRENT is the word being completed and takes no part in the walk.
  out += "  for ((i = 2; i < CURRENT; i++)); do\n";
  out += "    word=\"${words[i]}\"\n";
  out += "    [[ \"$word\" == -* ]] && continue\n";
  out += "    if [[ \" $(__" + fn + "_words \"$cmdpath\") \" == *\" $word \"* ]]; then\n";
  out += "      cmdpath=\"$cmdpath $word\"\n    fi\n  done\n";
  out += "  candidates=($(__" + fn + "_words \"$cmdpath\"))\n";
  out += "  compadd -- \"${candidates[@]}\"\n}\n\n";
  // The script works in two ways. Loaded through its #compdef line, it runs as the body of the
  // function's first call and has to go on to complete; when sourced, it only registers the
  // function.
  out += "if [ \"$funcstack[1]\" = \"_" + fn + "\" ]; then\n  _" + fn + " \"$@\"\nelse\n";
  out += "  compdef _" + fn + " " + program + "\nfi\n";
  return out;
}

std::string fishScript(const std::string& program, const CompletionTable& table) {
  const std::string fn = shellIdentifier(program);
  std::string out = "# fish completion for " + program + "\n\nfunction __" + fn + "_words\n";
  out += "    switch $argv[1]\n";
  for (const auto& [path, words] : table) {
    out += "        case " + shellSingleQuote(path) + "\n            echo " +
           shellSingleQuote(words) + "\n";
  }
  out += "    end\nend\n\nfunction __" + fn + "_complete\n";
  // The tokens stop before the word under the cursor, and the first one, the program's name, is
  // removed below before the walk.
  out += "    set -l tokens (commandline -opc)\n";
  out += "    set -l cmdpath " + shellSingleQuote(program) + "\n";
  out += "    set -e tokens[1]\n";
  out += "    for word in $tokens\n";
  out += "        if string match -q -- '-*' $word\n            continue\n        end\n";
  out += "        if contains -- $word (string split ' ' -- (__" + fn + "_words \"$cmdpath\"))\n";
  out += "            set cmdpath \"$cmdpath $word\"\n        end\n    end\n";
  // fish splits a command's output at line breaks only, so the blank-separated words are split by
  // hand into one candidate each.
  out += "    string split ' ' -- (__" + fn + "_words \"$cmdpath\")\nend\n\n";
  out += "complete -c " + program + " -f -a '(__" + fn + "_complete)'\n";
  return out;
}

}  // namespace

void Command::addDefaultCommands() {
  // A program without subcommands gets neither command, and its words stay plain arguments.
  if (commands_.empty()) return;
  const std::string program = name();
  // The test covers names and aliases, so a program's own help command is kept and a second
  // execute() does not add another.
  if (findNext("help") == nullptr) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->longHelp = "Help provides help for any command in the application.\nSimply type " +
                     program + " help [path to command] for full details.";
    help->run = [](Command& cmd, const Strings& topic) {
      // The topic words are searched from the root like a real command line; with no words the
      // result is the root itself.
      Found found = cmd.root().find(topic);
      if (found.err) {
        // An unknown topic is answered with this text and the root's usage, and an error is
        // returned only if writing fails.
        Error err = cmd.outWriter().write("Unknown help topic " + backquoteList(topic) + "\n");
        return err ? err : cmd.outWriter().write(cmd.root().usageText());
      }
      return found.cmd->help();
    };
    // Remembered so that isAvailable() can tell this command from a help command the program
    // brings itself.
    helpCommand_ = &addCommand(std::move(help));
  }
  if (findNext("completion") == nullptr) {
    auto completion = std::make_unique<Command>(
        "completion", "Generate the autocompletion script for the specified shell");
    completion->longHelp = "Generate the autocompletion script for " + program +
                           " for the specified shell.\nSee each sub-command's help for details "
                           "on how to use the generated script.\n";
    completion->args = noArgs;
    using Script = std::string (*)(const std::string&, const CompletionTable&);
    const std::pair<const char*, Script> shells[] = {
        {"bash", bashScript}, {"fish", fishScript}, {"zsh", zshScript}};
    for (const auto& [shell, script] : shells) {
      auto sub = std::make_unique<Command>(
          shell, std::string("Generate the autocompletion script for ") + shell);
      sub->longHelp = std::string("Generate the autocompletion script for the ") + shell +
                      " shell.\n\nTo load completions in your current shell session:\n\n\t" +
                      (std::string(shell) == "fish" ? program + " completion fish | source"
                                                    : "source <(" + program + " completion " +
                                                          shell + ")") +
                      "\n";
      sub->args = noArgs;
      sub->disableFlagsInUseLine = true;
      // The function pointer is copied into the lambda, as the shells table is gone by the time
      // run is called.
      sub->run = [script = script](Command& cmd, const Strings&) {
        Command& root = cmd.root();
        CompletionTable table;
        // The table is collected when the command runs, so it reflects the tree as it stands then,
        // default commands included.
        collectCompletions(root, [](Command& c) { return c.mergedFlags(); }, table);
        return cmd.outWriter().write(script(root.name(), table));
      };
      completion->addCommand(std::move(sub));
    }
    addCommand(std::move(completion));
  }
}

}  // namespace corvi::base::cli
