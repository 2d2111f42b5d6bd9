// imgpack's command line and its two streams: the options every command
// parses, the names of -T FILE, and the one form of its messages
// ("imgpack: FILE: reason" on standard error).
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imgunpack::pack {

// The command line after the command: options, then the operands in order.
struct TArguments {
  bool json = false, folders = false, null = false, force = false;
  bool mkdir = false, keepOld = false, toStandardOutput = false;
  std::optional<std::string> directory, like, filesFrom, output;
  std::vector<std::string> operands;
};

// Parses `args` for the options `allowed`, by long name: "json", "folders",
// "null", "force", "mkdir", "keep-old" and "O" (-O) take no value; "C",
// "like", "files-from" (-T) and "o" (-o) take one, attached (-CDIR,
// --like=OLD) or as the next argument. Options and operands may come in any
// order; "--" ends the options. An empty optional is a usage error, already
// reported.
std::optional<TArguments> Parse(const std::vector<std::string>& args,
                                const std::set<std::string>& allowed);

// Adds the names of -T FILE (standard input for "-"): one a line, or each
// ended by a 0 byte with --null; empty ones are passed over, as tar does.
// False (reported, `status` set) when the file cannot be read.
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
// "imgpack: WHAT" and the usage lines on standard error; returns 2.
int UsageError(const std::string& what);
// "imgpack: WHAT" on standard error, control characters shown and the
// host's trailing full stop or line break trimmed; returns 1.
int Failure(const std::string& what);
// As Failure, for one of several things a command goes on past.
void Complain(const std::string& what);
// Ends the run: standard output closed and checked, since output that did
// not reach its reader is a failure too.
int Finished(int status);

extern const char* const kUsage;

}  // namespace imgunpack::pack
