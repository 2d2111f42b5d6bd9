// The archive "image.dat": entries follow each other from offset 0 to the end
// of the file, with no header, count, trailer or padding. Numbers are
// little-endian.
//   +0      u16   width W
//   +2      u16   height H
//   +4      n name bytes (n may be 0), then one 0 byte; no length prefix
//   +5+n    W*H*2 pixel bytes: H rows of W u16 pixels, top row first
// The next entry starts right after the pixel block. The scan seeks over the
// pixels, so a last entry cut short inside them is still counted; only its
// extraction runs past the end. A cut inside W, H or the name fails the scan.
//
// Offsets, sizes and W*H*2 are 64-bit here, so nothing wraps and archives of
// 2 GiB and more are indexed right. Everything that reads or writes an
// archive (the scan, the extraction, imgpack, the test tools) takes the
// format from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "names/output_name.h"

namespace imgunpack {

inline constexpr const char* kArchiveName = "image.dat";
inline constexpr std::int64_t kEntryFixedSize = 4;  // W and H
// kMaxNameLength (names/output_name.h) is the longest name an output may
// have: longer ones are refused when the file is created, never truncated.

inline std::int64_t PixelBlockSize(std::uint16_t width, std::uint16_t height) {
  return std::int64_t{width} * height * 2;
}

inline std::uint16_t LoadU16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// An entry's width and height, from its first kEntryFixedSize bytes.
struct TEntrySize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
inline TEntrySize DecodeEntrySize(const unsigned char* p) { return {LoadU16(p), LoadU16(p + 2)}; }

// An entry's header as it is stored: width, height, the name and its 0 byte.
// Its pixels follow it.
inline std::string EncodeEntryHeader(std::uint16_t width, std::uint16_t height,
                                     std::string_view name) {
  std::string header;
  header.reserve(static_cast<std::size_t>(kEntryFixedSize) + name.size() + 1);
  for (const std::uint16_t v : {width, height}) {
    header.push_back(static_cast<char>(v & 0xFF));
    header.push_back(static_cast<char>(v >> 8));
  }
  header.append(name);
  header.push_back('\0');
  return header;
}

}  // namespace imgunpack
