// Reads the BMP files that image editors save, as 16-bit 5-5-5 pixels in
// archive order (top row first).
//
// File layout, every number little-endian:
//   +0   2  "BM"
//   +2   4  file size (not trusted: the file's real size is)
//   +10  4  offset of the pixels
//   +14  4  info header size: 12 (OS/2), 40, 52, 56, 108 or 124
//   +18     width and height (16-bit each in a 12-byte header, else 32-bit;
//           a negative height stores the rows top row first), planes (1),
//           bits per pixel (1, 4, 8, 16, 24, 32), compression (0 plain,
//           3 bit fields), palette size, and in the larger headers the
//           channel masks
//   then    the channel masks of a 40-byte header with bit fields (12
//           bytes), the palette (4 bytes a colour, 3 in a 12-byte header)
//   pixels  rows padded to 4 bytes, bottom row first unless the height is
//           negative
//
// Colours become 5 bits a channel, rounded: 16-bit plain values, and 16-bit
// bit fields of 5-5-5, pass through unchanged (bit 15 included, so a file
// imgunpack wrote packs back exactly); other masks and 24- and 32-bit pixels
// are scaled; alpha is dropped. A file of 0 bytes is an image of 0 x 0 (what
// imgunpack writes for an empty image). Anything else (RLE, JPEG or PNG
// inside, a size over 65535, a file cut short or lying about itself) is
// refused with the reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace imgunpack {

// The most of a BMP file's start that BmpFileIsCut looks at.
inline constexpr std::size_t kBmpHeadLooked = 54;

// Whether a file of `fileSize` bytes that starts with `head` (its first
// kBmpHeadLooked bytes, or all of a shorter file) is shorter than its own
// BMP headers say: its file size, or the pixels' offset plus the bytes of
// its pixels (rows of its width and bit depth, padded to 4, times its
// height; the stated size where they are compressed). A file that starts as
// a BMP does but is too short to hold its headers is cut; one that does not
// start so is no BMP, says nothing and is not. An edited BMP of other
// dimensions or depth whose headers agree with its length is whole. An
// OS/2 2.x header is judged by the file size alone; a head too short for
// the header it names says nothing more.
bool BmpFileIsCut(std::span<const std::byte> head, std::int64_t fileSize);

class TBmpSource {
 public:
  // Reads and checks the headers and the palette of the open file of
  // `fileSize` bytes. False with `why` set when the file is refused.
  bool Open(platform::TFile& file, std::int64_t fileSize, std::string& why);

  std::uint16_t Width() const { return width_; }
  std::uint16_t Height() const { return height_; }

  // Rows [first, first + count) counting from the top, as 5-5-5 values,
  // little-endian, `Width()` to a row, into `out` (2 * Width() * count
  // bytes). False with `why` set when the file cannot be read.
  bool ReadRows(platform::TFile& file, std::uint32_t first, std::uint32_t count,
                std::span<std::byte> out, std::string& why) const;

 private:
  struct TChannel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
  };
  std::uint16_t Convert(std::uint32_t value) const;

  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  bool topDown_ = false;
  int bitsPerPixel_ = 0;
  bool passThrough_ = false;            // 16-bit 5-5-5: values as they are
  std::array<TChannel, 3> channels_{};  // red, green, blue
  std::vector<std::uint16_t> palette_;
  std::int64_t pixelsAt_ = 0;
  std::int64_t stride_ = 0;
  mutable std::vector<std::byte> rows_;  // the rows of one read, kept for the next
};

}  // namespace imgunpack
