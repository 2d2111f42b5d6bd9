// What a stored name may address, and how it is shown in messages.
//
// A name comes from the archive, so it is outside input: it may only address
// a file at or below the working directory. '\' separates directories as well
// as '/', since archives made on other systems use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "names/name_parts.h"

namespace imgunpack {

// The longest name an output file may have, in bytes; longer ones are
// refused, never truncated.
inline constexpr std::size_t kMaxNameLength = 255;

// Empty when the name may be created; otherwise why not, as a description.
// These are the rules of every host; the host's own come on top when the
// file is created.
std::string RefuseOutputName(std::string_view name);

// The length of the valid UTF-8 sequence of two to four bytes that starts at
// text[i], or 0 (an ASCII byte included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

// Why a name that ends in a separator or in a "." component is refused.
inline constexpr const char* kNoFileName = "Names must end in a file name";

// The text with control characters shown as \xHH, so a name cannot drive the
// terminal that shows the report: bytes below 0x20 and 0x7F always; in UTF-8
// text also C1 controls (U+0080 to U+009F) and bytes 0x80 to 0x9F that are not
// part of a valid sequence. In the text of a code page, bytes from 0x80 up are
// that page's characters and stay. Other text is unchanged. With `ascii`
// false, bytes below 0x80 are left as they are too (for JSON, which has
// escapes of its own for them).
std::string ShowControlCharacters(std::string_view text, bool utf8 = kHostTextIsUtf8,
                                  bool ascii = true);

}  // namespace imgunpack
