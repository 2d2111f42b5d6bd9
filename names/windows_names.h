// The names that Windows would misread: device names, trailing dots and
// spaces it drops, the characters it gives a meaning of their own. Plain text
// rules with no system call, so they are tested on every host; the Windows
// backend applies them before it creates a file.
#pragma once

#include <string>
#include <string_view>

#include "names/output_name.h"

namespace imgunpack {

// Empty when Windows reads `name` (UTF-16, '\' or '/' separated) as the
// file it spells; otherwise why not.
//   - a component that is a device (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9,
//     also with the superscript digits 1 to 3, CONIN$, CONOUT$), in any case,
//     with any extension and with spaces before the extension: "nul.bmp" and
//     "Com1 .txt" are the devices, and writing to them writes no file;
//   - a component ending in a space or a dot, which Windows drops, so that
//     "a." and "a" would be one file;
//   - the characters < > : " | ? * and controls below 0x20 (":" names a data
//     stream of a file, the others are wildcards or invalid).
TNameRefusal WindowsNameRefusal(std::u16string_view name);
// Its words; empty when Windows reads the name as it is spelt.
std::string RefuseWindowsName(std::u16string_view name);

// Whether Windows would take a stored name, judged from any host: the rules
// of every host (EntryNameRefusal), then Windows' own on the name's bytes read as text of code
// page 1252 (which the rules read alike for every character they look at).
TNameRefusal StoredNameRefusalOnWindows(std::string_view name);

}  // namespace imgunpack
