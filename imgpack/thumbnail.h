// The thumbnail of an image of 5-5-5 pixels, made from its rows as they
// stream past, so an image of any size is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace imgunpack::pack {

// The longest side a thumbnail has.
inline constexpr std::uint32_t kThumbnailSide = 160;

// A 5-bit channel widened to 8 bits by repeating its top bits below it:
// 0 is 0, 31 is 255, and the steps between are as even as they can be.
constexpr std::uint8_t Widen5(std::uint32_t v) {
  return static_cast<std::uint8_t>((v << 3) | (v >> 2));
}

struct TThumbnailSize {
  std::uint32_t width = 0, height = 0;
};
// The image's own size when its longest side is at most kThumbnailSide;
// else that side is kThumbnailSide and the other is scaled to match,
// rounded, at least 1.
TThumbnailSize ThumbnailSize(std::uint16_t width, std::uint16_t height);

// Pixel (tx, ty) of the thumbnail is the average, rounded to the nearest,
// of the widened pixels of the image's columns x with tx = x * tw / W and
// rows y with ty = y * th / H (integer division): each of the image's pixels
// counts in exactly one.
class TThumbnailer {
 public:
  TThumbnailer(std::uint16_t width, std::uint16_t height);
  // The image's next row, top first: its W pixels, two bytes each, low byte
  // first, as the archive stores them.
  void AddRow(std::span<const std::byte> row);
  const TThumbnailSize& Size() const { return size_; }
  // The thumbnail's pixels, three bytes each (red, green, blue), once every
  // row has been added.
  const std::vector<std::uint8_t>& Rgb() const { return rgb_; }

 private:
  void EmitRow();
  void Unpack();  // the lanes added into the sums

  std::uint16_t width_, height_;
  TThumbnailSize size_;
  // The image's first column of each of the thumbnail's, and W after them.
  std::vector<std::uint32_t> firstColumn_;
  // Red, green, blue of each column of the row being made. A thumbnail
  // pixel averages at most 615 x 615 of the image's pixels (65535 / 160,
  // times 1.5 where a side scales to just under 1.5 and rounds to 1), each
  // at most 255: far within 32 bits.
  std::vector<std::uint32_t> sums_;
  // The same three channels, 21 bits apart, of each column of the row being
  // made, for rows since the last Unpack: as many as rowsLanesHold_, which
  // keeps each channel within its 21 bits.
  std::vector<std::uint64_t> lanes_;
  std::uint32_t rowsInLanes_ = 0, rowsLanesHold_ = 1;
  std::vector<std::uint64_t> along_;  // a row's channels summed up to each column
  std::uint32_t rowsInCell_ = 0;      // of the image, in the row being made
  std::uint32_t rowsIn_ = 0;          // of the image, added so far
  std::uint32_t rowOut_ = 0;          // the thumbnail's row being made
  std::vector<std::uint8_t> rgb_;
};

}  // namespace imgunpack::pack
