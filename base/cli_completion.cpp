// Completion: the `completion` command and its bash, zsh and fish scripts.
#include <algorithm>
#include <cctype>

#include "base/cli_internal.h"

namespace corvi::base::cli {

using namespace internal;

namespace {

std::string shellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shellIdentifier(std::string_view s) {
  std::string out;
  for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  return out;
}

// Each visible command path with the words that may follow it.
using CompletionTable = std::vector<std::pair<std::string, std::string>>;
using FlagsOf = std::function<std::vector<Flag*>(Command&)>;

void collectCompletions(Command& cmd, const FlagsOf& flagsOf, CompletionTable& table) {
  Strings words;
  std::vector<Command*> subs;
  for (const auto& sub : cmd.commands()) {
    if (!sub->hidden && sub->deprecated.empty()) subs.push_back(sub.get());
  }
  std::sort(subs.begin(), subs.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  for (const Command* sub : subs) words.push_back(sub->name());
  for (const Flag* flag : visibleFlags(flagsOf(cmd))) {
    words.push_back("--" + flag->name);
    if (!flag->shorthand.empty()) words.push_back("-" + flag->shorthand);
  }
  table.emplace_back(cmd.commandPath(), join(words, " "));
  for (Command* sub : subs) collectCompletions(*sub, flagsOf, table);
}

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
  out += "        if [[ \" $(__" + fn + "_words \"$cmdpath\") \" == *\" $word \"* ]]; then\n";
  out += "            cmdpath=\"$cmdpath $word\"\n        fi\n    done\n";
  out += "    COMPREPLY=($(compgen -W \"$(__" + fn + "_words \"$cmdpath\")\" -- \"$cur\"))\n}\n\n";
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
  out += "  for ((i = 2; i < CURRENT; i++)); do\n";
  out += "    word=\"${words[i]}\"\n";
  out += "    [[ \"$word\" == -* ]] && continue\n";
  out += "    if [[ \" $(__" + fn + "_words \"$cmdpath\") \" == *\" $word \"* ]]; then\n";
  out += "      cmdpath=\"$cmdpath $word\"\n    fi\n  done\n";
  out += "  candidates=($(__" + fn + "_words \"$cmdpath\"))\n";
  out += "  compadd -- \"${candidates[@]}\"\n}\n\n";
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
  out += "    set -l tokens (commandline -opc)\n";
  out += "    set -l cmdpath " + shellSingleQuote(program) + "\n";
  out += "    set -e tokens[1]\n";
  out += "    for word in $tokens\n";
  out += "        if string match -q -- '-*' $word\n            continue\n        end\n";
  out += "        if contains -- $word (string split ' ' -- (__" + fn + "_words \"$cmdpath\"))\n";
  out += "            set cmdpath \"$cmdpath $word\"\n        end\n    end\n";
  out += "    string split ' ' -- (__" + fn + "_words \"$cmdpath\")\nend\n\n";
  out += "complete -c " + program + " -f -a '(__" + fn + "_complete)'\n";
  return out;
}

}  // namespace

void Command::addCompletionCommand() {
  if (findNext("completion") != nullptr) return;
  const std::string program = name();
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
    sub->run = [script = script](Command& cmd, const Strings&) {
      Command& root = cmd.root();
      CompletionTable table;
      collectCompletions(root, [](Command& c) { return c.mergedFlags(); }, table);
      return cmd.outWriter().write(script(root.name(), table));
    };
    completion->addCommand(std::move(sub));
  }
  addCommand(std::move(completion));
}

}  // namespace corvi::base::cli
