// An image of 16-bit 5-5-5 pixels as it comes out of the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace imgunpack {

// H rows of W pixels, top row first, with no gaps between rows. Each pixel is
// two bytes, low byte first, exactly as stored; nothing here interprets them.
struct TImage15 {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::span<const std::byte> pixels;  // width * height * 2 bytes
};

}  // namespace imgunpack
