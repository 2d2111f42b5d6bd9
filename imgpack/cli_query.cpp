// What imgpack tells the shell completions of its table (the queries hidden
// from its usage and --help): its commands, and each command's options with
// the kind of value each takes and the choices it excludes.
#include <string>
#include <string_view>

#include "imgpack/cli.h"
#include "imgpack/png_level.h"

namespace imgunpack::pack {

namespace {

// A text of --help on one line: each line break and the spaces after it one
// space.
std::string OnOneLine(std::string_view text) {
  std::string line;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '\n') {
      line += text[k];
      continue;
    }
    while (k + 1 < text.size() && text[k + 1] == ' ') ++k;
    line += ' ';
  }
  return line;
}

// "-j --jobs": every spelling of the option.
std::string Spellings(const TOption& option) {
  std::string spellings;
  if (option.letter != 0) spellings.append("-").push_back(option.letter);
  if (option.name != nullptr) {
    if (!spellings.empty()) spellings += ' ';
    spellings.append("--").append(option.name);
  }
  return spellings;
}

// What a completion offers for the option's value: folders for a DIR, no
// file for a number, the words it takes for a LEVEL ("fast|balanced|small"),
// files for any other.
std::string ValueKind(const TOption& option) {
  if (option.value == nullptr) return "-";
  const std::string_view value = option.value;
  if (value == "LEVEL") {
    std::string words;
    for (const std::string_view word : kPngLevelWords) {
      words.append(words.empty() ? "" : "|").append(word);
    }
    return words;
  }
  return value == "DIR" ? "folder" : value == "N" ? "number" : "file";
}

// The options of `command` that are the other choice of `option`, or that
// it is the other choice of ("--json | --folders | --names").
std::string OtherChoices(const TOption& option, unsigned command) {
  std::string others;
  const TOption* first = option.orElseOf != nullptr ? Find(option.orElseOf) : &option;
  for (const TOption& other : kOptions) {
    if (&other == &option || !Takes(other, command)) continue;
    const bool choice =
        &other == first || (other.orElseOf != nullptr && Find(other.orElseOf) == first);
    if (!choice) continue;
    if (!others.empty()) others += ' ';
    others += Spellings(other);
  }
  return others.empty() ? "-" : others;
}

std::string ListLine(std::string_view spellings, std::string_view value, std::string_view others,
                     std::string_view help) {
  return std::string(spellings) + "\t" + std::string(value) + "\t" + std::string(others) + "\t" +
         OnOneLine(help) + "\n";
}

}  // namespace

std::string CommandList() {
  std::string list;
  for (const TCommand& command : kCommands) {
    list += std::string(command.name) + "\t" + OnOneLine(command.help) + "\n";
  }
  return list + "help\t" + OnOneLine(kHelpCommandHelp) + "\n";
}

std::string OptionList(const TCommand* command) {
  if (command == nullptr) {
    return ListLine("--help", "-", "-", "what imgpack does, its commands and options") +
           ListLine("--version", "-", "-", "the version");
  }
  std::string list = ListLine("--help", "-", "-", "the command's usage and options");
  for (const TOption& option : kOptions) {
    if (!Takes(option, command->bit)) continue;
    list += ListLine(Spellings(option), ValueKind(option), OtherChoices(option, command->bit),
                     option.help);
  }
  return list;
}

}  // namespace imgunpack::pack
