// Flags: the typed flag set, pflag's command-line syntax and its error texts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/cli_internal.h"
#include "base/csv.h"
#include "base/format.h"
#include "base/gotime.h"
#include "base/strconv.h"

namespace corvi::base::cli {

using namespace internal;

// An empty list of flags becomes a list with one empty name, so there is always a first entry to
// read.
flagError::flagError(flagErrorKind kind, std::vector<std::string> flags, std::string text,
                     Error cause)
    : kind_(kind), flags_(std::move(flags)), text_(std::move(text)), cause_(std::move(cause)) {
  if (flags_.empty()) flags_.emplace_back();
}

namespace internal {

std::string join(const Strings& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The first match wins, so the order of the list decides which flag a name means. mergedFlags puts
// a command's own flags before inherited ones, which is how shadowing works during parsing.
Flag* FlagLookup::byName(std::string_view name) const {
  for (Flag* f : flags) {
    if (f->name == name) return f;
  }
  return nullptr;
}

// The length check comes first because many flags have no shorthand, and an empty string has no
// character to compare.
Flag* FlagLookup::byShorthand(char c) const {
  for (Flag* f : flags) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f;
  }
  return nullptr;
}

}  // namespace internal

namespace {

Error newFlagError(flagErrorKind kind, std::string flag, std::string text, Error cause = Error()) {
  return makeError<flagError>(kind, Strings{std::move(flag)}, std::move(text), std::move(cause));
}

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
  // Control bytes without a short escape are written as two hex digits: 0x01 gives '\x01'.
  if (c < ' ' || c == 0x7f) return std::string("'\\x") + hex[c >> 4] + hex[c & 0xF] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0xA0 || c == 0xAD) return std::string("'\\u00") + hex[c >> 4] + hex[c & 0xF] + "'";
  // The other high bytes are printable Latin-1 and are encoded as two bytes of UTF-8. For 0xE9, c
  // >> 6 is 3 and c & 0x3F is 0x29, giving 0xC3 0xA9.
  return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) +
         static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

// The set callback gets the text and a bool that is true until the flag has been set successfully
// once. List flags use it to drop their default; the scalar ones ignore it. Fields not passed
// here, such as noOptDefVal, keep the defaults of Flag.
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

// Both parsers store values through this function, so the changed bit, the deprecation notice and
// the wording of a bad value are the same for long and short flags.
Error setFlag(Flag& flag, const std::string& value, Writer& errOut) {
  // On failure the function returns before changed is set, so a rejected value does not count as
  // given and the next one still replaces the default.
  if (Error err = flag.set(value, !flag.changed)) {
    std::string shown = flag.shorthand.empty() ? "--" + flag.name
                                               : "-" + flag.shorthand + ", --" + flag.name;
    return newFlagError(flagErrorKind::invalidValue, flag.name,
                        "invalid argument " + goQuote(value) + " for " + goQuote(shown) +
                            " flag: " + err.message(),
                        err);
  }
  flag.changed = true;
  if (!flag.deprecated.empty()) {
    (void)errOut.write("Flag --" + flag.name + " has been deprecated, " + flag.deprecated + "\n");
  }
  return Error();
}

// On entry, next is the index of the word after arg; it moves on by one only if the flag takes
// that word as its value.
Error parseLongFlag(const std::string& arg, const Strings& args, size_t& next,
                    const FlagLookup& flags, Writer& errOut) {
  std::string_view body = std::string_view(arg).substr(2);
  // Rejects forms with no usable name, such as "---x" and "--=x". The error carries the whole
  // word, because there is no flag name to report.
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return newFlagError(flagErrorKind::badSyntax, arg, "bad flag syntax: " + arg);
  }
  size_t eq = body.find('=');
  // Without a "=", eq is npos and substr takes the whole body as the name.
  std::string name(body.substr(0, eq));
  Flag* flag = flags.byName(name);
  if (flag == nullptr) {
    return newFlagError(flagErrorKind::unknownFlag, name, "unknown flag: --" + name);
  }
  std::string value;
  // A value after "=" comes first, even for a bool and even if it is empty: "--size=" passes "" to
  // the flag's parser. Further "=" signs stay in the value, since the split is at the first one.
  if (eq != std::string_view::npos) {
    value = std::string(body.substr(eq + 1));
  } else if (!flag->noOptDefVal.empty()) {
    // A flag with a default for the bare form never looks at the next word, so "--wait false" sets
    // wait to true and leaves "false" as an argument.
    value = flag->noOptDefVal;
  } else if (next < args.size()) {
    // The next word is taken whatever it looks like, which is what lets "--size -5" pass a
    // negative number.
    value = args[next++];
  } else {
    return newFlagError(flagErrorKind::missingValue, flag->name, "flag needs an argument: " + arg);
  }
  return setFlag(*flag, value, errOut);
}

// "-abc", "-ovalue", "-o value", "-o=value".
Error parseShortFlags(const std::string& arg, const Strings& args, size_t& next,
                      const FlagLookup& flags, Writer& errOut) {
  // Works through the cluster one letter at a time; rest is what remains after the current flag. A
  // flag that takes a value uses up the rest of the word, so it ends the cluster: "-voyaml" sets
  // v, then gives o the value "yaml".
  std::string_view shorthands = std::string_view(arg).substr(1);
  while (!shorthands.empty()) {
    const char letter = shorthands[0];
    // Built from the letters still left, not from the whole word, so "-wx" with an unknown x
    // reports 'x' in -x.
    const std::string shown = quoteShorthand(static_cast<unsigned char>(letter)) + " in -" +
                              std::string(shorthands);
    Flag* flag = flags.byShorthand(letter);
    if (flag == nullptr) {
      return newFlagError(flagErrorKind::unknownShorthand, std::string(1, letter),
                          "unknown shorthand flag: " + shown);
    }
    std::string value;
    std::string_view rest = shorthands.substr(1);
    // The "=" separates a value only if at least one character follows it. For "-o=yaml" the value
    // starts at index 2.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = std::string(shorthands.substr(2));
      rest = {};
    } else if (!flag->noOptDefVal.empty()) {
      // Here rest keeps the letters after this one, so "-wq" goes on to q after setting w.
      value = flag->noOptDefVal;
    } else if (shorthands.size() > 1) {
      value = std::string(shorthands.substr(1));
      rest = {};
    } else if (next < args.size()) {
      value = args[next++];
    } else {
      return newFlagError(flagErrorKind::missingValue, flag->name,
                          "flag needs an argument: " + shown);
    }
    // Letters handled before a failing one keep their effect; nothing is rolled back.
    if (Error err = setFlag(*flag, value, errOut)) return err;
    shorthands = rest;
  }
  return Error();
}

// Adds flags whose name is not yet in the list, so callers must append the sets that take priority
// first. The pointers are borrowed: the FlagSet still owns the flags and must outlive the list.
void appendNew(std::vector<Flag*>& to, const FlagSet& set) {
  for (const auto& flag : set.all()) {
    bool known = std::any_of(to.begin(), to.end(),
                             [&](const Flag* f) { return f->name == flag->name; });
    if (!known) to.push_back(flag.get());
  }
}

}  // namespace

namespace internal {

// pflag's Parse with interspersed arguments; returns the positional ones.
Result<Strings> parseFlags(const Strings& args, const FlagLookup& flags, Writer& errOut) {
  Strings positional;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    // An empty word and a lone "-" are too short to be flags and count as positional arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    // The "--" itself is dropped and everything after it is positional, even words that look like
    // flags. This check must come before the long-flag branch, which would reject the empty name
    // as bad syntax.
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(next), args.end());
      break;
    }
    // The parsers may advance next past a value word. An error ends the parse at once, but flags
    // set before it stay set.
    Error err = arg[1] == '-' ? parseLongFlag(arg, args, next, flags, errOut)
                              : parseShortFlags(arg, args, next, flags, errOut);
    if (err) return err;
  }
  return positional;
}

// Whether `arg` is a flag that takes the next word as its value, by the
// rules the command search uses (an unknown flag is assumed to take one).
bool takesNextWord(std::string_view arg, const FlagLookup& flags) {
  // A flag with "=" carries its value already. Otherwise "--host" takes the next word, while a
  // bool such as "--wait" does not, because its noOptDefVal is set.
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.starts_with("--")) {
    Flag* flag = flags.byName(arg.substr(2));
    return flag == nullptr || flag->noOptDefVal.empty();
  }
  // Only a single letter is looked up. A longer word such as "-ojson" or "-vo" is treated as
  // complete.
  if (arg.size() == 2 && arg[0] == '-') {
    Flag* flag = flags.byShorthand(arg[1]);
    return flag == nullptr || flag->noOptDefVal.empty();
  }
  return false;
}

// Required means given on the command line: changed is tested, so a default value does not satisfy
// it.
Error validateRequiredFlags(const std::vector<Flag*>& flags) {
  Strings missing;
  for (const Flag* flag : flags) {
    if (flag->required && !flag->changed) missing.push_back(flag->name);
  }
  if (missing.empty()) return Error();
  // Sorted so that the message does not depend on the order in which the flags were defined.
  std::sort(missing.begin(), missing.end());
  // The text must be built before missing is moved into the error. The separator closes and
  // reopens the quotes, so alpha and zeta appear as "alpha", "zeta".
  std::string text = "required flag(s) \"" + join(missing, "\", \"") + "\" not set";
  return makeError<flagError>(flagErrorKind::requiredMissing, std::move(missing), std::move(text));
}

// A group counts only where all its flags exist; groups are checked in key order.
Error validateExclusiveFlags(const FlagLookup& flags) {
  // An ordered map, so if several groups are violated the same one is reported each time: the
  // first by key.
  std::map<std::string, Strings> setByGroup;
  for (const Flag* flag : flags.flags) {
    for (const std::string& group : flag->exclusiveGroups) {
      Strings names;
      // Splits the key at blanks. For "yaml json", size 9, the first pass ends at 4 and sets start
      // to 5; the second finds no blank, is capped at 9 and sets start to 10, which ends the loop.
      for (size_t start = 0; start <= group.size();) {
        size_t blank = std::min(group.find(' ', start), group.size());
        names.push_back(group.substr(start, blank - start));
        start = blank + 1;
      }
      // A flag may carry a group whose other members are not visible on the command being run;
      // such a group is skipped.
      bool allDefined = std::all_of(names.begin(), names.end(),
                                    [&](const std::string& n) { return flags.byName(n); });
      if (!allDefined) continue;
      Strings& set = setByGroup[group];
      if (flag->changed) set.push_back(flag->name);
    }
  }
  for (auto& [group, set] : setByGroup) {
    if (set.size() < 2) continue;
    // The flags that were set are sorted, while the key keeps the order in which the group was
    // declared: [yaml json] can be followed by [json yaml].
    std::sort(set.begin(), set.end());
    std::string text = "if any flags in the group [" + group +
                       "] are set none of the others can be; [" + join(set, " ") +
                       "] were all set";
    return makeError<flagError>(flagErrorKind::mutuallyExclusive, std::move(set),
                                std::move(text));
  }
  return Error();
}

}  // namespace internal

// ---- FlagSet ----

Flag& FlagSet::add(Flag flag) {
  // A reused name or shorthand, or a long shorthand, is a programming error
  // that must not reach a user (pflag panics on them too).
  bool shorthandTaken = !flag.shorthand.empty() &&
                        std::any_of(flags_.begin(), flags_.end(), [&](const auto& f) {
                          return f->shorthand == flag.shorthand;
                        });
  // The name, the length of the shorthand and its uniqueness are checked within this set only.
  // Sets of parent commands may reuse a name, and a local flag then shadows the inherited one.
  if (lookup(flag.name) != nullptr || flag.shorthand.size() > 1 || shorthandTaken) {
    std::fprintf(stderr, "flag %s redefined or with a bad shorthand\n", flag.name.c_str());
    std::abort();
  }
  // Each flag has its own allocation, so the returned reference and the pointers handed out by
  // lookup and appendNew stay valid when the vector grows.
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

Error FlagSet::markDeprecated(std::string_view name, std::string message) {
  Flag* flag = lookup(name);
  if (flag == nullptr) return newError("flag " + goQuote(name) + " does not exist");
  // An empty message cannot be accepted, because setFlag takes an empty deprecated text to mean
  // that the flag is not deprecated. Nothing has been changed at this point.
  if (message.empty()) {
    return newError("deprecated message for flag " + goQuote(name) + " must be set");
  }
  flag->deprecated = std::move(message);
  // Deprecated flags are also hidden, but they still parse; setFlag prints the message each time
  // one is set.
  flag->hidden = true;
  return Error();
}

void FlagSet::stringVar(std::string* p, std::string name, std::string value, std::string usage) {
  stringVarP(p, std::move(name), "", std::move(value), std::move(usage));
}

// Like the other typed definitions, it writes the default to *p at once and keeps the raw pointer
// in the callback. The variable must therefore outlive every parse that uses this set.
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
                             // The text is parsed before *p is written, so a bad value leaves the
                             // variable as it was. The numeric and duration flags do the same.
                             Result<bool> parsed = parseBool(v);
                             if (!parsed.ok()) return parsed.err();
                             *p = *parsed;
                             return Error();
                           }));
  // Lets "--wait" stand alone. It also tells the parsers and takesNextWord that this flag does not
  // use the next word.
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
                // The width of int is passed to the parser, so a value that does not fit is an
                // error before the cast could cut it off. With a 32-bit int, 2147483648 is out of
                // range.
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

void FlagSet::uint64Var(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage) {
  *p = value;
  add(newFlag(std::move(name), "", std::move(usage), "uint64", std::to_string(value),
              [p](const std::string& v, bool) {
                Result<std::uint64_t> parsed = parseUint(v, 64);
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
  // The default's text must be made before value is moved into *p on the next line.
  std::string shown = "[" + join(value, ",") + "]";
  *p = std::move(value);
  add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "stringArray",
              std::move(shown), [p](const std::string& v, bool replace) {
                // The first use drops the default and later ones add to the list: with default
                // {x}, "--label a,b --label=c" gives {"a,b", "c"}. The text is never split at
                // commas.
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
  // Written as a CSV record, so an element that contains a comma can be told apart from two
  // elements.
  std::string shown = "[" + csv::writeRecord(value) + "]";
  *p = std::move(value);
  add(newFlag(std::move(name), std::move(shorthand), std::move(usage), "stringSlice",
              std::move(shown), [p](const std::string& v, bool replace) {
                Strings fields;
                // An empty value gives no fields and skips the CSV reader. As the first use of the
                // flag it still clears the default and leaves an empty list.
                if (!v.empty()) {
                  Result<Strings> record = csv::readRecord(v);
                  if (!record.ok()) return record.err();
                  fields = std::move(*record);
                }
                // Cleared only after the record has been read, so a CSV error leaves the current
                // list untouched.
                if (replace) p->clear();
                p->insert(p->end(), fields.begin(), fields.end());
                return Error();
              }));
}

// ---- Command: its flags ----

// Every command has its own -h/--help; -h is left to a flag that claims it.
void Command::ensureHelpFlag() {
  // Makes repeated calls harmless: mergedFlags calls this each time, and defining help twice would
  // abort in add. It also leaves a help flag defined by the program in place.
  if (flags_.lookup("help") != nullptr || persistentFlags_.lookup("help") != nullptr) return;
  std::vector<Flag*> others;
  appendNew(others, flags_);
  appendNew(others, persistentFlags_);
  // Persistent flags of the ancestors count as well, since they are valid on this command and
  // could already use -h. One that is shadowed by name is not collected, so its shorthand does not
  // count.
  for (Command* p = parent_; p != nullptr; p = p->parent_) appendNew(others, p->persistentFlags_);
  bool hTaken = std::any_of(others.begin(), others.end(),
                            [](const Flag* f) { return f->shorthand == "h"; });
  std::string label = name().empty() ? "this command" : name();
  flags_.boolVarP(&helpFlag_, "help", hTaken ? "" : "h", false, "help for " + label);
}

// A local flag shadows an inherited one of the same name.
std::vector<Flag*> Command::mergedFlags() {
  // Must run before the list is built, or help would be missing from it.
  ensureHelpFlag();
  std::vector<Flag*> merged = localFlags();
  for (Command* p = parent_; p != nullptr; p = p->parent_) appendNew(merged, p->persistentFlags_);
  return merged;
}

// Does not add the help flag by itself; it appears here once mergedFlags or ensureHelpFlag has
// run.
std::vector<Flag*> Command::localFlags() {
  std::vector<Flag*> local;
  appendNew(local, flags_);
  appendNew(local, persistentFlags_);
  return local;
}

// Walks from the nearest ancestor upwards and skips names already seen, so a name defined on two
// ancestors appears once, as the nearer one.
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

// An unknown name gives false, not an error. A flag left at its default is also unchanged.
bool Command::flagChanged(std::string_view name) {
  Flag* flag = lookupFlag(name);
  return flag != nullptr && flag->changed;
}

Error Command::markFlagRequired(std::string_view name) {
  // Looks only in the command's own non-persistent set; persistent flags have their own method
  // below.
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
  // All names are resolved before any flag is marked, so an unknown name leaves no half-made group
  // behind.
  std::vector<Flag*> flags;
  for (const std::string& name : names) {
    Flag* flag = lookupFlag(name);
    if (flag == nullptr) {
      return newError("Failed to find flag " + goQuote(name) +
                      " and mark it as being part of mutually exclusive group");
    }
    flags.push_back(flag);
  }
  // The joined names are the key that validateExclusiveFlags splits again, so a name must not
  // contain a blank. The order matters: "yaml json" and "json yaml" are two keys.
  const std::string group = join(names, " ");
  for (Flag* flag : flags) {
    auto& groups = flag->exclusiveGroups;
    // A repeated declaration must not add the key twice. The validation would then list the flag
    // twice, and setting that one flag would look like a conflict.
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
  }
  return Error();
}

// The nearest hook, starting at this command, decides alone; hooks further up are not called. It
// gets the command where the error arose, not the one on which it was set. Without a hook the
// error passes through unchanged.
Error Command::applyFlagErrorHook(Error err) {
  for (Command* cmd = this; cmd != nullptr; cmd = cmd->parent_) {
    if (cmd->flagErrorFunc_) return cmd->flagErrorFunc_(*this, std::move(err));
  }
  return err;
}

}  // namespace corvi::base::cli
