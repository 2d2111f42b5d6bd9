// What imgunpack says when it is given arguments: it takes none, so with any
// argument it reads and writes no file and only answers on a standard stream.
#pragma once

#include <span>

namespace imgunpack {

// A lone "--help" or "-h": a few lines on what the program does, on standard
// output, status 0. A lone "--version": "imgunpack VERSION", status 0.
// Anything else: "imgunpack: takes no arguments" and the usage on standard
// error, status 2. Lines end in CR LF, as every line the program prints; a
// failed write of the answer is status 1. `args` are those after the
// program's name, at least one.
int AnswerArguments(std::span<const char* const> args);

}  // namespace imgunpack
