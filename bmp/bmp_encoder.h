// Encodes a TImage15 as an uncompressed 16-bit BMP file, into a byte sink.
//
// The file (fields as bmp_layout.h lays them out): the 40-byte info header,
// 16 bits per pixel, compression 0 (BI_RGB, which readers take as 5-5-5),
// a positive height, resolution and palette counts 0, file size 54 + S and
// pixel array size S = row stride * H; then the rows, bottom first, each W
// pixels as stored and 2 zero bytes when W is odd, so the stride is a
// multiple of 4. An image with W = 0 or H = 0 gives a file of length 0 with
// no header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bmp/bmp_layout.h"
#include "bmp/image15.h"

namespace imgunpack {

inline constexpr std::int64_t kBmpHeadersSize = bmp::kHeadersSize;

inline std::int64_t BmpRowStride(std::uint16_t width) { return bmp::RowStride(width, 16); }
inline std::int64_t BmpPixelArraySize(std::uint16_t width, std::uint16_t height) {
  return BmpRowStride(width) * height;
}

// Whether the file of an image can state its own size in the headers'
// 32-bit fields (54 + S at most 2^32 - 1); an empty image's file, 0 bytes,
// always can. The one rule for every caller.
inline bool BmpSizeFits(std::uint16_t width, std::uint16_t height) {
  return width == 0 || height == 0 ||
         kBmpHeadersSize + BmpPixelArraySize(width, height) <= 0xFFFFFFFF;
}
// Why an image that does not fit is refused.
inline constexpr const char* kBmpTooLarge = "File too large";

// Rows of at least this many bytes go to the sink straight from the image's
// pixels as gathered pieces, once the file is larger than one buffer;
// narrower rows, and files that fit, are copied into a buffer of at most
// kBmpBufferBytes, so such a file is one piece. Measured here: a file of
// 3.6 MB is written 8 % faster through the buffer (mapping the pixels and
// unmapping them again costs more than the copies it saves), one of 8 MB
// 35 % faster straight from the mapped archive.
inline constexpr std::size_t kStraightRowBytes = 1024;
inline constexpr std::size_t kBmpBufferBytes = 4 * 1024 * 1024;
// Whether an image of this size is written straight from its pixels: then
// nothing of ours reads them, and they may lie in a mapped archive.
bool BmpRowsGoStraightToTheFile(std::uint16_t width, std::uint16_t height);

// Where the encoder's bytes go, in this order: at most one Buffer, Begin,
// the bytes, End. Each may raise; the encoder lets it through.
class TBmpSink {
 public:
  virtual ~TBmpSink() = default;
  // Memory of `size` bytes for the file to be built in, had before Begin
  // (so a sink that creates a file has touched nothing when there is none);
  // it stays the sink's, valid until End. An empty span where there is no
  // memory: the encoder then stops there, with nothing begun.
  virtual std::span<std::byte> Buffer(std::size_t size) = 0;
  // The bytes are about to come.
  virtual void Begin() = 0;
  virtual void Write(std::span<const std::byte> data) = 0;
  // The pieces one after the other.
  virtual void WriteGathered(std::span<const std::span<const std::byte>> pieces) = 0;
  virtual void End() = 0;
};

// The image as a BMP file, into `out`; one that does not fit (BmpSizeFits)
// is its caller's to refuse first.
void EncodeBmp(const TImage15& image, TBmpSink& out);

}  // namespace imgunpack
