// The console report on standard output.
//
// Lines end with CR LF and their bytes go out as they are. When standard
// output is a terminal each line is written at its line end, so the progress
// line of an entry is on screen while that entry is extracted; otherwise the
// text is held in 128 bytes and written whenever the holding fills, before a
// failure report and at the end of the run. A write that fails leaves its
// code pending; the caller checks once per line, after the line end.
#pragma once

#include <cstdint>
#include <string_view>

namespace imgunpack {

// Must run before anything else opens a file: makes the standard streams safe
// to use and remembers whether standard output was missing (then every
// console write fails with code 105).
void PrepareConsole();

void WriteConsoleText(std::string_view text);
void WriteConsoleNumber(std::int64_t value);
void WriteConsoleLineEnd();

// Writes out the held text; a failure leaves its code pending.
void FlushConsole();
// Writes out the held text and closes standard output; a failure of either
// leaves its code pending.
void CloseConsole();

// Forgets everything: for tests that run the console more than once.
void ResetConsoleForTests();

}  // namespace imgunpack
