// The standard streams: made safe at the start, written, closed, and a
// reader that went away. Part of platform.h.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_code.h"

namespace imgunpack::platform {

// ---- Standard streams -----------------------------------------------------

// Makes the standard streams safe to use before anything else runs: on POSIX
// closed descriptors 0 to 2 are filled with the null device (so no file the
// program opens lands on them) and a reader that goes away or a file-size
// limit becomes a failed write, not a death by signal. Returns whether
// standard output was missing at start (every console write then fails with
// code 105).
bool PrepareStandardStreams();

// Whether standard output is a terminal, which decides when lines go out.
bool StandardOutputIsTerminal();
// Whether standard error is, for a progress line that only a person sees.
bool StandardErrorIsTerminal();
// Whether standard input is, so that what is read is what a person types
// there (not a pipe or a file another program gives, which may never end).
bool StandardInputIsTerminal();

// Whether the console the run is shown in was made for this process alone
// and goes when it ends, as Windows makes one for a console program that
// Explorer starts (a double click, files dropped on its icon): what the run
// says last is then gone with the window unless the program waits. False
// where the console is shared (a command prompt's), where there is none, and
// on a host without such consoles.
bool ConsoleIsThisProcessAlone();

// ReadNext (files.h) from standard input, which may be a pipe or a
// terminal; a standard input that is missing reads as an empty one.
TIoError ReadStandardInput(std::span<std::byte> out, std::size_t& got);

// Writes all of `data` to standard output, every byte as it is.
TIoError WriteStandardOutput(std::span<const std::byte> data);

// Closes standard output; nothing may be written to it afterwards.
TIoError CloseStandardOutput();

// Whether a write to standard output failed because its reader went away
// (the other end of a pipe closed, as `| head` closes it).
bool MeansReaderGone(TIoCode code);
// Ends the process as a reader that went away ends a command-line tool:
// quietly, a new file beside an output removed first, by SIGPIPE where the
// host has it (the status a shell shows for `ls | head`); on Windows with
// status 1.
[[noreturn]] void EndForReaderGone();

// Writes all of `data` to standard error. The outcome is ignored: this is the
// failure report, and there is nowhere left to report its own failure.
void WriteStandardError(std::span<const std::byte> data);

// The failure report in the console's character set: on Windows the program's
// text is in the ANSI code page and the console's in the OEM one; elsewhere a
// plain copy.
std::string ToConsoleCharacterSet(std::string_view text);

}  // namespace imgunpack::platform
