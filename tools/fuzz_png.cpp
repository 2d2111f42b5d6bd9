// Fuzz target for imgpack's PNG reading (its code over libpng): any file
// either reads, every row of it, or is refused with a reason; nothing
// crashes, leaks or reads outside what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imgpack/png_reader.h"
#include "tools/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  imgunpack::platform::TOpenedFile file = imgunpack::fuzz::InputAsFile(data, size, "png");
  imgunpack::pack::TPngSource png;
  std::string why;
  if (!png.Open(file.file, file.size, why)) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // The pixels, a few rows at a time, as the packer reads them; a failure
  // says why.
  const std::size_t rowBytes = std::size_t{png.Width()} * 2;
  std::vector<std::byte> rows(rowBytes * 4);
  for (std::uint32_t r = 0; r < png.Height(); r += 4) {
    const std::uint32_t count = std::min<std::uint32_t>(4, png.Height() - r);
    if (!png.ReadRows(file.file, r, count, std::span(rows.data(), rowBytes * count), why)) {
      if (why.empty()) std::abort();
      break;
    }
  }
  return 0;
}
