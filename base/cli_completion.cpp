// Completion: the `completion` command and its bash, zsh and fish scripts.
//
// The scripts are static: the command tree is written into them as one
// table entry per command, and a small walker in each shell reads the words
// before the cursor the way dispatch does (flag values are skipped, aliases
// lead to their command, `help` takes command paths). Completing never runs
// the program.
#include <algorithm>
#include <cctype>

#include "base/cli_internal.h"
#include "base/format.h"

namespace corvi::base::cli {

using namespace internal;

namespace {

// Makes s one literal shell word. A single quote cannot stand inside single quotes, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty s
// becomes '', which still counts as a word; the lists read by position depend on that.
std::string shellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Turns a program name into text that can be part of a shell function or variable name: my-tool
// becomes my_tool. The scripts put it only after "_" or "__", so a name that starts with a digit
// still works.
std::string shellIdentifier(std::string_view s) {
  std::string out;
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  return out;
}

// Builds the inside of an array literal. Quoting word by word keeps the count intact: the two
// entries "" and "on off" become '' 'on off', still two elements, where unquoted they would turn
// into on and off at the wrong positions.
std::string quoteEach(const Strings& words) {
  Strings quoted;
  for (const std::string& w : words) quoted.push_back(shellSingleQuote(w));
  return join(quoted, " ");
}

// `from` must not be empty, as an empty pattern matches at each position and the loop would not
// end. Text without a match comes back unchanged.
std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  // The search goes on after the inserted text, not inside it, so a replacement that itself
  // contains `from` is not expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What completion needs to know about one command. Hidden commands and
// flags are in the table too, so that a line using them still reads right;
// they are only never offered.
struct CommandSpec {
  // The key of the command's entry in the script. The walkers rebuild it from the typed line by
  // adding a blank and the subcommand's name at each step, so "tool rm" with the alias rm of
  // remove ends at the path "tool remove".
  std::string path;
  Strings commands;       // visible subcommand names, offered
  // Parallel to childNames: both lists must have the same length, and index i of one belongs to
  // index i of the other. A command remove with the alias rm gives remove, rm here and remove,
  // remove there.
  Strings childWords;     // every name and alias that leads to a subcommand...
  Strings childNames;     // ...and the name of that subcommand
  Strings flags;          // visible flags, offered
  // The walkers step over the word after one of these. If a flag were absent here, its value would
  // be taken for a command word or for the first argument, and everything after it would be read
  // wrongly.
  Strings valueFlags;     // flags that take the next word as their value
  Strings fileFlags;      // flags whose value is a file path
  Strings dirFlags;       // flags whose value is a directory path
  // The index is the argument's position, so a position without fixed words must stay as an empty
  // string. Dropping it would move the words of later positions one place forward.
  Strings argWords;       // per positional argument, its fixed words joined by blanks
  bool argsAreFiles = false;
};

// Input of the three script writers, gathered anew each time a script is asked for.
struct ScriptInput {
  std::string program;
  // When the walked path equals this one, the walkers go back to the program's own path for
  // command words but keep looking up flags at the help command. So "tool help " offers the
  // top-level commands. When empty it matches nothing, since a walked path starts with the program
  // name.
  std::string helpPath;  // the path of the built-in help command, or empty
  std::vector<CommandSpec> specs;
};

using FlagsOf = std::function<std::vector<Flag*>(Command&)>;

// Adds the words with their dashes, because the walkers compare them with whole typed words. A
// flag output with shorthand o adds --output and -o, so both spellings are recognised.
void addFlagWords(Strings& words, const Flag& flag) {
  words.push_back("--" + flag.name);
  if (!flag.shorthand.empty()) words.push_back("-" + flag.shorthand);
}

// Appends the entry of cmd and then those of all commands below it, parents before children.
// `flagsOf` supplies the flags because Command's merged list is private and this is a free
// function.
void collectSpecs(Command& cmd, const FlagsOf& flagsOf, std::vector<CommandSpec>& specs) {
  CommandSpec spec;
  spec.path = cmd.commandPath();
  spec.argsAreFiles = cmd.argsAreFiles;
  for (const Strings& words : cmd.argWords) spec.argWords.push_back(join(words, " "));
  std::vector<Command*> subs;
  // Calling commands() builds the lazy subcommands, so collecting from the root builds the whole
  // tree. The raw pointers are only borrowed; the commands stay owned by their parent.
  for (const auto& sub : cmd.commands()) subs.push_back(sub.get());
  // Sorts the local pointer list, not the command's own, so the script does not depend on the
  // order in which commands were added.
  std::sort(subs.begin(), subs.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  for (const Command* sub : subs) {
    // Only the offered list leaves out hidden and deprecated commands. The child lists below take
    // them as well, so a line such as "tool secret --fl" still finds the entry of a hidden command
    // secret.
    if (!sub->hidden && sub->deprecated.empty()) spec.commands.push_back(sub->name());
    spec.childWords.push_back(sub->name());
    spec.childNames.push_back(sub->name());
    for (const std::string& alias : sub->aliases) {
      spec.childWords.push_back(alias);
      spec.childNames.push_back(sub->name());
    }
  }
  for (const Flag* flag : flagsOf(cmd)) {
    if (!flag->hidden) addFlagWords(spec.flags, *flag);
    // A flag without a noOptDefVal needs a value, so a bare --name takes the next word. A bool has
    // "true" there, which makes the word after it an ordinary argument. Hidden flags are not left
    // out, or their values would be misread.
    if (flag->noOptDefVal.empty()) addFlagWords(spec.valueFlags, *flag);
    if (flag->completeFiles) addFlagWords(spec.fileFlags, *flag);
    if (flag->completeDirs) addFlagWords(spec.dirFlags, *flag);
  }
  // The entry is finished and moved into the list before the recursion starts. Nothing keeps a
  // reference into `specs`, so its growth in the calls below does no harm.
  specs.push_back(std::move(spec));
  for (Command* sub : subs) collectSpecs(*sub, flagsOf, specs);
}

// Fills in the names a script template uses: @F@ the function prefix,
// @P@ the quoted program name, @H@ the quoted help command path.
std::string instantiate(std::string_view text, const ScriptInput& in) {
  std::string out = replaceAll(std::string(text), "@F@", shellIdentifier(in.program));
  out = replaceAll(std::move(out), "@P@", shellSingleQuote(in.program));
  // An empty help path becomes '', which keeps the comparison in the script valid syntax and never
  // true.
  return replaceAll(std::move(out), "@H@", shellSingleQuote(in.helpPath));
}

// ---- bash ----

constexpr std::string_view bashWalker = R"(
# Adds the file (-f) or directory (-d) names that start with $2 to
# COMPREPLY, each written after $3.
__@F@_paths()
{
    local path
    compopt -o filenames 2>/dev/null
    while IFS= read -r path; do
        COMPREPLY+=("$3$path")
    done < <(compgen "$1" -- "${2//\\/}")
}

# Completes the value of flag $1 typed so far as $2, written after $3.
__@F@_value()
{
    if [[ " $fileflags " == *" $1 "* ]]; then
        __@F@_paths -f "$2" "$3"
    elif [[ " $dirflags " == *" $1 "* ]]; then
        __@F@_paths -d "$2" "$3"
    fi
}

# Sets words and cword to the words of the line up to the cursor as the
# program will see them: bash splits COMP_WORDS at the characters of
# COMP_WORDBREAKS as well (the ":" of a URL, the "=" of --flag=value), so
# words with no blank between them are joined again.
__@F@_words()
{
    local left=${COMP_LINE:0:COMP_POINT} word blanks i
    words=()
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        blanks=${left%%[! $'\t\n']*}
        left=${left:${#blanks}}
        ((${#word} > ${#left})) && word=$left
        if ((i > 0)) && [[ -z $blanks ]]; then
            words[${#words[@]}-1]+=$word
        else
            words+=("$word")
        fi
        left=${left:${#word}}
        [[ -z $left ]] && break
    done
    [[ -n $left ]] && words+=("")
    cword=$((${#words[@]} - 1))
}

_@F@()
{
    local -a words argwords
    local cword cur cmdpath=@P@ flagpath=@P@ keep
    local helping= stopped= onlyargs= valueof= word i nargs=0
    local cmds children flags valueflags fileflags dirflags argfiles
    COMPREPLY=()
    __@F@_words
    cur=${words[cword]}
    for ((i = 1; i < cword; i++)); do
        word="${words[i]}"
        if [[ -z $onlyargs && $word == -?* ]]; then
            if [[ $word == -- ]]; then
                onlyargs=1
                continue
            fi
            # "--flag=value" holds its value.
            [[ $word == *=* ]] && continue
            __@F@_spec "$flagpath"
            if [[ " $valueflags " == *" $word "* ]]; then
                ((i + 1 == cword)) && valueof=$word
                ((i++))
            fi
            continue
        fi
        if [[ -n $stopped ]]; then
            ((nargs++))
            continue
        fi
        __@F@_spec "$cmdpath"
        if [[ -n $onlyargs || " $children " != *" $word="* ]]; then
            # The first argument ends the command words.
            stopped=1
            ((nargs++))
            continue
        fi
        word=" $children"
        word="${word#* "${words[i]}"=}"
        cmdpath="$cmdpath ${word%% *}"
        [[ -n $helping ]] && continue
        flagpath=$cmdpath
        if [[ $cmdpath == @H@ ]]; then
            helping=1
            cmdpath=@P@
        fi
    done

    if [[ -n $valueof ]]; then
        __@F@_spec "$flagpath"
        __@F@_value "$valueof" "$cur" ""
    elif [[ -z $onlyargs && $cur == -* ]]; then
        __@F@_spec "$flagpath"
        if [[ $cur == -*=* ]]; then
            __@F@_value "${cur%%=*}" "${cur#*=}" "${cur%%=*}="
        else
            mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
        fi
    else
        __@F@_spec "$cmdpath"
        [[ -n $helping ]] && argfiles= argwords=()
        [[ -z $stopped ]] && mapfile -t COMPREPLY < <(compgen -W "$cmds" -- "$cur")
        if [[ -n ${argwords[nargs]} ]]; then
            # Offered in the order the command gives them.
            compopt -o nosort 2>/dev/null
            mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -W "${argwords[nargs]}" -- "$cur")
        elif [[ -n $argfiles ]]; then
            __@F@_paths -f "$cur" ""
        elif [[ -z $cmds$helping$onlyargs ]]; then
            # Nothing else to offer: show the flags.
            mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
        fi
    fi
    # Readline replaces only the text after the last word-break character
    # of the word ("https://host:80" from its last ":"); leave out what it keeps.
    keep=$cur
    while [[ -n $keep && ${COMP_WORDBREAKS//[$' \t\n']/} != *"${keep: -1}"* ]]; do
        keep=${keep%?}
    done
    [[ -n $keep ]] && COMPREPLY=("${COMPREPLY[@]#"$keep"}")
    return 0
}

complete -F _@F@ )";

// Writes the table function first, then the walker that calls it. The function sets variables that
// the walker declares as local and that bash lets a called function see, so the names written here
// must match those in the template.
std::string bashScript(const ScriptInput& in) {
  const std::string fn = shellIdentifier(in.program);
  std::string out = "# bash completion for " + in.program + "\n\n";
  out += "# Sets what completion knows about the command at path $1.\n__" + fn + "_spec()\n{\n";
  // Clears everything on each call. Empty lists are not written into the entries, so without this
  // line they would keep the values of the command looked up before, and an unknown path would
  // show another command's data.
  out += "    cmds= children= flags= valueflags= fileflags= dirflags= argfiles= argwords=()\n";
  out += "    case \"$1\" in\n";
  for (const CommandSpec& s : in.specs) {
    Strings children;
    for (size_t i = 0; i < s.childWords.size(); ++i) {
      // Joins each pair into word=name, as the walker searches one string. With children set to
      // 'remove=remove rm=remove', the typed word rm is found as " rm=", and the text after it up
      // to the next blank, remove, extends the path.
      children.push_back(s.childWords[i] + "=" + s.childNames[i]);
    }
    // The quotes keep a path with blanks, such as 'tool remove', together as one case pattern.
    out += "        " + shellSingleQuote(s.path) + ")\n";
    // Writes a list as a single string with blanks between the words. The walker puts a blank on
    // both sides of the string and of the word it looks for, so --out does not match --output.
    auto assign = [&out](const char* name, const Strings& words) {
      if (!words.empty()) out += std::string("            ") + name + "=" +
                                 shellSingleQuote(join(words, " ")) + "\n";
    };
    assign("cmds", s.commands);
    assign("children", children);
    assign("flags", s.flags);
    assign("valueflags", s.valueFlags);
    assign("fileflags", s.fileFlags);
    assign("dirflags", s.dirFlags);
    // Unlike the other lists this is a real array, because it is read by position. Bash counts
    // from 0, so the walker uses its count of finished arguments directly: for ('' 'on off') and
    // one finished argument it takes 'on off'.
    if (!s.argWords.empty()) out += "            argwords=(" + quoteEach(s.argWords) + ")\n";
    if (s.argsAreFiles) out += "            argfiles=1\n";
    out += "            ;;\n";
  }
  out += "    esac\n}\n";
  // The template stops in the middle of its last line, and the program name completes it: complete
  // -F _my_tool my-tool.
  return out + instantiate(bashWalker, in) + in.program + "\n";
}

// ---- zsh ----

constexpr std::string_view zshWalker = R"(
# Completes the value of flag $1.
__@F@_value() {
  if (( ${fileflags[(Ie)$1]} )); then
    _files
  elif (( ${dirflags[(Ie)$1]} )); then
    _files -/
  fi
}

_@F@() {
  local cur=${words[CURRENT]} cmdpath=@P@ flagpath=@P@
  local helping= stopped= onlyargs= valueof= word argfiles
  local -a cmds childwords childnames flags valueflags fileflags dirflags argwords
  local -i i at nargs=0
  for ((i = 2; i < CURRENT; i++)); do
    word=${words[i]}
    if [[ -z $onlyargs && $word == -?* ]]; then
      if [[ $word == -- ]]; then
        onlyargs=1
        continue
      fi
      [[ $word == *=* ]] && continue
      __@F@_spec $flagpath
      if (( ${valueflags[(Ie)$word]} )); then
        (( i + 1 == CURRENT )) && valueof=$word
        (( i++ ))
      fi
      continue
    fi
    if [[ -n $stopped ]]; then
      (( nargs++ ))
      continue
    fi
    __@F@_spec $cmdpath
    at=${childwords[(Ie)$word]}
    if [[ -n $onlyargs ]] || (( at == 0 )); then
      # The first argument ends the command words.
      stopped=1
      (( nargs++ ))
      continue
    fi
    cmdpath="$cmdpath ${childnames[at]}"
    [[ -n $helping ]] && continue
    flagpath=$cmdpath
    if [[ $cmdpath == @H@ ]]; then
      helping=1
      cmdpath=@P@
    fi
  done

  if [[ -n $valueof ]]; then
    __@F@_spec $flagpath
    __@F@_value $valueof
    return
  fi
  if [[ -z $onlyargs && $cur == -* ]]; then
    __@F@_spec $flagpath
    if [[ $cur == -*=* ]]; then
      compset -P '*=' && __@F@_value ${cur%%=*}
    else
      compadd -- $flags
    fi
    return
  fi
  __@F@_spec $cmdpath
  [[ -n $helping ]] && argfiles= argwords=()
  [[ -z $stopped ]] && compadd -- $cmds
  if [[ -n ${argwords[nargs+1]} ]]; then
    # Offered in the order the command gives them.
    compadd -V argwords -- ${=argwords[nargs+1]}
  elif [[ -n $argfiles ]]; then
    _files
  elif (( $#cmds == 0 )) && [[ -z $helping$onlyargs ]]; then
    # Nothing else to offer: show the flags.
    compadd -- $flags
  fi
}

if [ "$funcstack[1]" = "_@F@" ]; then
  _@F@ "$@"
else
  compdef _@F@ )";

// Same plan as the bash script, but with all lists as arrays. The walker looks a word up by its
// index in childwords and takes the name at that index in childnames; zsh counts from 1, so index
// 0 means not found.
std::string zshScript(const ScriptInput& in) {
  const std::string fn = shellIdentifier(in.program);
  // This must stay the very first line: compinit reads the #compdef tag there when the script is
  // installed as a file in fpath.
  std::string out = "#compdef " + in.program + "\n\n";
  out += "# Sets what completion knows about the command at path $1.\n__" + fn + "_spec() {\n";
  // Resets each list before the case, since the entries below leave out the empty ones.
  out += "  cmds=() childwords=() childnames=() flags=() valueflags=() fileflags=() dirflags=() argwords=()\n";
  out += "  argfiles=\n  case $1 in\n";
  for (const CommandSpec& s : in.specs) {
    out += "    " + shellSingleQuote(s.path) + ")\n";
    auto assign = [&out](const char* name, const Strings& words) {
      // Each word is quoted by itself, so an argwords entry that holds several words, or none,
      // remains one element at its position. The walker splits it when it offers the words.
      if (!words.empty()) out += std::string("      ") + name + "=(" + quoteEach(words) + ")\n";
    };
    assign("cmds", s.commands);
    assign("childwords", s.childWords);
    assign("childnames", s.childNames);
    assign("flags", s.flags);
    assign("valueflags", s.valueFlags);
    assign("fileflags", s.fileFlags);
    assign("dirflags", s.dirFlags);
    assign("argwords", s.argWords);
    if (s.argsAreFiles) out += "      argfiles=1\n";
    out += "      ;;\n";
  }
  out += "  esac\n}\n";
  // The template ends in an open else branch. The program name completes the compdef command, and
  // fi closes the test that decides between completing at once, when zsh autoloads the file, and
  // registering the function, when the script is sourced.
  return out + instantiate(zshWalker, in) + in.program + "\nfi\n";
}

// ---- fish ----

constexpr std::string_view fishWalker = R"(
# Reads the words before the cursor: the command they name, whether they
# end in a flag that wants a value, whether `help` or `--` came first.
function __@F@_walk
    set -l tokens (commandline -opc)
    set -g __@F@_cmdpath @P@
    set -g __@F@_flagpath @P@
    set -g __@F@_helping ''
    set -g __@F@_stopped ''
    set -g __@F@_onlyargs ''
    set -g __@F@_valueof ''
    set -g __@F@_nargs 0
    set -l n (count $tokens)
    set -l i 1
    while test $i -lt $n
        set i (math $i + 1)
        set -l word $tokens[$i]
        if test -z "$__@F@_onlyargs"; and string match -q -- '-?*' $word
            if test "$word" = --
                set -g __@F@_onlyargs 1
                continue
            end
            string match -q -- '*=*' $word; and continue
            __@F@_spec $__@F@_flagpath
            if contains -- $word $__@F@_valueflags
                test $i -eq $n; and set -g __@F@_valueof $word
                set i (math $i + 1)
            end
            continue
        end
        if test -n "$__@F@_stopped"
            set -g __@F@_nargs (math $__@F@_nargs + 1)
            continue
        end
        __@F@_spec $__@F@_cmdpath
        set -l at (contains -i -- $word $__@F@_childwords)
        if test -n "$__@F@_onlyargs"; or test -z "$at"
            # The first argument ends the command words.
            set -g __@F@_stopped 1
            set -g __@F@_nargs (math $__@F@_nargs + 1)
            continue
        end
        set -g __@F@_cmdpath "$__@F@_cmdpath $__@F@_childnames[$at]"
        test -n "$__@F@_helping"; and continue
        set -g __@F@_flagpath $__@F@_cmdpath
        if test "$__@F@_cmdpath" = @H@
            set -g __@F@_helping 1
            set -g __@F@_cmdpath @P@
        end
    end
end

# Command names and flags; file names come from the rules below.
function __@F@_complete
    __@F@_walk
    test -n "$__@F@_valueof"; and return
    set -l cur (commandline -ct)
    if test -z "$__@F@_onlyargs"; and string match -q -- '-*' $cur
        string match -q -- '*=*' $cur; and return
        __@F@_spec $__@F@_flagpath
        printf '%s\n' $__@F@_flags
        return
    end
    __@F@_spec $__@F@_cmdpath
    test -z "$__@F@_stopped"; and printf '%s\n' $__@F@_cmds
    # Nothing else to offer: show the flags.
    if test -z "$__@F@_cmds$__@F@_argfiles$__@F@_helping$__@F@_onlyargs"; and not __@F@_argwords >/dev/null
        printf '%s\n' $__@F@_flags
    end
end

# The fixed words of the positional argument at the cursor, in order.
function __@F@_argwords
    test -n "$__@F@_helping"; and return 1
    set -l at (math $__@F@_nargs + 1)
    set -q __@F@_argwords[$at]; and test -n "$__@F@_argwords[$at]"; or return 1
    string split ' ' -- $__@F@_argwords[$at]
end

# The fixed words, when the cursor is at such an argument.
function __@F@_words
    __@F@_walk
    test -n "$__@F@_valueof"; and return 1
    set -l cur (commandline -ct)
    test -z "$__@F@_onlyargs"; and string match -q -- '-*' $cur; and return 1
    __@F@_spec $__@F@_cmdpath
    __@F@_argwords
end

# Whether the word at the cursor is a file name ($argv[1] = files) or a
# directory name (dirs).
function __@F@_wants
    __@F@_walk
    set -l cur (commandline -ct)
    set -l flag $__@F@_valueof
    if test -z "$flag"; and test -z "$__@F@_onlyargs"; and string match -q -- '-*=*' $cur
        set flag (string split -m1 = -- $cur)[1]
    end
    if test -n "$flag"
        __@F@_spec $__@F@_flagpath
        test $argv[1] = files; and contains -- $flag $__@F@_fileflags; and return 0
        test $argv[1] = dirs; and contains -- $flag $__@F@_dirflags; and return 0
        return 1
    end
    test -z "$__@F@_onlyargs"; and string match -q -- '-*' $cur; and return 1
    test -n "$__@F@_helping"; and return 1
    __@F@_spec $__@F@_cmdpath
    test $argv[1] = files; and test -n "$__@F@_argfiles"
end

complete -c @P@ -f -a '(__@F@_complete)'
complete -c @P@ -n '__@F@_wants files' -F
complete -c @P@ -n '__@F@_wants dirs' -f -a '(__fish_complete_directories)'
complete -c @P@ -k -f -a '(__@F@_words)'
)";

// A fish function does not see the local variables of its caller, so table and walker share
// globals. Each carries the program's prefix to stay apart from other variables of the session.
std::string fishScript(const ScriptInput& in) {
  const std::string fn = shellIdentifier(in.program);
  std::string out = "# fish completion for " + in.program + "\n\n";
  out += "# Sets what completion knows about the command at path $argv[1].\nfunction __" + fn +
         "_spec\n";
  // Must name every variable that the entries below can set. These globals outlive a single
  // completion, so one left out here would keep its value from an earlier lookup.
  const char* names[] = {"cmds",      "childwords", "childnames", "flags",   "valueflags",
                         "fileflags", "dirflags",   "argwords",   "argfiles"};
  // A set without values makes an empty list, which the walker's contains and test -z checks read
  // as nothing there.
  for (const char* name : names) out += "    set -g __" + fn + "_" + name + "\n";
  out += "    switch $argv[1]\n";
  for (const CommandSpec& s : in.specs) {
    // A fish case ends where the next one begins, so the entries need no closing word; the two
    // ends after the loop close the switch and the function.
    out += "        case " + shellSingleQuote(s.path) + "\n";
    auto assign = [&](const char* name, const Strings& words) {
      if (!words.empty()) out += "            set -g __" + fn + "_" + name + " " + quoteEach(words) + "\n";
    };
    assign("cmds", s.commands);
    assign("childwords", s.childWords);
    assign("childnames", s.childNames);
    assign("flags", s.flags);
    assign("valueflags", s.valueFlags);
    assign("fileflags", s.fileFlags);
    assign("dirflags", s.dirFlags);
    assign("argwords", s.argWords);
    if (s.argsAreFiles) out += "            set -g __" + fn + "_argfiles 1\n";
  }
  out += "    end\nend\n";
  // Nothing is added after the template here, because its complete lines already name the program
  // through the quoted placeholder.
  return out + instantiate(fishWalker, in);
}

// Shared by both marks below; the member pointer chooses which bool to set. The lookup covers this
// one set, so a persistent flag has to be marked through the persistent set. An unknown name gives
// an error and changes nothing.
Error markFlag(FlagSet& set, std::string_view name, bool Flag::*bit) {
  Flag* flag = set.lookup(name);
  if (flag == nullptr) return newError("flag " + goQuote(name) + " does not exist");
  flag->*bit = true;
  return Error();
}

}  // namespace

Error FlagSet::markFilename(std::string_view name) {
  // The mark does not affect parsing. collectSpecs reads it and lists the flag among those whose
  // value completes as a file name.
  return markFlag(*this, name, &Flag::completeFiles);
}

Error FlagSet::markDirname(std::string_view name) {
  // The bash and zsh walkers test for files before directories, so there a flag with both marks
  // completes as a file.
  return markFlag(*this, name, &Flag::completeDirs);
}

void Command::addCompletionCommand() {
  // A completion command that the tree already has is kept, and no second one is added beside it.
  if (findNext("completion") != nullptr) return;
  // Taken from this command for the help texts, while the scripts use the name of the root. The
  // two agree when this is called on the root.
  const std::string program = name();
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  completion->longHelp = "Generate the autocompletion script for " + program +
                         " for the specified shell.\nSee each sub-command's help for details "
                         "on how to use the generated script.\n";
  // This command gets no run function, so by itself it prints its help; its subcommands do the
  // work.
  completion->args = noArgs;
  using Script = std::string (*)(const ScriptInput&);
  // Each name serves as the subcommand's word and as part of its help text. Another shell needs a
  // writer with this signature and a row here, plus its own load line below if the `source <(...)`
  // form does not suit it.
  const std::pair<const char*, Script> shells[] = {
      {"bash", bashScript}, {"fish", fishScript}, {"zsh", zshScript}};
  for (const auto& [shell, script] : shells) {
    auto sub = std::make_unique<Command>(
        shell, std::string("Generate the autocompletion script for ") + shell);
    // Hides the member function name() for the rest of the loop body, which is why the program
    // name was fetched before the loop.
    const std::string name = shell;
    sub->longHelp = "Generate the autocompletion script for the " + name + " shell.\n\n";
    // The script registers itself with compdef, which zsh defines only once
    // its completion system is loaded.
    if (name == "zsh") {
      sub->longHelp += "The script needs zsh's completion system. If it is not loaded yet, load it\n"
                       "first (or add the line to ~/.zshrc):\n\n\tautoload -U compinit && compinit\n\n";
    }
    // Fish has no <( ) substitution, so its script is piped: "tool completion fish | source". The
    // others get the form "source <(tool completion bash)".
    sub->longHelp += "To load completions in your current shell session:\n\n\t" +
                     (name == "fish" ? program + " completion fish | source"
                                     : "source <(" + program + " completion " + name + ")") +
                     "\n";
    sub->args = noArgs;
    sub->disableFlagsInUseLine = true;
    // Copies the function pointer, because the lambda runs long after the local table is gone. The
    // root is looked up through cmd when it runs, so commands added after this point are in the
    // script too.
    sub->run = [script = script](Command& cmd, const Strings&) {
      Command& root = cmd.root();
      ScriptInput in{.program = root.name(),
                     .helpPath = root.helpCommand_ ? root.helpCommand_->commandPath() : "",
                     .specs = {}};
      // This lambda is written inside a member function and may therefore call the private
      // mergedFlags, which collectSpecs cannot do itself. The tree is walked only here, so other
      // runs do not pay for building every lazy command.
      collectSpecs(root, [](Command& c) { return c.mergedFlags(); }, in.specs);
      // The script is built completely before a single write, and a failed write comes back as the
      // command's error.
      return cmd.outWriter().write(script(in));
    };
    completion->addCommand(std::move(sub));
  }
  addCommand(std::move(completion));
}

}  // namespace corvi::base::cli
