// What both PNG fuzz targets do with a file: read it as the packer does,
// every row a few at a time, or see it refused; a refusal or a failed read
// always says why.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "imgpack/png_reader.h"
#include "tools/fuzz_support.h"

namespace imgunpack::fuzz {

inline void ReadPngWhole(const std::uint8_t* data, std::size_t size, const char* kind) {
  platform::TOpenedFile file = InputAsFile(data, size, kind);
  pack::TPngSource png;
  std::string why;
  if (!png.Open(file.file, file.size, why)) {
    if (why.empty()) std::abort();
    return;
  }
  const std::size_t rowBytes = std::size_t{png.Width()} * 2;
  std::vector<std::byte> rows(rowBytes * 4);
  for (std::uint32_t r = 0; r < png.Height(); r += 4) {
    const std::uint32_t count = std::min<std::uint32_t>(4, png.Height() - r);
    if (!png.ReadRows(file.file, r, count, std::span(rows.data(), rowBytes * count), why)) {
      if (why.empty()) std::abort();
      return;
    }
  }
}

}  // namespace imgunpack::fuzz
