// How an image of 5-5-5 pixels is laid out in a PNG file: a colour type
// and bit depth that hold it losslessly in few bytes, chosen by a cheap
// rule from one pass over its pixels, and its rows packed so.
//
// Every layout keeps every 16-bit value. Channels widen 5 -> 8 bits by bit
// replication (Widen5), which imgpack's reader undoes by the sBIT chunk's 5
// bits a colour channel. Bit 15 is alpha: 255 where it is clear,
// kAlphaOfBit15 (254) where it is set, never 0, whose colour editors drop;
// so no grey or RGB image has a tRNS key colour (that is alpha 0), and a
// palette's tRNS gives its bit-15 colours 254.
//
// The choice, for an image of N distinct 16-bit values:
//   - N <= 16: a palette of 1, 2 or 4 bits a pixel, the fewest that index N;
//   - grey (every pixel R = G = B) and no bit 15, N > 16: grey, 8 bits (no
//     PLTE, and the filters work on the grey levels themselves);
//   - N <= 256: a palette of 8 bits (grey with bit 15 included: one byte a
//     pixel where grey and alpha take two);
//   - otherwise RGB, or RGBA where any pixel has bit 15.
// A palette holds its bit-15 colours first, so that tRNS is as short as it
// can be (and is left out where there are none), each group in the order
// its colours first appear, top row first: the indexes of what is drawn
// together stay close, which on drawn images deflates smaller than an
// order by value (bench/png_layout.py). A palette's rows are best left
// unfiltered: its indexes are names of colours, not levels, and the
// difference of two says nothing of the next (filterRows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace imgunpack::pack {

// What IHDR, PLTE, tRNS and sBIT say.
struct TPngLayout {
  std::uint8_t colourType = 2;            // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  std::uint8_t bitDepth = 8;              // 1, 2, 4 or 8
  std::vector<std::uint8_t> palette;      // PLTE's data, 3 bytes an entry (palette only)
  std::vector<std::uint8_t> alphas;       // tRNS's data (palette only; empty: none written)
  std::vector<std::uint8_t> significant;  // sBIT's data
  bool filterRows = true;                 // whether filters pay (not for a palette: every row None)
  // The bytes of a packed scanline of `width` pixels, without its filter byte.
  std::size_t RowBytes(std::uint32_t width) const;
  // The filters' bytes per pixel (the distance Sub, Average and Paeth look
  // back), at least 1.
  std::size_t FilterStep() const;
};

// Sees the image's rows (two bytes a pixel, little-endian, as the archive
// stores them) once, in any number of calls, then chooses. The choice
// depends on the pixels only, never on how they were split between calls.
class TPngLayoutChooser {
 public:
  explicit TPngLayoutChooser(std::uint32_t width);
  void AddRows(std::span<const std::byte> rows);
  // The layout of the rule above.
  TPngLayout Choose() const;
  // The layout of `colourType` for this image, where it holds every pixel:
  // 0 and 4 are grey (4 where bit 15 is used, else 0), 2 and 6 are RGB (6
  // where bit 15 is used), 3 a palette at the fewest bits a pixel. None
  // where the image has more than 256 values (palette) or a pixel that is
  // not grey (grey).
  std::optional<TPngLayout> LayoutOf(std::uint8_t colourType) const;

  // The distinct 16-bit values seen, counted up to kMaxPalette + 1.
  std::size_t Values() const { return values_.size() + (overflowed_ ? 1 : 0); }

  static constexpr std::size_t kMaxPalette = 256;

 private:
  [[maybe_unused]] std::uint32_t width_;          // the pixels are counted, not their rows
  std::array<std::uint64_t, 65536 / 64> seen_{};  // a bit for each 16-bit value
  std::vector<std::uint16_t> values_;             // the first kMaxPalette of them
  bool overflowed_ = false;                       // more than kMaxPalette
  bool bit15_ = false;                            // a value with bit 15 set
  bool grey_ = true;                              // every value has R = G = B
  bool oddByte_ = false;                          // a pixel's low byte ended the last call
  std::uint8_t low_ = 0;                          // that byte
};

// Turns one row of 16-bit pixels into the layout's packed scanline
// (RowBytes(width) bytes). Every pixel of the row must be one the layout
// holds: for a palette, one of its colours.
class TPngRowPacker {
 public:
  TPngRowPacker(const TPngLayout& layout, std::uint32_t width);
  // `row` is `width` pixels, two bytes each, little-endian; `out` at least
  // RowBytes(width) bytes.
  void Pack(std::span<const std::byte> row, std::span<std::uint8_t> out) const;

 private:
  std::uint8_t colourType_;
  std::uint8_t bitDepth_;
  std::uint32_t width_;
  std::unique_ptr<std::uint8_t[]> indexOf_;  // a palette's index of each 16-bit value
};

}  // namespace imgunpack::pack
