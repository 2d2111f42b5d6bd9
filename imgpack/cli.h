// imgpack's command line and its two streams: the options every command
// parses, the names of -T FILE, and the one form of its messages
// ("imgpack: FILE: reason" on standard error).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imgunpack::pack {

// The command line after the command: options, then the operands in order.
struct TArguments {
  bool json = false, folders = false, names = false, null = false, force = false, png = false;
  bool mkdir = false, keepOld = false, toStandardOutput = false;
  bool verbose = false;
  bool help = false;  // --help or -h, which every command takes
  std::optional<std::string> directory, like, filesFrom, output, jobs;
  // From -j: how many workers write at once; 0 when not given (as many as
  // there are processors).
  unsigned workers = 0;
  std::vector<std::string> operands;
};

// The commands, each a bit of the set of commands an option goes with.
enum TCommandBit : unsigned {
  kList = 1U << 0,
  kExtract = 1U << 1,
  kSheet = 1U << 2,
  kCreate = 1U << 3,
  kReplace = 1U << 4,
};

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
extern const TOption kOptions[15];

// One command: its name, operands, what --help says of it and what runs it.
struct TCommand {
  const char* name;
  TCommandBit bit;
  const char* operands;
  const char* help;
  int (*run)(const TArguments&);
};
extern const TCommand kCommands[5];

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
// The command of this name, or nullptr.
const TCommand* FindCommand(std::string_view name);
// " did you mean 'X'?" for the one of `candidates` within two edits of
// `given` (the nearest, the first of equals), or empty.
std::string DidYouMean(std::string_view given, std::span<const std::string> candidates);
// The command the run is for, from here on: its usage errors point to its
// own --help.
void NoteCommand(const TCommand* command);

// The most names -T FILE is read for, empty ones counted: a list names
// entries of one archive, to write, store or replace each, and a million is
// past what one means; its names then take at most 256 MiB (255 bytes
// each). A list longer (/dev/zero with --null) is refused there.
inline constexpr std::size_t kMaxListNames = std::size_t{1} << 20;

// Adds the names of -T FILE (standard input for "-"): one a line, or each
// ended by a 0 byte with --null; empty ones are passed over, as tar does.
// False (reported, `status` set) when the file cannot be read, at a name
// longer than a stored name may be (kMaxNameLength; its line, or with
// --null its number, told), or past kMaxListNames: read no further then.
bool NamesFrom(const TArguments& a, std::vector<std::string>& names, int& status);

// Notes whether standard output was closed when the run started.
void NoteStandardOutputClosed(bool closed);
// Writes to standard output; the first failure is kept for Finished, and
// nothing more is written after it.
void Out(std::string_view text);
// The same for bytes; false once standard output has failed (or was closed
// when the run started).
bool OutBytes(std::span<const std::byte> bytes);
void Err(std::string_view text);
// "imgpack: WHAT. See 'imgpack [COMMAND] --help'." on standard error, one
// line; returns 2.
int UsageError(const std::string& what);
// "imgpack: WHAT" on standard error, control characters shown and the
// host's trailing full stop or line break trimmed; returns 1.
int Failure(const std::string& what);
// As Failure, for one of several things a command goes on past.
void Complain(const std::string& what);
// Ends the run: standard output closed and checked, since output that did
// not reach its reader is a failure too.
int Finished(int status);

}  // namespace imgunpack::pack
