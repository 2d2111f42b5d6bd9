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

// Why a name is refused, by rule; the words of each are in one table
// (NameRefusalWords).
enum class TNameRefusal : unsigned char {
  kNone,
  kEmpty,        // imgpack's own rule: imgunpack leaves an empty name to the host
  kAbsolute,     // it starts with a separator
  kDrivePrefix,  // "C:" and the like
  kDotDot,       // a ".." component, which would lead out of the working directory
  kNoFileName,   // it ends in a separator or in a "." component
  kTooLong,      // more than kMaxNameLength bytes
  // Windows' own rules (windows_names.h).
  kWindowsCharacter,
  kWindowsDevice,
  kWindowsTrailing,
};

// The words of a refusal as imgunpack says them; empty for kNone.
const char* NameRefusalWords(TNameRefusal refusal);
// The same as imgpack says them, where it names a rule more plainly
// (a ".." component).
const char* NameRefusalWordsOfImgpack(TNameRefusal refusal);

// The rule of every host that refuses the name, or kNone when it may be
// created; the host's own come on top when the file is created.
TNameRefusal OutputNameRefusal(std::string_view name);
// Its words; empty when the name may be created.
std::string RefuseOutputName(std::string_view name);
// A name as an archive stores it, judged by imgpack: an empty one is
// refused (kEmpty), then as OutputNameRefusal.
TNameRefusal EntryNameRefusal(std::string_view name);

// The length of the valid UTF-8 sequence of two to four bytes that starts at
// text[i], or 0 (an ASCII byte included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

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
