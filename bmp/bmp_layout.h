// The BMP file's layout, for the writer and the reader alike: where each
// field of the headers lies, the row stride, and the little-endian numbers
// they are made of.
//
//   +0   2  "BM"
//   +2   4  file size
//   +6   4  reserved
//   +10  4  offset of the pixels
//   +14  4  info header size (40 for the header this system writes; 12, 52,
//           56, 108 and 124 are the other forms readers meet)
//   +18  4  width W (2 bytes in the 12-byte form, from +18 on)
//   +22  4  height H, positive: rows are stored bottom row first; negative:
//           top row first
//   +26  2  planes, 1
//   +28  2  bits per pixel
//   +30  4  compression (0, BI_RGB; 3, BI_BITFIELDS; others are not read)
//   +34  4  pixel array size S
//   +38 16  resolution and palette counts (+46: colours used)
//   +54     the pixels, for the 40-byte header and no palette
// Each row is padded to a multiple of 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgunpack::bmp {

inline constexpr std::uint16_t kMagic = 0x4D42;  // "BM", little-endian
inline constexpr std::size_t kFileHeaderSize = 14;
inline constexpr std::size_t kInfoHeaderSize = 40;
inline constexpr std::int64_t kHeadersSize = 54;  // both, the pixels' offset

// Offsets in the file.
inline constexpr std::size_t kFileSizeAt = 2;
inline constexpr std::size_t kPixelsOffsetAt = 10;
inline constexpr std::size_t kInfoSizeAt = 14;
// Offsets in the info header (from kFileHeaderSize).
inline constexpr std::size_t kWidthAt = 4;
inline constexpr std::size_t kHeightAt = 8;
inline constexpr std::size_t kPlanesAt = 12;
inline constexpr std::size_t kBitsAt = 14;
inline constexpr std::size_t kCompressionAt = 16;
inline constexpr std::size_t kImageSizeAt = 20;
inline constexpr std::size_t kColoursUsedAt = 32;
// The 12-byte form's 16-bit fields.
inline constexpr std::size_t kCoreWidthAt = 4;
inline constexpr std::size_t kCoreHeightAt = 6;
inline constexpr std::size_t kCorePlanesAt = 8;
inline constexpr std::size_t kCoreBitsAt = 10;

// The bytes of one row of W pixels of `bits` bits, padded to 4.
constexpr std::int64_t RowStride(std::int64_t width, int bits) {
  return (width * bits + 31) / 32 * 4;
}

inline std::uint32_t GetU16(const std::byte* at) {
  return std::to_integer<std::uint32_t>(at[0]) | std::to_integer<std::uint32_t>(at[1]) << 8;
}
inline std::uint32_t GetU32(const std::byte* at) { return GetU16(at) | GetU16(at + 2) << 16; }
inline std::int32_t GetS32(const std::byte* at) { return static_cast<std::int32_t>(GetU32(at)); }
inline void PutU16(std::byte* at, std::uint32_t value) {
  at[0] = static_cast<std::byte>(value & 0xFF);
  at[1] = static_cast<std::byte>((value >> 8) & 0xFF);
}
inline void PutU32(std::byte* at, std::uint32_t value) {
  PutU16(at, value & 0xFFFF);
  PutU16(at + 2, value >> 16);
}

}  // namespace imgunpack::bmp
