// What imgunpack asks of its host, in its own terms.
//
// Everything above this layer (the failures, the archive, the writer, the
// console) reaches files, the standard streams, memory and the process only
// through these calls. None of them throws. A call that can fail returns an
// I/O error (TIoError, see io_code.h): code 0 when it worked, else the code the
// failure report prints, with the host's own error that the backend saw.
//
// Every call declared here is defined in platform.cpp, where the system's
// rules are written once: the read and write loops, the order of the checks
// on an existing output, what an open that fails means. A call that is the
// host's alone is passed straight on there, in one line. Below it there is
// one backend per host (posix*.cpp, windows*.cpp), which implements host.h
// and nothing else.
//
// The calls are declared by concern, each in a header of its own: files.h
// (open files, reads, writes, the words of an I/O error), paths.h (names and
// folders), outputs.h (output files and files replaced whole), streams.h
// (the standard streams) and process.h (the process, memory and threads).
// A caller may include what it uses, or this header for all of them.
#pragma once

#include "platform/files.h"
#include "platform/io_code.h"
#include "platform/outputs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/streams.h"
