// imgpack's two streams, as every command uses them: what it writes to
// standard output, and the one form of its messages ("imgpack: FILE:
// reason" on standard error).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace imgunpack::pack {

// The command the run is for, from here on (a name of the command table,
// kept as it is): its usage errors point to its own --help.
void NoteCommand(const char* name);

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
// "imgpack: WHAT" on standard error, control characters shown (the host's
// words in it come trimmed from the platform layer); returns 1.
int Failure(const std::string& what);
// As Failure, for one of several things a command goes on past.
void Complain(const std::string& what);
// Ends the run: standard output closed and checked, since output that did
// not reach its reader is a failure too.
int Finished(int status);

}  // namespace imgunpack::pack
