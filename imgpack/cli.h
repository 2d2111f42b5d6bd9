// imgpack's command line: the one table of its commands and options, the
// parsing of a command's arguments, and the usage lines and --help made
// from the table.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imgpack/arguments.h"

namespace imgunpack::pack {

// The commands, each a bit of the set of commands an option goes with.
enum TCommandBit : unsigned {
  kList = 1U << 0,
  kExtract = 1U << 1,
  kSheet = 1U << 2,
  kCreate = 1U << 3,
  kReplace = 1U << 4,
  kAdd = 1U << 5,
  kDelete = 1U << 6,
  kRename = 1U << 7,
  kMove = 1U << 8,
};
// The commands that rewrite an archive: replace and the edits.
inline constexpr unsigned kRewrites = kReplace | kAdd | kDelete | kRename | kMove;

// One option: how it is spelt, what it sets, which commands take it and how
// the usage and --help show it. Parse, the usage lines and --help are all
// made from the one table of them (kOptions).
struct TOption {
  const char* name;   // --name, or nullptr
  char letter;        // -L, or 0
  const char* value;  // what its value is called (DIR, FILE, OLD), or nullptr: a flag
  bool TArguments::*flag;
  std::optional<std::string> TArguments::*text;
  unsigned commands;  // TCommandBit
  // In a usage line: shown within the brackets of the first of these options
  // that the command takes ("--null" within "-T FILE"), or as the other
  // choice of one ("--json | --folders").
  const char* within[2];
  const char* orElseOf;
  const char* help;  // its line of --help
};
extern const TOption kOptions[23];

// One command: its name, operands, what --help says of it and what runs it.
struct TCommand {
  const char* name;
  TCommandBit bit;
  const char* operands;
  const char* help;
  int (*run)(const TArguments&);
};
extern const TCommand kCommands[9];

// Whether the option is one `command` takes; the option of this name (a
// long name, or a letter), or nullptr.
bool Takes(const TOption& option, unsigned command);
const TOption* Find(std::string_view name);

// What `imgpack help` does, as --help and the command list say it.
inline constexpr const char* kHelpCommandHelp =
    "a command's usage and options: imgpack help COMMAND, or\n"
    "            imgpack COMMAND --help";

// Parses `args` for the options of `command`. A value is attached (-CDIR,
// --like=OLD) or the next argument. Options and operands may come in any
// order; "--" ends the options. An empty optional is a usage error, already
// reported.
std::optional<TArguments> Parse(const std::vector<std::string>& args, unsigned command);

// The usage lines, and the text of --help after them.
std::string Usage();
std::string Help();
// One command's usage line, what it does and its options, as `imgpack help
// COMMAND` and `imgpack COMMAND --help` print them.
std::string CommandHelp(const TCommand& command);
// "list, extract, sheet, create or replace": the commands, as a sentence
// names them.
std::string CommandNames();

// What the shell completions ask imgpack (hidden from the usage and --help,
// as they are for scripts, not users): the commands, a line each, "NAME",
// a TAB and what it does (`imgpack --list-commands`); and the options a
// command takes, or with none given those before a command (`imgpack
// [COMMAND] --list-options`), a line each of four fields each ended by a
// TAB but the last: its spellings ("-j --jobs"), what its value is
// ("folder", "file", "number", or "-" for none), the spellings of those it
// is the other choice of ("-" for none), and what it does.
std::string CommandList();
std::string OptionList(const TCommand* command);

// The command of this name, or nullptr.
const TCommand* FindCommand(std::string_view name);
// " did you mean 'X'?" for the one of `candidates` within two edits of
// `given` (the nearest, the first of equals), or empty.
std::string DidYouMean(std::string_view given, std::span<const std::string> candidates);

}  // namespace imgunpack::pack
