/*
 * Gathers facts about an image's 16-bit pixels, turns them into a PNG layout, and packs rows to
 * that layout. AddRows records distinct values in a bitmap and a short list, along with flags for
 * grey, bit 15 and overflow; LayoutOf and Choose read that state without changing it. A
 * TPngRowPacker built from the chosen layout then converts each row on its own. All rows have to
 * be added before choosing, since a colour first seen later would be missing from the palette and
 * pack as index 0.
 */
#include "imgpack/png_layout.h"

#include <algorithm>

#include "imgpack/png.h"
#include "imgpack/thumbnail.h"

namespace imgunpack::pack {
namespace {

constexpr std::uint8_t kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6;

// Red is bits 10 to 14, green 5 to 9, blue 0 to 4, so 0x7C00 is full red (31, 0, 0); bit 15 is
// masked out.
constexpr unsigned Red(unsigned v) { return (v >> 10) & 31; }
constexpr unsigned Green(unsigned v) { return (v >> 5) & 31; }
constexpr unsigned Blue(unsigned v) { return v & 31; }
constexpr bool IsGrey(unsigned v) { return Red(v) == Green(v) && Green(v) == Blue(v); }

constexpr std::uint8_t AlphaOf(unsigned v) { return (v & 0x8000) != 0 ? kAlphaOfBit15 : 255; }

std::size_t Channels(std::uint8_t colourType) {
  switch (colourType) {
    case kGrey:
    case kPalette:
      return 1;
    case kGreyAlpha:
      return 2;
    case kRgba:
      return 4;
    default:
      return 3;
  }
}

// The fewest bits a pixel that index `count` colours.
std::uint8_t IndexBits(std::size_t count) {
  // A PNG palette index takes 1, 2, 4 or 8 bits, so 5 colours already need 4 bits and 17 need 8.
  if (count <= 2) return 1;
  if (count <= 4) return 2;
  if (count <= 16) return 4;
  return 8;
}

// Built byte by byte, so neither the row's alignment nor the machine's byte order matters: 0x34,
// 0x12 gives 0x1234.
std::uint16_t PixelAt(const std::byte* at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(at[0]) |
                                    std::to_integer<unsigned>(at[1]) << 8);
}

}  // namespace

std::size_t TPngLayout::RowBytes(std::uint32_t width) const {
  // Rounds up to whole bytes: 10 pixels at 1 bit are (10 + 7) / 8 = 2 bytes.
  return (std::size_t{width} * Channels(colourType) * bitDepth + 7) / 8;
}

std::size_t TPngLayout::FilterStep() const {
  // Below 8 bits a pixel the division gives 0, which the max raises to 1; RGBA gives 4 * 8 / 8 =
  // 4.
  return std::max<std::size_t>(1, Channels(colourType) * bitDepth / 8);
}

TPngLayoutChooser::TPngLayoutChooser(std::uint32_t width) : width_(width) {
  values_.reserve(kMaxPalette);
}

// The flags tested first move one way, so once they all hold, every later call returns there too
// and a carried odd byte no longer matters.
void TPngLayoutChooser::AddRows(std::span<const std::byte> rows) {
  // Past 256 values, with a colour and bit 15 seen, nothing more can change the choice.
  if (overflowed_ && !grey_ && bit15_) return;
  // The value picks a word and a bit in it: 0x8001 is bit 1 of word 512. A repeat can return at
  // once because the flags depend on the value alone.
  const auto see = [this](unsigned v) {
    std::uint64_t& word = seen_[v >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (v & 63);
    if ((word & bit) != 0) return;
    word |= bit;
    bit15_ = bit15_ || (v & 0x8000) != 0;
    grey_ = grey_ && IsGrey(v);
    if (values_.size() < kMaxPalette) {
      values_.push_back(static_cast<std::uint16_t>(v));
    } else {
      // The 257th distinct value lands here: it is not listed, but its flags above still count.
      overflowed_ = true;
    }
  };
  std::size_t at = 0;
  // Joins a pixel split between two calls; an empty call leaves the held low byte waiting.
  if (oddByte_ && !rows.empty()) {
    see(low_ | std::to_integer<unsigned>(rows[0]) << 8);
    oddByte_ = false;
    at = 1;
  }
  const std::byte* data = rows.data();
  for (; at + 2 <= rows.size(); at += 2) see(PixelAt(data + at));
  if (at < rows.size()) {
    oddByte_ = true;
    low_ = std::to_integer<std::uint8_t>(rows[at]);
  }
}

std::optional<TPngLayout> TPngLayoutChooser::LayoutOf(std::uint8_t colourType) const {
  TPngLayout layout;
  switch (colourType) {
    case kGrey:
    case kGreyAlpha:
      if (!grey_) return std::nullopt;
      layout.colourType = bit15_ ? kGreyAlpha : kGrey;
      layout.significant = bit15_ ? std::vector<std::uint8_t>{5, 8} : std::vector<std::uint8_t>{5};
      return layout;
    case kRgb:
    case kRgba:
      layout.colourType = bit15_ ? kRgba : kRgb;
      layout.significant =
          bit15_ ? std::vector<std::uint8_t>{5, 5, 5, 8} : std::vector<std::uint8_t>{5, 5, 5};
      return layout;
    case kPalette:
      break;
    default:
      return std::nullopt;
  }
  // Past 256 values the list is incomplete, and with no pixels there would be no entry to write.
  if (overflowed_ || values_.empty()) return std::nullopt;
  // Bit-15 colours first, for the shortest tRNS; each group as it was seen.
  std::vector<std::uint16_t> order = values_;
  // Alphas are pushed for bit-15 colours alone and matched to entries by position, so those
  // colours must come first. Seen as 0x0001, 0x8002, 0x0003, the order becomes 0x8002, 0x0001,
  // 0x0003 with one alpha.
  std::stable_partition(order.begin(), order.end(),
                        [](std::uint16_t v) { return (v & 0x8000) != 0; });
  layout.colourType = kPalette;
  layout.bitDepth = IndexBits(order.size());
  layout.filterRows = false;
  layout.significant = {5, 5, 5};
  layout.palette.reserve(order.size() * 3);
  for (const std::uint16_t v : order) {
    layout.palette.push_back(Widen5(Red(v)));
    layout.palette.push_back(Widen5(Green(v)));
    layout.palette.push_back(Widen5(Blue(v)));
    if ((v & 0x8000) != 0) layout.alphas.push_back(kAlphaOfBit15);
  }
  return layout;
}

// Both unchecked dereferences hold: grey_ is tested before kGrey, and kRgb always yields a layout.
// With no pixels the palette is refused and the untouched flags give grey.
TPngLayout TPngLayoutChooser::Choose() const {
  const std::size_t count = Values();
  if (count <= 16) {
    if (auto palette = LayoutOf(kPalette)) return *palette;
  }
  // Tested before the larger palette; 5-bit greys without bit 15 have at most 32 values, so this
  // takes 17 to 32 of them.
  if (grey_ && !bit15_) return *LayoutOf(kGrey);
  if (auto palette = LayoutOf(kPalette)) return *palette;
  return *LayoutOf(kRgb);
}

TPngRowPacker::TPngRowPacker(const TPngLayout& layout, std::uint32_t width)
    : colourType_(layout.colourType), bitDepth_(layout.bitDepth), width_(width) {
  if (colourType_ != kPalette) return;
  // Each colour's 16-bit value, from its widened channels (a top 5 bits
  // each) and its alpha; values outside the palette index 0.
  indexOf_ = std::make_unique<std::uint8_t[]>(65536);
  const std::size_t entries = std::min<std::size_t>(layout.palette.size() / 3, 256);
  for (std::size_t k = 0; k < entries; ++k) {
    const std::uint8_t* rgb = layout.palette.data() + 3 * k;
    // Alphas may be shorter than the palette; entries past their end are opaque, hence bit 15
    // clear.
    const bool bit15 = k < layout.alphas.size() && layout.alphas[k] != 255;
    const unsigned v = (bit15 ? 0x8000U : 0U) | (unsigned{rgb[0]} >> 3) << 10 |
                       (unsigned{rgb[1]} >> 3) << 5 | unsigned{rgb[2]} >> 3;
    indexOf_[v] = static_cast<std::uint8_t>(k);
  }
}

void TPngRowPacker::Pack(std::span<const std::byte> row, std::span<std::uint8_t> out) const {
  const std::byte* in = row.data();
  std::uint8_t* to = out.data();
  switch (colourType_) {
    case kPalette: {
      if (bitDepth_ == 8) {
        for (std::uint32_t x = 0; x < width_; ++x) to[x] = indexOf_[PixelAt(in + 2 * x)];
        return;
      }
      // Indexes packed from each byte's top bits down, the last byte's
      // unused bits 0.
      const unsigned perByte = 8U / bitDepth_;
      unsigned byte = 0, filled = 0;
      std::size_t k = 0;
      for (std::uint32_t x = 0; x < width_; ++x) {
        // At 2 bits, indexes 1, 2, 3, 0 build up to 0x6C, the leftmost pixel highest.
        byte = byte << bitDepth_ | indexOf_[PixelAt(in + 2 * x)];
        if (++filled == perByte) {
          to[k++] = static_cast<std::uint8_t>(byte);
          byte = 0;
          filled = 0;
        }
      }
      // Moves a part-filled byte up to its top bits: one leftover 2-bit index 3 is shifted by 2 *
      // (4 - 1) = 6, giving 0xC0.
      if (filled != 0) to[k] = static_cast<std::uint8_t>(byte << (bitDepth_ * (perByte - filled)));
      return;
    }
    case kGrey:
      // Any channel would do, as grey layouts are given where all three are equal.
      for (std::uint32_t x = 0; x < width_; ++x) to[x] = Widen5(Blue(PixelAt(in + 2 * x)));
      return;
    case kGreyAlpha:
      for (std::uint32_t x = 0; x < width_; ++x) {
        const unsigned v = PixelAt(in + 2 * x);
        to[2 * x] = Widen5(Blue(v));
        to[2 * x + 1] = AlphaOf(v);
      }
      return;
    case kRgba:
      for (std::uint32_t x = 0; x < width_; ++x) {
        const unsigned v = PixelAt(in + 2 * x);
        to[4 * x] = Widen5(Red(v));
        to[4 * x + 1] = Widen5(Green(v));
        to[4 * x + 2] = Widen5(Blue(v));
        to[4 * x + 3] = AlphaOf(v);
      }
      return;
    // RGB drops bit 15, so it suits images where no pixel sets it.
    default:
      for (std::uint32_t x = 0; x < width_; ++x) {
        const unsigned v = PixelAt(in + 2 * x);
        to[3 * x] = Widen5(Red(v));
        to[3 * x + 1] = Widen5(Green(v));
        to[3 * x + 2] = Widen5(Blue(v));
      }
      return;
  }
}

}  // namespace imgunpack::pack
