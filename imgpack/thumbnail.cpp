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
  columnOf_.resize(width);
  for (std::uint32_t x = 0; x < width; ++x) columnOf_[x] = x * size_.width / width;
  sums_.assign(std::size_t{size_.width} * 3, 0);
  counts_.assign(size_.width, 0);
  rgb_.reserve(std::size_t{size_.width} * size_.height * 3);
}

void TThumbnailer::AddRow(std::span<const std::byte> row) {
  if (rowsIn_ >= height_ || row.size() < std::size_t{width_} * 2) return;
  const std::uint32_t target = rowsIn_ * size_.height / height_;
  if (target != rowOut_) EmitRow();
  for (std::uint32_t x = 0; x < width_; ++x) {
    const std::uint32_t pixel = std::to_integer<std::uint32_t>(row[2 * x]) |
                                std::to_integer<std::uint32_t>(row[2 * x + 1]) << 8;
    std::uint64_t* sum = &sums_[std::size_t{columnOf_[x]} * 3];
    sum[0] += Widen5((pixel >> 10) & 31);
    sum[1] += Widen5((pixel >> 5) & 31);
    sum[2] += Widen5(pixel & 31);
    ++counts_[columnOf_[x]];
  }
  if (++rowsIn_ == height_) EmitRow();
}

void TThumbnailer::EmitRow() {
  for (std::uint32_t tx = 0; tx < size_.width; ++tx) {
    const std::uint64_t n = counts_[tx];
    for (int c = 0; c < 3; ++c) {
      std::uint64_t& sum = sums_[std::size_t{tx} * 3 + static_cast<std::size_t>(c)];
      rgb_.push_back(n == 0 ? 0 : static_cast<std::uint8_t>((sum + n / 2) / n));
      sum = 0;
    }
    counts_[tx] = 0;
  }
  ++rowOut_;
}

}  // namespace imgunpack::pack
