// Archives of every shape that matters to a reader, with what each holds:
// the entries' offsets and where it is cut. Both tools read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/archive_writer.h"

namespace imgunpack::testing {

// Pairs archives built in memory with the answers a reader must give, so that ScanArchive and
// ReadArchive are held to one table. Whole entries come from the archive writer; raw bytes
// appended after them make the cut headers. A cut in the width, height or name is kHeader.
enum class TCutIn { kNowhere, kHeader, kPixels };

struct TArchiveCase {
  const char* what;
  std::string archive;
  // Of every entry counted, the cut one too.
  std::vector<std::int64_t> offsets;
  // The scan must raise code 100 for kHeader, and nothing for kPixels.
  TCutIn cut;
};

inline std::vector<TArchiveCase> SharedArchiveCases() {
  const auto entry = [](std::uint16_t w, std::uint16_t h, const std::string& name) {
    return tools::PatternEntry(w, h, name);
  };
  // Declares 4x4 but carries 4x2 pixels: 16 bytes of the 32 due.
  const std::string cutPixels = tools::MakeEntry(4, 4, "c", tools::PatternPixels(4, 2));
  // Offsets add up size fields, name with its zero byte, and 2 bytes a pixel: 4 + 6 + 12 = 22 for
  // 3x2 "a.bmp". Literals holding zero bytes need their explicit length, or they would end at the
  // first zero.
  return {
      {"empty file", "", {}, TCutIn::kNowhere},
      {"one 2x1 entry is 14 bytes", entry(2, 1, "a.bmp"), {0}, TCutIn::kNowhere},
      {"second entry after a 3x2 one",
       entry(3, 2, "a.bmp") + entry(1, 1, "b"),
       {0, 22},
       TCutIn::kNowhere},
      {"W = 0 has no pixel block", entry(0, 9, "z") + entry(1, 1, "b"), {0, 6}, TCutIn::kNowhere},
      {"H = 0 has no pixel block", entry(9, 0, "z") + entry(1, 1, "b"), {0, 6}, TCutIn::kNowhere},
      {"empty name", entry(1, 1, "") + entry(1, 1, ""), {0, 7}, TCutIn::kNowhere},
      {"cut pixel block still counts", entry(1, 1, "a") + cutPixels, {0, 8}, TCutIn::kPixels},
      {"cut inside the width", entry(1, 1, "a") + "\x01", {0, 8}, TCutIn::kHeader},
      {"cut inside the height",
       entry(1, 1, "a") + std::string("\x01\x00\x01", 3),
       {0, 8},
       TCutIn::kHeader},
      {"name without its zero byte",
       entry(1, 1, "a") + std::string("\x01\x00\x01\x00na", 6),
       {0, 8},
       TCutIn::kHeader},
      {"header only, no name at all", std::string("\x02\x00\x02\x00", 4), {0}, TCutIn::kHeader},
      {"a name of 300 bytes, then one more entry",
       entry(1, 1, std::string(300, 'n')) + entry(1, 1, "b"),
       {0, 307},
       TCutIn::kNowhere},
  };
}

}  // namespace imgunpack::testing
