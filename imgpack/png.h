// PNG files of 8-bit RGB images, compressed with zlib: what a page shows
// as a thumbnail.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace imgunpack::pack {

// The PNG file of a width x height image whose pixels are `rgb`: rows top
// first, three bytes a pixel (red, green, blue), no gaps. Each row is
// filtered the way that makes it smallest to compress (None, Sub or Up).
// Empty when zlib fails (no memory) or the image has no pixels.
std::string EncodePng(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb);

}  // namespace imgunpack::pack
