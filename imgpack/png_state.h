// What a PNG file's read holds across its calls into libpng, for the reader
// and the per-row conversions.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imgpack/png_reader.h"
#include "platform/platform.h"

namespace imgunpack::pack {

// libpng reports a failure by calling its error function, which must not
// return: it jumps back to the setjmp of the call into libpng that failed.
// So every call into libpng is made from a function of png_reader.cpp whose
// frames, up to that setjmp, hold nothing that needs destroying; what lives
// across calls is held here.
struct TPngSource::TState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  platform::TFile* file = nullptr;
  std::int64_t at = 0;  // where the next read of the file begins
  std::string failure;  // libpng's words, or ours
  std::uint32_t width = 0, height = 0;
  int fileDepth = 8;  // the file's own bit depth, 1 to 16
  int colour = 0;     // the file's own colour type
  // A palette image's pixels are its indexes, looked up here: libpng's own
  // lookup reads an index past the palette as black, and its check of the
  // indexes only sees rows not yet looked up.
  int paletteSize = 0;  // the colours of its PLTE
  std::uint8_t paletteRgb[256][3] = {};
  std::uint8_t paletteAlpha[256] = {};  // from tRNS; 255 past it
  int badIndex = -1;                    // the first index found past the palette
  bool transparencyKept = false;        // libpng took a tRNS of a palette image
  int depth = 8;                        // after the transformations: 8 or 16
  int channels = 3;                     // 1 to 4, after the transformations
  bool interlaced = false;
  bool topBits = false;  // sBIT of 5 or fewer: read the top bits
  // Each palette index's 5-5-5 value, bit 15 included, made once an image.
  std::uint16_t paletteValue[256] = {};
  std::uint32_t rowsRead = 0;
  std::vector<std::uint8_t> row;      // one row as libpng gives it
  std::vector<std::uint16_t> values;  // one row as 5-5-5 values
  // An interlaced image, whole, as 5-5-5: left as allocated (Adam7's passes
  // write every pixel before one is read), so that only the pages its data
  // fills take memory, and a header over data that fails at once takes none.
  std::unique_ptr<std::uint16_t[]> frame;
  // The file, a block at a time: a small file's whole in one read, which
  // its signature, its chunk list and libpng are all read from.
  std::int64_t fileSize = 0;
  std::unique_ptr<std::byte[]> readAhead;
  std::size_t aheadSize = 0;   // the block's room
  std::int64_t aheadFrom = 0;  // where in the file the block's bytes begin
  std::size_t aheadAt = 0, aheadLength = 0;
  bool loaded = false;  // the first block read, by IsPng or Open
};

using TState = TPngSource::TState;

}  // namespace imgunpack::pack
