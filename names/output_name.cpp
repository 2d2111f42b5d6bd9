#include "names/output_name.h"

#include <cstdio>

#include "names/name_parts.h"

namespace imgunpack {
namespace {

bool HasDrivePrefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

void AppendEscaped(std::string& out, unsigned char c) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02X", c);
  out.append(hex, 4);
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

namespace {

struct TRefusalWords {
  TNameRefusal refusal;
  const char* words;
  const char* imgpackWords;  // nullptr: the same
};
constexpr TRefusalWords kRefusalWords[] = {
    {TNameRefusal::kNone, "", nullptr},
    {TNameRefusal::kEmpty, "An empty name names no file", nullptr},
    {TNameRefusal::kAbsolute, "Absolute names are not allowed", nullptr},
    {TNameRefusal::kDrivePrefix, "Names with a drive prefix are not allowed", nullptr},
    {TNameRefusal::kDotDot, "Names may not lead out of the working directory",
     "Names may not have a .. component"},
    {TNameRefusal::kNoFileName, "Names must end in a file name", nullptr},
    {TNameRefusal::kTooLong, "File name too long", nullptr},
    {TNameRefusal::kWindowsCharacter, "Names may not contain < > : \" | ? * or control characters",
     nullptr},
    {TNameRefusal::kWindowsDevice, "Device names are not allowed", nullptr},
    {TNameRefusal::kWindowsTrailing, "Name components may not end in a space or a dot", nullptr},
};

const TRefusalWords& WordsOf(TNameRefusal refusal) {
  for (const TRefusalWords& w : kRefusalWords) {
    if (w.refusal == refusal) return w;
  }
  return kRefusalWords[0];
}

}  // namespace

const char* NameRefusalWords(TNameRefusal refusal) { return WordsOf(refusal).words; }

const char* NameRefusalWordsOfImgpack(TNameRefusal refusal) {
  const TRefusalWords& w = WordsOf(refusal);
  return w.imgpackWords != nullptr ? w.imgpackWords : w.words;
}

TNameRefusal OutputNameRefusal(std::string_view name) {
  if (!name.empty() && IsNameSeparator(name.front())) return TNameRefusal::kAbsolute;
  if (HasDrivePrefix(name)) return TNameRefusal::kDrivePrefix;
  bool climbs = false;
  std::string_view last;
  ForEachNameComponent(name, [&](std::string_view part) {
    climbs = climbs || part == "..";
    last = part;
  });
  if (climbs) return TNameRefusal::kDotDot;
  // A name must name a file: one that ends in a separator or in "." names a
  // folder, which the hosts would read differently (Linux refuses it, Windows
  // drops the "." and writes a file of the folder's name).
  if (!name.empty() && (last.empty() || last == ".")) return TNameRefusal::kNoFileName;
  if (name.size() > kMaxNameLength) return TNameRefusal::kTooLong;
  return TNameRefusal::kNone;
}

TNameRefusal EntryNameRefusal(std::string_view name) {
  return name.empty() ? TNameRefusal::kEmpty : OutputNameRefusal(name);
}

std::string RefuseOutputName(std::string_view name) {
  return NameRefusalWords(OutputNameRefusal(name));
}

std::string ShowControlCharacters(std::string_view text, bool utf8, bool ascii) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (ascii && (c < 0x20 || c == 0x7F)) {
      AppendEscaped(out, c);
      ++i;
      continue;
    }
    if (c < 0x80 || !utf8) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      if (c <= 0x9F) {
        AppendEscaped(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    for (std::size_t k = 0; k < length; ++k) {
      if (c1) {
        AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
      } else {
        out.push_back(text[i + k]);
      }
    }
    i += length;
  }
  return out;
}

}  // namespace imgunpack
