// What a stored name may address, and how it is shown in messages.
//
// A name comes from the archive, so it is outside input: it may only address
// a file at or below the working directory. '\' separates directories as well
// as '/', since archives made on other systems use it.
#pragma once

#include <string>
#include <string_view>

namespace imgunpack {

// The name as a path of this system ('\' turned into '/').
std::string OutputPath(std::string_view name);

// Empty when the name may be created; otherwise why not, as a description.
std::string RefuseOutputName(std::string_view name);

// The name resolved against the working directory, lexically (the file need
// not exist): "." and empty components dropped, ".." taken back. Empty when
// the working directory cannot be found or the name is empty.
std::string FullOutputPath(std::string_view name);

// The text with control characters shown as \xHH: bytes below 0x20, 0x7F,
// C1 controls written in UTF-8 (U+0080 to U+009F) and bytes 0x80 to 0x9F that
// are not part of a valid UTF-8 sequence. Valid text is unchanged, so a name
// cannot drive the terminal that shows the report.
std::string ShowControlCharacters(std::string_view text);

}  // namespace imgunpack
