// Builds archives in memory: for the tests, the sample and the benchmarks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_format.h"

namespace imgunpack::tools {

// One entry: width, height, the name and its 0 byte, then the pixels, each
// low byte first. `pixels` may be shorter than width * height to cut the
// entry short.
inline std::string MakeEntry(std::uint16_t width, std::uint16_t height, std::string_view name,
                             std::span<const std::uint16_t> pixels) {
  std::string entry = EncodeEntryHeader(width, height, name);
  entry.reserve(entry.size() + pixels.size() * 2);
  for (const std::uint16_t p : pixels) {
    entry.push_back(static_cast<char>(p & 0xFF));
    entry.push_back(static_cast<char>(p >> 8));
  }
  return entry;
}

inline std::string MakeEntry(std::uint16_t width, std::uint16_t height, std::string_view name,
                             const std::vector<std::uint16_t>& pixels) {
  return MakeEntry(width, height, name, std::span<const std::uint16_t>(pixels));
}

// Pixels with no symmetry: every value differs from its neighbours, bit 15 is
// set on some and 0xFFFF appears.
inline std::vector<std::uint16_t> PatternPixels(std::uint16_t width, std::uint16_t height,
                                                std::uint32_t seed = 1) {
  std::vector<std::uint16_t> pixels(std::size_t{width} * height);
  std::uint32_t state = seed * 2654435761U + 12345U;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    state = state * 1103515245U + 12345U;
    pixels[i] = static_cast<std::uint16_t>((state >> 8) ^ (i * 7));
  }
  if (!pixels.empty()) pixels.back() = 0xFFFF;
  return pixels;
}

// An entry of such pixels.
inline std::string PatternEntry(std::uint16_t width, std::uint16_t height, std::string_view name,
                                std::uint32_t seed = 1) {
  return MakeEntry(width, height, name, PatternPixels(width, height, seed));
}

// Pixels as an image holds them: each low byte first.
inline std::vector<std::byte> PixelBytes(std::span<const std::uint16_t> pixels) {
  std::vector<std::byte> bytes;
  bytes.reserve(pixels.size() * 2);
  for (const std::uint16_t p : pixels) {
    bytes.push_back(static_cast<std::byte>(p & 0xFF));
    bytes.push_back(static_cast<std::byte>(p >> 8));
  }
  return bytes;
}

// The 5-5-5 value of a colour, each channel 0 to 31.
constexpr std::uint16_t Rgb555(unsigned red, unsigned green, unsigned blue) {
  return static_cast<std::uint16_t>((red << 10) | (green << 5) | blue);
}

}  // namespace imgunpack::tools
