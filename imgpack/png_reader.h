// Reads the PNG files that image editors save, through libpng, as 16-bit
// 5-5-5 pixels in archive order (top row first), a few rows at a time.
//
// Every form is taken: bit depths 1 to 16; gray, gray with alpha, RGB, RGBA,
// palette with or without tRNS (its transparency applied; a pixel's index
// past the palette, or a tRNS that libpng would drop, and with it the
// transparency, is refused, where libpng would only warn: one of more
// entries than the colours libpng keeps of the palette, one out of place,
// one failing its CRC check); Adam7 interlace.
// Each channel becomes 5 bits, rounded to the nearest (16-bit channels
// rounded once, from 16 bits), but where the file's sBIT chunk says 5 bits
// or fewer a channel it is read by its top bits, so a file imgpack wrote
// reads back exactly. Bit 15 comes from alpha: opaque (the largest alpha,
// or no alpha at all) is bit 15 clear, any other alpha bit 15 set, a pixel
// an editor made wholly transparent included (its colour as the file holds
// it). gAMA, cHRM, sRGB and iCCP are not applied: the stored values are the
// colours. A size over 65535, or one whose BMP file could not state its
// own size (BmpSizeFits), is refused before anything is sized by it, and so
// is an image whose IDAT chunks hold less than deflate could make it of; a
// file cut short, lying about itself otherwise or failing its checks is
// refused with libpng's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"

namespace imgunpack::pack {

// Whether `head` (the file's first bytes) is a PNG file's signature.
bool IsPngSignature(std::span<const std::byte> head);

class TPngSource {
 public:
  TPngSource();
  ~TPngSource();
  TPngSource(const TPngSource&) = delete;
  TPngSource& operator=(const TPngSource&) = delete;

  // Whether the file of `fileSize` bytes begins with a PNG signature: its
  // first block is read, which Open then goes on from (so a small file is
  // read once, whole).
  bool IsPng(platform::TFile& file, std::int64_t fileSize);

  // Reads and checks the file's header, up to its pixels. False with `why`
  // set when the file is refused.
  bool Open(platform::TFile& file, std::int64_t fileSize, std::string& why);

  std::uint16_t Width() const;
  std::uint16_t Height() const;

  // The next `count` rows (from `first`, which is where the last read
  // ended: rows are read once, in order), as 5-5-5 values, little-endian,
  // into `out` (2 * Width() * count bytes). After the last row the rest of
  // the file is read and checked. False with `why` set on a failure.
  bool ReadRows(platform::TFile& file, std::uint32_t first, std::uint32_t count,
                std::span<std::byte> out, std::string& why);

  struct TState;

 private:
  std::unique_ptr<TState> state_;
};

}  // namespace imgunpack::pack
