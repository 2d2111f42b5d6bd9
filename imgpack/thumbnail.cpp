#include "imgpack/thumbnail.h"

#include <algorithm>

namespace imgunpack::pack {
namespace {

// A pixel's three channels widened, 21 bits apart (blue lowest), as the
// bits of its low byte and of its high byte give them: each bit of the
// widened channels is a copy of one bit of the pixel, so the two halves'
// are joined by an or.
struct TLanes {
  std::uint64_t low[256], high[256];
};
constexpr std::uint64_t WidenedLanes(std::uint32_t p) {
  const std::uint64_t spread =
      (p & 0x1F) | std::uint64_t{p & 0x3E0} << 16 | std::uint64_t{p & 0x7C00} << 32;
  constexpr std::uint64_t kLow3 = 0x7 | 0x7ULL << 21 | 0x7ULL << 42;
  return spread << 3 | (spread >> 2 & kLow3);  // Widen5 of each
}
constexpr TLanes MakeLanes() {
  TLanes t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    t.low[b] = WidenedLanes(b);
    t.high[b] = WidenedLanes(b << 8 & 0x7FFF);
  }
  return t;
}
constexpr TLanes kLanes = MakeLanes();

// The same widened channels as the three bytes of a thumbnail's pixel, red
// lowest.
struct TRgb {
  std::uint32_t low[256], high[256];
};
constexpr std::uint32_t WidenedRgb(std::uint32_t p) {
  return std::uint32_t{Widen5((p >> 10) & 31)} | std::uint32_t{Widen5((p >> 5) & 31)} << 8 |
         std::uint32_t{Widen5(p & 31)} << 16;
}
constexpr TRgb MakeRgb() {
  TRgb t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    t.low[b] = WidenedRgb(b);
    t.high[b] = WidenedRgb(b << 8 & 0x7FFF);
  }
  return t;
}
constexpr TRgb kRgb = MakeRgb();

}  // namespace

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
  lanes_.assign(size_.width, 0);
  along_.resize(std::size_t{width} + 1);
  std::uint32_t widest = 1;
  for (std::uint32_t tx = 0; tx < size_.width; ++tx) {
    widest = std::max(widest, firstColumn_[tx + 1] - firstColumn_[tx]);
  }
  rowsLanesHold_ = ((1U << 21) - 1) / (widest * 255);
  rgb_.resize(std::size_t{size_.width} * size_.height * 3);
}

void TThumbnailer::AddRow(std::span<const std::byte> row) {
  if (rowsIn_ >= height_ || row.size() < std::size_t{width_} * 2) return;
  if (size_.width == width_ && size_.height == height_) {
    // An image no larger than a thumbnail is its own: each pixel averages
    // itself alone.
    std::uint8_t* out = rgb_.data() + std::size_t{rowsIn_} * width_ * 3;
    for (std::uint32_t x = 0; x < width_; ++x, out += 3) {
      const std::uint32_t rgb = kRgb.low[std::to_integer<std::uint8_t>(row[2 * x])] |
                                kRgb.high[std::to_integer<std::uint8_t>(row[2 * x + 1])];
      out[0] = static_cast<std::uint8_t>(rgb);
      out[1] = static_cast<std::uint8_t>(rgb >> 8);
      out[2] = static_cast<std::uint8_t>(rgb >> 16);
    }
    ++rowsIn_;
    return;
  }
  const std::uint32_t target = rowsIn_ * size_.height / height_;
  if (target != rowOut_) EmitRow();
  // A pixel's three widened channels side by side, 21 bits apart (blue
  // lowest), summed along the row: a thumbnail pixel's share of the row is
  // the difference of two sums, exact as the carries between the channels
  // cancel in it, and held so until its channels could outgrow 21 bits.
  std::uint64_t* along = along_.data();
  std::uint64_t total = 0;
  along[0] = 0;
  for (std::uint32_t x = 0; x < width_; ++x) {
    total += kLanes.low[std::to_integer<std::uint8_t>(row[2 * x])] |
             kLanes.high[std::to_integer<std::uint8_t>(row[2 * x + 1])];
    along[x + 1] = total;
  }
  const std::uint32_t* first = firstColumn_.data();
  for (std::uint32_t tx = 0; tx < size_.width; ++tx) {
    lanes_[tx] += along[first[tx + 1]] - along[first[tx]];
  }
  if (++rowsInLanes_ == rowsLanesHold_) Unpack();
  ++rowsInCell_;
  if (++rowsIn_ == height_) EmitRow();
}

void TThumbnailer::Unpack() {
  constexpr std::uint64_t kLane = (1U << 21) - 1;
  for (std::uint32_t tx = 0; tx < size_.width; ++tx) {
    const std::uint64_t lanes = lanes_[tx];
    std::uint32_t* sum = &sums_[std::size_t{tx} * 3];
    sum[0] += static_cast<std::uint32_t>(lanes >> 42);
    sum[1] += static_cast<std::uint32_t>(lanes >> 21 & kLane);
    sum[2] += static_cast<std::uint32_t>(lanes & kLane);
    lanes_[tx] = 0;
  }
  rowsInLanes_ = 0;
}

void TThumbnailer::EmitRow() {
  Unpack();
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
