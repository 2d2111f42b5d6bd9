// The per-row conversions of a PNG file's read: libpng's rows of 8- or
// 16-bit samples, or of palette indexes, as 5-5-5 values.
#include "imgpack/png_convert.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace imgunpack::pack {
namespace {

// A channel of `depth` bits as 5: rounded to the nearest, or its top bits.
constexpr unsigned ToFive(unsigned value, int depth, bool topBits) {
  if (topBits) return value >> (depth - 5);
  const unsigned max = (1U << depth) - 1;
  return (value * 31 + max / 2) / max;
}

// An 8-bit channel as 5 bits, looked up: [0] rounded, [1] its top bits.
struct TFives {
  std::uint8_t of[2][256];
};
constexpr TFives MakeFives() {
  TFives t{};
  for (unsigned v = 0; v < 256; ++v) {
    t.of[0][v] = static_cast<std::uint8_t>(ToFive(v, 8, false));
    t.of[1][v] = static_cast<std::uint8_t>(ToFive(v, 8, true));
  }
  return t;
}
constexpr TFives kFives = MakeFives();

constexpr std::uint16_t Pixel(unsigned r, unsigned g, unsigned b, bool bit15) {
  return static_cast<std::uint16_t>((bit15 ? 0x8000U : 0U) | r << 10 | g << 5 | b);
}

// One row of palette indexes, a byte each, as 5-5-5 values, every `step`-th
// of `out`. False, with the first index past the palette kept, at one.
bool ConvertIndexes(TState& s, const std::uint8_t* in, std::size_t count, std::uint16_t* out,
                    std::size_t step) {
  // Every index is looked up (past the palette, a value never used) and
  // the largest checked after.
  unsigned largest = 0;
  for (std::size_t x = 0; x < count; ++x) {
    out[x * step] = s.paletteValue[in[x]];
    largest = std::max<unsigned>(largest, in[x]);
  }
  if (largest < static_cast<unsigned>(s.paletteSize)) return true;
  s.badIndex = *std::find_if(in, in + count, [&](std::uint8_t index) {
    return index >= static_cast<unsigned>(s.paletteSize);
  });
  return false;
}

// `count` pixels of 8-bit samples, `channels` of them a pixel (gray, gray
// and alpha, RGB or RGBA), through the table of `five`.
template <int channels>
void ConvertEight(const std::uint8_t* in, std::size_t count, const std::uint8_t* five,
                  std::uint16_t* out, std::size_t step) {
  for (std::size_t x = 0; x < count; ++x, in += channels) {
    const unsigned r = five[in[0]];
    const unsigned g = channels >= 3 ? five[in[1]] : r;
    const unsigned b = channels >= 3 ? five[in[2]] : r;
    const bool bit15 = channels % 2 == 0 && in[channels - 1] != 0xFF;
    out[x * step] = Pixel(r, g, b, bit15);
  }
}

// The same of 16-bit samples, big-endian, each rounded once from 16 bits.
template <int channels>
void ConvertSixteen(const std::uint8_t* in, std::size_t count, bool topBits, std::uint16_t* out,
                    std::size_t step) {
  const auto five = [&](const std::uint8_t* at) {
    const unsigned v = unsigned{at[0]} << 8 | at[1];
    return topBits ? v >> 11 : (v * 31 + 32767) / 65535;
  };
  for (std::size_t x = 0; x < count; ++x, in += 2 * channels) {
    const unsigned r = five(in);
    const unsigned g = channels >= 3 ? five(in + 2) : r;
    const unsigned b = channels >= 3 ? five(in + 4) : r;
    const bool bit15 = channels % 2 == 0 && (in[2 * channels - 2] & in[2 * channels - 1]) != 0xFF;
    out[x * step] = Pixel(r, g, b, bit15);
  }
}

}  // namespace

// The value of each palette index, made once the palette and sBIT are
// known.
void MakePaletteValues(TState& s) {
  const std::uint8_t* five = kFives.of[s.topBits ? 1 : 0];
  for (int k = 0; k < s.paletteSize; ++k) {
    const std::uint8_t* rgb = s.paletteRgb[k];
    s.paletteValue[k] = Pixel(five[rgb[0]], five[rgb[1]], five[rgb[2]], s.paletteAlpha[k] != 0xFF);
  }
}

// One row as libpng gave it (`count` pixels of the state's channels and
// depth) as 5-5-5 values, every `step`-th of `out`. False at a palette
// index past the palette.
bool Convert(TState& s, const std::uint8_t* in, std::size_t count, std::uint16_t* out,
             std::size_t step) {
  if (s.colour == PNG_COLOR_TYPE_PALETTE) return ConvertIndexes(s, in, count, out, step);
  if (s.depth == 16) {
    switch (s.channels) {
      case 1:
        ConvertSixteen<1>(in, count, s.topBits, out, step);
        break;
      case 2:
        ConvertSixteen<2>(in, count, s.topBits, out, step);
        break;
      case 3:
        ConvertSixteen<3>(in, count, s.topBits, out, step);
        break;
      default:
        ConvertSixteen<4>(in, count, s.topBits, out, step);
    }
    return true;
  }
  const std::uint8_t* five = kFives.of[s.topBits ? 1 : 0];
  switch (s.channels) {
    case 1:
      ConvertEight<1>(in, count, five, out, step);
      break;
    case 2:
      ConvertEight<2>(in, count, five, out, step);
      break;
    case 3:
      ConvertEight<3>(in, count, five, out, step);
      break;
    default:
      ConvertEight<4>(in, count, five, out, step);
  }
  return true;
}

// `count` 5-5-5 values as the archive holds them, low byte first.
void PutLittleEndian(const std::uint16_t* values, std::size_t count, std::byte* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, values, count * 2);
  } else {
    for (std::size_t k = 0; k < count; ++k) {
      out[2 * k] = static_cast<std::byte>(values[k] & 0xFF);
      out[2 * k + 1] = static_cast<std::byte>(values[k] >> 8);
    }
  }
}

}  // namespace imgunpack::pack
