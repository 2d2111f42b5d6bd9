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
// 2 GiB and more are indexed right.
#pragma once

#include <cstdint>

namespace imgunpack {

inline constexpr const char* kArchiveName = "image.dat";
inline constexpr std::int64_t kEntryFixedSize = 4;  // W and H
// The longest name an output file may have; longer ones are refused when the
// file is created, never truncated.
inline constexpr std::int64_t kMaxNameLength = 255;

inline std::int64_t PixelBlockSize(std::uint16_t width, std::uint16_t height) {
  return std::int64_t{width} * height * 2;
}

inline std::uint16_t LoadU16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace imgunpack
