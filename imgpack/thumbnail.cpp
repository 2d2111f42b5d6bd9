#include "imgpack/thumbnail.h"

#include <algorithm>

namespace imgunpack::pack {

TThumbnailSize ThumbnailSize(std::uint16_t width, std::uint16_t height) {
  const std::uint32_t longest = std::max(width, height);
  if (longest <= kThumbnailSide) return {width, height};
  const auto scaled = [longest](std::uint32_t side) {
    return std::max<std::uint32_t>(1, (side * kThumbnailSide + longest / 2) / longest);
  };
  return {scaled(width), scaled(height)};
}

TThumbnailer::TThumbnailer(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), size_(ThumbnailSize(width, height)) {
  // The image's columns x with x * tw / W = tx are those from the first
  // of tx up to the first of tx + 1: the rule's columns only grow with x.
  firstColumn_.assign(std::size_t{size_.width} + 1, width);
  for (std::uint32_t x = width; x-- > 0;) firstColumn_[x * size_.width / width] = x;
  sums_.assign(std::size_t{size_.width} * 3, 0);
  rgb_.resize(std::size_t{size_.width} * size_.height * 3);
}

void TThumbnailer::AddRow(std::span<const std::byte> row) {
  if (rowsIn_ >= height_ || row.size() < std::size_t{width_} * 2) return;
  const auto pixel = [&](std::uint32_t x) {
    return std::to_integer<std::uint32_t>(row[2 * x]) |
           std::to_integer<std::uint32_t>(row[2 * x + 1]) << 8;
  };
  if (size_.width == width_ && size_.height == height_) {
    // An image no larger than a thumbnail is its own: each pixel averages
    // itself alone.
    std::uint8_t* out = rgb_.data() + std::size_t{rowsIn_} * width_ * 3;
    for (std::uint32_t x = 0; x < width_; ++x, out += 3) {
      const std::uint32_t p = pixel(x);
      out[0] = Widen5((p >> 10) & 31);
      out[1] = Widen5((p >> 5) & 31);
      out[2] = Widen5(p & 31);
    }
    ++rowsIn_;
    return;
  }
  const std::uint32_t target = rowsIn_ * size_.height / height_;
  if (target != rowOut_) EmitRow();
  // A pixel's three widened channels side by side, 21 bits apart (blue
  // lowest): a row's share of a thumbnail pixel, at most 615 of the image's
  // at 255 each, fits in 21 bits, so they are summed as one number.
  constexpr std::uint64_t kLow3 = 0x7 | 0x7ULL << 21 | 0x7ULL << 42;
  constexpr std::uint64_t kLane = (1U << 21) - 1;
  for (std::uint32_t tx = 0; tx < size_.width; ++tx) {
    std::uint64_t lanes = 0;
    for (std::uint32_t x = firstColumn_[tx]; x < firstColumn_[tx + 1]; ++x) {
      const std::uint64_t p = pixel(x);
      const std::uint64_t spread = (p & 0x1F) | (p & 0x3E0) << 16 | (p & 0x7C00) << 32;
      lanes += spread << 3 | (spread >> 2 & kLow3);  // Widen5 of each
    }
    std::uint32_t* sum = &sums_[std::size_t{tx} * 3];
    sum[0] += static_cast<std::uint32_t>(lanes >> 42);
    sum[1] += static_cast<std::uint32_t>(lanes >> 21 & kLane);
    sum[2] += static_cast<std::uint32_t>(lanes & kLane);
  }
  ++rowsInCell_;
  if (++rowsIn_ == height_) EmitRow();
}

void TThumbnailer::EmitRow() {
  std::uint8_t* out = rgb_.data() + std::size_t{rowOut_} * size_.width * 3;
  // (sum + n / 2) / n by a multiply: with m = 2^46 / n + 1, (v * m) >> 46
  // is v / n exactly while v * n < 2^46, and v is at most 256 n, n under
  // 2^19. A row's pixels have but a few counts among them.
  std::uint32_t lastCount = 0;
  std::uint64_t inverse = 0;
  for (std::uint32_t tx = 0; tx < size_.width; ++tx) {
    const std::uint32_t n = (firstColumn_[tx + 1] - firstColumn_[tx]) * rowsInCell_;
    if (n != lastCount && n != 0) {
      lastCount = n;
      inverse = (std::uint64_t{1} << 46) / n + 1;
    }
    std::uint32_t* sum = &sums_[std::size_t{tx} * 3];
    for (int c = 0; c < 3; ++c, ++out) {
      *out = n == 0 ? 0 : static_cast<std::uint8_t>(((sum[c] + n / 2) * inverse) >> 46);
      sum[c] = 0;
    }
  }
  rowsInCell_ = 0;
  ++rowOut_;
}

}  // namespace imgunpack::pack
