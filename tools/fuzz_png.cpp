// Fuzz target for imgpack's PNG reading (its code over libpng): any file
// either reads, every row of it, or is refused with a reason; nothing
// crashes, leaks or reads outside what it was given.
#include <cstdint>

#include "tools/fuzz_png_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  imgunpack::fuzz::ReadPngWhole(data, size, "png");
  return 0;
}
