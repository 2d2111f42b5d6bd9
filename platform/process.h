// The process (its name, where its code lies, its confinement, its end),
// raw memory, and the worker threads of a run. Part of platform.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/io_code.h"

namespace imgunpack::platform {

// ---- The process ----------------------------------------------------------

// The command line's first word, for a host that cannot tell the
// executable's name otherwise. Given once, by main, before anything else.
void NoteCommandName(const char* name);

// The file name of the running executable, without its directory.
std::string ExecutableName();

// Whether the host's desktop starts a program with files dropped on its icon
// as the program's operands, each a full path, and nothing more (Windows'
// Explorer does; no POSIX desktop starts a command-line tool so).
bool DroppedFilesComeAsOperands();

// Whether the operands (all the program was given but its own name) reach
// it as they were passed. False on Windows where one has a character that
// the ANSI code page the operands come in lacks: the program has '?' or the
// nearest character the page has in its place ("\u0101.dat" comes as
// "a.dat"), which may spell another file's name. True on POSIX hosts, which
// pass the bytes as they are.
bool OperandsKeepTheirNames();

// The offset of a code address from the start of the loaded executable, so a
// location survives address space randomisation and can be looked up in the
// executable file.
std::uint32_t CodeOffset(const void* codeAddress);

// Keeps the process from changing the file system anywhere but beneath the
// working directory, and from running any program; where the host can, also
// from TCP connections and from signals and abstract sockets beyond itself.
// Reading stays as it was. A host without the means runs on as it would
// have, with nothing said; but a host that has the means and cannot use
// them for want of descriptors or memory returns that code, and the run
// fails rather than going on unconfined. Called once the standard streams
// are settled and before the archive is first opened.
TIoError ConfineToWorkingDirectory();

// Ends the process at once with this status: nothing is unwound or flushed.
[[noreturn]] void EndProcess(int status);

// ---- Memory ---------------------------------------------------------------

struct TFreeBlock {
  void operator()(std::byte* block) const;
};
using TBlock = std::unique_ptr<std::byte[], TFreeBlock>;

// A block of raw memory, not zero-filled; empty when it cannot be had.
TBlock AllocateBlock(std::size_t size);

// The host's description of a failed memory request, trimmed as every
// description is; with `asIs`, exactly as the host gives it (a trailing line
// break included), as the failure report carries it.
std::string DescribeOutOfMemory(bool asIs = false);

// Lets the allocator keep large freed blocks for the next request instead of
// handing them back at once. Images of one size follow each other, and
// without this every pixel block and BMP buffer would be mapped afresh and
// pay a page fault for each page of it.
void KeepFreedMemoryForReuse();

// ---- Threads --------------------------------------------------------------

// The most worker threads a run starts.
inline constexpr unsigned kMaxWorkers = 16;

// How many processors this process may run on now (its affinity, which a
// user may have narrowed with taskset or start /affinity), at least 1.
unsigned ProcessorsAvailable();

// Makes the calling thread worker `number` (1 to kMaxWorkers) of the run:
// called first thing in a thread the run starts, which it starts only once
// the process is confined (a thread inherits its confinement). An
// interruption is never taken on this thread but on the one that started it;
// the new file beside an output that this thread writes is published in a
// slot of its own, and an interruption removes every thread's. A thread
// that writes no file (one that only reads ahead) is number 0: it has no
// slot of its own, and interruptions are not taken on it either.
void BecomeWorker(unsigned number);

}  // namespace imgunpack::platform
