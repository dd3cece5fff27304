/*
 * Turns the CLI11 definitions of a program into a bash script. CollectLevels flattens the tree of
 * commands into levels, and BashCompletion writes each level's commands, options and option values
 * as arms of three lookup functions. A fixed shell body calls these at completion time: it walks
 * the words typed so far to find the level, then offers values, options, commands or file names.
 * Only definitions are read, not parse results, so every command and option must be defined before
 * BashCompletion is called.
 */
#include "cli/completion.h"

#include "cli/command_line.h"

#include <CLI/App.hpp>  // CLI11's App alone: neither its help nor its config files
#include <algorithm>
#include <utility>
#include <vector>

namespace vantro::cli {
namespace {

// One level of the command line: the program, a command, or a command under watch.
struct Level {
  // Serves as the key of the case arms. The shell body builds the same key by joining command
  // words with one space, so the two must stay alike.
  std::string path;  // "", "upload", "watch upload"
  // Borrowed from the program, which must outlive the levels.
  const CLI::App* app;
};

// Adds a command before its subcommands, so upload under watch comes after watch, with the path
// "watch upload".
void CollectLevels(const CLI::App& app, const std::string& path, std::vector<Level>& levels) {
  levels.push_back(Level{path, &app});
  // The empty filter makes CLI11 return every defined subcommand; without an argument it would
  // return only those parsed on this run.
  for (const CLI::App* sub : app.get_subcommands({}))
    CollectLevels(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), levels);
}

std::vector<const CLI::Option*> NamedOptions(const CLI::App& app) {
  std::vector<const CLI::Option*> named;
  for (const CLI::Option* option : app.get_options()) {
    // An option with neither a long nor a short name is positional, such as upload's FILE. It has
    // no word to offer.
    if (!option->get_lnames().empty() || !option->get_snames().empty())
      named.push_back(option);
  }
  return named;
}

// CLI11 keeps the names without their dashes, so they are put back here, long names first.
std::vector<std::string> NamesOf(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_lnames())
    names.push_back("--" + name);
  for (const std::string& name : option.get_snames())
    names.push_back("-" + name);
  return names;
}

// The option's own options and those of the levels above it: the common options may stand
// after the command.
std::vector<const CLI::Option*> OptionsAt(const CLI::App& app) {
  std::vector<const CLI::Option*> options;
  // Goes from the level up to the program, whose parent is null, so a level's own options come
  // first. BashCompletion relies on that order when a name occurs twice.
  for (const CLI::App* each = &app; each != nullptr; each = each->get_parent()) {
    const std::vector<const CLI::Option*> own = NamedOptions(*each);
    options.insert(options.end(), own.begin(), own.end());
  }
  return options;
}

// "16|59": two or more words of letters and digits with a '|' between each two.
bool IsChoiceList(const std::string& type) {
  std::size_t words = 0;
  std::size_t start = 0;
  for (;;) {
    // The last word has no '|' after it, so npos is cut to the length. For "16|59" end is 2, then
    // 5, which gives two words and true. For "16|" the second word starts and ends at 3, is empty,
    // and gives false.
    const std::size_t end = std::min(type.find('|', start), type.size());
    if (end == start)
      return false;
    for (std::size_t at = start; at < end; ++at) {
      const char c = type[at];
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        return false;
    }
    ++words;
    if (end == type.size())
      return words >= 2;
    start = end + 1;
  }
}

// The words that complete the value of an option: its choices ("{bin,hex}", "16|59"), "@file"
// for a file, "@dir" for a folder, nothing when the value is free.
std::string ValueWords(const CLI::Option& option) {
  // A choice checked by OneOf names the choices.
  auto& checked = const_cast<CLI::Option&>(option);
  // CLI11 gives no count of validators here: the index runs until get_validator throws
  // OptionNotFound, which is the normal way out of the loop.
  for (int index = 0;; ++index) {
    try {
      const std::string name = checked.get_validator(index)->get_name();
      // The name holds the mark, one separating character and then the choices. They are returned
      // as they stand, without the replacing of ',' and '|' below.
      if (name.rfind(kChoicesValidator, 0) == 0)
        return name.substr(kChoicesValidator.size() + 1);
    } catch (const CLI::OptionNotFound&) {
      break;
    }
  }
  // CLI11 appends the descriptions of checks to the type name, so a MemberOf option may read
  // "TEXT:{bin,hex}". There open is 5 and close is 13, and the 7 characters from 6 on are
  // "bin,hex".
  const std::string type = option.get_type_name();
  const std::size_t open = type.find('{');
  // Without a '{' close must stay npos: open + 1 would wrap to 0 and the search would start at the
  // beginning.
  const std::size_t close = open == std::string::npos ? open : type.find('}', open + 1);
  std::string words;
  if (close != std::string::npos) {
    words = type.substr(open + 1, close - open - 1);  // "{bin,hex}" of a CLI11 check
  } else if (IsChoiceList(type)) {
    words = type;
  } else if (type == "FILE") {
    return "@file";
  } else if (type == "DIR") {
    return "@dir";
  }
  for (char& c : words) {
    if (c == ',' || c == '|')
      c = ' ';
  }
  return words;
}

// A flag expects at least 0 values, so it is left out of the values table and the script does not
// skip the word after it.
bool TakesValue(const CLI::Option& option) {
  return option.get_expected_min() > 0;
}

std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words)
    joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

}  // namespace

std::string BashCompletion(const CLI::App& program) {
  std::vector<Level> levels;
  // The program's own path is empty, which matches the empty level that the shell body starts
  // from.
  CollectLevels(program, "", levels);
  const std::string name = program.get_name();
  std::string commands = "  case \"$1\" in\n";
  std::string options = "  case \"$1\" in\n";
  std::string values = "  case \"$1|$2\" in\n";
  std::vector<std::string> topCommands;
  for (const CLI::App* sub : program.get_subcommands({}))
    topCommands.push_back(sub->get_name());
  for (const Level& level : levels) {
    std::vector<std::string> subs;
    for (const CLI::App* sub : level.app->get_subcommands({}))
      subs.push_back(sub->get_name());
    // help takes a command's name, completion a shell.
    if (level.path == "help")
      subs = topCommands;
    if (level.path == "completion")
      subs.assign(std::begin(kCompletionShells), std::end(kCompletionShells));
    // A level without subcommands gets no arm. Its lookup prints nothing, and the script goes on
    // to file names.
    if (!subs.empty())
      commands += "    \"" + level.path + "\") echo \"" + Join(subs) + "\" ;;\n";
    std::vector<std::string> names;
    // The first definition of a name wins, so where a command and a level above it share one, the
    // command's own kind of value is used.
    for (const CLI::Option* option : OptionsAt(*level.app)) {
      for (const std::string& each : NamesOf(*option)) {
        // Each level's --help stands once.
        if (std::find(names.begin(), names.end(), each) != names.end())
          continue;
        names.push_back(each);
        // The "=" stands even when there are no words to offer. For --range the arm prints just
        // "=", which still tells the script that the next word is a value and not a command or
        // file.
        if (TakesValue(*option))
          values +=
              "    \"" + level.path + "|" + each + "\") echo \"=" + ValueWords(*option) + "\" ;;\n";
      }
    }
    options += "    \"" + level.path + "\") echo \"" + Join(names) + "\" ;;\n";
  }
  commands += "  esac\n";
  options += "  esac\n";
  values += "  esac\n";

  // The function's body, with @F@ for the name of the function.
  std::string body = R"sh(@F@() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local level="" positional=0 i word value=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      [[ $word != *=* && -n $(@F@_values "$level" "$word") ]] && ((i++))
      continue
    fi
    if [[ $positional == 0 && " $(@F@_commands "$level") " == *" $word "* ]]; then
      level=${level:+$level }$word
    else
      positional=1
    fi
  done
  if [[ $cur == -*=* ]]; then
    value=$(@F@_values "$level" "${cur%%=*}")
    cur=${cur#*=}
  elif [[ $prev == -* ]]; then
    value=$(@F@_values "$level" "$prev")
  fi
  if [[ -n $value ]]; then
    case "${value#=}" in
      @file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;
      @dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
      *) COMPREPLY=($(compgen -W "${value#=}" -- "$cur")) ;;
    esac
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(@F@_options "$level")" -- "$cur"))
    return
  fi
  local commands
  commands=$(@F@_commands "$level")
  if [[ $positional == 0 && -n $commands ]]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return
  fi
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F @F@ @NAME@
)sh";
  const std::string function = "_vantro_cli";
  for (const auto& [mark, text] : {std::pair<std::string, std::string>{"@F@", function},
                                   std::pair<std::string, std::string>{"@NAME@", name}}) {
    // The search resumes at the start of the text just put in, so that text must not contain the
    // mark, or the loop would not end.
    for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at))
      body.replace(at, mark.size(), text);
  }
  return "# bash completion for " + name + ", made by `" + name +
         " completion bash` from the program's own table of commands and options.\n"
         "# The commands of a level (\"\" the program, \"watch\" the station).\n" +
         function + "_commands() {\n" + commands + "}\n" +
         "# The options of a level, the common ones included.\n" + function + "_options() {\n" +
         options + "}\n" +
         "# \"=WORDS\" for an option that takes a value: its choices, @file, @dir or none.\n" +
         function + "_values() {\n" + values + "}\n" + body;
}

}  // namespace vantro::cli
