/*
 * Adds the run's configuration directory to the corvi commands inside a message, and builds such
 * command lines. forThisRun chooses the directory and hands it, with the app's commandWords, to
 * namingConfigDir, which scans the text. corviCommand and runAgain add just the profile, so their
 * result must still pass through forThisRun to name the directory.
 */
#include "cmd/corvi/core/runcommands.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/root.h"

namespace corvi::core {

namespace {

constexpr std::string_view program = "corvi";
constexpr std::string_view dirFlag = "--config-dir";
// The global flags that may open a command line before its command words.
constexpr std::string_view globalFlags[] = {"--profile", "--tenant", "--tenant-id", "--host"};

// The rest after the flag must start with `=`: `--host=URL` matches, `--hostname` does not.
bool globalFlag(std::string_view word) {
  return std::any_of(std::begin(globalFlags), std::end(globalFlags), [word](std::string_view flag) {
    return word == flag || (word.starts_with(flag) && word.substr(flag.size()).starts_with("="));
  });
}

// What may stand before `corvi` when it starts a command.
bool opensWord(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '`' || c == '(' || c == '"' || c == '\''; }

}  // namespace

// Trimming serves the blank test alone; a non-blank flag is returned with its spaces.
std::string givenConfigDir(const app& a, const rootOptions& root) {
  if (!base::trimSpace(root.configDir).empty()) return root.configDir;
  return a.givenConfigDir();
}

std::string namingConfigDir(std::string_view text, std::string_view dir,
                            const std::vector<std::string>& commandWords) {
  if (dir.empty()) return std::string(text);
  const std::string named = " " + std::string(dirFlag) + " " + base::shellQuote(dir);
  std::string out;
  std::size_t copied = 0;
  // `copied` marks how much of the text is already in `out`. For "run `corvi login`" the match is
  // at 5 and `after` is 10, so "run `corvi" is copied, the flag added, and " login`" follows as
  // the tail.
  for (std::size_t at = text.find(program); at != std::string_view::npos; at = text.find(program, at + 1)) {
    const std::size_t after = at + program.size();
    // The length test comes before text[after] is read, so a `corvi` that ends the text is skipped
    // without reading past it. A path such as /usr/bin/corvi fails on the slash.
    if ((at > 0 && !opensWord(text[at - 1])) || after + 1 >= text.size() || text[after] != ' ') continue;
    const std::size_t wordEnd = std::min(text.find_first_of(" \n`,;:.)\"", after + 1), text.size());
    const std::string_view word = text.substr(after + 1, wordEnd - after - 1);
    if (word.empty()) continue;
    const bool quoted = at > 0 && text[at - 1] == '`';
    if (quoted && at == 1) continue;  // the subject: a family named, not a command to run
    if (!globalFlag(word) && std::find(commandWords.begin(), commandWords.end(), word) == commandWords.end()) continue;
    if (!quoted && word == "version") continue;  // "this corvi version": the program's
    // A backquoted command ends at its closing backquote, an unquoted one at a comma, semicolon or
    // newline; without one, npos is cut to the end of the text.
    const std::size_t commandEnd =
        std::min(quoted ? text.find('`', after) : text.find_first_of(",;\n", after), text.size());
    if (text.substr(after, commandEnd - after).find(dirFlag) != std::string_view::npos) continue;
    out.append(text.substr(copied, after - copied));
    out += named;
    copied = after;
  }
  out.append(text.substr(copied));
  return out;
}

std::string forThisRun(const app& a, const rootOptions& root, std::string_view text) {
  return namingConfigDir(text, givenConfigDir(a, root), a.commandWords);
}

std::string forThisRun(const app& a, std::string_view text) {
  return namingConfigDir(text, a.givenConfigDir(), a.commandWords);
}

// The name is compared after cleaning, so " default " adds no flag.
std::string corviCommand(std::string_view profile, std::string_view words) {
  std::string line(program);
  const std::string name = cleanProfileName(profile);
  if (name != "default") line += " --profile " + base::shellQuote(name);
  return line + " " + std::string(words);
}

// The leading "run " keeps the command from opening the text, where namingConfigDir would take it
// for a subject and skip it.
std::string runAgain(const rootOptions& root, std::string_view words) {
  return "run `" + corviCommand(root.profileName(), words) + "` again";
}

}  // namespace corvi::core
