// Fuzz target for imgpack's BMP reader: any file either reads, every row of
// it, or is refused with a reason; nothing crashes, leaks or reads outside
// what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bmp/bmp_reader.h"
#include "tools/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  imgunpack::platform::TOpenedFile file = imgunpack::fuzz::InputAsFile(data, size, "bmp");
  imgunpack::TBmpSource bmp;
  std::string why;
  if (!bmp.Open(file.file, file.size, why)) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // The pixels, a few rows at a time, as the packer reads them; an image
  // that claims more than the input could hold has been refused already.
  const std::size_t rowBytes = std::size_t{bmp.Width()} * 2;
  std::vector<std::byte> rows(rowBytes * 4);
  for (std::uint32_t r = 0; r < bmp.Height(); r += 4) {
    const std::uint32_t count = std::min<std::uint32_t>(4, bmp.Height() - r);
    if (!bmp.ReadRows(file.file, r, count, std::span(rows.data(), rowBytes * count), why)) break;
  }
  return 0;
}
